// CalvexWinCEAdmin's logic, apart from any terminal: reading the chosen configuration file name
// and the recent names, and what OK and Cancel write. The dialog (admin/dialog.h) and the
// command line (admin/main.cpp) both go through run_chooser() or commit_choice().
//
// Registry values, REG_SZ, in the key kConfigurationKey under HKEY_LOCAL_MACHINE: "FileName", which
// the server reads at its next start, and "RecentFileNames", the names chosen before, oldest first,
// each followed by U+0001, at most 9.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"

class Registry;

namespace calvex_admin {

inline constexpr char16_t kConfigurationKey[] =
    u"SOFTWARE\\Vantrel\\Calvex DA and Calvex AE\\Configuration";
inline constexpr char16_t kFileNameValue[] = u"FileName";
inline constexpr char16_t kRecentFileNamesValue[] = u"RecentFileNames";
inline constexpr char16_t kRecentSeparator = u'\u0001';
// A list holding this many names loses its oldest when a new one is added.
inline constexpr std::size_t kMaxRecentNames = 9;

// What the program reads at its start.
struct ChooserState {
    std::u16string file_name;
    std::vector<std::u16string> recent;  // oldest first
};

// The names of a "RecentFileNames" text: each name ends at a U+0001; text after the last one is
// not a name.
std::vector<std::u16string> split_recent_names(std::u16string_view text);
// The text of a list: each name followed by U+0001.
std::u16string join_recent_names(const std::vector<std::u16string>& names);
// The list after `chosen` was confirmed: nothing when it is one of the names already (compared
// exactly, case counts), else the list without its oldest name when it holds 9 or more,
// followed by `chosen`.
std::optional<std::vector<std::u16string>> updated_recent_names(
    const std::vector<std::u16string>& recent, std::u16string_view chosen);
// Whether `text` can be stored as a name of the list: a U+0001 in it would split it into two
// names, a NUL ends a registry string.
bool storable_name(std::u16string_view text);

// Where the two values live. The real one is the registry; tests give one that fails at will.
class ConfigurationStore {
  public:
    virtual ~ConfigurationStore() = default;
    // The value's whole text, whatever its length: HRESULT_FILE_NOT_FOUND when it or its key is
    // missing, another failure when the registry cannot be read.
    CALVEX_NODISCARD virtual HRESULT read(std::u16string_view name, std::u16string* text) = 0;
    // Writes the value, creating the keys as needed.
    CALVEX_NODISCARD virtual HRESULT write(std::u16string_view name, std::u16string_view text) = 0;
    // Why the last failed call failed, on one line.
    virtual std::string last_error() const = 0;
};

// The registry file (platform/registry); a null `registry` is the default one, named by
// CALVEX_REGISTRY.
std::unique_ptr<ConfigurationStore> make_registry_store(std::shared_ptr<Registry> registry = {});

// Reads both values into *state. A missing key or value is the empty text and S_OK; a registry
// that cannot be read answers its failure, with *state holding what could be read (empty texts).
CALVEX_NODISCARD HRESULT read_chooser_state(ConfigurationStore& store, ChooserState* state);

// OK with `chosen` as the combo text: writes "FileName"; when that fails, answers its failure
// and writes nothing else. Then, unless `chosen` is one of state.recent, writes the updated list
// built from state.recent (not from the stored text, whose last name may lack its separator);
// a failure of that write is ignored, and *recent_result (when given) receives it (S_FALSE when
// the list was left as it was). A `chosen` that is not storable_name() is E_INVALIDARG.
CALVEX_NODISCARD HRESULT commit_choice(ConfigurationStore& store, const ChooserState& state,
                                       std::u16string_view chosen,
                                       HRESULT* recent_result = nullptr);

// The dialog as run_chooser() sees it.
class ChooserDialog {
  public:
    enum class Result { Ok, Cancel };
    virtual ~ChooserDialog() = default;
    // Shows the dialog with `recent` in its list and *combo_text in its edit field until the
    // operator ends it; *combo_text then holds the edit field's text. `problem`, when not empty,
    // says why the dialog is shown again.
    virtual Result show(const std::vector<std::u16string>& recent, std::u16string* combo_text,
                        std::u16string_view problem) = 0;
};

// The whole program with a dialog: reads the state (a registry that cannot be read gives empty
// texts), shows the dialog with "FileName" as its combo text, and on OK commits the choice;
// when "FileName" cannot be written the dialog is shown again. When the state could not be read
// at the start, it is read again at each OK, so that a file mended meanwhile keeps its list.
// Answers S_OK after a choice was written, S_FALSE after Cancel (nothing written).
CALVEX_NODISCARD HRESULT run_chooser(ConfigurationStore& store, ChooserDialog& dialog);

}  // namespace calvex_admin
