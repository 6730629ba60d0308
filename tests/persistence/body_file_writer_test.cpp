#include "persistence/body_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "persistence/body_files.h"
#include "persistence/body_writer.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t block = 4096;

BodyFileWriter::Options smallBlocks(size_t maxQueuedBlocks = 64) {
  BodyFileWriter::Options options;
  options.blockBytes = block;
  options.maxQueuedBytes = maxQueuedBlocks * block;
  return options;
}

// Bytes that differ from block to block, so a piece written twice or out of place shows.
std::string pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::optional<std::string> fileAt(const fs::path& path) {
  return BodyFiles::readPrefix(path.filename().native(), path.parent_path(), SIZE_MAX / 2);
}

// How a body's chunks are offered: as bytes, as pipes holding them (a relay that splices), or
// alternately.
enum class Feed { bytes, pages, mixed };

UniqueFd pipeHolding(std::string_view bytes) {
  Pipe pipe = Pipe::make(O_CLOEXEC);
  EXPECT_TRUE(pipe.read && pipe.write);
  EXPECT_GE(::fcntl(pipe.write.get(), F_SETPIPE_SZ, static_cast<int>(bytes.size())),
            static_cast<int>(bytes.size()));
  EXPECT_EQ(::write(pipe.write.get(), bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  return std::move(pipe.read);
}

void appendInChunks(BodyWriter& writer, const std::string& body, size_t chunk,
                    Feed feed = Feed::bytes) {
  size_t count = 0;
  for (size_t at = 0; at < body.size(); at += chunk) {
    auto piece = std::string_view(body).substr(at, chunk);
    if (feed == Feed::pages || (feed == Feed::mixed && count++ % 2 == 1)) {
      writer.appendPages(pipeHolding(piece), piece.size());
    } else {
      writer.append(piece);
    }
  }
}

// Holds the writer thread inside a task until opened, so the test decides when jobs run.
class Gate {
 public:
  void close(BodyFileWriter& writer) {
    writer.then([this] {
      entered_ = true;
      opened_.wait();
    });
  }
  void open() { promise_.set_value(); }
  bool entered() const { return entered_.load(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  std::atomic<bool> entered_{false};
};

// What a body turned into: its reference (settled on the writer thread), its kept prefix and the
// file as a task queued right behind its end found it.
struct Outcome {
  std::optional<BodyRef> ref;
  std::optional<std::string> prefix;
  std::optional<std::string> file;
};

Outcome writeThreaded(BodyFileWriter& writer, const fs::path& dir, const std::string& id,
                      const std::string& body, size_t chunk, int64_t cap, Feed feed = Feed::bytes) {
  BodyWriter body_writer(dir, id, "res", cap, &writer);
  body_writer.keepPrefix(10000);
  appendInChunks(body_writer, body, chunk, feed);
  auto ref = body_writer.finish(std::nullopt, std::string("application/octet-stream"));
  std::optional<std::string> prefix = body_writer.takePrefix();
  if (prefix->empty()) prefix.reset();
  std::promise<Outcome> settled;
  writer.then([&, file = body_writer.file()]() mutable {
    Outcome outcome{ref, prefix, fileAt(file->url())};
    file->settle(outcome.ref, outcome.prefix);
    settled.set_value(std::move(outcome));
  });
  return settled.get_future().get();
}

TEST(BodyFileWriterTest, ThreadedBodiesLandExactlyAsDirectWritesWouldStoreThem) {
  struct Case {
    const char* name;
    size_t size;
    size_t chunk;
    int64_t cap;
  };
  const Case cases[] = {
      {"several blocks and an odd tail", 10 * block + 123, 1000, 1 << 30},
      {"chunks larger than a block", 5 * block + 7, 3 * block + 1, 1 << 30},
      {"exactly one block", block, block, 1 << 30},
      {"one small chunk", 17, 17, 1 << 30},
      {"cap inside a block", 6 * block, 777, 2 * block + 5},
      {"cap zero", 3 * block, 1000, 0},
      {"empty body", 0, 1, 1 << 30},
  };
  // Pipes past the writer's bound are read and written as bytes: the file must not tell.
  auto noPipes = smallBlocks();
  noPipes.maxQueuedPipes = 0;
  struct Way {
    const char* name;
    Feed feed;
    BodyFileWriter::Options options;
  };
  const Way ways[] = {{"bytes", Feed::bytes, smallBlocks()},
                      {"pipes", Feed::pages, smallBlocks()},
                      {"bytes and pipes", Feed::mixed, smallBlocks()},
                      {"pipes past the bound", Feed::pages, noPipes}};
  testing::TempDir direct;
  testing::TempDir threaded;
  unsigned seed = 0;
  for (const auto& way : ways) {
    BodyFileWriter writer(way.options);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      std::string body = pattern(c.size, ++seed);
      std::string id = "ID" + std::to_string(seed);

      // Without a writer thread, offered pipes are read at once.
      BodyWriter reference(direct.path(), id, "res", c.cap);
      appendInChunks(reference, body, c.chunk, way.feed);
      auto expected = reference.finish(std::nullopt, std::string("application/octet-stream"));

      Outcome outcome = writeThreaded(writer, threaded.path(), id, body, c.chunk, c.cap, way.feed);
      EXPECT_EQ(outcome.ref, expected);
      size_t stored = std::min(c.size, static_cast<size_t>(c.cap));
      if (stored > 0) {
        EXPECT_EQ(outcome.file, body.substr(0, stored));
        EXPECT_EQ(outcome.prefix, body.substr(0, std::min<size_t>(stored, 10000)));
      } else {
        EXPECT_FALSE(outcome.file) << "no file for a body that stored nothing";
        EXPECT_FALSE(fs::exists(direct.path() / (id + ".res")));
      }
    }
  }
}

TEST(BodyFileWriterTest, BodiesFromSeveralThreadsAreCompleteWhenTheTaskBehindThemRuns) {
  testing::TempDir dir;
  // A queue of a few blocks: the senders keep running into the bound, and nothing may be lost.
  BodyFileWriter writer(smallBlocks(3));
  std::atomic<int> complete{0};
  std::atomic<int> wrong{0};
  constexpr int threads = 4;
  constexpr int bodiesEach = 16;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < bodiesEach; ++i) {
        unsigned seed = static_cast<unsigned>(t * 100 + i);
        std::string body = pattern(1 + (seed * 7919) % (5 * block), seed);
        BodyWriter bodyWriter(dir.path(), "T" + std::to_string(seed), "res", 1 << 30, &writer);
        appendInChunks(bodyWriter, body, 1 + seed % 3000);
        bodyWriter.finish(std::nullopt, std::nullopt);
        writer.then([&, body, file = bodyWriter.file()] {
          (fileAt(file->url()) == body && !file->failed() ? complete : wrong)++;
        });
      }
    });
  }
  for (auto& sender : senders) sender.join();
  writer.drain();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(complete.load(), threads * bodiesEach);
}

TEST(BodyFileWriterTest, AFullQueueMakesTheSenderWaitAndDropsNothing) {
  testing::TempDir dir;
  BodyFileWriter writer(smallBlocks(2));
  Gate gate;
  gate.close(writer);
  std::string body = pattern(8 * block, 1);
  BodyWriter bodyWriter(dir.path(), "FULL", "res", 1 << 30, &writer);
  auto sent = std::async(std::launch::async, [&] {
    appendInChunks(bodyWriter, body, block);
    return bodyWriter.finish(std::nullopt, std::nullopt);
  });
  // The writer thread is held: past two queued blocks the sender must wait, not drop or buffer.
  EXPECT_EQ(sent.wait_for(500ms), std::future_status::timeout);
  EXPECT_GE(writer.roomWaits(), 1u);
  gate.open();
  auto ref = sent.get();
  writer.drain();
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->storedSize, static_cast<int64_t>(body.size()));
  EXPECT_EQ(fileAt(dir.path() / "FULL.res"), body);
}

// Writes past this size fail with EFBIG (SIGXFSZ ignored) while the object lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_;
};

TEST(BodyFileWriterTest, AFailedWriteSettlesAsTruncatedWithWhatTheFileHolds) {
  testing::TempDir dir;
  BodyFileWriter writer(smallBlocks());
  std::string body = pattern(5 * block + 10, 3);
  {
    // Something else holds the file's name: the file cannot be created at all.
    fs::create_directory(dir.path() / "TAKEN.res");
    Outcome outcome = writeThreaded(writer, dir.path(), "TAKEN", body, 1000, 1 << 30);
    ASSERT_TRUE(outcome.ref);
    EXPECT_EQ(outcome.ref->storedSize, 0);
    EXPECT_TRUE(outcome.ref->truncated);
    EXPECT_FALSE(outcome.prefix);
    EXPECT_TRUE(fs::is_directory(dir.path() / "TAKEN.res"));
  }
  {
    // The disk refuses the third block half way, and every piece after it: the file keeps the
    // first two blocks whole.
    FileSizeLimit limit(2 * block + 5);
    Outcome outcome = writeThreaded(writer, dir.path(), "FULL", body, block, 1 << 30);
    ASSERT_TRUE(outcome.ref);
    EXPECT_EQ(outcome.ref->storedSize, static_cast<int64_t>(2 * block));
    EXPECT_TRUE(outcome.ref->truncated);
    EXPECT_FALSE(outcome.prefix) << "the file is not the body's first bytes any more";
    EXPECT_EQ(fs::file_size(dir.path() / "FULL.res"), 2 * block);
  }
  {
    // The same for pieces moved from pipes: the fourth is refused a few bytes in.
    FileSizeLimit limit(3 * block + 5);
    Outcome outcome = writeThreaded(writer, dir.path(), "PIPED", body, block, 1 << 30, Feed::pages);
    ASSERT_TRUE(outcome.ref);
    EXPECT_EQ(outcome.ref->storedSize, static_cast<int64_t>(3 * block));
    EXPECT_TRUE(outcome.ref->truncated);
    EXPECT_FALSE(outcome.prefix);
    EXPECT_EQ(fileAt(dir.path() / "PIPED.res"), body.substr(0, 3 * block));
  }
}

TEST(BodyFileWriterTest, APieceTheDiskRefusedIsNeverFollowedByLaterBytes) {
  // The disk refuses one piece and takes the next (space freed, the name's holder gone): the file
  // must stay the body's first bytes, never the earlier pieces with later ones spliced on.
  struct Case {
    const char* name;
    bool threaded;
    bool refuseOpen;  // else the second piece's write fails half way
  };
  const Case cases[] = {
      {"direct, file not creatable at first", false, true},
      {"direct, disk full for one piece", false, false},
      {"threaded, file not creatable at first", true, true},
      {"threaded, disk full for one piece", true, false},
  };
  testing::TempDir dir;
  BodyFileWriter writer(smallBlocks());
  unsigned seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "SPLICE" + std::to_string(++seed);
    std::string body = pattern(4 * block, seed);
    auto piece = [&](int n) { return std::string_view(body).substr(n * block, block); };
    fs::path path = dir.path() / (id + ".res");
    BodyWriter body_writer(dir.path(), id, "res", 1 << 30, c.threaded ? &writer : nullptr);
    auto settle = [&] {
      if (c.threaded) writer.drain();
    };
    size_t kept = 0;
    if (c.refuseOpen) {
      fs::create_directory(path);
      body_writer.append(piece(0));
      settle();
      fs::remove(path);
    } else {
      body_writer.append(piece(0));
      settle();
      kept = block;
      FileSizeLimit limit(block + 5);
      body_writer.append(piece(1));
      settle();
    }
    body_writer.append(piece(2));
    body_writer.append(piece(3));
    auto ref = body_writer.finish(std::nullopt, std::nullopt);
    std::optional<std::string> noPrefix;
    if (c.threaded) {
      writer.drain();
      body_writer.file()->settle(ref, noPrefix);
    }
    ASSERT_TRUE(ref);
    EXPECT_TRUE(ref->truncated);
    EXPECT_EQ(ref->storedSize, static_cast<int64_t>(kept));
    std::string onDisk = fileAt(path).value_or("");
    EXPECT_EQ(onDisk.size(), kept);
    EXPECT_TRUE(onDisk == body.substr(0, onDisk.size()))
        << "the file is not the body's first bytes";
  }
}

TEST(BodyFileWriterTest, StopFinishesTheQueueAndLaterWorkRunsAtOnce) {
  testing::TempDir dir;
  BodyFileWriter writer(smallBlocks());
  Gate gate;
  gate.close(writer);
  std::string body = pattern(4 * block + 1, 4);
  BodyWriter queued(dir.path(), "QUEUED", "res", 1 << 30, &writer);
  appendInChunks(queued, body, 1000);
  queued.finish(std::nullopt, std::nullopt);
  bool taskRan = false;
  writer.then([&] { taskRan = true; });

  auto stopped = std::async(std::launch::async, [&] { writer.stop(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "stop drains first";
  gate.open();
  stopped.get();
  EXPECT_TRUE(taskRan);
  EXPECT_EQ(fileAt(dir.path() / "QUEUED.res"), body);

  // A straggler after the stop writes on its own thread, in order, and loses nothing.
  BodyWriter late(dir.path(), "LATE", "res", 1 << 30, &writer);
  late.append(std::string(block, 'x'));
  EXPECT_EQ(fileAt(dir.path() / "LATE.res"), std::string(block, 'x'));
  late.finish(std::nullopt, std::nullopt);
  EXPECT_EQ(writer.skippedWrites(), 0u);
}

TEST(BodyFileWriterTest, AStopThatRunsOutOfTimeSkipsTheWritesLeftAndStillEnds) {
  testing::TempDir dir;
  auto options = smallBlocks();
  options.stopGrace = 50ms;
  BodyFileWriter writer(options);
  Gate gate;
  gate.close(writer);
  BodyWriter stuck(dir.path(), "STUCK", "res", 1 << 30, &writer);
  appendInChunks(stuck, pattern(3 * block, 5), block);
  auto ref = stuck.finish(std::nullopt, std::nullopt);
  std::optional<BodyRef> settled;
  writer.then([&, file = stuck.file()] {
    settled = ref;
    std::optional<std::string> noPrefix;
    file->settle(settled, noPrefix);
  });

  auto stopped = std::async(std::launch::async, [&] { writer.stop(); });
  // The disk (here the held task) does not answer within the grace: the rest is skipped.
  while (!writer.skippingWrites()) std::this_thread::sleep_for(5ms);
  gate.open();
  stopped.get();
  EXPECT_EQ(writer.skippedWrites(), 3u);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->storedSize, 0);
  EXPECT_TRUE(settled->truncated);
}

}  // namespace
}  // namespace wirelark
