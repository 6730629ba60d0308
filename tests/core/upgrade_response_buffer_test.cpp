#include "core/upgrade_response_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wirelark {
namespace {

using Status = UpgradeResponseBuffer::Result::Status;

TEST(UpgradeResponseBuffer, HandsOverTheHeadAndTheBytesAfterIt) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string frame = "\x81\x02hi";
  // Every split point, the blank line straddling two chunks included.
  for (std::size_t split = 0; split <= head.size(); ++split) {
    UpgradeResponseBuffer buffer;
    auto first = buffer.push(head.substr(0, split));
    if (split < head.size()) {
      EXPECT_EQ(first.status, Status::waiting) << split;
      auto second = buffer.push(head.substr(split) + frame);
      ASSERT_EQ(second.status, Status::complete) << split;
      EXPECT_EQ(second.head, head);
      EXPECT_EQ(second.rest, frame);
    } else {
      ASSERT_EQ(first.status, Status::complete);
      EXPECT_EQ(first.rest, "");
    }
    EXPECT_EQ(buffer.size(), 0u);
  }
}

TEST(UpgradeResponseBuffer, GivesUpOnAHeadPastTheHeaderBlockLimit) {
  UpgradeResponseBuffer buffer(UpgradeResponseBuffer::Options{64});
  std::string endless = "HTTP/1.1 101 Switching Protocols\r\nX-Filler: ";
  EXPECT_EQ(buffer.push(endless).status, Status::waiting);
  auto over = buffer.push(std::string(40, 'a'));
  EXPECT_EQ(over.status, Status::overLimit);
  EXPECT_EQ(over.rest, endless + std::string(40, 'a'));  // handed back to be relayed raw
  EXPECT_EQ(buffer.size(), 0u);

  // A head that ends, but only past the limit, is refused too.
  UpgradeResponseBuffer late(UpgradeResponseBuffer::Options{16});
  EXPECT_EQ(late.push("HTTP/1.1 101 OK\r\n\r\n").status, Status::overLimit);
  // Exactly at the limit is fine.
  UpgradeResponseBuffer exact(UpgradeResponseBuffer::Options{19});
  EXPECT_EQ(exact.push("HTTP/1.1 101 OK\r\n\r\nrest").status, Status::complete);
}

}  // namespace
}  // namespace wirelark
