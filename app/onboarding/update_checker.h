#pragma once

#include <QObject>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace wirelark {

// Asks the update server once a day for the latest release and publishes it when it is newer than
// the installed one. Main thread; the transfer runs on a worker (libcurl, straight to the server,
// never through a proxy). Every failure is silent. Only https URLs are fetched or offered.
class UpdateChecker : public QObject {
  Q_OBJECT

 public:
  struct Update {
    QString version;
    QUrl downloadURL;
    QUrl notesURL;
    bool operator==(const Update&) const = default;
  };

  struct Options {
    // Full "https://<host>/api/latest/" URLs; empty when the build names no server, and an
    // empty URL is never asked.
    std::string endpoint;
    std::string fallback;
    std::string installedVersion;
    std::chrono::milliseconds interval{std::chrono::hours(24)};
    std::chrono::seconds timeout{60};
    // A server (or something in its place) cannot make the window hold a large answer.
    size_t maxAnswerBytes = 64 * 1024;

    // The build's own: the project version and the hosts CMake was given.
    static Options forThisBuild();
  };

  // "https://" + host + "/api/latest/", or empty for an empty host.
  static std::string endpointFor(const std::string& host);
  // The installed release, from the project version.
  static std::string installedVersion();
  // The same; the build number is not tracked separately on Linux.
  static std::string installedVersionWithBuild();

  explicit UpdateChecker(QObject* parent = nullptr);
  explicit UpdateChecker(Options options, QObject* parent = nullptr);

  const std::optional<Update>& available() const { return available_; }
  bool hasChecked() const { return hasChecked_; }
  bool isPolling() const { return polling_; }
  // How many requests this checker has sent (tests count the fallback's one request).
  int requestsSent() const { return requestsSent_; }

  // Starts the daily polling once; development builds (0.0.0 or unreadable) never poll.
  void start();
  // One check; `done` runs on the main thread when it has finished.
  void check(std::function<void()> done = {});

 signals:
  void availableChanged();
  void hasCheckedChanged();
  void checkFinished();

 private:
  struct Payload {
    std::string version;
    std::string downloadURL;
    std::string notesURL;
  };
  struct FetchResult {
    std::optional<Payload> payload;
    int requests = 0;
  };
  static FetchResult fetchWithFallback(const Options& options);

  void setAvailable(std::optional<Update> update);
  void setHasChecked(bool checked);

  Options options_;
  std::optional<Update> available_;
  bool hasChecked_ = false;
  bool polling_ = false;
  int requestsSent_ = 0;
  QTimer poll_;
};

}  // namespace wirelark
