/*
 * Exercises the folder listing on its own and through the key handler of the terminal application.
 * The sort cases use names in memory; the others build a temporary folder whose sorted order is
 * known, so entries can be addressed by index. Tests that choose an entry then check that the
 * picker is closed and that the path landed in the matching setting.
 */
#include "file_picker/file_picker.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "config/temp_dir_for_tests.hpp"
#include "tui/file_picker_keys.hpp"
#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

namespace fs = std::filesystem;
using testing::make_app;

std::vector<std::string> names(const std::vector<PickerItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// The first two cases hold the same names with "A" and "a" swapped. Their keys are equal, so only
// a stable sort gives both expected orders.
TEST(FilePickerSort, ByLowerCaseBytesKeepingTheOrderOfEqualNames) {
    struct Case {
        std::vector<std::string> listed, sorted;
    };
    const Case cases[] = {
        {{"b", "A", "a", "C"}, {"A", "a", "b", "C"}},
        {{"b", "a", "A", "C"}, {"a", "A", "b", "C"}},
        {{"ab", "A", "Äb", "a"}, {"A", "a", "ab", "Äb"}},            // shorter first; ä after every ASCII letter
        {{"\u0130z", "i\u00E1"}, {"i\u00E1", "\u0130z"}},  // İ lower-cases to i and a combining dot (0xCC 0x87)
        {{"Zeta", "\xff" "bad", "alpha"}, {"alpha", "Zeta", "\xff" "bad"}},
    };
    for (const auto& c : cases) {
        std::vector<PickerItem> group;
        // The path repeats the name and need not exist, since sorting looks at the name alone.
        for (const auto& n : c.listed) group.push_back({n, n, false});
        sort_picker_group(group);
        EXPECT_EQ(names(group), c.sorted);
    }
}

// Each test gets two empty folders and four files, created out of sorted order. With ".." in
// front, the full listing has seven entries, and "server.pem" is the last at index 6.
struct Picker : ::testing::Test {
    config::TempDir dir;
    void SetUp() override {
        fs::create_directories(dir.path() / "zeta");
        fs::create_directories(dir.path() / "Alpha");
        touch(dir.path() / "server.pem");
        touch(dir.path() / "B.key");
        // The escape byte is valid UTF-8, so the listing keeps it as it is.
        touch(dir.path() / "a\x1b[2Jb");
        // 0xFF can't occur in UTF-8, so the shown name and the name on disk differ.
        touch(dir.path() / "bad\xff.pem");
    }
};

TEST_F(Picker, ListsTheParentThenFoldersThenFiles) {
    // The blanks must be trimmed before the path is looked up, and the trailing slash must go, or
    // current_dir would differ from dir.path().
    const auto p = FilePicker::open(EditField::TlsCert, "  " + dir.path().string() + "/ ", false);
    EXPECT_EQ(p.current_dir, dir.path());
    EXPECT_EQ(names(p.entries),
              (std::vector<std::string>{"..", "Alpha", "zeta", "a\x1b[2Jb", "B.key", "bad\uFFFD.pem", "server.pem"}));
    EXPECT_EQ(p.entries[0].path, dir.path().parent_path());
    EXPECT_TRUE(p.entries[1].is_dir);
    EXPECT_FALSE(p.entries[3].is_dir);
    EXPECT_EQ(p.entries[5].path, dir.path() / "bad\xff.pem");  // the real name, for the file system
    EXPECT_EQ(path_text(p.entries[5].path), (dir.path() / "bad\uFFFD.pem").string());
    EXPECT_EQ(p.selected, 0u);

    const auto folders = FilePicker::open(EditField::StorageDir, dir.path().string(), true);
    EXPECT_EQ(names(folders.entries), (std::vector<std::string>{"..", "Alpha", "zeta"}));
}

TEST_F(Picker, StartsInTheFolderTheTextNamesOrFallsBack) {
    EXPECT_EQ(FilePicker::open(EditField::TlsKey, (dir.path() / "server.pem").string(), false).current_dir, dir.path());
    EXPECT_EQ(FilePicker::open(EditField::TlsKey, (dir.path() / "missing.pem").string(), false).current_dir, dir.path());
    // Neither the file nor its parent folder exists, so the working directory is used; no search
    // continues further up the path.
    EXPECT_EQ(FilePicker::open(EditField::TlsKey, "/nonexistent/x/y.pem", false).current_dir, fs::current_path());
    EXPECT_EQ(FilePicker::open(EditField::TlsKey, " ", false).current_dir, fs::current_path());
    const auto root = FilePicker::open(EditField::TlsKey, "/", false);
    EXPECT_EQ(root.current_dir, "/");
    ASSERT_FALSE(root.entries.empty());
    EXPECT_NE(root.entries[0].name, "..");  // the root has no parent
}

TEST_F(Picker, AFolderThatVanishedListsOnlyItsParent) {
    auto p = FilePicker::open(EditField::TlsCa, (dir.path() / "zeta").string(), false);
    // The picker still holds the path of the deleted folder. Its parent is worked out from the
    // path text, so ".." is listed although reading the folder fails.
    fs::remove(dir.path() / "zeta");
    p.refresh();
    EXPECT_EQ(names(p.entries), std::vector<std::string>{".."});
}

TEST_F(Picker, KeysWalkFoldersAndChooseAFile) {
    TuiApp app = make_app();
    app.picker = FilePicker::open(EditField::TlsCert, dir.path().string(), false);
    handle_picker_key(key(KeyCode::Up), app);  // at the top already
    EXPECT_EQ(app.picker->selected, 0u);
    // Moves from ".." at index 0 to "Alpha" at index 1, which Enter then opens.
    handle_picker_key(key_char('j'), app);
    handle_picker_key(key(KeyCode::Enter), app);  // into Alpha
    EXPECT_EQ(app.picker->current_dir, dir.path() / "Alpha");
    EXPECT_EQ(names(app.picker->entries), std::vector<std::string>{".."});
    handle_picker_key(key(KeyCode::Down), app);  // the last entry already
    EXPECT_EQ(app.picker->selected, 0u);
    handle_picker_key(key(KeyCode::Backspace), app);
    EXPECT_EQ(app.picker->current_dir, dir.path());
    handle_picker_key(key_char(' '), app);  // a file picker: Space does nothing
    ASSERT_TRUE(app.picker);
    // Going back to the parent put the selection at 0 again, so six steps down reach index 6.
    for (int i = 0; i < 6; ++i) handle_picker_key(key(KeyCode::Down), app);
    EXPECT_EQ(app.picker->entries[app.picker->selected].name, "server.pem");
    handle_picker_key(key(KeyCode::Enter), app);
    // Choosing a file empties the optional picker, so app.picker must not be dereferenced after
    // this.
    EXPECT_FALSE(app.picker);
    EXPECT_EQ(app.settings.tls.certfile, (dir.path() / "server.pem").string());
    EXPECT_TRUE(app.dirty);
}

TEST_F(Picker, AFileThatVanishedIsStillHandedOverAsItsPath) {
    TuiApp app = make_app();
    app.picker = FilePicker::open(EditField::BridgeCa, dir.path().string(), false);
    // Deleted after the listing was made, so the entry remains and its stored path is handed over
    // without the file being there.
    fs::remove(dir.path() / "server.pem");
    choose_picker_entry(app, 99);  // past the entries: nothing
    ASSERT_TRUE(app.picker);
    choose_picker_entry(app, 6);
    EXPECT_EQ(app.settings.bridge.ca_certfile, (dir.path() / "server.pem").string());
}

TEST_F(Picker, FolderModeChoosesTheListedFolderAndEscCancels) {
    TuiApp app = make_app();
    app.picker = FilePicker::open(EditField::StorageDir, (dir.path() / "zeta").string(), true);
    handle_picker_key(key_char(' '), app);
    EXPECT_FALSE(app.picker);
    EXPECT_EQ(app.settings.storage_dir, (dir.path() / "zeta").string());

    // Enter with nothing listed (no parent, no folders) chooses the folder too,
    app.picker = FilePicker{.target = EditField::StorageDir, .dir_only = true, .current_dir = "/srv"};
    // The picker was built by hand without refresh, so its entries are empty and "/srv" doesn't
    // have to exist.
    handle_picker_key(key(KeyCode::Enter), app);
    EXPECT_EQ(app.settings.storage_dir, "/srv");
    // but not in a file picker.
    app.picker = FilePicker{.target = EditField::TlsCa, .dir_only = false, .current_dir = "/srv"};
    handle_picker_key(key(KeyCode::Enter), app);
    // Enter on an empty file listing leaves the picker open, which the Esc step below relies on.
    ASSERT_TRUE(app.picker);
    EXPECT_EQ(app.settings.tls.cacertfile, "");

    handle_picker_key(key(KeyCode::Esc), app);
    EXPECT_FALSE(app.picker);
    EXPECT_EQ(app.status, app.lang.status_edit_cancelled);
}

}  // namespace
}  // namespace vantrel::tui
