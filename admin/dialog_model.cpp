/*
 * Holds the behaviour of the main dialog and of its file chooser, without drawing anything. Each
 * model takes one key at a time in handle(), changes its own focus, selection or text, and returns
 * an Action when the caller has something to do, such as opening the file chooser or ending the
 * dialog. EditLine keeps the edit field as UTF-16 with a cursor counted in units. The file chooser
 * gets its entries from list_folder() and replaces its listing only when a folder could be read,
 * so a failure leaves the operator where they were, with the reason in error_.
 */
#include "admin/dialog_model.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/strings.h"

namespace calvex_admin {

namespace {

// A character above U+FFFF is stored as two units, a high surrogate and then a low one. These two
// tests let the cursor step over such a pair as one character.
bool high_surrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool low_surrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Changes A to Z only and passes everything else through, whatever locale is set.
char32_t ascii_lower(char32_t c) {
    return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

}  // namespace

void EditLine::set_text(std::u16string text) {
    text_ = std::move(text);
    // The cursor goes to the end, so typing continues the new text and an old position cannot lie
    // outside it.
    cursor_ = text_.size();
}

void EditLine::insert(char32_t ch) {
    if (ch < 0x20 || ch == 0x7F || (ch >= 0xD800 && ch <= 0xDFFF) || ch > 0x10FFFF) {
        return;  // control characters are keys, not text; U+0001 would split the recent list
    }
    std::u16string units;
    // U+1F600, for example, leaves 0xF600 after the subtraction: its upper bits 0x3D give 0xD83D,
    // its lower ten bits 0x200 give 0xDE00.
    if (ch >= 0x10000) {
        units += static_cast<char16_t>(0xD800 + ((ch - 0x10000) >> 10));
        units += static_cast<char16_t>(0xDC00 + ((ch - 0x10000) & 0x3FF));
    } else {
        units += static_cast<char16_t>(ch);
    }
    text_.insert(cursor_, units);
    // Moves by one or two units, so the cursor ends after the whole character and not inside a
    // pair.
    cursor_ += units.size();
}

// In "a" followed by U+1F600 the units are a, high, low. From 3 the cursor goes to 2, finds itself
// between the halves and goes on to 1. A surrogate without its partner counts as a character of
// its own.
void EditLine::left() {
    if (cursor_ == 0) {
        return;
    }
    --cursor_;
    if (cursor_ > 0 && low_surrogate(text_[cursor_]) && high_surrogate(text_[cursor_ - 1])) {
        --cursor_;
    }
}

// The mirror of left(): from 1 in that text it reaches 2, between the halves, and goes on to 3.
void EditLine::right() {
    if (cursor_ == text_.size()) {
        return;
    }
    ++cursor_;
    if (cursor_ < text_.size() && low_surrogate(text_[cursor_]) &&
        high_surrogate(text_[cursor_ - 1])) {
        ++cursor_;
    }
}

// left() decides how much goes, so a pair is deleted whole. At the start of the text it does not
// move and zero units are erased.
void EditLine::backspace() {
    const std::size_t end = cursor_;
    left();
    text_.erase(cursor_, end - cursor_);
}

// right() is used only to measure the character after the cursor; the cursor is then put back. At
// the end of the text nothing is removed.
void EditLine::erase() {
    const std::size_t start = cursor_;
    right();
    text_.erase(start, cursor_ - start);
    cursor_ = start;
}

DialogModel::DialogModel(std::vector<std::u16string> recent, std::u16string combo_text)
    : recent_(std::move(recent)) {
    edit_.set_text(std::move(combo_text));
}

// An empty list is never opened, and handle_list() relies on that. The name in the edit field is
// selected when the list holds it exactly; otherwise Up starts at the newest name, the last one,
// and Down at the oldest.
void DialogModel::open_list(bool from_end) {
    if (recent_.empty()) {
        return;
    }
    list_open_ = true;
    const auto match = std::find(recent_.begin(), recent_.end(), edit_.text());
    selection_ = match != recent_.end() ? static_cast<std::size_t>(match - recent_.begin())
                 : from_end             ? recent_.size() - 1
                                        : 0;
}

void DialogModel::move_focus(int step) {
    list_open_ = false;
    const int n = 4;
    // Adding n before the remainder keeps the sum from going negative: from 0, a step of -1 gives
    // (0 - 1 + 4) % 4 = 3. A new control needs n changed as well.
    focus_ = static_cast<Focus>((static_cast<int>(focus_) + step + n) % n);
}

DialogModel::Action DialogModel::handle_list(const Key& key) {
    // Would wrap round to a huge number for an empty list, which open_list() rules out.
    const std::size_t last = recent_.size() - 1;
    switch (key.kind) {
        case Key::Kind::Up:
            selection_ = selection_ == 0 ? 0 : selection_ - 1;
            return Action::None;
        case Key::Kind::Down:
            selection_ = std::min(selection_ + 1, last);
            return Action::None;
        case Key::Kind::PageUp:
        case Key::Kind::Home:
            selection_ = 0;
            return Action::None;
        case Key::Kind::PageDown:
        case Key::Kind::End:
            selection_ = last;
            return Action::None;
        // Only fills the edit field. A second Enter, with the list closed, is what confirms the
        // dialog.
        case Key::Kind::Enter:
            edit_.set_text(recent_[selection_]);
            list_open_ = false;
            return Action::None;
        case Key::Kind::Escape:
            list_open_ = false;
            return Action::None;
        default:
            // Anything else closes the list and then acts as usual.
            list_open_ = false;
            // list_open_ must be false before this call, or handle() would send the key straight
            // back here without end. Interrupt thus cancels the whole dialog from an open list,
            // whereas Escape only closes the list.
            return handle(key);
    }
}

DialogModel::Action DialogModel::handle(const Key& key) {
    if (list_open_) {
        return handle_list(key);
    }
    // While a button has the focus, plain letters work as shortcuts; in the edit field they are
    // text.
    const bool on_button = focus_ != Focus::Combo;
    switch (key.kind) {
        case Key::Kind::Interrupt:
        case Key::Kind::Escape:
            return Action::Cancel;
        case Key::Kind::Tab:
            move_focus(1);
            return Action::None;
        case Key::Kind::BackTab:
            move_focus(-1);
            return Action::None;
        // The edit field and the OK button share the last case, so Enter confirms from either.
        case Key::Kind::Enter:
            return focus_ == Focus::Browse   ? Action::Browse
                   : focus_ == Focus::Cancel ? Action::Cancel
                                             : Action::Ok;
        case Key::Kind::Alt:
        case Key::Kind::Char: {
            const char32_t c = ascii_lower(key.ch);
            // The key goes in as typed; the lowered c serves only the shortcuts. Alt keys pass by
            // this branch, so they work from the edit field too.
            if (key.kind == Key::Kind::Char && !on_button) {
                edit_.insert(key.ch);
                return Action::None;
            }
            if (c == U'c') {
                focus_ = Focus::Combo;
            } else if (c == U'b') {
                focus_ = Focus::Browse;
                // Browse acts at once, while the shortcut for the edit field only moves the focus.
                return Action::Browse;
            } else if (c == U' ' && on_button) {
                return focus_ == Focus::Browse ? Action::Browse
                       : focus_ == Focus::Ok   ? Action::Ok
                                               : Action::Cancel;
            }
            return Action::None;
        }
        // On a button, Up and Down walk the controls like BackTab and Tab.
        case Key::Kind::Up:
        case Key::Kind::Down:
            if (focus_ == Focus::Combo) {
                open_list(key.kind == Key::Kind::Up);
            } else {
                move_focus(key.kind == Key::Kind::Up ? -1 : 1);
            }
            return Action::None;
        case Key::Kind::Left:
        case Key::Kind::Right:
            if (focus_ == Focus::Combo) {
                key.kind == Key::Kind::Left ? edit_.left() : edit_.right();
            } else {
                move_focus(key.kind == Key::Kind::Left ? -1 : 1);
            }
            return Action::None;
        case Key::Kind::Home:
        case Key::Kind::End:
        case Key::Kind::Backspace:
        case Key::Kind::Delete:
            if (focus_ == Focus::Combo) {
                if (key.kind == Key::Kind::Home) {
                    edit_.home();
                } else if (key.kind == Key::Kind::End) {
                    edit_.end();
                } else if (key.kind == Key::Kind::Backspace) {
                    edit_.backspace();
                } else {
                    edit_.erase();
                }
            }
            return Action::None;
        case Key::Kind::PageUp:
        case Key::Kind::PageDown:
            return Action::None;
    }
    return Action::None;
}

std::u16string_view filter_caption(FileFilter filter) {
    return filter == FileFilter::Text ? u"Text Files (*.txt)" : u"All Files (*.*)";
}

bool filter_matches(FileFilter filter, std::string_view name) {
    if (filter == FileFilter::All) {
        return true;
    }
    // Keeps size() - 4 from wrapping round. A file named just ".txt" has four characters and
    // matches, as does "NOTES.TXT".
    if (name.size() < 4) {
        return false;
    }
    const std::string_view ext = name.substr(name.size() - 4);
    return ext[0] == '.' && ascii_lower(ext[1]) == U't' && ascii_lower(ext[2]) == U'x' &&
           ascii_lower(ext[3]) == U't';
}

// Fills *entries only on success; when the folder cannot be opened, the caller's old entries stay
// and *error tells why. Folders are listed whatever the filter, since hiding them would block the
// way to the files below.
bool list_folder(const std::string& folder, FileFilter filter, std::vector<FolderEntry>* entries,
                 std::string* error) {
    struct DirCloser {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
        *error = folder + ": " + std::strerror(errno);
        return false;
    }
    std::vector<FolderEntry> folders, files;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st {};
        // stat() follows links, so a link to a folder is listed, and can be entered, as a folder.
        if (::stat(join_path(folder, name).c_str(), &st) != 0) {
            // A dangling link is shown as a file; an entry that vanished is left out.
            if (::lstat(join_path(folder, name).c_str(), &st) != 0) {
                continue;
            }
        }
        if (S_ISDIR(st.st_mode)) {
            folders.push_back({std::string(name), true});
        } else if (filter_matches(filter, name)) {
            files.push_back({std::string(name), false});
        }
    }
    // Case-blind order first, as an operator reads a listing; the bytes decide between names
    // that differ in case only.
    const auto by_name = [](const FolderEntry& a, const FolderEntry& b) {
        const int c = compare_no_case(utf8_to_utf16(a.name), utf8_to_utf16(b.name));
        // Without the second comparison "Readme" and "README" would count as equal and could
        // change places from one listing to the next.
        return c != 0 ? c < 0 : a.name < b.name;
    };
    std::sort(folders.begin(), folders.end(), by_name);
    std::sort(files.begin(), files.end(), by_name);
    entries->clear();
    // The root has no folder above it. Elsewhere the entry is added here, ahead of the sorted
    // names, because the loop skipped the one that readdir() delivers.
    if (folder != "/") {
        entries->push_back({"..", true});
    }
    entries->insert(entries->end(), folders.begin(), folders.end());
    entries->insert(entries->end(), files.begin(), files.end());
    error->clear();
    return true;
}

std::string parent_folder(const std::string& folder) {
    // The search starts one character before the end, so a trailing slash is not taken for the
    // separator: "/srv/conf" and "/srv/conf/" both give "/srv". For "/" it starts at 0, and the
    // root is its own parent.
    const std::size_t slash = folder.find_last_of('/', folder.size() > 1 ? folder.size() - 2 : 0);
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return folder.substr(0, slash);
}

std::string join_path(const std::string& folder, std::string_view name) {
    std::string path = folder;
    // Keeps the root from giving "//name": "/" and "a" give "/a", "/srv" and "a" give "/srv/a".
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

// The last part counts as a file name even if it is a folder: "/srv/conf" starts in "/srv",
// "/srv/conf/" in "/srv/conf". A relative or empty name, or a folder that does not exist, gives
// the fallback.
std::string start_folder(std::u16string_view current, const std::string& fallback) {
    const std::string path = utf16_to_utf8(current);
    const std::size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos) {
        return fallback;
    }
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? folder : fallback;
}

FileChooserModel::FileChooserModel(std::string folder) {
    if (!enter(folder)) {
        // Show the failure in an empty listing that still allows going up.
        folder_ = std::move(folder);
        entries_.clear();
        if (folder_ != "/") {
            entries_.push_back({"..", true});
        }
    }
}

// On failure only error_ changes; folder_, entries_ and selection_ still describe the folder shown
// before.
bool FileChooserModel::enter(const std::string& folder) {
    // The path the operator sees and gets is the real one, without "." or ".." or links in it.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr),
                                                     &std::free);
    std::vector<FolderEntry> entries;
    std::string error;
    // When realpath() fails, the path is tried as given, so that list_folder() meets the error and
    // words the message.
    const std::string target = real ? std::string(real.get()) : folder;
    if (!list_folder(target, filter_, &entries, &error)) {
        error_ = error;
        return false;
    }
    folder_ = target;
    entries_ = std::move(entries);
    selection_ = 0;
    error_.clear();
    return true;
}

void FileChooserModel::go_up() {
    // The folder left is selected in its parent, as the operator expects to come back to it.
    const std::string left = folder_;
    if (!enter(parent_folder(folder_))) {
        return;  // a failure shows in error()
    }
    // Coming from "/srv/conf", the entry "conf" is looked for in "/srv". If it is not found, the
    // selection stays on the first entry, where enter() put it.
    const std::string name = left.substr(left.find_last_of('/') + 1);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].folder && entries_[i].name == name) {
            selection_ = i;
            break;
        }
    }
}

// Lists the same folder again after a change of filter. The selection returns to the top because
// the old index may lie beyond the new, shorter list.
void FileChooserModel::reload() {
    std::vector<FolderEntry> entries;
    if (list_folder(folder_, filter_, &entries, &error_)) {
        entries_ = std::move(entries);
        selection_ = 0;
    }
}

void FileChooserModel::move(std::ptrdiff_t step) {
    if (entries_.empty()) {
        return;
    }
    const auto last = static_cast<std::ptrdiff_t>(entries_.size()) - 1;
    // Clamped rather than wrapped, so a page step near an end stops there, and Home and End can
    // simply pass a step as large as the whole list. The signed type is needed because steps can
    // be negative.
    const std::ptrdiff_t to =
        std::clamp(static_cast<std::ptrdiff_t>(selection_) + step, std::ptrdiff_t{0}, last);
    selection_ = static_cast<std::size_t>(to);
}

// Handles the keys in three stages: those that act alike everywhere, then those of the file type
// field if it has the focus, then those of the list. Keys for the list must not get past the
// second stage, or they would move a selection that lacks the focus.
FileChooserModel::Action FileChooserModel::handle(const Key& key) {
    const auto page = static_cast<std::ptrdiff_t>(page_);
    switch (key.kind) {
        case Key::Kind::Escape:
        case Key::Kind::Interrupt:
            return Action::Cancel;
        case Key::Kind::Tab:
        case Key::Kind::BackTab:
            focus_ = focus_ == Focus::List ? Focus::Filter : Focus::List;
            return Action::None;
        case Key::Kind::Alt:
            if (ascii_lower(key.ch) == U't') {
                focus_ = Focus::Filter;
            } else if (ascii_lower(key.ch) == U'l') {
                focus_ = Focus::List;
            }
            return Action::None;
        default:
            break;
    }
    if (focus_ == Focus::Filter) {
        switch (key.kind) {
            case Key::Kind::Up:
            case Key::Kind::Down:
            case Key::Kind::Left:
            case Key::Kind::Right:
                // With two types, an arrow in either direction means the other one.
                filter_ = filter_ == FileFilter::Text ? FileFilter::All : FileFilter::Text;
                reload();
                return Action::None;
            // Enter here returns to the list and does not choose a file.
            case Key::Kind::Enter:
                focus_ = Focus::List;
                return Action::None;
            default:
                return Action::None;
        }
    }
    switch (key.kind) {
        case Key::Kind::Up:
            move(-1);
            break;
        case Key::Kind::Down:
            move(1);
            break;
        case Key::Kind::PageUp:
            move(-page);
            break;
        case Key::Kind::PageDown:
            move(page);
            break;
        case Key::Kind::Home:
            move(-static_cast<std::ptrdiff_t>(entries_.size()));
            break;
        case Key::Kind::End:
            move(static_cast<std::ptrdiff_t>(entries_.size()));
            break;
        case Key::Kind::Backspace:
            go_up();
            break;
        case Key::Kind::Enter: {
            if (entries_.empty()) {
                break;
            }
            // This reference points into entries_, which go_up() and enter() replace, so e must
            // not be used after either call.
            const FolderEntry& e = entries_[selection_];
            if (e.folder) {
                if (e.name == "..") {
                    go_up();
                } else {
                    (void)enter(join_path(folder_, e.name));  // a failure shows in error()
                }
                break;
            }
            // Stored before the answer, so the path is ready when the caller sees Action::Chosen.
            chosen_ = join_path(folder_, e.name);
            return Action::Chosen;
        }
        case Key::Kind::Char: {
            // A letter jumps to the next entry that starts with it.
            const char32_t c = ascii_lower(key.ch);
            // Starts after the selection and comes to the selected entry last: with 5 entries and
            // entry 3 selected, the order is 4, 0, 1, 2, 3. Pressing a letter again therefore
            // walks through its matches. For an empty list the loop does not run, so there is no
            // division by zero.
            for (std::size_t i = 1; i <= entries_.size(); ++i) {
                const std::size_t at = (selection_ + i) % entries_.size();
                const std::string& name = entries_[at].name;
                if (!name.empty() && ascii_lower(static_cast<unsigned char>(name[0])) == c) {
                    selection_ = at;
                    break;
                }
            }
            break;
        }
        default:
            break;
    }
    return Action::None;
}

}  // namespace calvex_admin
