#include "shared/base/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "shared/base/text.h"
#include "shared/base/unique_fd.h"

extern char** environ;

namespace wirelark {

namespace {

using Clock = std::chrono::steady_clock;

// Both ends close on exec: the child gets only the copies dup2'd onto 1 and 2, so no other child
// spawned meanwhile keeps our pipes open past the tool's exit.
bool openPipe(Pipe& pipe) {
  pipe = Pipe::make(O_CLOEXEC);
  if (!pipe.read) return false;
  ::fcntl(pipe.read.get(), F_SETFL, ::fcntl(pipe.read.get(), F_GETFL) | O_NONBLOCK);
  return true;
}

class SpawnSettings {
 public:
  SpawnSettings() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // The child starts with no blocked signals and every disposition at its default: the parent
  // ignores SIGPIPE and may block signals on the calling thread, and neither must leak into tools.
  // Its own process group lets a time-out kill whatever the tool started, and keeps a terminal's
  // Ctrl-C away from a tool that is halfway through writing settings.
  int prepare(int outFd, int errFd) {
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, outFd, STDOUT_FILENO)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, errFd, STDERR_FILENO)) return rc;
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // Descriptors the process opened without O_CLOEXEC (sockets, databases) stay ours.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1))
      return rc;
#endif
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (int rc = ::posix_spawnattr_setsigmask(&attributes_, &none)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attributes_, &all)) return rc;
    if (int rc = ::posix_spawnattr_setpgroup(&attributes_, 0)) return rc;
    return ::posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

CommandResult launchFailure(const std::string& path, int error) {
  CommandResult result;
  result.status = -1;
  result.standardError = path + ": " + std::system_category().message(error);
  return result;
}

int32_t statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

int remainingMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1000 * 60 * 60));
}

// Reads whatever is available; returns false once the pipe is at its end (or broken).
bool drain(int fd, std::string& into) {
  std::array<char, 65536> chunk;
  while (true) {
    auto n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      into.append(chunk.data(), static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Both pipes are read together: a tool that fills one pipe while we wait on the other would
// otherwise block forever.
bool readBoth(Pipe& out, Pipe& err, std::string& outText, std::string& errText,
              Clock::time_point deadline) {
  while (out.read.valid() || err.read.valid()) {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    Pipe* owners[2] = {nullptr, nullptr};
    std::string* sinks[2] = {nullptr, nullptr};
    for (auto [pipe, sink] : {std::pair{&out, &outText}, std::pair{&err, &errText}}) {
      if (!pipe->read.valid()) continue;
      fds[count] = pollfd{pipe->read.get(), POLLIN, 0};
      owners[count] = pipe;
      sinks[count] = sink;
      ++count;
    }
    int wait = remainingMillis(deadline);
    if (wait == 0) return false;
    int ready = ::poll(fds.data(), count, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (!drain(fds[i].fd, *sinks[i])) owners[i]->read.reset();
    }
  }
  return true;
}

// Waits for the child's exit until the deadline and gives its status; absent when it is still
// running then. -1 when the status is lost (a process that ignores SIGCHLD has no zombies to reap).
std::optional<int32_t> waitForExit(pid_t pid, Clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int waitStatus = 0;
    pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
    if (done == pid) return statusOf(waitStatus);
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

int reap(pid_t pid) {
  int waitStatus = 0;
  while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  return waitStatus;
}

}  // namespace

CommandResult ProcessRunner::run(const std::string& path,
                                 const std::vector<std::string>& arguments) {
  Pipe out;
  Pipe err;
  if (!openPipe(out) || !openPipe(err)) return launchFailure(path, errno);

  SpawnSettings settings;
  if (int rc = settings.prepare(out.write.get(), err.write.get())) {
    return launchFailure(path, rc);
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  auto deadline = Clock::now() + timeout_;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), settings.actions(), settings.attributes(), argv.data(),
                         environ);
  if (rc != 0) return launchFailure(path, rc);
  // Only the child may hold the write ends, so end of file means the tool closed its outputs.
  out.write.reset();
  err.write.reset();

  std::string outBytes;
  std::string errBytes;
  bool finished = readBoth(out, err, outBytes, errBytes, deadline);
  std::optional<int32_t> status;
  if (finished) status = waitForExit(pid, deadline);

  CommandResult result;
  if (status) {
    result.status = *status;
  } else {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap(pid);
    result.status = timedOutStatus;
    if (!errBytes.empty() && errBytes.back() != '\n') errBytes += '\n';
    errBytes +=
        path + ": timed out after " + std::to_string(timeout_.count()) + " ms and was killed";
  }
  result.standardOutput = text::repairUTF8(outBytes);
  result.standardError = text::repairUTF8(errBytes);
  return result;
}

}  // namespace wirelark
