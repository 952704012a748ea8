// The chooser dialog and the file chooser as state and keys, apart from the terminal: the
// terminal layer (admin/terminal.h) turns key presses into Keys, hands them to these models and
// draws what they hold. Texts are UTF-16 like the registry's; positions in them are UTF-16
// units and never fall inside a surrogate pair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calvex_admin {

struct Key {
    enum class Kind {
        Char,  // `ch`: a typed character (Unicode scalar)
        Alt,   // `ch`: Alt with a character
        Enter,
        Escape,
        Interrupt,  // Ctrl-C, a hang-up or a termination signal: Cancel
        Tab,
        BackTab,
        Up,
        Down,
        Left,
        Right,
        Home,
        End,
        PageUp,
        PageDown,
        Backspace,
        Delete,
    };
    Kind kind = Kind::Char;
    char32_t ch = 0;
};

// The line being edited: text and cursor.
class EditLine {
  public:
    const std::u16string& text() const { return text_; }
    std::size_t cursor() const { return cursor_; }
    void set_text(std::u16string text);  // cursor at the end
    void insert(char32_t ch);
    void backspace();
    void erase();  // the character at the cursor
    void left();
    void right();
    void home() { cursor_ = 0; }
    void end() { cursor_ = text_.size(); }

  private:
    std::u16string text_;
    std::size_t cursor_ = 0;
};

// The dialog: "&Configuration file name:", the combo box, "&Browse...", "OK" (default),
// "Cancel".
class DialogModel {
  public:
    enum class Focus { Combo, Browse, Ok, Cancel };
    enum class Action { None, Browse, Ok, Cancel };

    DialogModel(std::vector<std::u16string> recent, std::u16string combo_text);

    Action handle(const Key& key);

    Focus focus() const { return focus_; }
    const EditLine& edit() const { return edit_; }
    // A file chosen through Browse...: into the edit field, which takes the focus, so that
    // Enter confirms it.
    void set_chosen(std::u16string text) {
        edit_.set_text(std::move(text));
        focus_ = Focus::Combo;
        list_open_ = false;
    }
    const std::vector<std::u16string>& recent() const { return recent_; }
    bool list_open() const { return list_open_; }
    std::size_t selection() const { return selection_; }  // in the open list

  private:
    Action handle_list(const Key& key);
    void open_list(bool from_end);
    void move_focus(int step);

    std::vector<std::u16string> recent_;
    EditLine edit_;
    Focus focus_ = Focus::Combo;
    bool list_open_ = false;
    std::size_t selection_ = 0;
};

// One entry of a folder as the file chooser shows it.
struct FolderEntry {
    std::string name;  // as the file system has it
    bool folder = false;
};

enum class FileFilter { Text, All };
// "Text Files (*.txt)" or "All Files (*.*)".
std::u16string_view filter_caption(FileFilter filter);
// Whether a file (not a folder) named `name` shows under `filter`: Text takes names ending in
// ".txt" in any case, All takes every name, with or without a dot.
bool filter_matches(FileFilter filter, std::string_view name);

// The entries of `folder`: ".." first unless it is "/", then the folders, then the files that
// `filter` takes, each group in name order ("." and entries that vanish meanwhile left out). A
// link counts as what it points to. False, with *error set, when the folder cannot be read.
bool list_folder(const std::string& folder, FileFilter filter, std::vector<FolderEntry>* entries,
                 std::string* error);

// The folder above an absolute folder ("/" stays "/").
std::string parent_folder(const std::string& folder);
// `folder` and `name` joined with one "/".
std::string join_path(const std::string& folder, std::string_view name);
// Where the file chooser starts: the folder of `current` when it names a file in a folder that
// exists, else `fallback`.
std::string start_folder(std::u16string_view current, const std::string& fallback);

// The file chooser: the entries of one folder and the filter.
class FileChooserModel {
  public:
    enum class Focus { List, Filter };
    enum class Action { None, Chosen, Cancel };

    explicit FileChooserModel(std::string folder);

    Action handle(const Key& key);

    const std::string& folder() const { return folder_; }
    const std::vector<FolderEntry>& entries() const { return entries_; }
    std::size_t selection() const { return selection_; }
    FileFilter filter() const { return filter_; }
    Focus focus() const { return focus_; }
    // Why the last folder could not be opened; empty when it was.
    const std::string& error() const { return error_; }
    // The full path of the chosen file, after Action::Chosen.
    const std::string& chosen() const { return chosen_; }
    // How many entries a page step moves; the terminal sets it to the list's height.
    void set_page(std::size_t rows) { page_ = rows == 0 ? 1 : rows; }

  private:
    bool enter(const std::string& folder);  // reads `folder`; keeps the old one on failure
    void go_up();
    void reload();
    void move(std::ptrdiff_t step);

    std::string folder_;
    std::vector<FolderEntry> entries_;
    std::size_t selection_ = 0;
    FileFilter filter_ = FileFilter::Text;
    Focus focus_ = Focus::List;
    std::string error_;
    std::string chosen_;
    std::size_t page_ = 10;
};

}  // namespace calvex_admin
