/*
 * Checks the ownership rules of the descriptor and C-pointer wrappers. A move hands the resource
 * on without closing it, and assignment or scope end releases it once. Release gives it back to
 * the caller unclosed. The free function records into a global list so the test can see each call.
 */
#include "shared/base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include "shared/base/c_handle.h"

namespace wirelark {
namespace {

// F_GETFD returns -1 on a closed descriptor, so this tells open from closed without changing any
// flag.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesExactlyOnceWhateverWayTheOwnerEnds) {
  Pipe pipe = Pipe::make(O_CLOEXEC);
  ASSERT_TRUE(pipe.read && pipe.write);
  int readEnd = pipe.read.get();
  int writeEnd = pipe.write.get();

  UniqueFd moved = std::move(pipe.read);
  EXPECT_FALSE(pipe.read.valid());
  EXPECT_TRUE(isOpen(readEnd)) << "a move hands the descriptor on without closing it";

  moved = UniqueFd();
  EXPECT_FALSE(isOpen(readEnd)) << "assigning over an owner closes what it held";

  int handedOn = pipe.write.release();
  EXPECT_EQ(handedOn, writeEnd);
  EXPECT_TRUE(isOpen(writeEnd));
  UniqueFd adopted(handedOn);
  EXPECT_TRUE(adopted.close());
  EXPECT_FALSE(isOpen(writeEnd));
  EXPECT_TRUE(adopted.close()) << "closing an empty owner is a no-op";
}

std::vector<int*> freed;
void recordFree(int* object) { freed.push_back(object); }

TEST(CHandle, FreesOnceAndNeverANullPointer) {
  freed.clear();
  int object = 0;
  {
    // An empty handle must not call recordFree at all, so the list ends up holding the one object
    // only.
    CHandle<int, recordFree> empty;
    CHandle<int, recordFree> owner(&object);
    CHandle<int, recordFree> next = std::move(owner);
  }
  EXPECT_EQ(freed, std::vector<int*>{&object});
}

}  // namespace
}  // namespace wirelark
