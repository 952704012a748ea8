// CalvexWinCEAdmin's logic without a terminal: the recent list, what OK writes, the dialog shown
// again after a failed write, Cancel writing nothing.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin/chooser.h"
#include "server/settings.h"
#include "tests/admin/admin_test_support.h"

namespace {

using calvex_admin::ChooserDialog;
using calvex_admin::ChooserState;
using calvex_admin::kFileNameValue;
using calvex_admin::kRecentFileNamesValue;
using Names = std::vector<std::u16string>;

// The stored form of a full list, "/p/1.txt" to "/p/9.txt", oldest first, with a separator after
// every name, the last included.
std::u16string nine_names_text() {
    std::u16string text;
    for (char16_t c = u'1'; c <= u'9'; ++c) {
        text += std::u16string(u"/p/") + c + u".txt\u0001";
    }
    return text;
}

// A separator ends a name rather than standing between two. That is why a lone separator yields
// one empty name, while text after the last separator yields none.
TEST(AdminRecentNames, SplitAtEachSeparatorAndDropTheRest) {
    const struct {
        std::u16string text;
        Names names;
    } cases[] = {
        {u"", {}},
        {u"a.txt", {}},  // no separator: no name
        {u"a.txt\u0001", {u"a.txt"}},
        {u"a.txt\u0001b.txt\u0001", {u"a.txt", u"b.txt"}},
        {u"a.txt\u0001b.txt", {u"a.txt"}},  // the last name lacks its separator
        {u"\u0001", {u""}},
        {u"a\u0001\u0001b\u0001", {u"a", u"", u"b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calvex_admin::split_recent_names(c.text), c.names) << utf16_to_utf8(c.text);
    }
    // Joining ends every name with a separator, so splitting the result gives the same names back.
    // An empty list becomes an empty text, not a lone separator.
    EXPECT_EQ(calvex_admin::join_recent_names({u"a.txt", u"b.txt"}), u"a.txt\u0001b.txt\u0001");
    EXPECT_EQ(calvex_admin::join_recent_names({}), u"");
}

// No result (nullopt) means the chosen name is already in the list and nothing needs writing;
// otherwise the result is the whole new list, with the chosen name at the end.
TEST(AdminRecentNames, ExactMatchKeepsTheListAndTheNinthDropsTheOldest) {
    const Names nine = calvex_admin::split_recent_names(nine_names_text());
    ASSERT_EQ(nine.size(), 9u);
    // Ten names lose the oldest and gain the new one, so the result has ten again: an overlong
    // list is not cut back to nine.
    Names ten = nine;  // more than 9, as an editor may leave it
    ten.push_back(u"/p/10.txt");
    // Builds the expected list by position, without the code under test. The list given must not
    // be empty, as its first name is skipped.
    const auto dropped_and_new = [](const Names& names) {
        Names out(names.begin() + 1, names.end());
        out.push_back(u"/p/new.txt");
        return out;
    };
    // The boundary case: eight names and the new one make nine, so nothing is dropped yet.
    Names eight(nine.begin(), nine.end() - 1);
    Names eight_and_new = eight;
    eight_and_new.push_back(u"/p/new.txt");
    const struct {
        Names recent;
        std::u16string chosen;
        std::optional<Names> result;
    } cases[] = {
        {{}, u"/a.txt", Names{u"/a.txt"}},
        {{u"/a.txt", u"/b.txt"}, u"/b.txt", std::nullopt},
        {{u"/a.txt", u"/b.txt"}, u"/A.txt", Names{u"/a.txt", u"/b.txt", u"/A.txt"}},  // case counts
        {{u"/a.txt"}, u"", Names{u"/a.txt", u""}},  // the empty text is a name like another
        {eight, u"/p/new.txt", eight_and_new},
        {nine, u"/p/new.txt", dropped_and_new(nine)},
        {nine, u"/p/5.txt", std::nullopt},
        {ten, u"/p/new.txt", dropped_and_new(ten)},  // one goes per choice
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calvex_admin::updated_recent_names(c.recent, c.chosen), c.result)
            << utf16_to_utf8(c.chosen) << " after " << c.recent.size() << " names";
    }
}

// Runs the chooser's logic against a real registry file. The tests prepare and check that file
// through Workspace, which uses RegKey directly, so an error in the store cannot hide itself by
// being made both ways.
class AdminChooser : public ::testing::Test {
  protected:
    // Reads the state and commits at once, like a run in which nothing changes between the two.
    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value.
    HRESULT commit(std::u16string_view chosen, HRESULT* recent_result = nullptr) {
        ChooserState state;
        EXPECT_EQ(calvex_admin::read_chooser_state(*store, &state), S_OK);
        return calvex_admin::commit_choice(*store, state, chosen, recent_result);
    }

    // The order of these two members matters: the store is made from the workspace's registry, and
    // it is destroyed before the workspace removes its folder.
    admin_test::Workspace ws;
    std::unique_ptr<calvex_admin::ConfigurationStore> store =
        calvex_admin::make_registry_store(ws.open());
};

TEST_F(AdminChooser, FirstRunStartsEmptyAndOkWritesBothValues) {
    // Filled beforehand, so the empty state checked below shows that reading clears old contents
    // even when nothing is stored.
    ChooserState state{u"stale", {u"stale"}};
    ASSERT_EQ(calvex_admin::read_chooser_state(*store, &state), S_OK);  // no file at all
    EXPECT_EQ(state.file_name, u"");
    EXPECT_TRUE(state.recent.empty());

    // Starts as a failure, so the S_OK checked below must come from commit_choice.
    HRESULT recent = E_FAIL;
    ASSERT_EQ(calvex_admin::commit_choice(*store, state, u"\\Storage\\plant.txt", &recent), S_OK);
    EXPECT_EQ(recent, S_OK);
    EXPECT_EQ(ws.value(kFileNameValue), u"\\Storage\\plant.txt");
    EXPECT_EQ(ws.value(kRecentFileNamesValue), u"\\Storage\\plant.txt\u0001");
}

TEST_F(AdminChooser, ANameInTheListChangesOnlyFileName) {
    ws.preset(kFileNameValue, u"/p/c.txt");
    // Stored without its last separator: the list must stay exactly as it is.
    ws.preset(kRecentFileNamesValue, u"/p/a.txt\u0001/p/b.txt\u0001/p/c.txt");
    // S_FALSE is the answer for a list that needed no write. Splitting the stored text gives just
    // a.txt and b.txt, so a rewrite from those names would have lost c.txt; the unchanged text
    // shows that none took place.
    HRESULT recent = E_FAIL;
    ASSERT_EQ(commit(u"/p/b.txt", &recent), S_OK);
    EXPECT_EQ(recent, S_FALSE);
    EXPECT_EQ(ws.value(kFileNameValue), u"/p/b.txt");
    EXPECT_EQ(ws.value(kRecentFileNamesValue), u"/p/a.txt\u0001/p/b.txt\u0001/p/c.txt");
}

TEST_F(AdminChooser, TheTenthNameDropsTheOldest) {
    // Just the list is stored here, without FileName, and commit still expects the state to read
    // as S_OK.
    ws.preset(kRecentFileNamesValue, nine_names_text());
    ASSERT_EQ(commit(u"/p/10.txt"), S_OK);
    Names expected = calvex_admin::split_recent_names(nine_names_text());
    expected.erase(expected.begin());
    expected.push_back(u"/p/10.txt");
    EXPECT_EQ(ws.value(kRecentFileNamesValue), calvex_admin::join_recent_names(expected));
    // Counted from the stored text as well, so the limit of nine is checked apart from the
    // expected names.
    EXPECT_EQ(calvex_admin::split_recent_names(ws.value(kRecentFileNamesValue)).size(), 9u);
}

TEST_F(AdminChooser, AListWithoutItsLastSeparatorLosesThatName) {
    ws.preset(kRecentFileNamesValue, u"/p/a.txt\u0001/p/b.txt\u0001/p/c.txt");
    // The stored text has three paths, but the third has no separator after it and does not count
    // as a name.
    ChooserState state;
    ASSERT_EQ(calvex_admin::read_chooser_state(*store, &state), S_OK);
    EXPECT_EQ(state.recent, (Names{u"/p/a.txt", u"/p/b.txt"}));
    // The list is written from the names shown: appending to the stored text would have made
    // "/p/c.txt/p/d.txt" one name.
    ASSERT_EQ(calvex_admin::commit_choice(*store, state, u"/p/d.txt"), S_OK);
    EXPECT_EQ(ws.value(kRecentFileNamesValue), u"/p/a.txt\u0001/p/b.txt\u0001/p/d.txt\u0001");
}

TEST_F(AdminChooser, LongValuesAreReadWhole) {
    // Nine paths of 200 characters: far past 260 characters, the list must still come back
    // whole, or the next OK would replace it with one name.
    Names long_names;
    // A name has 7 + 190 + 4 = 201 characters, and its separator makes 202, so the joined list is
    // 9 * 202 = 1818 characters long. A different letter in each name shows up a name that is lost
    // or out of place.
    for (char16_t c = u'a'; c < u'a' + 9; ++c) {
        long_names.push_back(u"/plant/" + std::u16string(190, c) + u".txt");
    }
    // 1 + 600 + 4 = 605 characters, so the single name is a long value too.
    const std::u16string file_name = u"/" + std::u16string(600, u'f') + u".txt";
    ws.preset(kFileNameValue, file_name);
    ws.preset(kRecentFileNamesValue, calvex_admin::join_recent_names(long_names));
    ChooserState state;
    ASSERT_EQ(calvex_admin::read_chooser_state(*store, &state), S_OK);
    EXPECT_EQ(state.file_name, file_name);
    EXPECT_EQ(state.recent, long_names);
    ASSERT_EQ(calvex_admin::commit_choice(*store, state, u"/p/new.txt"), S_OK);
    // The list was full, so the first long name makes room for the new one; the other eight must
    // come back unshortened.
    Names expected(long_names.begin() + 1, long_names.end());
    expected.push_back(u"/p/new.txt");
    EXPECT_EQ(ws.value(kRecentFileNamesValue), calvex_admin::join_recent_names(expected));
}

TEST_F(AdminChooser, AMalformedRegistryIsNeitherReadNorWritten) {
    ws.make_malformed();
    const std::string before = admin_test::read_file(ws.registry);
    // Filled beforehand: a failed reading must clear the state too, not leave old names that a
    // later OK could write.
    ChooserState state{u"x", {u"y"}};
    EXPECT_EQ(calvex_admin::read_chooser_state(*store, &state), HRESULT_BADDB);
    EXPECT_EQ(state.file_name, u"");
    EXPECT_TRUE(state.recent.empty());
    // The unclosed "[oops" stands on the third line of the malformed file, after the heading and a
    // blank line.
    EXPECT_NE(store->last_error().find("registry.reg:3"), std::string::npos) << store->last_error();
    // The write is refused with the same error as the read. Comparing the file's bytes afterwards
    // shows that it was not replaced by a fresh one holding just the new value.
    EXPECT_EQ(calvex_admin::commit_choice(*store, state, u"/p/a.txt"), HRESULT_BADDB);
    EXPECT_EQ(admin_test::read_file(ws.registry), before);
}

TEST_F(AdminChooser, ANameThatCannotBeStoredIsRefused) {
    // The separator inside this name would split it in two at the next reading of the list. The
    // refusal comes before FileName is written, so that value is still missing.
    EXPECT_EQ(commit(u"/p/a\u0001b.txt"), E_INVALIDARG);
    EXPECT_EQ(ws.value(kFileNameValue), u"<missing>");
}

TEST_F(AdminChooser, TheServerReadsTheChosenName) {
    // The one value the two programs share: what OK writes is what the server loads.
    ::setenv("CALVEX_REGISTRY", ws.registry.c_str(), 1);
    // The commit goes through the fixture's store, while read_configuration_file_name has no
    // parameter for a registry and is pointed at the same file by the environment variable.
    ASSERT_EQ(commit(u"/srv/plant/Plant.mdb"), S_OK);
    std::u16string name;
    EXPECT_EQ(read_configuration_file_name(&name), S_OK);
    EXPECT_EQ(name, u"/srv/plant/Plant.mdb");
    ::unsetenv("CALVEX_REGISTRY");
}

// A store whose writes of one value fail, and which counts them.
class FailingStore final : public calvex_admin::ConfigurationStore {
  public:
    HRESULT read(std::u16string_view name, std::u16string* text) override {
        // An unknown name gives the not-found error and leaves *text alone, which lets a test
        // start with values that were never stored.
        const auto it = values.find(std::u16string(name));
        if (it == values.end()) {
            return HRESULT_FILE_NOT_FOUND;
        }
        *text = it->second;
        return S_OK;
    }
    HRESULT write(std::u16string_view name, std::u16string_view text) override {
        // Counted before the refusal, so the count is of attempts and includes the failed ones.
        ++writes[std::u16string(name)];
        if (name == failing) {
            return E_ACCESSDENIED;
        }
        // Reached by accepted writes alone; a refused one leaves the earlier value for the test to
        // find.
        values[std::u16string(name)] = text;
        return S_OK;
    }
    // A fixed text, so that a test can compare the dialog's whole message.
    std::string last_error() const override { return "refused by the test"; }

    // Tests also fill this directly, in place of an earlier run's writes.
    std::map<std::u16string, std::u16string> values;
    std::map<std::u16string, int> writes;
    std::u16string failing;
};

TEST(AdminChooserStore, AFailedWriteOfTheListIsIgnored) {
    FailingStore store;
    store.failing = kRecentFileNamesValue;
    store.values[kRecentFileNamesValue] = u"/p/a.txt\u0001";
    ChooserState state;
    ASSERT_EQ(calvex_admin::read_chooser_state(store, &state), S_OK);
    // Starts as a success, so the error checked below must have been set by commit_choice. The
    // overall result follows FileName, and the list's failure is reported only here.
    HRESULT recent = S_OK;
    EXPECT_EQ(calvex_admin::commit_choice(store, state, u"/p/b.txt", &recent), S_OK);
    EXPECT_EQ(recent, E_ACCESSDENIED);
    EXPECT_EQ(store.values[kFileNameValue], u"/p/b.txt");
    EXPECT_EQ(store.values[kRecentFileNamesValue], u"/p/a.txt\u0001");
}

// The dialog as a script: each show() answers the next step and notes what it was shown.
class ScriptedDialog final : public ChooserDialog {
  public:
    // One showing of the dialog. Without a `type`, the edit field keeps the text it was shown
    // with, as when the operator presses a button straight away.
    struct Step {
        Result result;
        std::optional<std::u16string> type;    // what the operator leaves in the edit field
        std::function<void()> meanwhile = {};  // done while the dialog is up
    };
    Result show(const Names& recent, std::u16string* combo_text,
                std::u16string_view problem) override {
        // Noted before the step changes *combo_text, so the record holds what the dialog was
        // given, not what was typed.
        shown.push_back({recent, *combo_text, std::u16string(problem)});
        // The showing just noted gives the index: the first one has size 1 and takes step 0. A
        // showing beyond the script makes at() throw, so a chooser that keeps asking ends the test
        // instead of looping.
        const Step step = steps.at(shown.size() - 1);
        // Runs before the result is returned, so the change is in place by the time run_chooser
        // acts on the button.
        if (step.meanwhile) {
            step.meanwhile();
        }
        if (step.type) {
            *combo_text = *step.type;
        }
        return step.result;
    }
    // Holds copies, since the arguments of show(), a view among them, need not outlive the call.
    struct Shown {
        Names recent;
        std::u16string combo;
        std::u16string problem;
    };
    std::vector<Step> steps;
    std::vector<Shown> shown;
};

TEST_F(AdminChooser, OkShowsTheStateAndWritesTheEditFieldsText) {
    ws.preset(kFileNameValue, u"/p/b.txt");
    ws.preset(kRecentFileNamesValue, u"/p/a.txt\u0001/p/b.txt\u0001");
    ScriptedDialog dialog;
    dialog.steps = {{ChooserDialog::Result::Ok, u"/p/c.txt"}};
    EXPECT_EQ(calvex_admin::run_chooser(*store, dialog), S_OK);
    // An ASSERT, because the lines below index the first entry.
    ASSERT_EQ(dialog.shown.size(), 1u);
    EXPECT_EQ(dialog.shown[0].combo, u"/p/b.txt");
    EXPECT_EQ(dialog.shown[0].recent, (Names{u"/p/a.txt", u"/p/b.txt"}));
    EXPECT_EQ(dialog.shown[0].problem, u"");
    EXPECT_EQ(ws.value(kFileNameValue), u"/p/c.txt");
    // The new name is appended; the list keeps the order of choice and is not sorted by latest
    // use.
    EXPECT_EQ(ws.value(kRecentFileNamesValue), u"/p/a.txt\u0001/p/b.txt\u0001/p/c.txt\u0001");
}

TEST_F(AdminChooser, CancelAfterBrowseWritesNothing) {
    ws.preset(kFileNameValue, u"/p/a.txt");
    ws.preset(kRecentFileNamesValue, u"/p/a.txt\u0001");
    const std::string before = admin_test::read_file(ws.registry);
    ScriptedDialog dialog;
    // Browse... put a path into the edit field; then the operator cancels.
    dialog.steps = {{ChooserDialog::Result::Cancel, u"/p/browsed.txt"}};
    EXPECT_EQ(calvex_admin::run_chooser(*store, dialog), S_FALSE);
    EXPECT_EQ(admin_test::read_file(ws.registry), before);
}

TEST_F(AdminChooser, AFailedWriteOfFileNameShowsTheDialogAgain) {
    ws.make_malformed();
    const std::string before = admin_test::read_file(ws.registry);
    ScriptedDialog dialog;
    // The first OK fails with a typed name, the second fails with the field untouched, and Cancel
    // ends the loop. Two failures in a row check that the typed text survives more than one round.
    dialog.steps = {{ChooserDialog::Result::Ok, u"/p/a.txt"},
                    {ChooserDialog::Result::Ok, std::nullopt},
                    {ChooserDialog::Result::Cancel, std::nullopt}};
    EXPECT_EQ(calvex_admin::run_chooser(*store, dialog), S_FALSE);
    ASSERT_EQ(dialog.shown.size(), 3u);
    // Shown again with what the operator had typed, and why.
    EXPECT_EQ(dialog.shown[1].combo, u"/p/a.txt");
    EXPECT_EQ(dialog.shown[2].combo, u"/p/a.txt");
    // The message is made of a fixed beginning and the store's own error, which names the file and
    // line the operator has to mend.
    EXPECT_NE(dialog.shown[1].problem.find(u"FileName was not written: "), std::u16string::npos);
    EXPECT_NE(dialog.shown[1].problem.find(u"registry.reg:3"), std::u16string::npos)
        << utf16_to_utf8(dialog.shown[1].problem);
    EXPECT_EQ(admin_test::read_file(ws.registry), before);

    // Once the file is mended, OK goes through.
    std::filesystem::remove(ws.registry);
    // A new script is needed, as the first dialog has used up its steps. The removed file counts
    // as an empty registry, not as a fault.
    ScriptedDialog again;
    again.steps = {{ChooserDialog::Result::Ok, u"/p/a.txt"}};
    EXPECT_EQ(calvex_admin::run_chooser(*store, again), S_OK);
    EXPECT_EQ(ws.value(kFileNameValue), u"/p/a.txt");
}

TEST_F(AdminChooser, AFileMendedWhileTheDialogIsUpKeepsItsList) {
    ws.make_malformed();
    ScriptedDialog dialog;
    // Called from inside the second showing, after the first OK has failed. It replaces the
    // malformed file with one that holds two names.
    const auto mend = [&] {
        std::filesystem::remove(ws.registry);
        ws.preset(kRecentFileNamesValue, u"/p/a.txt\u0001/p/b.txt\u0001");
    };
    // Shown empty (nothing could be read); OK fails; the operator mends the file and presses OK
    // again: the stored names stay in the list.
    dialog.steps = {{ChooserDialog::Result::Ok, u"/p/c.txt"},
                    {ChooserDialog::Result::Ok, std::nullopt, mend}};
    // The empty list from the first reading must not be the one written, or c.txt alone would
    // replace the two stored names. The expected a, b, c is possible only if the list is read
    // again after the file was mended.
    EXPECT_EQ(calvex_admin::run_chooser(*store, dialog), S_OK);
    EXPECT_TRUE(dialog.shown.at(0).recent.empty());
    EXPECT_EQ(ws.value(kFileNameValue), u"/p/c.txt");
    EXPECT_EQ(ws.value(kRecentFileNamesValue), u"/p/a.txt\u0001/p/b.txt\u0001/p/c.txt\u0001");
}

TEST(AdminChooserStore, FailedListWriteAfterAFailedFileNameWriteIsNotTried) {
    // Nothing is stored and FileName alone is refused, so a write of the list would succeed if it
    // were tried.
    FailingStore store;
    store.failing = kFileNameValue;
    ScriptedDialog dialog;
    dialog.steps = {{ChooserDialog::Result::Ok, u"/p/a.txt"},
                    {ChooserDialog::Result::Cancel, std::nullopt}};
    EXPECT_EQ(calvex_admin::run_chooser(store, dialog), S_FALSE);
    // FileName is tried first, once for the single OK. Its failure ends the attempt, so a name
    // that was not chosen in the end does not enter the recent list.
    EXPECT_EQ(store.writes[kFileNameValue], 1);
    EXPECT_EQ(store.writes[kRecentFileNamesValue], 0);
    // Compared as a whole, since FailingStore gives a fixed error text; this pins the exact
    // wording and the join between the two halves.
    EXPECT_EQ(dialog.shown.at(1).problem, u"FileName was not written: refused by the test");
}

}  // namespace
