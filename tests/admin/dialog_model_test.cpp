// The dialog's and the file chooser's keys, apart from the terminal; and what the file chooser
// lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admin/dialog_model.h"
#include "tests/admin/admin_test_support.h"

namespace {

using calvex_admin::DialogModel;
using calvex_admin::FileChooserModel;
using calvex_admin::FileFilter;
using calvex_admin::Key;
using K = Key::Kind;
using Focus = DialogModel::Focus;
using Action = DialogModel::Action;

// Feeds hand-made key events to the dialog and file chooser models and checks the returned action,
// then the focus, text, selection or folder that the key left behind. Each model keeps its state
// from one key to the next, so within a test the order of the handle() calls matters and later
// checks build on earlier keys. The chooser tests work on a real directory tree that the
// AdminFolder fixture builds for each test, while the path helpers are called directly.
Key key(K kind, char32_t ch = 0) {
    return {kind, ch};
}

TEST(AdminDialogModel, TabWalksTheControlsAndEnterPressesTheFocusedOne) {
    DialogModel m({}, u"/p/a.txt");
    EXPECT_EQ(m.focus(), Focus::Combo);
    const Focus order[] = {Focus::Browse, Focus::Ok, Focus::Cancel, Focus::Combo};
    // Four Tabs end on the combo box again, so the BackTab after the loop has to wrap backwards,
    // from the first control to Cancel.
    for (Focus f : order) {
        m.handle(key(K::Tab));
        EXPECT_EQ(m.focus(), f);
    }
    m.handle(key(K::BackTab));
    EXPECT_EQ(m.focus(), Focus::Cancel);

    const struct {
        int tabs;
        Action action;
    } enter[] = {{0, Action::Ok}, {1, Action::Browse}, {2, Action::Ok}, {3, Action::Cancel}};
    // Each row gets a fresh dialog, so the count of Tabs starts from the combo box. With no Tab,
    // Enter in the edit field already means OK.
    for (const auto& c : enter) {
        DialogModel d({}, u"");
        for (int i = 0; i < c.tabs; ++i) {
            d.handle(key(K::Tab));
        }
        EXPECT_EQ(d.handle(key(K::Enter)), c.action) << c.tabs;
    }
}

TEST(AdminDialogModel, LettersAreTypedInTheEditFieldAndAcceleratorsElsewhere) {
    DialogModel m({}, u"/p/");
    // Both letters are accelerators, as the checks below show, but with the focus in the edit
    // field they go into the text and give no action.
    EXPECT_EQ(m.handle(key(K::Char, U'b')), Action::None);  // typed
    EXPECT_EQ(m.handle(key(K::Char, U'C')), Action::None);
    EXPECT_EQ(m.edit().text(), u"/p/bC");
    EXPECT_EQ(m.handle(key(K::Alt, U'b')), Action::Browse);  // Alt works from the edit field
    EXPECT_EQ(m.focus(), Focus::Browse);
    EXPECT_EQ(m.handle(key(K::Tab)), Action::None);  // on OK
    EXPECT_EQ(m.handle(key(K::Char, U'c')), Action::None);
    EXPECT_EQ(m.focus(), Focus::Combo);  // the label's accelerator goes to the combo box
    m.handle(key(K::Tab));
    // The focus is on Browse here, and the capital letter works like the small one.
    EXPECT_EQ(m.handle(key(K::Char, U'B')), Action::Browse);
    m.handle(key(K::Tab));
    EXPECT_EQ(m.handle(key(K::Alt, U'C')), Action::None);
    EXPECT_EQ(m.focus(), Focus::Combo);
    // Same text as before the accelerators: none of those letters was typed as well.
    EXPECT_EQ(m.edit().text(), u"/p/bC");
    EXPECT_EQ(m.handle(key(K::Interrupt)), Action::Cancel);
    EXPECT_EQ(m.handle(key(K::Escape)), Action::Cancel);
}

TEST(AdminDialogModel, ArrowsOpenAndWalkTheListAndEnterTakesAName) {
    DialogModel m({u"/p/a.txt", u"/p/b.txt", u"/p/c.txt"}, u"/p/b.txt");
    // The first Down only opens the list. It does not also move, or the selection would be 2.
    m.handle(key(K::Down));
    ASSERT_TRUE(m.list_open());
    EXPECT_EQ(m.selection(), 1u);  // opens at the name in the edit field
    m.handle(key(K::Up));
    m.handle(key(K::Up));  // stops at the first
    EXPECT_EQ(m.selection(), 0u);
    m.handle(key(K::End));
    EXPECT_EQ(m.selection(), 2u);
    EXPECT_EQ(m.edit().text(), u"/p/b.txt");           // walking does not change the text yet
    EXPECT_EQ(m.handle(key(K::Enter)), Action::None);  // takes the name, does not press OK
    EXPECT_FALSE(m.list_open());
    EXPECT_EQ(m.edit().text(), u"/p/c.txt");
    EXPECT_EQ(m.handle(key(K::Enter)), Action::Ok);

    // Esc closes an open list first; Cancel takes a second Esc.
    DialogModel e({u"/p/a.txt"}, u"/p/x.txt");
    // Up opens a closed list just as Down does, here with a text that is not among the names.
    e.handle(key(K::Up));
    ASSERT_TRUE(e.list_open());
    EXPECT_EQ(e.handle(key(K::Escape)), Action::None);
    EXPECT_FALSE(e.list_open());
    EXPECT_EQ(e.edit().text(), u"/p/x.txt");
    EXPECT_EQ(e.handle(key(K::Escape)), Action::Cancel);

    // With no names there is nothing to select, so the arrow leaves the list closed.
    DialogModel empty({}, u"");
    empty.handle(key(K::Down));
    EXPECT_FALSE(empty.list_open());
}

TEST(AdminDialogModel, EditingKeepsSurrogatePairsWhole) {
    DialogModel m({}, u"/p/");
    // This character takes two UTF-16 units, so the text grows from 3 units to 5, and to 6 with
    // the "x".
    m.handle(key(K::Char, U'\U0001F600'));
    m.handle(key(K::Char, U'x'));
    m.handle(key(K::Char, 0x01));  // a control character is never text (it splits the list)
    EXPECT_EQ(m.edit().text(), u"/p/\U0001F600x");
    m.handle(key(K::Left));
    m.handle(key(K::Left));  // over the pair in one step
    // The cursor counts UTF-16 units: from 6 over the "x" to 5, then over the pair to 3. A stop at
    // 4 would be inside the pair.
    EXPECT_EQ(m.edit().cursor(), 3u);
    // Removes both units at once; half a pair left behind would show up in the text.
    m.handle(key(K::Delete));
    EXPECT_EQ(m.edit().text(), u"/p/x");
    m.handle(key(K::End));
    m.handle(key(K::Backspace));
    m.handle(key(K::Home));
    m.handle(key(K::Char, U'é'));
    EXPECT_EQ(m.edit().text(), u"é/p/");
}

TEST(AdminFileChooser, FiltersTakeTxtInAnyCaseOrEveryName) {
    const struct {
        const char* name;
        bool text;
    } cases[] = {{"plant.txt", true},      {"PLANT.TXT", true}, {"a.Txt", true}, {".txt", true},
                 {"plant.txt.bak", false}, {"plant", false},    {"txt", false},  {"a.cfg", false}};
    // Only the end of the name counts: ".txt" alone passes, "txt" lacks the dot and
    // "plant.txt.bak" ends in something else.
    for (const auto& c : cases) {
        EXPECT_EQ(calvex_admin::filter_matches(FileFilter::Text, c.name), c.text) << c.name;
        EXPECT_TRUE(calvex_admin::filter_matches(FileFilter::All, c.name)) << c.name;
    }
    EXPECT_EQ(calvex_admin::filter_caption(FileFilter::Text), u"Text Files (*.txt)");
    EXPECT_EQ(calvex_admin::filter_caption(FileFilter::All), u"All Files (*.*)");
}

// Builds a small tree with folders, files of several endings and a link, anew for each test. The
// folders are created in another order than the listing expects, so the expected order has to come
// from sorting.
class AdminFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ws.root / "plant";
        for (const char* folder : {"zeta", "Alpha", "beta"}) {
            std::filesystem::create_directories(dir / folder);
        }
        for (const char* file : {"b.txt", "A.TXT", "notes", "c.cfg", "beta/inner.txt"}) {
            admin_test::write_file(dir / file, "x");
        }
        // A link to a folder must be listed among the folders, as "link/".
        std::filesystem::create_directory_symlink(dir / "zeta", dir / "link");
    }
    admin_test::Workspace ws;
    std::filesystem::path dir;
};

// Marks folders with a trailing "/", so that one comparison checks order, names and kind together.
std::vector<std::string> names(const std::vector<calvex_admin::FolderEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.name + (e.folder ? "/" : ""));
    }
    return out;
}

TEST_F(AdminFolder, FoldersFirstThenTheFilesOfTheFilter) {
    std::vector<calvex_admin::FolderEntry> entries;
    std::string error;
    ASSERT_TRUE(calvex_admin::list_folder(dir.string(), FileFilter::Text, &entries, &error));
    EXPECT_EQ(names(entries), (std::vector<std::string>{"../", "Alpha/", "beta/", "link/", "zeta/",
                                                        "A.TXT", "b.txt"}));
    // Reuses the filled vector: the second listing must replace the first, not append to it.
    ASSERT_TRUE(calvex_admin::list_folder(dir.string(), FileFilter::All, &entries, &error));
    EXPECT_EQ(names(entries), (std::vector<std::string>{"../", "Alpha/", "beta/", "link/", "zeta/",
                                                        "A.TXT", "b.txt", "c.cfg", "notes"}));
    EXPECT_FALSE(
        calvex_admin::list_folder((dir / "missing").string(), FileFilter::All, &entries, &error));
    EXPECT_NE(error.find("missing"), std::string::npos);
    ASSERT_TRUE(calvex_admin::list_folder("/", FileFilter::Text, &entries, &error));
    // The root has no parent to offer. The empty() test comes first because front() on an empty
    // vector is undefined.
    EXPECT_TRUE(entries.empty() || entries.front().name != "..");
}

TEST_F(AdminFolder, EnterGoesIntoAFolderAndGivesAFilesFullPath) {
    FileChooserModel m(dir.string() + "/beta/..");  // shown without the ".."
    // canonical() also resolves symbolic links, so the comparison holds even if the workspace is
    // reached through one.
    const std::string real = std::filesystem::canonical(dir).string();
    EXPECT_EQ(m.folder(), real);
    // "../", "Alpha/", "beta/": into beta.
    m.handle(key(K::Down));
    m.handle(key(K::Down));
    // Enter on a folder changes the folder and the entries but reports nothing to the caller; only
    // a file gives Chosen.
    EXPECT_EQ(m.handle(key(K::Enter)), FileChooserModel::Action::None);
    EXPECT_EQ(m.folder(), real + "/beta");
    EXPECT_EQ(names(m.entries()), (std::vector<std::string>{"../", "inner.txt"}));
    m.handle(key(K::Backspace));  // up again, back on the folder it came from
    EXPECT_EQ(m.folder(), real);
    EXPECT_EQ(m.entries().at(m.selection()).name, "beta");
    // The filter: All shows "notes", which Enter chooses.
    m.handle(key(K::Tab));
    // Tab moved the focus from the list to the filter, so Down changes the filter instead of the
    // selection.
    m.handle(key(K::Down));
    EXPECT_EQ(m.filter(), FileFilter::All);
    m.handle(key(K::Tab));
    // Back in the list, End lands on "notes", the last entry once the filter is All.
    m.handle(key(K::End));
    EXPECT_EQ(m.handle(key(K::Enter)), FileChooserModel::Action::Chosen);
    EXPECT_EQ(m.chosen(), real + "/notes");
    EXPECT_EQ(m.handle(key(K::Escape)), FileChooserModel::Action::Cancel);
}

TEST_F(AdminFolder, StartsInTheFolderOfTheCurrentName) {
    const std::string fallback = "/fallback";
    EXPECT_EQ(calvex_admin::start_folder(utf8_to_utf16((dir / "b.txt").string()), fallback),
              dir.string());
    // The folder "nope" does not exist, so the fallback is used, and it is returned as it stands
    // although "/fallback" need not exist.
    EXPECT_EQ(
        calvex_admin::start_folder(utf8_to_utf16((dir / "nope" / "b.txt").string()), fallback),
        fallback);
    EXPECT_EQ(calvex_admin::start_folder(u"relative.txt", fallback), fallback);
    EXPECT_EQ(calvex_admin::start_folder(u"", fallback), fallback);
    EXPECT_EQ(calvex_admin::parent_folder("/a/b"), "/a");
    EXPECT_EQ(calvex_admin::parent_folder("/a"), "/");
    // The root is its own parent, so going up repeatedly ends there.
    EXPECT_EQ(calvex_admin::parent_folder("/"), "/");
    // No second slash after the root: "/a", not "//a".
    EXPECT_EQ(calvex_admin::join_path("/", "a"), "/a");
    EXPECT_EQ(calvex_admin::join_path("/a", "b"), "/a/b");
}

}  // namespace
