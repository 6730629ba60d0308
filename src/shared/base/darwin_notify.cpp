#include "shared/base/darwin_notify.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shared/base/unique_fd.h"

namespace wirelark {

namespace {

std::optional<std::filesystem::path> homeFromPasswd() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::filesystem::path computeFolder() {
  std::filesystem::path base;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    base = std::filesystem::path(runtime) / "Wirelark";
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".cache" / "Wirelark";
  } else if (auto account = homeFromPasswd()) {
    base = *account / ".cache" / "Wirelark";
  } else {
    // Never a shared temporary folder: without a private place, posts stay inside this process.
    return {};
  }
  return base / "notify";
}

// Every missing folder on the way is made 0700 by mkdir itself: a process umask only takes
// bits away, so no folder of ours is ever open to others, not even for a moment, whatever umask
// the user runs with (create_directories would make them 0777 under umask 000). Our own two levels
// ("Wirelark" and "notify") are also tightened if an earlier run left them open.
void makePrivateDirs(const std::filesystem::path& folder) {
  std::filesystem::path path;
  for (const auto& part : folder) {
    path /= part;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
  for (const auto& ours : {folder.parent_path(), folder}) {
    UniqueFd fd(::open(ours.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (fd && ::fstat(fd.get(), &info) == 0 && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) != 0) {
      ::fchmod(fd.get(), 0700);
    }
  }
}

// The file a process posts to: "<name>.<pid>". Names may hold dots; the pid is the last label.
std::string postFileName(std::string_view name, pid_t pid) {
  return std::string(name) + "." + std::to_string(pid);
}

bool splitPostFileName(const std::string& file, std::string& name, pid_t& pid) {
  auto dot = file.rfind('.');
  // Process ids have at most 7 digits; a longer label is not one of ours.
  if (dot == std::string::npos || dot == 0 || dot + 1 == file.size() || file.size() - dot > 10) {
    return false;
  }
  pid_t value = 0;
  for (size_t i = dot + 1; i < file.size(); ++i) {
    if (file[i] < '0' || file[i] > '9') return false;
    value = value * 10 + (file[i] - '0');
  }
  name = file.substr(0, dot);
  pid = value;
  return true;
}

class Center {
 public:
  static Center& shared() {
    static Center center;
    return center;
  }

  ~Center() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    alive_.reset();
    wake();
    if (thread_.joinable()) thread_.join();
    // Our post files are of no use to anyone once we are gone.
    std::error_code ec;
    for (const auto& name : folder_.empty() ? std::set<std::string>{} : postedNames_) {
      std::filesystem::remove(folder_ / postFileName(name, ownPid_), ec);
    }
  }

  const std::filesystem::path& folder() const { return folder_; }

  void post(std::string_view name) {
    startIfNeeded();
    {
      std::lock_guard guard(lock_);
      postedNames_.emplace(name);
      pendingLocal_.emplace_back(name);
    }
    wake();
    writePostFile(name);
  }

  DarwinNotify::TokenPtr observe(std::string_view name, std::function<void()> handler) {
    startIfNeeded();
    auto token = std::make_shared<DarwinNotify::Token>(std::move(handler));
    std::lock_guard guard(lock_);
    uint64_t order = ++registrations_;
    observers_[std::string(name)].emplace(order, Registration{token.get(), token});
    places_.emplace(token.get(), Place{std::string(name), order});
    return token;
  }

  // Forgets the token's registration when the token goes; a no-op once the center is gone.
  std::function<void()> releaser(const DarwinNotify::Token* identity) {
    return [alive = std::weak_ptr<void>(alive_), this, identity] {
      if (auto held = alive.lock()) forget(identity);
    };
  }

  void stop(const DarwinNotify::TokenPtr& token) {
    if (!token) return;
    std::unique_lock guard(lock_);
    forgetLocked(token.get());
    if (std::this_thread::get_id() == thread_.get_id()) return;  // called from a handler
    idle_.wait(guard, [&] { return running_ != token.get(); });
  }

  size_t observerCount(std::string_view name) {
    std::lock_guard guard(lock_);
    auto it = observers_.find(std::string(name));
    return it == observers_.end() ? 0 : it->second.size();
  }

 private:
  struct Registration {
    const DarwinNotify::Token* identity;
    std::weak_ptr<DarwinNotify::Token> token;
  };
  // Where a token's one registration stands: its name and its place in registration order.
  struct Place {
    std::string name;
    uint64_t order;
  };

  void forget(const DarwinNotify::Token* identity) {
    std::lock_guard guard(lock_);
    forgetLocked(identity);
  }

  void forgetLocked(const DarwinNotify::Token* identity) {
    auto place = places_.find(identity);
    if (place == places_.end()) return;
    auto named = observers_.find(place->second.name);
    named->second.erase(place->second.order);
    if (named->second.empty()) observers_.erase(named);
    places_.erase(place);
  }

  Center() : folder_(computeFolder()), ownPid_(::getpid()) {}

  void startIfNeeded() {
    std::call_once(started_, [this] {
      wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!folder_.empty()) {
        makePrivateDirs(folder_);
        inotifyFd_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
      }
      if (inotifyFd_.valid()) {
        ::inotify_add_watch(inotifyFd_.get(), folder_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
      }
      thread_ = std::thread([this] { run(); });
    });
  }

  void wake() {
    if (!wakeFd_.valid()) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_.get(), &one, sizeof one);
  }

  void writePostFile(std::string_view name) {
    if (folder_.empty()) return;
    auto path = folder_ / postFileName(name, ownPid_);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
    auto stamp = std::to_string(++postCount_) + "\n";
    [[maybe_unused]] auto n = ::write(fd.get(), stamp.data(), stamp.size());
    fd.close();  // IN_CLOSE_WRITE tells the other processes
  }

  void run() {
    std::vector<char> buffer(64 * 1024);
    while (true) {
      pollfd fds[2] = {{wakeFd_.get(), POLLIN, 0}, {inotifyFd_.get(), POLLIN, 0}};
      int ready = ::poll(fds, inotifyFd_.valid() ? 2 : 1, -1);
      if (ready < 0 && errno != EINTR) return;

      std::vector<std::string> names;
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wakeFd_.get(), &count, sizeof count);
      }
      {
        std::lock_guard guard(lock_);
        if (stopping_) return;
        while (!pendingLocal_.empty()) {
          names.push_back(std::move(pendingLocal_.front()));
          pendingLocal_.pop_front();
        }
      }
      if (inotifyFd_.valid() && (fds[1].revents & POLLIN)) readForeignPosts(buffer, names);
      for (const auto& name : names) deliver(name);
    }
  }

  void readForeignPosts(std::vector<char>& buffer, std::vector<std::string>& names) {
    while (true) {
      auto length = ::read(inotifyFd_.get(), buffer.data(), buffer.size());
      if (length <= 0) return;
      for (ssize_t offset = 0; offset < length;) {
        auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        offset += sizeof(inotify_event) + event->len;
        if (event->len == 0) continue;
        std::string name;
        pid_t pid = 0;
        if (!splitPostFileName(event->name, name, pid) || pid == ownPid_) continue;
        names.push_back(std::move(name));
      }
    }
  }

  void deliver(const std::string& name) {
    std::vector<std::pair<uint64_t, Registration>> targets;
    {
      std::lock_guard guard(lock_);
      auto named = observers_.find(name);
      if (named == observers_.end()) return;
      targets.assign(named->second.begin(), named->second.end());
    }
    for (auto& [order, registration] : targets) {
      std::shared_ptr<DarwinNotify::Token> token;
      {
        std::lock_guard guard(lock_);
        // Stopped or released meanwhile (a new token at the same address has another order).
        auto place = places_.find(registration.identity);
        if (place == places_.end() || place->second.order != order) continue;
        token = registration.token.lock();
        if (!token) continue;  // its last reference is going right now
        running_ = registration.identity;
      }
      if (token->handler) token->handler();
      {
        std::lock_guard guard(lock_);
        running_ = nullptr;
      }
      idle_.notify_all();
    }
  }

  const std::filesystem::path folder_;
  const pid_t ownPid_;
  std::once_flag started_;
  std::thread thread_;
  UniqueFd wakeFd_;
  UniqueFd inotifyFd_;
  std::atomic<uint64_t> postCount_{0};

  std::mutex lock_;
  std::condition_variable idle_;
  bool stopping_ = false;
  const DarwinNotify::Token* running_ = nullptr;
  // Registrations by name, in registration order, and each token's place among them: a post
  // reads only its own name's, and a stopped or released token is found without a scan.
  std::map<std::string, std::map<uint64_t, Registration>> observers_;
  std::unordered_map<const DarwinNotify::Token*, Place> places_;
  uint64_t registrations_ = 0;
  // Tokens hold it weakly, so one released after the center is gone does not reach it.
  std::shared_ptr<void> alive_ = std::make_shared<char>();
  std::deque<std::string> pendingLocal_;
  std::set<std::string> postedNames_;
};

}  // namespace

void DarwinNotify::post(std::string_view name) { Center::shared().post(name); }

DarwinNotify::Token::~Token() {
  if (release_) release_();
}

DarwinNotify::TokenPtr DarwinNotify::observe(std::string_view name, std::function<void()> handler) {
  auto& center = Center::shared();
  auto token = center.observe(name, std::move(handler));
  token->release_ = center.releaser(token.get());
  return token;
}

size_t DarwinNotify::observerCount(std::string_view name) {
  return Center::shared().observerCount(name);
}

void DarwinNotify::stop(const TokenPtr& token) { Center::shared().stop(token); }

std::filesystem::path DarwinNotify::folder() { return Center::shared().folder(); }

}  // namespace wirelark
