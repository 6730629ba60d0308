/*
 * Indexes the installed ".desktop" application entries by the programs they start, so that a
 * running executable can be named after its application. rebuild walks each applications folder in
 * order and reads every entry with DesktopFile::read. It resolves the entry's Exec program (or
 * TryExec) to a canonical file and adds whatever absolute paths that file names if it is a wrapper
 * script. It then files the entry under three maps: resolved path, private program folder and
 * lowercased name. match and prepare take the lock and go through refreshIfChanged, which builds
 * on first use and later rebuilds only when the recheck interval has passed and a folder's
 * timestamps differ. DesktopFile::find looks up a single entry by ID, trying the ways its dashes
 * may stand for subfolders.
 */
#include "core/attribution/desktop_entries.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace wirelark {

namespace {

namespace fs = std::filesystem;

// Programs that start other programs: an entry that runs one of them says nothing about which
// process belongs to it, and matching them would name every shell or script after one app.
bool isLauncher(std::string_view name) {
  static const std::set<std::string_view> launchers = {
      "sh",   "bash",   "dash",    "zsh",    "ksh",      "fish",     "env",
      "sudo", "pkexec", "flatpak", "snap",   "xdg-open", "gio",      "gtk-launch",
      "perl", "ruby",   "node",    "nodejs", "java",     "exo-open", "kioclient5"};
  // The "python" prefix also covers versioned names such as "python3" or "python3.11".
  return launchers.count(name) > 0 || name.starts_with("python");
}

std::string lowercased(std::string text) {
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values; the
  // folding is byte by byte, so only single-byte letters change case.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Shell variables a wrapper script sets to plain text ("LIBDIR=/usr/lib/$APPNAME"), expanded in
// what follows.
std::string expandVariables(std::string_view text, const std::map<std::string, std::string>& vars) {
  // With vars {APPNAME: "tool"}, "/usr/lib/$APPNAME/bin" becomes "/usr/lib/tool/bin" and
  // "${APPNAME}x" becomes "toolx"; a name not in vars expands to nothing, and digits count as name
  // characters.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') {
      out += text[i];
      continue;
    }
    std::size_t start = i + 1;
    bool braced = start < text.size() && text[start] == '{';
    if (braced) ++start;
    std::size_t end = start;
    while (end < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
      ++end;
    }
    // A "$" followed by no name character (a lone "$", "$(" or "${" with nothing valid after it)
    // is copied as it stands, and the following characters are copied by later iterations.
    if (end == start) {
      out += text[i];
      continue;
    }
    auto found = vars.find(std::string(text.substr(start, end - start)));
    if (found != vars.end()) out += found->second;
    // Only a braced name consumes its closing "}"; after an unbraced name a "}" stays in the
    // output.
    if (braced && end < text.size() && text[end] == '}') ++end;
    // Leaves i on the last consumed character so that the loop's ++i continues right after the
    // name.
    i = end - 1;
  }
  return out;
}

// "My\sApp" becomes "My App"; a backslash as the very last character is kept as it is.
std::string unescapeValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char next = value[++i];
    switch (next) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        // "\\" and the quoting escapes of Exec stay for the word splitter.
        out += '\\';
        out += next;
    }
  }
  return out;
}

// Splits on unquoted spaces and tabs: `"/opt/My App/run" --x` gives ["/opt/My App/run", "--x"]. A
// backslash takes the next character literally both inside and outside double quotes. A quote
// marks a word as started, so `""` yields an empty word. Single quotes have no special meaning
// here.
std::vector<std::string> splitExec(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size()) {
        word += exec[++i];
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '\\' && i + 1 < exec.size()) {
      word += exec[++i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::optional<fs::path> resolveProgram(const std::string& program) {
  if (program.empty()) return std::nullopt;
  std::error_code error;
  auto resolvedPath = [&](const fs::path& candidate) -> std::optional<fs::path> {
    // The executable bit is checked before canonical resolves symlinks, so that index keys are the
    // real files that a process's executable path also names.
    if (::access(candidate.c_str(), X_OK) != 0) return std::nullopt;
    auto canonical = fs::canonical(candidate, error);
    if (error || !fs::is_regular_file(canonical, error)) return std::nullopt;
    return canonical;
  };
  if (program.find('/') != std::string::npos) {
    // A relative path with a slash, such as "bin/tool", has no fixed base to resolve against and
    // is rejected.
    if (program.front() != '/') return std::nullopt;
    return resolvedPath(program);
  }
  const char* pathVariable = std::getenv("PATH");
  std::string searchPath = pathVariable && *pathVariable
                               ? pathVariable
                               : "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
  std::istringstream folders(searchPath);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty() || folder.front() != '/') continue;
    if (auto found = resolvedPath(fs::path(folder) / program)) return found;
  }
  return std::nullopt;
}

std::string trimmedBlanks(std::string text) {
  // Only spaces are trimmed, not tabs; a text of nothing but spaces becomes empty, because
  // find_first_not_of returns npos and erase(0, npos) removes everything.
  text.erase(0, text.find_first_not_of(' '));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// "org-example-tool" may live at applications/org/example-tool.desktop and so on: every way of
// turning some of its dashes into folder separators, the flat name first.
void idCandidates(const std::string& id, size_t from, const std::string& current,
                  std::vector<std::string>& out) {
  // For "org-example-tool" the order is "org-example-tool", "org-example/tool",
  // "org/example-tool", "org/example/tool": at each dash the "-" branch is tried before the "/"
  // branch. The check runs before every push, so at most 16 names result.
  if (out.size() >= 16) return;  // bounded: an ID full of dashes cannot make us walk the tree
  size_t dash = id.find('-', from);
  if (dash == std::string::npos) {
    out.push_back(current + id.substr(from));
    return;
  }
  std::string head = current + id.substr(from, dash - from);
  idCandidates(id, dash + 1, head + "-", out);
  idCandidates(id, dash + 1, head + "/", out);
}

}  // namespace

// Folders shared by unrelated programs: a program there does not make its folder an app's own.
bool DesktopEntries::isSharedFolder(const fs::path& folder) {
  static const std::set<std::string> shared = {"/",
                                               "/bin",
                                               "/sbin",
                                               "/usr",
                                               "/usr/bin",
                                               "/usr/sbin",
                                               "/usr/local",
                                               "/usr/local/bin",
                                               "/usr/local/sbin",
                                               "/usr/games",
                                               "/usr/lib",
                                               "/usr/lib64",
                                               "/usr/libexec",
                                               "/lib",
                                               "/lib64",
                                               "/opt",
                                               "/snap/bin",
                                               "/usr/lib/x86_64-linux-gnu",
                                               "/usr/lib/aarch64-linux-gnu"};
  // The comparison is on the exact string: "/usr/lib" is shared but "/usr/lib/tool" is not, which
  // is how an application's own folder under /usr/lib or /opt gets indexed. parent_path never
  // leaves a trailing slash to spoil the match.
  return shared.count(folder.string()) > 0;
}

bool DesktopEntries::isCommandFolder(const fs::path& folder) {
  static const std::set<std::string> commands = {
      "/bin",       "/sbin",          "/usr/bin",        "/usr/sbin",
      "/usr/games", "/usr/local/bin", "/usr/local/sbin", "/snap/bin"};
  // Every folder here is also in the shared set, so a program here is indexed neither by folder
  // nor, in match, by name.
  return commands.count(folder.string()) > 0;
}

std::vector<fs::path> DesktopEntries::wrapperTargets(const fs::path& script) {
  std::vector<fs::path> targets;
  std::ifstream in(script, std::ios::binary);
  char magic[2] = {};
  // Only files beginning with "#!" are read, so a compiled program yields no targets.
  if (!in.read(magic, 2) || magic[0] != '#' || magic[1] != '!') return targets;
  in.seekg(0);
  // A launcher script is a page or two; a huge file is no wrapper worth reading whole.
  constexpr std::size_t maxScriptBytes = 256 * 1024;
  std::string text(maxScriptBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // gcount shrinks the buffer to what was actually read; a script longer than the limit is cut at
  // 256 KiB.
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::map<std::string, std::string> vars;
  std::set<std::string> seen;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string trimmed = trimmedBlanks(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // NAME=value with nothing else on the line: remembered, expanded.
    auto equals = trimmed.find('=');
    // `LIBDIR=/usr/lib/$APPNAME` counts as an assignment. `exec "$LIBDIR/tool" "$@"` does not,
    // because of the blank after "=", and neither does `export X=1`, because of the blank before
    // "=". Both are scanned for paths instead.
    if (equals != std::string::npos && equals > 0 &&
        std::all_of(
            trimmed.begin(), trimmed.begin() + static_cast<std::ptrdiff_t>(equals),
            [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }) &&
        trimmed.find_first_of(" \t;`", equals) == std::string::npos) {
      std::string value = trimmed.substr(equals + 1);
      // `APP="/opt/tool"` stores /opt/tool; the quotes are stripped only when both ends carry the
      // same quote.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      // Only variables from earlier lines are expanded, so a forward reference expands to nothing.
      vars[trimmed.substr(0, equals)] = expandVariables(value, vars);
      continue;
    }
    std::string expanded = expandVariables(trimmed, vars);
    for (std::size_t at = expanded.find('/'); at != std::string::npos;
         at = expanded.find('/', at + 1)) {
      // A path starts a word.
      if (at > 0 && !std::strchr(" \t\"'=(", expanded[at - 1])) continue;
      std::size_t end = expanded.find_first_of(" \t\"';)|&<>", at);
      std::string word = expanded.substr(at, end == std::string::npos ? end : end - at);
      // The seen set spans the whole script, so a path repeated on several lines is checked once.
      if (!seen.insert(word).second) continue;
      std::error_code error;
      if (::access(word.c_str(), X_OK) != 0) continue;
      auto canonical = fs::canonical(word, error);
      if (error || !fs::is_regular_file(canonical, error)) continue;
      // Drops interpreters and plain commands the script calls, such as /bin/sh or /usr/bin/env,
      // since they are not the application.
      if (isCommandFolder(canonical.parent_path()) || isLauncher(canonical.filename().string())) {
        continue;
      }
      targets.push_back(canonical);
      // A script naming many programs stops contributing after eight.
      if (targets.size() >= 8) return targets;
    }
  }
  return targets;
}

DesktopEntries::DesktopEntries(std::vector<fs::path> directories, std::chrono::seconds recheck)
    : directories_(directories.empty() ? defaultDirectories() : std::move(directories)),
      recheck_(recheck) {}

std::vector<fs::path> DesktopEntries::defaultDirectories() {
  std::vector<fs::path> folders;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Only an absolute XDG_DATA_HOME is used, otherwise HOME/.local/share. The user's folder goes
  // first because rebuild lets an earlier folder's ID shadow later ones.
  if (dataHome && *dataHome == '/') {
    folders.push_back(fs::path(dataHome) / "applications");
  } else if (home && *home == '/') {
    folders.push_back(fs::path(home) / ".local/share/applications");
  }
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::istringstream dirs(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && dir.front() == '/') folders.push_back(fs::path(dir) / "applications");
  }
  return folders;
}

std::optional<std::string> DesktopEntries::execProgram(std::string_view exec) {
  auto words = splitExec(exec);
  size_t at = 0;
  // The first word must be exactly "env". For `env FOO=1 -u BAR /opt/app/run %U`, FOO=1 is skipped
  // for its "=", "-u" takes BAR with it, and "/opt/app/run" is returned; `env FOO=1` alone returns
  // nothing.
  if (at < words.size() && words[at] == "env") {
    ++at;
    // env's assignments and options come before the program.
    while (at < words.size() &&
           (words[at].find('=') != std::string::npos || words[at].starts_with("-"))) {
      // "-u NAME" and "-C DIR" take the next word with them.
      bool takesArgument = words[at] == "-u" || words[at] == "-C";
      at += takesArgument ? 2 : 1;
    }
  }
  if (at >= words.size()) return std::nullopt;
  return words[at];
}

std::vector<fs::file_time_type> DesktopEntries::folderStamps() const {
  std::vector<fs::file_time_type> stamps;
  for (const auto& folder : directories_) {
    std::error_code error;
    // The error overload stores file_time_type::min() for a missing folder, so a folder that later
    // appears changes the vector; its walk is skipped meanwhile.
    stamps.push_back(fs::last_write_time(folder, error));
    if (error) continue;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      // One stamp per subfolder. Adding, removing or renaming an entry changes its folder's time,
      // while rewriting a file in place leaves it unchanged.
      if (it->is_directory(error)) stamps.push_back(it->last_write_time(error));
    }
  }
  return stamps;
}

void DesktopEntries::rebuild() {
  byExecutable_.clear();
  byFolder_.clear();
  byName_.clear();
  // IDs are remembered across all folders, so that earlier folders take precedence.
  std::set<std::string> seenIDs;
  auto keep = [](std::map<std::string, Indexed>& index, const std::string& key,
                 const Indexed& candidate) {
    // Otherwise the first entry filed under a key keeps it. Files are sorted and folders visited
    // in order, so which one that is does not depend on directory iteration order.
    auto [it, inserted] = index.emplace(key, candidate);
    // A listed application wins over a hidden helper entry for the same program.
    if (!inserted && it->second.noDisplay && !candidate.noDisplay) it->second = candidate;
  };
  for (const auto& folder : directories_) {
    std::error_code error;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().extension() == ".desktop" && it->is_regular_file(error)) {
        files.push_back(it->path());
      }
    }
    // The sort makes the order of entries within a folder, and so which entry claims a key first,
    // stable between rebuilds.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      // The ID is the path below the applications folder, "/" turned into "-".
      std::string id = fs::relative(file, folder, error).replace_extension().string();
      if (error) continue;
      std::replace(id.begin(), id.end(), '/', '-');
      // An earlier folder's entry shadows a later one of the same ID, hidden or not.
      if (!seenIDs.insert(id).second) continue;
      auto parsed = DesktopFile::read(file);
      // The ID is already recorded by now, so a Hidden or non-Application entry in the user's
      // folder still masks a system entry of the same ID.
      if (!parsed || parsed->hidden || parsed->type != "Application") continue;
      auto program = execProgram(parsed->exec);
      std::optional<fs::path> resolved;
      // A first word such as "flatpak" or "sh" is not resolved, since it starts other programs;
      // TryExec may then supply the program.
      if (program && !isLauncher(fs::path(*program).filename().string())) {
        resolved = resolveProgram(*program);
      }
      if (!resolved && !parsed->tryExec.empty()) resolved = resolveProgram(parsed->tryExec);
      // Checked again after resolution because a symlink can lead to a launcher, such as
      // /usr/bin/python3 resolving to a versioned python.
      if (!resolved || isLauncher(resolved->filename().string())) continue;
      // An entry without a Name is shown by its ID.
      Indexed indexed{{id, parsed->name.empty() ? id : parsed->name, file, parsed->noDisplay},
                      parsed->noDisplay};
      // The program itself, and what it runs when it is a wrapper script.
      std::vector<fs::path> programs{*resolved};
      for (auto& target : wrapperTargets(*resolved)) programs.push_back(std::move(target));
      for (const auto& path : programs) {
        keep(byExecutable_, path.string(), indexed);
        // A program's folder is filed only when it is private to it, such as /opt/tool, so that
        // sibling helpers there match the same entry.
        if (!isSharedFolder(path.parent_path()))
          keep(byFolder_, path.parent_path().string(), indexed);
        keep(byName_, lowercased(path.filename().string()), indexed);
      }
      if (!parsed->startupWMClass.empty()) {
        keep(byName_, lowercased(parsed->startupWMClass), indexed);
      }
      // The ID is also a name key, so a program called "foo" in a private folder can match the
      // entry foo.desktop.
      keep(byName_, lowercased(id), indexed);
    }
  }
}

void DesktopEntries::refreshIfChanged() {
  auto now = std::chrono::steady_clock::now();
  // Within recheck_ of the last check nothing is read; the first call always goes on to build.
  if (built_ && now - checkedAt_ < recheck_) return;
  checkedAt_ = now;
  auto stamps = folderStamps();
  // Identical stamps mean no folder changed, and the old index stays.
  if (built_ && stamps == stamps_) return;
  stamps_ = std::move(stamps);
  rebuild();
  built_ = true;
}

void DesktopEntries::prepare() {
  std::lock_guard guard(lock_);
  refreshIfChanged();
}

std::optional<DesktopEntries::Entry> DesktopEntries::match(const std::string& executable) {
  std::lock_guard guard(lock_);
  refreshIfChanged();
  // Lookups run from most to least specific: exact path, then private folder, then name. The Entry
  // is returned as a copy made while the lock is held.
  if (auto found = byExecutable_.find(executable); found != byExecutable_.end()) {
    return found->second.entry;
  }
  fs::path folder = fs::path(executable).parent_path();
  // "/opt/tool/helper" matches through byFolder_ when an entry runs "/opt/tool/tool".
  if (auto found = byFolder_.find(folder.string()); found != byFolder_.end()) {
    return found->second.entry;
  }
  // A command on the PATH is a program of its own, whatever app shares its name.
  if (isCommandFolder(folder)) return std::nullopt;
  std::string name = lowercased(fs::path(executable).filename().string());
  if (auto found = byName_.find(name); found != byName_.end()) return found->second.entry;
  return std::nullopt;
}

std::optional<DesktopFile> DesktopFile::read(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  DesktopFile entry;
  entry.path = file;
  std::string line;
  bool inMainGroup = false;
  while (std::getline(in, line)) {
    // Handles files with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Keys outside the "[Desktop Entry]" group, such as action groups, are ignored.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Localized keys such as "Name[de]" never equal "Name" and are ignored; a repeated key keeps
    // its last value.
    std::string key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = trimmedBlanks(line.substr(equals + 1));
    if (key == "Name") {
      entry.name = unescapeValue(value);
    } else if (key == "Exec") {
      entry.exec = unescapeValue(value);
    } else if (key == "TryExec") {
      entry.tryExec = unescapeValue(value);
    } else if (key == "Type") {
      entry.type = value;
    } else if (key == "Icon") {
      entry.icon = value;
    } else if (key == "StartupWMClass") {
      entry.startupWMClass = value;
    } else if (key == "NoDisplay") {
      // Only the exact value "true" sets the flag.
      entry.noDisplay = value == "true";
    } else if (key == "Hidden") {
      entry.hidden = value == "true";
    }
  }
  // A readable file without a main group still yields an entry with empty fields; rebuild drops
  // it, since its type is not "Application".
  return entry;
}

std::optional<DesktopFile> DesktopFile::find(std::string_view id,
                                             const std::vector<fs::path>& directories) {
  std::string name(id);
  // These checks keep an ID from naming a file outside the applications folders.
  if (name.empty() || name == "." || name.find('/') != std::string::npos ||
      name.find("..") != std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  idCandidates(name, 0, {}, names);
  for (const auto& folder : directories) {
    for (const auto& candidate : names) {
      fs::path file = folder / (candidate + ".desktop");
      std::error_code error;
      // The first existing file ends the search, even when it then fails to read.
      if (fs::is_regular_file(file, error)) return read(file);
    }
  }
  return std::nullopt;
}

}  // namespace wirelark
