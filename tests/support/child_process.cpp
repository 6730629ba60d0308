/*
 * Starts a test's child process with posix_spawnp and lets the test feed its input, read its
 * output, signal it and collect its wait status. The constructor wires standard input to a pipe or
 * /dev/null, and standard output and error together to a file or a pipe. It then builds the
 * child's environment from this process's. readUntil polls the output pipe, while running, waitFor
 * and signalAndWait reap the child once; after that, reaped_ keeps the pid from being waited on or
 * signalled again.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "shared/base/c_handle.h"

extern char** environ;

namespace wirelark::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Copies each variable that is not dropped and not named by an Options entry, then appends the
// entries, so a change replaces the inherited value rather than adding a second one: inherited
// PATH and HOME with the entry HOME=/x give PATH, HOME=/x.
std::vector<std::string> childEnvironment(const ChildProcess::Options& options) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view item(*entry);
    auto name = nameOf(item);
    if (options.dropVariable && options.dropVariable(name)) continue;
    bool replaced = false;
    for (const auto& change : options.environment) replaced = replaced || nameOf(change) == name;
    if (!replaced) out.emplace_back(item);
  }
  out.insert(out.end(), options.environment.begin(), options.environment.end());
  return out;
}

// The pointers point into the strings, so that vector must outlive their use and must not grow;
// the trailing nullptr ends the list as exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& item : strings) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

void destroyActions(posix_spawn_file_actions_t* actions) {
  posix_spawn_file_actions_destroy(actions);
}

}  // namespace

// /proc/self/exe names the running binary even when it was started by a relative path.
std::string ChildProcess::self() { return std::filesystem::read_symlink("/proc/self/exe"); }

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) throw std::invalid_argument("no program");
  Pipe outputPipe;
  Pipe inputPipe;
  posix_spawn_file_actions_t actionStorage;
  posix_spawn_file_actions_init(&actionStorage);
  // The actions are destroyed on every way out, including the throws below.
  CHandle<posix_spawn_file_actions_t, destroyActions> actions(&actionStorage);
  if (options.workingDirectory) {
    posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory->c_str());
  }
  if (options.pipeInput) {
    // O_CLOEXEC keeps the original pipe ends out of the child; the descriptor dup2 puts on stdin
    // does not inherit the flag, so only that copy survives exec.
    inputPipe = Pipe::make(O_CLOEXEC);
    if (!inputPipe.read) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(actions.get(), inputPipe.read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.outputFile) {
    // Opened here, not in the child: a relative path means the test's folder, not the child's.
    std::filesystem::path file = std::filesystem::absolute(*options.outputFile);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    outputPipe = Pipe::make(O_CLOEXEC);
    if (!outputPipe.read) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(actions.get(), outputPipe.write.get(), STDOUT_FILENO);
  }
  // Comes after the stdout action, so stderr goes to the same file or pipe.
  posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);

  std::vector<std::string> arguments = argv;
  auto argumentPointers = pointers(arguments);
  auto environment = childEnvironment(options);
  auto environmentPointers = pointers(environment);
  // posix_spawnp returns the error number instead of setting errno.
  int error = posix_spawnp(&pid_, arguments[0].c_str(), actions.get(), nullptr,
                           argumentPointers.data(), environmentPointers.data());
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(error));
  }
  // The parent keeps only the read end of the output pipe and the write end of the input pipe.
  output_fd_ = std::move(outputPipe.read);
  input_ = std::move(inputPipe.write);
}

// Kills and reaps a child that still runs; for one already reaped it only closes the input.
ChildProcess::~ChildProcess() { signalAndWait(SIGKILL); }

bool ChildProcess::readUntil(const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  char chunk[4096];
  // done is checked before each read, so output already gathered can satisfy it with no further
  // read.
  while (!(done && done(output_))) {
    if (!output_fd_) return false;
    // poll gets only what is left of the limit, so many short reads cannot stretch the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{output_fd_.get(), POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    ssize_t n = ::read(output_fd_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of output or a read error closes the descriptor; the result is true only when no done
    // was given, meaning the caller wanted everything.
    if (n <= 0) {
      output_fd_.reset();
      return !done;
    }
    output_.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::writeInput(std::string_view bytes) {
  while (input_ && !bytes.empty()) {
    ssize_t n = ::write(input_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// WNOHANG gives 0 while the child runs; any other result, an error included, marks it reaped so it
// is never waited on or signalled again.
bool ChildProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t ended = ::waitpid(pid_, &status, WNOHANG);
  if (ended == 0) return true;
  reaped_ = true;
  if (ended == pid_) status_ = status;
  return false;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void ChildProcess::signal(int signalNumber) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signalNumber);
}

int ChildProcess::signalAndWait(int signalNumber) {
  // Closing input first lets a child blocked on reading stdin see end of file.
  input_.reset();
  if (pid_ <= 0 || reaped_) return status_;
  ::kill(pid_, signalNumber);
  int status = 0;
  pid_t ended;
  do {
    ended = ::waitpid(pid_, &status, 0);
  } while (ended < 0 && errno == EINTR);
  if (ended == pid_) status_ = status;
  reaped_ = true;
  return status_;
}

int ChildProcess::exitCode() const {
  // Gives -1 both before the child is reaped and when it was ended by a signal.
  return status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace wirelark::testing
