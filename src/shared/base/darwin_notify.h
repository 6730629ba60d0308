#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace wirelark {

// Cross-process notifications without payload: "this shared file changed, reload it".
//
// Each posting process owns one file per name in a fixed folder outside the shared root
// ($XDG_RUNTIME_DIR/Wirelark/notify, else ~/.cache/Wirelark/notify); a post rewrites it, and one
// watcher thread per process sees other processes' posts through inotify. Posts made in this
// process reach its own observers directly. Handlers run on the watcher thread: UI code hops to its
// own thread.
class DarwinNotify {
 public:
  class Token {
   public:
    explicit Token(std::function<void()> handler) : handler(std::move(handler)) {}
    // Ends the registration made under this token, if it still stands.
    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    const std::function<void()> handler;

   private:
    friend class DarwinNotify;
    // Set once the token is registered.
    std::function<void()> release_;
  };
  using TokenPtr = std::shared_ptr<Token>;

  static void post(std::string_view name);
  // The registration lasts until stop(); destroying the last reference to the token also ends it
  // (and removes it, so released tokens never pile up or slow a post down).
  static TokenPtr observe(std::string_view name, std::function<void()> handler);
  // Once stop() returns, the token's handler is not running and never runs again (unless stop is
  // called from inside that very handler, which then simply finishes).
  static void stop(const TokenPtr& token);

  // How many observations of `name` stand in this process.
  static size_t observerCount(std::string_view name);

  // Where notification files live for this process.
  static std::filesystem::path folder();
};

}  // namespace wirelark
