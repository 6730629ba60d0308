/*
 * Tests ClientProcessResolver and DesktopEntries. The resolver maps a loopback connection's port
 * pair to the owning process and then to an application record, and DesktopEntries matches
 * executables to menu entries. Connections come from curl run in the background, or from this
 * process itself, and go to a SilentListener that accepts them and holds them open. The basic
 * resolver tests run once with useSockDiag on and once with it off, and the application tests run
 * with it on only. The system tests build their own /proc tree, so that cgroup, loginuid, parent
 * and executable links alone decide the id and system flag.
 */
#include "core/attribution/client_process_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/attribution/desktop_entries.h"
#include "shared/base/unique_fd.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace wirelark {
namespace {

using testing::BackgroundTool;
using testing::TempDir;
using namespace std::chrono_literals;

// A loopback listener that accepts clients and never answers them, so they stay connected.
class SilentListener {
 public:
  // The address is left with port 0, so bind lets the kernel pick a free loopback port, which
  // getsockname then reads back.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 64), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }

  uint16_t port() const { return port_; }

  // The next client's source port, or 0 when none came within the limit.
  uint16_t acceptClient(std::chrono::milliseconds limit = 20s) {
    pollfd ready{fd_.get(), POLLIN, 0};
    // poll returns 1 only when a connection is waiting. A timeout or an error gives 0, the value
    // for "no client".
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return 0;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd client(
        ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (!client) return 0;
    // The accepted socket is kept, so the client's connection stays open until the listener is
    // destroyed.
    clients_.push_back(std::move(client));
    return ntohs(peer.sin_port);
  }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::vector<UniqueFd> clients_;
};

// When from is given, the socket is bound to that source address with port 0 before connecting, so
// only the address is fixed and the kernel picks the source port.
UniqueFd connectTo(uint16_t port, const char* from = nullptr) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (from) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

class ClientProcessResolverTest : public ::testing::TestWithParam<bool> {
 protected:
  ClientProcessResolver::Options options() {
    ClientProcessResolver::Options options;
    // The test parameter decides whether the resolver reads sockets through sock_diag or through
    // the other table source.
    options.useSockDiag = GetParam();
    options.applicationDirectories = {temp / "applications"};
    // Generous: a busy machine must not make the test miss the client.
    options.scanBudget = 10s;
    return options;
  }

  // Each curl writes to its own numbered output file. The --max-time value bounds how long it
  // waits on the listener, which never answers.
  std::unique_ptr<BackgroundTool> startCurl(uint16_t port) {
    return std::make_unique<BackgroundTool>(
        std::vector<std::string>{"curl", "-s", "--max-time", "60",
                                 "http://127.0.0.1:" + std::to_string(port) + "/"},
        temp / ("curl-" + std::to_string(curls_++) + ".out"));
  }

  // The path is resolved through symlinks, because the expectations compare app ids with the
  // resolved executable path.
  std::string curlPath() { return std::filesystem::canonical("/usr/bin/curl").string(); }

  TempDir temp;
  SilentListener listener;

 private:
  int curls_ = 0;
};

TEST_P(ClientProcessResolverTest, CurlOnALoopbackConnectionIsAttributedToCurl) {
  auto curl = startCurl(listener.port());
  // The connection is accepted before the resolver is built, so the socket is fully established
  // when it is looked up.
  uint16_t clientPort = listener.acceptClient();
  ASSERT_NE(clientPort, 0);
  ClientProcessResolver resolver(options());

  auto socket = resolver.findSocket(clientPort, listener.port());
  ASSERT_TRUE(socket);
  EXPECT_GT(socket->inode, 0u);
  // The socket found belongs to the user running the test.
  EXPECT_EQ(socket->uid, ::getuid());

  auto app = resolver.app(clientPort, listener.port());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "curl");
  EXPECT_EQ(app->id, curlPath());
  // The applications folder is empty, so no entry names curl. The name comes from the executable
  // and there is no bundle path.
  EXPECT_FALSE(app->bundlePath);
  EXPECT_FALSE(app->isOwnProcess);
  // Found by a full scan, so it is tried first next time.
  auto recent = resolver.recentProcesses();
  ASSERT_EQ(recent.size(), 1u);
  // owner() answers with the pid now at the head of the recent list.
  EXPECT_EQ(resolver.owner(clientPort, listener.port()), recent.front());
}

TEST_P(ClientProcessResolverTest, OurOwnConnectionIsRecognised) {
  auto own = connectTo(listener.port());
  uint16_t clientPort = listener.acceptClient();
  ASSERT_NE(clientPort, 0);
  ClientProcessResolver resolver(options());
  EXPECT_EQ(resolver.owner(clientPort, listener.port()), ::getpid());
  auto app = resolver.app(clientPort, listener.port());
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->isOwnProcess);
  EXPECT_EQ(app->id, std::filesystem::canonical("/proc/self/exe").string());
  // Only the process that attributed itself is named so: asked by pid, the flag is off.
  EXPECT_FALSE(resolver.app(::getpid())->isOwnProcess);
}

TEST_P(ClientProcessResolverTest, AClientFromAnotherLoopbackAddressIsFoundByItsPorts) {
  auto own = connectTo(listener.port(), "127.0.0.2");
  uint16_t clientPort = listener.acceptClient();
  ASSERT_NE(clientPort, 0);
  ClientProcessResolver resolver(options());
  EXPECT_EQ(resolver.owner(clientPort, listener.port()), ::getpid());
}

TEST_P(ClientProcessResolverTest, NoSocketNoOwner) {
  ClientProcessResolver resolver(options());
  // The listener's own port pair is never a client socket.
  EXPECT_FALSE(resolver.findSocket(1, listener.port()));
  EXPECT_FALSE(resolver.owner(1, listener.port()));
  EXPECT_FALSE(resolver.app(1, listener.port()));
  // A pid that names no running process gives no app.
  EXPECT_FALSE(resolver.app(pid_t{0x7ffffff0}));
}

INSTANTIATE_TEST_SUITE_P(KernelTables, ClientProcessResolverTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SockDiag" : "ProcNet"; });

class ClientProcessResolverAppsTest : public ClientProcessResolverTest {};

TEST_P(ClientProcessResolverAppsTest, AMatchingDesktopEntryNamesTheApplication) {
  auto apps = temp / "applications";
  std::filesystem::create_directories(apps / "vendor");
  // The entry is in a subfolder, so its id joins folder and file name with '-' and drops
  // ".desktop" (vendor/org.example.Fetcher.desktop gives vendor-org.example.Fetcher). Exec runs
  // curl through env, and the unlocalised Name of the [Desktop Entry] group is used, not the
  // action's Name.
  testing::writeFile(apps / "vendor" / "org.example.Fetcher.desktop",
                     "[Desktop Entry]\nType=Application\nName=Fetcher\nName[de]=Holer\n"
                     "Exec=env LANG=C curl --silent %u\n\n[Desktop Action New]\nName=Other\n");
  auto curl = startCurl(listener.port());
  uint16_t clientPort = listener.acceptClient();
  ASSERT_NE(clientPort, 0);
  ClientProcessResolver resolver(options());
  auto app = resolver.app(clientPort, listener.port());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "Fetcher");
  EXPECT_EQ(app->id, "vendor-org.example.Fetcher");
  EXPECT_EQ(app->bundlePath, (apps / "vendor" / "org.example.Fetcher.desktop").string());
  EXPECT_FALSE(app->isSystemProcess);
}

TEST_P(ClientProcessResolverAppsTest, RecentProcessesKeepTheNewestFirst) {
  auto settings = options();
  // With room for three and four owners found by scans, the first owner falls off the list.
  settings.recentCapacity = 3;
  ClientProcessResolver resolver(settings);
  std::vector<std::unique_ptr<BackgroundTool>> curls;
  std::vector<uint16_t> ports;
  std::vector<pid_t> owners;
  for (int i = 0; i < 4; ++i) {
    curls.push_back(startCurl(listener.port()));
    ports.push_back(listener.acceptClient());
    ASSERT_NE(ports.back(), 0);
    auto owner = resolver.owner(ports.back(), listener.port());
    ASSERT_TRUE(owner);
    owners.push_back(*owner);
  }
  // Newest first after four scans: owners 3, 2 and 1, with owner 0 already pushed out.
  EXPECT_EQ(resolver.recentProcesses(), (std::vector<pid_t>{owners[3], owners[2], owners[1]}));
  // Found through the list: the list keeps its order.
  EXPECT_EQ(resolver.owner(ports[1], listener.port()), owners[1]);
  EXPECT_EQ(resolver.recentProcesses(), (std::vector<pid_t>{owners[3], owners[2], owners[1]}));
  // Found again by a scan: back to the front.
  EXPECT_EQ(resolver.owner(ports[0], listener.port()), owners[0]);
  EXPECT_EQ(resolver.recentProcesses(), (std::vector<pid_t>{owners[0], owners[3], owners[2]}));
}

TEST_P(ClientProcessResolverAppsTest, AnExhaustedScanBudgetGivesNoAnswerRatherThanAWait) {
  auto curl = startCurl(listener.port());
  uint16_t clientPort = listener.acceptClient();
  ASSERT_NE(clientPort, 0);
  auto settings = options();
  // A zero budget ends the scan at once, so owner() gives nullopt even though curl is connected.
  settings.scanBudget = 0ms;
  ClientProcessResolver resolver(settings);
  EXPECT_FALSE(resolver.owner(clientPort, listener.port()));
}

// A client holding thousands of connections: each new one is still found, whether it took a
// descriptor number past the others or one the client freed, and another client is still found
// past the remembered one.
TEST_P(ClientProcessResolverAppsTest, ManyHeldConnectionsStillAttributeEachNewOne) {
  // Each held connection uses two descriptors in this process, the client end and the accepted
  // end. So the soft limit is raised, up to the hard limit, to at least 2 * held plus headroom, or
  // the test is skipped.
  constexpr int held = 2000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 3 * held) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 3 * held + 256);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2 * held + 256) GTEST_SKIP() << "descriptor limit too low";

  ClientProcessResolver resolver(options());
  std::vector<UniqueFd> clients;
  std::vector<uint16_t> ports;
  auto connectOne = [&] {
    clients.push_back(connectTo(listener.port()));
    ports.push_back(listener.acceptClient());
    return ports.back();
  };
  for (int i = 0; i < held; ++i) ASSERT_NE(connectOne(), 0);
  // The first and last held connections sit at opposite ends of the descriptor range.
  EXPECT_EQ(resolver.owner(ports.front(), listener.port()), ::getpid());
  EXPECT_EQ(resolver.owner(ports.back(), listener.port()), ::getpid());

  for (int i = 0; i < 3; ++i) {
    uint16_t port = connectOne();
    ASSERT_NE(port, 0);
    EXPECT_EQ(resolver.owner(port, listener.port()), ::getpid()) << "new connection " << i;
  }
  // A short-lived connection's descriptor is taken again by the next one, and those freed long
  // before by later ones.
  for (int i = 0; i < 3; ++i) {
    // POSIX gives a new descriptor the lowest free number, so the next client socket reuses the
    // number just closed.
    clients.back().reset();
    uint16_t port = connectOne();
    ASSERT_NE(port, 0);
    EXPECT_EQ(resolver.owner(port, listener.port()), ::getpid()) << "short-lived " << i;
  }
  // Two low numbers are freed, and the next two connections take them, far below the newest
  // descriptors.
  clients[10].reset();
  clients[500].reset();
  for (int i = 0; i < 2; ++i) {
    uint16_t port = connectOne();
    ASSERT_NE(port, 0);
    EXPECT_EQ(resolver.owner(port, listener.port()), ::getpid()) << "reused descriptor " << i;
  }
  auto app = resolver.app(ports.back(), listener.port());
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->isOwnProcess);

  // A second process connecting after the resolver has remembered this one must still be found by
  // a scan.
  auto curl = startCurl(listener.port());
  uint16_t curlPort = listener.acceptClient();
  ASSERT_NE(curlPort, 0);
  auto curlApp = resolver.app(curlPort, listener.port());
  ASSERT_TRUE(curlApp);
  EXPECT_EQ(curlApp->id, curlPath());
}

INSTANTIATE_TEST_SUITE_P(KernelTables, ClientProcessResolverAppsTest, ::testing::Values(true));

TEST(DesktopEntriesTest, ExecProgramIsTheFirstWordAfterEnv) {
  struct Case {
    const char* exec;
    std::optional<std::string> program;
  } cases[] = {
      {"firefox %u", "firefox"},
      {"env MOZ_ENABLE_WAYLAND=1 -u FOO firefox --new-window %u", "firefox"},
      {"\"/opt/My App/app\" --flag", "/opt/My App/app"},
      {"/opt/with\\ space/tool %F", "/opt/with space/tool"},
      {"  spaced   %U", "spaced"},
      {"", std::nullopt},
      {"env A=1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopEntries::execProgram(c.exec), c.program) << c.exec;
  }
}

TEST(DesktopEntriesTest, MatchesByProgramOrByTheApplicationsOwnFolder) {
  TempDir temp;
  auto apps = temp / "applications";
  auto appFolder = temp / "opt" / "browser";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(appFolder);
  for (const char* name : {"launcher", "helper"}) {
    testing::writeFile(appFolder / name, "#!/bin/sh\n");
    std::filesystem::permissions(appFolder / name, std::filesystem::perms::owner_all);
  }
  auto launcher = std::filesystem::canonical(appFolder / "launcher").string();
  testing::writeFile(apps / "browser.desktop",
                     "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + launcher + "\n");
  // This entry would match curl, but Hidden=true removes it from matching.
  testing::writeFile(apps / "hidden.desktop",
                     "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\nExec=curl\n");
  // The program here is sh, and an entry that only starts a shell names nothing.
  testing::writeFile(apps / "shell.desktop",
                     "[Desktop Entry]\nType=Application\nName=Shell\nExec=sh -c 'curl x'\n");
  DesktopEntries entries({apps}, std::chrono::seconds(0));

  auto byProgram = entries.match(launcher);
  ASSERT_TRUE(byProgram);
  EXPECT_EQ(byProgram->id, "browser");
  EXPECT_EQ(byProgram->name, "Browser");
  // A helper beside the launched program belongs to the same application.
  auto helper = entries.match(std::filesystem::canonical(appFolder / "helper").string());
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->id, "browser");
  // Hidden entries and entries that only start a shell name nothing.
  EXPECT_FALSE(entries.match(std::filesystem::canonical("/usr/bin/curl").string()));
  EXPECT_FALSE(entries.match(std::filesystem::canonical("/bin/sh").string()));

  // A new entry shows up once the folder changed.
  std::this_thread::sleep_for(20ms);
  // Written after the first matches, so finding it shows the entries are read again once the
  // folder changes.
  testing::writeFile(apps / "curl.desktop",
                     "[Desktop Entry]\nType=Application\nName=cURL\nExec=curl\n");
  auto curl = entries.match(std::filesystem::canonical("/usr/bin/curl").string());
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->name, "cURL");
}

// How Debian ships browsers and office suites: a menu entry that runs a wrapper script in a
// command folder, which runs the real program from a private folder; editors whose window class
// names them; helpers beside the real program.
TEST(DesktopEntriesTest, WrapperScriptsWindowClassesAndNamesFindTheApplication) {
  TempDir temp;
  auto apps = temp / "applications";
  auto bin = temp / "bin";
  auto lib = temp / "lib" / "chromium";
  auto editorFolder = temp / "share" / "editor";
  for (const auto& folder : {apps, bin, lib, editorFolder})
    std::filesystem::create_directories(folder);
  auto executable = [](const std::filesystem::path& file, const std::string& text) {
    testing::writeFile(file, text);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return std::filesystem::canonical(file);
  };
  auto real = executable(lib / "chromium",
                         "\x7f"
                         "ELF");
  auto crashHandler = executable(lib / "chrome_crashpad_handler",
                                 "\x7f"
                                 "ELF");
  // The wrapper reaches the real program only through shell variables (LIBDIR and APPNAME), so
  // finding it requires following those assignments. wrapperTargets resolves them to the library
  // path and ignores the unrelated GDB assignment.
  auto wrapper = executable(bin / "chromium",
                            "#!/bin/sh\n# launcher\nAPPNAME=chromium\n"
                            "LIBDIR=\"" +
                                (temp / "lib").string() +
                                "/$APPNAME\"\nGDB=/usr/bin/gdb\n"
                                "exec $LIBDIR/$APPNAME $FLAGS \"$@\"\n");
  testing::writeFile(apps / "chromium.desktop",
                     "[Desktop Entry]\nType=Application\nName=Chromium Web Browser\nExec=" +
                         wrapper.string() + " %U\nStartupWMClass=chromium\n");
  auto editorLauncher = executable(bin / "start-editor", "#!/bin/sh\nexec editor-core \"$@\"\n");
  auto editorProcess = executable(editorFolder / "Editor",
                                  "\x7f"
                                  "ELF");
  testing::writeFile(apps / "org.example.Editor.desktop",
                     "[Desktop Entry]\nType=Application\nName=Editor\nExec=" +
                         editorLauncher.string() + "\nStartupWMClass=Editor\n");
  // This entry claims the window class "curl" and has "--curl" on its command line, yet the last
  // case shows it does not capture /usr/bin/curl.
  testing::writeFile(apps / "pretender.desktop",
                     "[Desktop Entry]\nType=Application\nName=Pretender\nExec=" +
                         editorLauncher.string() + " --curl\nStartupWMClass=curl\n");
  DesktopEntries entries({apps}, std::chrono::seconds(0));

  struct Case {
    std::string executable;
    std::optional<std::string> id;
  } cases[] = {
      {real.string(), "chromium"},                     // the program the wrapper runs
      {crashHandler.string(), "chromium"},             // beside it
      {wrapper.string(), "chromium"},                  // the wrapper itself
      {editorProcess.string(), "org.example.Editor"},  // by its window class, any case
      // A command on the PATH stays itself, whatever entry shares its name.
      {std::filesystem::canonical("/usr/bin/curl").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = entries.match(c.executable);
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id) << c.executable;
  }
  // A script wrapper yields exactly the one program it runs, and a file that is not a script
  // yields none.
  EXPECT_EQ(DesktopEntries::wrapperTargets(wrapper), (std::vector<std::filesystem::path>{real}));
  EXPECT_TRUE(DesktopEntries::wrapperTargets(real).empty());
}

// The Chromium Debian installs: its menu entry runs /usr/bin/chromium, a script that runs
// /usr/lib/chromium/chromium, the process the network sees.
TEST(DesktopEntriesTest, TheInstalledChromiumIsFoundFromItsRealProgram) {
  // The test depends on files of the host system and skips itself when they are absent.
  if (!std::filesystem::exists("/usr/lib/chromium/chromium") ||
      !std::filesystem::exists("/usr/share/applications/chromium.desktop")) {
    GTEST_SKIP() << "chromium is not installed (bash scripts/install-deps.sh installs it)";
  }
  DesktopEntries entries({"/usr/share/applications"}, std::chrono::seconds(0));
  auto found = entries.match(std::filesystem::canonical("/usr/lib/chromium/chromium").string());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "chromium");
  EXPECT_NE(found->name.find("Chromium"), std::string::npos) << found->name;
}

// A /proc of the test's own: what marks a system service, and helpers named after the
// application that started them.
TEST(ClientProcessResolverSystemTest, ServicesAreToldFromApplicationsByMoreThanTheirFolder) {
  TempDir temp;
  auto proc = temp / "proc";
  auto apps = temp / "applications";
  auto ideFolder = temp / "opt" / "ide";
  auto helperFolder = temp / "libexec" / "lsp";
  for (const auto& folder : {apps, ideFolder, helperFolder}) {
    std::filesystem::create_directories(folder);
  }
  auto executable = [](const std::filesystem::path& file) {
    testing::writeFile(file,
                       "\x7f"
                       "ELF");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return std::filesystem::canonical(file).string();
  };
  auto ide = executable(ideFolder / "ide");
  auto helper = executable(helperFolder / "language-server");
  testing::writeFile(apps / "ide.desktop",
                     "[Desktop Entry]\nType=Application\nName=IDE\nExec=" + ide + "\n");
  // Each fake process gets a stat line of pid, "(x)", state and parent, then zeros for fields 5 to
  // 21 and 77 as field 22 (the start time in the proc layout). It also gets an exe symlink, which
  // may dangle, plus cgroup and loginuid files.
  auto process = [&](int pid, int parent, const std::string& exe, const std::string& cgroup,
                     const std::string& loginUID) {
    auto dir = proc / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::string stat = std::to_string(pid) + " (x) S " + std::to_string(parent);
    for (int field = 5; field <= 21; ++field) stat += " 0";
    testing::writeFile(dir / "stat", stat + " 77\n");
    std::filesystem::create_symlink(exe, dir / "exe");
    testing::writeFile(dir / "cgroup", cgroup);
    testing::writeFile(dir / "loginuid", loginUID);
  };
  const std::string session = "0::/user.slice/user-1000.slice/session-3.scope\n";
  const std::string noLogin = "4294967295";
  process(10, 1, ide, session, "1000");
  process(11, 10, helper, session, "1000");
  process(20, 1, "/usr/lib/tool/agent", "0::/system.slice/agent.service\n", noLogin);
  process(21, 1, "/usr/lib/tool/agent", session, "1000");
  process(22, 1, "/usr/lib/tool/agent", "0::/\n", noLogin);
  process(23, 1, "/usr/bin/fetch", "0::/\n", noLogin);
  process(24, 1, "/home/u/bin/fetch", "0::/system.slice/cron.service\n", noLogin);
  process(25, 1, "/usr/lib/tool/agent", "0::/\n", "1000");

  ClientProcessResolver::Options options;
  options.procRoot = proc;
  options.applicationDirectories = {apps};
  ClientProcessResolver resolver(options);
  // Per the cases: a process in the system slice or a service cgroup is a system process wherever
  // its executable lives. A process in a user session or with a login uid is not. With neither,
  // the executable's folder decides. A helper no entry names takes the id of its parent's
  // application.
  struct Case {
    pid_t pid;
    std::string id;
    bool system;
  } cases[] = {
      {10, "ide", false},
      {11, "ide", false},                  // a helper no entry names, started by the application
      {20, "/usr/lib/tool/agent", true},   // systemd's system slice
      {21, "/usr/lib/tool/agent", false},  // run in the user's session
      {22, "/usr/lib/tool/agent", true},   // no session: the system folder decides
      {23, "/usr/bin/fetch", false},
      {24, "/home/u/bin/fetch", true},     // a service wherever it lives
      {25, "/usr/lib/tool/agent", false},  // a login's process
  };
  for (const auto& c : cases) {
    auto app = resolver.app(c.pid);
    ASSERT_TRUE(app) << c.pid;
    EXPECT_EQ(app->id, c.id) << c.pid;
    EXPECT_EQ(app->isSystemProcess, c.system) << c.pid;
  }
}

TEST(ClientProcessResolverSystemTest, SystemExecutablesByFolder) {
  for (const char* path :
       {"/usr/lib/apt/methods/http", "/usr/libexec/fwupd/fwupd", "/usr/sbin/chronyd",
        "/sbin/dhclient", "/lib/systemd/systemd-resolved"}) {
    // These system folders match by leading path components, and each listed path lies under one
    // of them.
    EXPECT_TRUE(ClientProcessResolver::isSystemExecutable(path)) << path;
  }
  for (const char* path :
       {"/usr/bin/curl", "/opt/google/chrome/chrome", "/home/u/bin/tool", "/usr/library/x"}) {
    // "/usr/library/x" only shares a string prefix with "/usr/lib", which does not count as being
    // in that folder.
    EXPECT_FALSE(ClientProcessResolver::isSystemExecutable(path)) << path;
  }
}

}  // namespace
}  // namespace wirelark
