/*
 * Runs external tools and a Python HTTP origin as child processes for tests. runTool underlies
 * validateHar and the openssl steps of makeTestCertificates. OriginProcess starts the script,
 * takes the port from its first printed line, and keeps later output in pending_ so newLines
 * returns only whole lines. LocalOrigin drives OriginProcess in fixed mode, writing the body to a
 * file first, and tallies the REQUEST and BODY lines it reports.
 */
#include "local_origin.h"

#include <QCoreApplication>
#include <QtTest>
#include <fstream>

#include "support/build_paths.h"

namespace wirelark::testing {

int runTool(const std::string& program, const QStringList& arguments, std::string* output,
            int timeoutMs) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QString::fromStdString(program), arguments);
  // The negative codes mark a failed start (-1), a timeout (-2) and a crash (-3), apart from a
  // normal exit's own code.
  if (!process.waitForStarted(timeoutMs)) return -1;
  // Closing stdin lets a tool that reads its input see the end at once instead of waiting until
  // the timeout.
  process.closeWriteChannel();
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished();
    return -2;
  }
  if (output) *output = process.readAll().toStdString();
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -3;
}

int validateHar(const std::filesystem::path& file, std::string* output) {
  return runTool(
      "bash",
      {QString(wirelark::testing::sourceDirectory()) + "/tests/persistence/har_validate.sh",
       QString(wirelark::testing::binaryDirectory()) + "/npm-har-validator",
       QString::fromStdString(file.string())},
      output);
}

TestCertificates makeTestCertificates(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto path = [&](const char* name) { return QString::fromStdString((folder / name).string()); };
  // The paths are fixed here; the files appear only once the openssl runs below succeed.
  TestCertificates certificates{folder / "ca.pem", folder / "leaf.pem", folder / "leaf.key"};
  {
    // The inner scope closes the stream, so the extensions are on disk before the signing step
    // reads them.
    std::ofstream extensions(folder / "leaf.ext");
    extensions << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=critical,CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n";
  }
  runTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"),
                      "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Wirelark Test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"});
  runTool("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("leaf.key"), "-out",
                      path("leaf.csr"), "-subj", "/CN=127.0.0.1"});
  // Needs ca.pem and ca.key from the first run and leaf.csr from the second, so the three runs
  // must stay in this order.
  runTool("openssl", {"x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.pem"), "-CAkey",
                      path("ca.key"), "-CAcreateserial", "-out", path("leaf.pem"), "-days", "2",
                      "-extfile", path("leaf.ext")});
  return certificates;
}

OriginProcess::OriginProcess(const QStringList& arguments,
                             const std::optional<TestCertificates>& tls) {
  QStringList all{QString(wirelark::testing::sourceDirectory()) + "/tests/app/origin.py"};
  all << arguments;
  if (tls) {
    all << "--cert" << QString::fromStdString(tls->certificate.string()) << "--key"
        << QString::fromStdString(tls->key.string());
  }
  process_.start(wirelark::testing::pythonExecutable(), all);
  process_.waitForStarted();
  // The first complete line ends the wait: "PORT 43121\n" gives 43121. A first line without that
  // prefix also ends it, leaving port_ at 0.
  bool started = QTest::qWaitFor(
      [&] {
        pending_ += process_.readAllStandardOutput().toStdString();
        auto line = pending_.find('\n');
        if (line == std::string::npos) return false;
        if (pending_.starts_with("PORT "))
          port_ = static_cast<uint16_t>(std::stoi(pending_.substr(5)));
        // Only the consumed line is dropped; anything after it stays in pending_ for newLines.
        pending_.erase(0, line + 1);
        return true;
      },
      // Python's start on a busy machine has taken more than half a minute.
      120000);
  if (!started) qWarning("the local origin did not start");
}

OriginProcess::~OriginProcess() {
  process_.kill();
  process_.waitForFinished();
}

std::vector<std::string> OriginProcess::newLines() {
  // Lets QProcess take in data from the pipe, then waits up to 50 ms for more.
  QCoreApplication::processEvents();
  process_.waitForReadyRead(50);
  pending_ += process_.readAllStandardOutput().toStdString();
  std::vector<std::string> lines;
  size_t end;
  // A trailing partial line stays in pending_ until a later call completes it.
  while ((end = pending_.find('\n')) != std::string::npos) {
    lines.push_back(pending_.substr(0, end));
    pending_.erase(0, end + 1);
  }
  return lines;
}

namespace {

// The fixed answer's body goes to the origin as a file in `folder`.
QStringList fixedAnswerArguments(const std::filesystem::path& folder,
                                 const LocalOrigin::Options& options) {
  std::filesystem::create_directories(folder);
  auto bodyFile = folder / "origin-body";
  {
    // Binary mode writes the body bytes unchanged; the scope closes the file before the origin is
    // started.
    std::ofstream body(bodyFile, std::ios::binary);
    body << options.body;
  }
  return {"--mode",   "fixed",
          "--body",   QString::fromStdString(bodyFile.string()),
          "--status", QString::number(options.status)};
}

}  // namespace

LocalOrigin::LocalOrigin(const std::filesystem::path& folder, const Options& options)
    : origin_(fixedAnswerArguments(folder, options), options.tls), tls_(options.tls.has_value()) {}

std::string LocalOrigin::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> LocalOrigin::bodies() {
  // Drains new output first, so bodies reported since the last call are included.
  requests();
  return bodies_;
}

int LocalOrigin::requests() {
  for (const auto& line : origin_.newLines()) {
    if (line.starts_with("REQUEST ")) ++requests_;
    if (line.starts_with("BODY ")) {
      // "BODY POST 6869" becomes "POST hi"; a missing field reads as an empty string.
      auto fields = QString::fromStdString(line.substr(5)).split(' ');
      bodies_.push_back(fields.value(0).toStdString() + " " +
                        QByteArray::fromHex(fields.value(1).toLatin1()).toStdString());
    }
  }
  return requests_;
}

}  // namespace wirelark::testing
