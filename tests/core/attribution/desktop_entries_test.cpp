// Reading one desktop entry and finding an installed one by its desktop-file ID: what the window
// shows for a client application (its icon) and whether it counts as a background service.
#include "core/attribution/desktop_entries.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace wirelark {
namespace {

using testing::TempDir;

TEST(DesktopFileTest, ReadsTheMainGroupsKeys) {
  struct Expected {
    // What each key should read as; a key absent from the case's text is expected to come out as
    // an empty string or false.
    std::string name, exec, tryExec, type, icon;
    bool noDisplay, hidden;
  };
  struct Case {
    const char* what;
    const char* text;
    Expected expected;
  } cases[] = {
      {"every key read",
       "[Desktop Entry]\nType=Application\nName=Web Browser\nExec=firefox %u\nTryExec=firefox\n"
       "Icon=firefox\nNoDisplay=false\nHidden=false\n",
       {"Web Browser", "firefox %u", "firefox", "Application", "firefox", false, false}},
      {"blanks around the equals sign and at the end are dropped",
       "[Desktop Entry]\nName = Editor  \nIcon=  /opt/editor/icon.png \nNoDisplay = true \n",
       {"Editor", "", "", "", "/opt/editor/icon.png", true, false}},
      {"escapes undone in names and commands, not in the icon",
       "[Desktop Entry]\nName=Two\\sWords\nExec=\"/opt/My App/app\" \\\\x\nIcon=a\\sb\n",
       {"Two Words", "\"/opt/My App/app\" \\\\x", "", "", "a\\sb", false, false}},
      {"other groups, comments and lines without a key are passed over",
       "# a comment\nName=Outside\n[Desktop Entry]\nName=Inside\nno key here\n"
       "[Desktop Action new-window]\nName=New Window\nIcon=other\nHidden=true\n",
       {"Inside", "", "", "", "", false, false}},
      {"line ends with a carriage return",
       "[Desktop Entry]\r\nName=Windows\r\nHidden=true\r\nIcon=win\r\n",
       {"Windows", "", "", "", "win", false, true}},
      {"only \"true\" turns a switch on",
       "[Desktop Entry]\nNoDisplay=True\nHidden=1\n",
       {"", "", "", "", "", false, false}},
  };
  // One temporary directory holds every case's file and is removed when the test ends.
  TempDir temp;
  for (const auto& c : cases) {
    // Every case rewrites the same path, so each read sees only that case's text and nothing left
    // from the one before.
    auto file = temp / "entry.desktop";
    testing::writeFile(file, c.text);
    auto read = DesktopFile::read(file);
    // `read` is checked before any field, so a case whose file could not be read stops the loop
    // there instead of dereferencing an empty result.
    ASSERT_TRUE(read) << c.what;
    const auto& expected = c.expected;
    // The entry keeps the path it was read from, and that path is what it is compared against.
    EXPECT_EQ(read->path, file) << c.what;
    EXPECT_EQ(read->name, expected.name) << c.what;
    EXPECT_EQ(read->exec, expected.exec) << c.what;
    EXPECT_EQ(read->tryExec, expected.tryExec) << c.what;
    EXPECT_EQ(read->type, expected.type) << c.what;
    EXPECT_EQ(read->icon, expected.icon) << c.what;
    EXPECT_EQ(read->noDisplay, expected.noDisplay) << c.what;
    EXPECT_EQ(read->hidden, expected.hidden) << c.what;
    // keepsOutOfMenus() must be on exactly when NoDisplay or Hidden is on, so the six cases cover
    // neither, NoDisplay alone and Hidden alone.
    EXPECT_EQ(read->keepsOutOfMenus(), expected.noDisplay || expected.hidden) << c.what;
  }
  // A file that does not exist gives no entry at all, not an empty one.
  EXPECT_FALSE(DesktopFile::read(temp / "missing.desktop"));
}

TEST(DesktopFileTest, FindsAnInstalledEntryByItsID) {
  TempDir temp;
  auto user = temp / "user-applications";
  auto system = temp / "system-applications";
  std::filesystem::create_directories(user);
  std::filesystem::create_directories(system / "org" / "example");
  testing::writeFile(user / "editor.desktop", "[Desktop Entry]\nName=Mine\n");
  testing::writeFile(system / "editor.desktop", "[Desktop Entry]\nName=Theirs\n");
  testing::writeFile(system / "viewer.desktop", "[Desktop Entry]\nName=Viewer\n");
  testing::writeFile(system / "org" / "example" / "tool.desktop", "[Desktop Entry]\nName=Tool\n");
  testing::writeFile(temp / "outside.desktop", "[Desktop Entry]\nName=Outside\n");
  // The user folder comes before the system folder, so the search order decides the shadowing
  // case; outside.desktop sits in the directory holding both folders, not in either, so only a
  // path that climbs out could reach it.
  std::vector<std::filesystem::path> folders{user, system};

  struct Case {
    const char* id;
    std::optional<std::string> name;
  } cases[] = {
      {"editor", "Mine"},  // an earlier folder's entry shadows a later one
      {"viewer", "Viewer"},
      {"org-example-tool", "Tool"},  // dashes may stand for subfolders
      {"missing", std::nullopt},
      // An ID is a file name: nothing outside the applications folders is read.
      {"../outside", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"org/example/tool", std::nullopt},
      {"", std::nullopt},
  };
  // Each ID is searched across both folders afresh, so no case depends on an earlier one.
  for (const auto& c : cases) {
    auto found = DesktopFile::find(c.id, folders);
    // A hit is compared by its Name and a miss becomes nullopt, so both outcomes check against the
    // case's one optional.
    EXPECT_EQ(found ? std::optional(found->name) : std::nullopt, c.name) << c.id;
  }
}

}  // namespace
}  // namespace wirelark
