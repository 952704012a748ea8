/*
 * Runs the configuration dialog and its file chooser on an ncurses screen. TerminalDialog::open
 * takes over the terminal and four signals, and Screen gives both back when it is destroyed. show
 * is a loop: a view draws what the model holds, read_key turns a key press, a signal or a hang-up
 * into a Key, and the model's handle answers with an action that may end the dialog or open the
 * file chooser. Apart from scroll positions and the problem text the views keep nothing of their
 * own and draw the whole screen anew on every pass, so a resize only needs another pass.
 */
#include "admin/terminal.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string_view>

#include "admin/dialog_model.h"
#include "common/strings.h"

// After the models: ncurses' function-like macros (erase, move, ...) would hit their members.
#define NCURSES_NOMACROS 1
// Must be defined before curses.h is included, which then declares the wide-character calls used
// here, such as get_wch, unget_wch and mvaddnwstr.
#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace calvex_admin {

namespace {

constexpr char16_t kCaption[] = u"Vantrel Calvex WinCEAdmin";
// Esc answers at once; an Alt+letter arrives as ESC and the letter in one write.
constexpr int kEscapeDelayMs = 25;
// How often the key loop looks at the signal flag.
constexpr int kPollMs = 200;
// Rows counted from the top border: 2 label, 3 edit field, 5 buttons, 6 problem text, 7 bottom
// border. The open list starts at row 4 and may reach below the frame.
constexpr int kDialogHeight = 8;
// Where the three buttons still fit on their line.
constexpr int kDialogMinColumns = 40;

// Set by on_signal and read by read_key. Nothing sets it back to 0, so after a signal each further
// read_key answers Interrupt, and nested loops all come to their end.
volatile std::sig_atomic_t g_interrupted = 0;

// Only stores the flag, because curses calls are not allowed inside a signal handler; the key loop
// does the rest.
extern "C" void on_signal(int) {
    g_interrupted = 1;
}

// Gives one wchar_t per code point, so indexes into the result differ from UTF-16 positions once a
// surrogate pair occurs. A surrogate without its partner becomes U+FFFD.
std::wstring wide(std::u16string_view text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

// Columns the character takes: 2 for many East Asian ones, 0 for combining marks. wcwidth answers
// -1 for unprintable ones, which must not make a sum of widths shrink.
int width_of(wchar_t c) {
    const int w = ::wcwidth(c);
    return w < 0 ? 1 : w;  // shown as a replacement by the terminal
}

// How many characters of `text` from `start` fit into `cols` columns.
std::size_t fitting(std::wstring_view text, std::size_t start, int cols) {
    std::size_t n = 0;
    for (int used = 0; start + n < text.size(); ++n) {
        used += width_of(text[start + n]);
        // A double-width character that would cross the edge is left out whole: two of them in 3
        // columns give n = 1. A combining mark adds 0 and so stays with its base character even
        // when the columns are full.
        if (used > cols) {
            break;
        }
    }
    return n;
}

// Writes `text` at (y, x) in at most `cols` columns, padding with blanks to `cols`.
void put(int y, int x, std::wstring_view text, int cols, attr_t attr = A_NORMAL) {
    if (cols <= 0) {
        return;
    }
    const std::size_t n = fitting(text, 0, cols);
    int used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        used += width_of(text[i]);
    }
    attr_set(attr, 0, nullptr);
    mvaddnwstr(y, x, text.data(), static_cast<int>(n));
    // The cursor stands behind the text just written, so the blanks continue from there. They
    // carry the same attribute, which makes a reversed or underlined row reach its full width.
    for (; used < cols; ++used) {
        addch(' ');
    }
    attr_set(A_NORMAL, 0, nullptr);
}

// `text` with its end kept when it is too long: "...e/plant.txt".
std::wstring tail(std::wstring_view text, int cols) {
    int used = 0;
    std::size_t from = text.size();
    // Walks back from the end as long as the characters fit.
    while (from > 0 && used + width_of(text[from - 1]) <= cols) {
        used += width_of(text[--from]);
    }
    if (from == 0) {
        return std::wstring(text);
    }
    std::wstring out = L"...";
    const std::wstring_view rest = text.substr(from);
    // The dots take the place of three characters of the part that fits. With 20 one-column
    // characters and cols = 10, the last 10 fit, the first 3 of those go, and "..." plus 7 fills
    // the 10 columns.
    out += rest.substr(std::min(rest.size(), std::size_t{3}));
    return out;
}

// A caption with its accelerator underlined: `accel` is the index of that letter.
void put_label(int y, int x, std::wstring_view text, std::size_t accel, attr_t attr) {
    attr_set(attr, 0, nullptr);
    mvaddnwstr(y, x, text.data(), static_cast<int>(text.size()));
    // Writes that one letter again over the caption. The offset counts characters as columns, so
    // captions must be one column per character; npos as `accel` means no underline. Nothing is
    // clipped here, so the caller must have room for the whole caption.
    if (accel < text.size()) {
        attr_set(attr | A_UNDERLINE, 0, nullptr);
        mvaddnwstr(y, x + static_cast<int>(accel), text.data() + accel, 1);
    }
    attr_set(A_NORMAL, 0, nullptr);
}

// Blanks the whole rectangle before drawing the border, so that a frame laid over earlier output,
// like the open list over the buttons, hides what was there.
void frame(int top, int left, int height, int width, std::wstring_view title) {
    for (int y = top; y < top + height; ++y) {
        mvhline(y, left, ' ', width);
    }
    mvaddch(top, left, ACS_ULCORNER);
    mvhline(top, left + 1, ACS_HLINE, width - 2);
    mvaddch(top, left + width - 1, ACS_URCORNER);
    mvvline(top + 1, left, ACS_VLINE, height - 2);
    mvvline(top + 1, left + width - 1, ACS_VLINE, height - 2);
    mvaddch(top + height - 1, left, ACS_LLCORNER);
    mvhline(top + height - 1, left + 1, ACS_HLINE, width - 2);
    mvaddch(top + height - 1, left + width - 1, ACS_LRCORNER);
    // The 4 columns are the two corners and a blank on each side of the title; a title that does
    // not fit is left out.
    if (!title.empty() && static_cast<int>(title.size()) + 4 <= width) {
        const std::wstring t = L" " + std::wstring(title) + L" ";
        const int x = left + (width - static_cast<int>(t.size())) / 2;
        put(top, x, t, static_cast<int>(t.size()), A_BOLD);
    }
}

// When it answers true it has already drawn its message, and the caller must draw nothing more.
// Keys still reach the model meanwhile, so Esc works.
bool too_small(int min_rows, int min_cols) {
    if (LINES >= min_rows && COLS >= min_cols) {
        return false;
    }
    erase();
    put(0, 0, L"The terminal is too small (Esc cancels).", COLS);
    refresh();
    return true;
}

// Waits for the next key. Returns false for something that is not a key (a resize, the poll
// interval passing): the caller draws again.
bool read_key(Key* key) {
    wint_t ch = 0;
    const int r = get_wch(&ch);
    // Looked at before the result of get_wch, so a signal wins over a key that arrived at the same
    // time.
    if (g_interrupted) {
        *key = {Key::Kind::Interrupt, 0};
        return true;
    }
    // ERR stands for a passed interval as well as for a lost terminal. Polling without a wait
    // tells them apart; otherwise a hang-up would leave the loop running with no key ever coming.
    if (r == ERR) {
        pollfd p{STDIN_FILENO, 0, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            *key = {Key::Kind::Interrupt, 0};  // the terminal hung up
            return true;
        }
        return false;
    }
    // Function keys and characters share numbers, and only the return value separates them: KEY_UP
    // is 259, which as a character is U+0103.
    if (r == KEY_CODE_YES) {
        switch (ch) {
            case KEY_UP:
                *key = {Key::Kind::Up, 0};
                return true;
            case KEY_DOWN:
                *key = {Key::Kind::Down, 0};
                return true;
            case KEY_LEFT:
                *key = {Key::Kind::Left, 0};
                return true;
            case KEY_RIGHT:
                *key = {Key::Kind::Right, 0};
                return true;
            case KEY_HOME:
                *key = {Key::Kind::Home, 0};
                return true;
            case KEY_END:
                *key = {Key::Kind::End, 0};
                return true;
            case KEY_PPAGE:
                *key = {Key::Kind::PageUp, 0};
                return true;
            case KEY_NPAGE:
                *key = {Key::Kind::PageDown, 0};
                return true;
            case KEY_BACKSPACE:
                *key = {Key::Kind::Backspace, 0};
                return true;
            case KEY_DC:
                *key = {Key::Kind::Delete, 0};
                return true;
            case KEY_BTAB:
                *key = {Key::Kind::BackTab, 0};
                return true;
            case KEY_ENTER:
                *key = {Key::Kind::Enter, 0};
                return true;
            default:
                return false;  // KEY_RESIZE and keys without a meaning here
        }
    }
    switch (ch) {
        case 27: {
            // ESC alone is Esc; ESC with a character already behind it is Alt and that key.
            timeout(0);
            wint_t next = 0;
            const int n = get_wch(&next);
            // The normal wait has to come back on every path; with 0 left in place the key loop
            // would spin without pausing.
            timeout(kPollMs);
            if (n == OK && next != 27 && next >= 0x20) {
                *key = {Key::Kind::Alt, static_cast<char32_t>(next)};
            } else {
                // Not Alt and a character: Esc, and the key behind it comes next.
                if (n == OK) {
                    unget_wch(static_cast<wchar_t>(next));
                } else if (n == KEY_CODE_YES) {
                    ungetch(static_cast<int>(next));
                }
                *key = {Key::Kind::Escape, 0};
            }
            return true;
        }
        // nonl() leaves the Enter key as '\r'; '\n' is what Ctrl-J sends.
        case '\r':
        case '\n':
            *key = {Key::Kind::Enter, 0};
            return true;
        case '\t':
            *key = {Key::Kind::Tab, 0};
            return true;
        // In raw mode Ctrl-C raises no SIGINT but arrives as character 3.
        case 3:
            *key = {Key::Kind::Interrupt, 0};
            return true;
        // Terminals differ in which of the two their Backspace key sends.
        case 8:
        case 127:
            *key = {Key::Kind::Backspace, 0};
            return true;
        default:
            if (ch < 0x20) {
                return false;
            }
            *key = {Key::Kind::Char, static_cast<char32_t>(ch)};
            return true;
    }
}

// The file chooser, drawn over the whole screen.
class FileChooserView {
  public:
    explicit FileChooserView(FileChooserModel& model) : model_(model) {}

    void draw() {
        if (too_small(12, 30)) {
            return;
        }
        erase();
        curs_set(0);
        const int width = std::min(COLS - 2, 76);
        const int height = std::min(LINES - 2, 20);
        const int top = (LINES - height) / 2;
        const int left = (COLS - width) / 2;
        const int inner = width - 4;
        const int x = left + 2;
        frame(top, left, height, width, L"Open");
        put(top + 1, x, L"Look in: " + tail(wide(utf8_to_utf16(model_.folder())), inner - 9),
            inner);
        // The 7 other rows are the two borders, the folder, a blank one, the filter, the error and
        // the key help. A terminal of 24 lines gives height 20 and 13 rows; the smallest accepted,
        // 12 lines, gives 3.
        const int rows = height - 7;
        model_.set_page(static_cast<std::size_t>(rows));
        const auto& entries = model_.entries();
        const std::size_t sel = model_.selection();
        // Moves the window of visible entries just far enough to contain the selection: with 13
        // rows and first_ = 0, selecting entry 13 makes first_ 1.
        if (sel < first_) {
            first_ = sel;
        } else if (sel >= first_ + static_cast<std::size_t>(rows)) {
            first_ = sel - static_cast<std::size_t>(rows) + 1;
        }
        const bool list_focus = model_.focus() == FileChooserModel::Focus::List;
        for (int r = 0; r < rows; ++r) {
            const std::size_t i = first_ + static_cast<std::size_t>(r);
            if (i >= entries.size()) {
                break;
            }
            std::wstring line = wide(utf8_to_utf16(entries[i].name));
            if (entries[i].folder) {
                line += L"/";
            }
            const attr_t attr = i == sel            ? (list_focus ? A_REVERSE : A_UNDERLINE)
                                : entries[i].folder ? A_BOLD
                                                    : A_NORMAL;
            put(top + 2 + r, x, L" " + line, inner, attr);
        }
        // The message goes on the second list row, so that a lone ".." above it stays visible.
        if (entries.empty() || (entries.size() == 1 && entries[0].name == "..")) {
            put(top + 3, x + 2, L"(no files here)", inner - 2);
        }
        const int y = top + height - 4;
        put_label(y, x, L"Files of type:", 9, A_NORMAL);
        const std::wstring filter = L"< " + wide(filter_caption(model_.filter())) + L" >";
        put(y, x + 15, filter, static_cast<int>(filter.size()), list_focus ? A_NORMAL : A_REVERSE);
        if (!model_.error().empty()) {
            put(top + height - 3, x, wide(utf8_to_utf16(model_.error())), inner, A_BOLD);
        }
        put(top + height - 2, x, L"Enter: open  Backspace: up a folder  Tab: type  Esc: cancel",
            inner);
        refresh();
    }

  private:
    FileChooserModel& model_;
    std::size_t first_ = 0;
};

// Draws the dialog and, while it is open, the list of recent names over its lower part. The model
// is held by reference and must outlive the view.
class DialogView {
  public:
    DialogView(DialogModel& model, std::u16string_view problem)
        : model_(model), problem_(wide(problem)) {}

    void draw() {
        if (too_small(kDialogHeight, kDialogMinColumns)) {
            return;
        }
        erase();
        const int width = std::min(COLS - 2, 76);
        // Centred, but moved up on low terminals to leave room for the list: 24 lines give min(8,
        // 9) = 8, 18 lines give min(5, 3) = 3. From 15 lines on the list has at least 9 rows.
        const int top = std::max(0, std::min((LINES - kDialogHeight) / 2, LINES - 15));
        const int left = (COLS - width) / 2;
        const int x = left + 2;
        const int inner = width - 4;
        frame(top, left, kDialogHeight, width, wide(kCaption));
        put_label(top + 2, x, L"Configuration file name:", 0, A_NORMAL);

        // The combo box: the edit field and the arrow that tells it has a list.
        const int field = inner - 4;
        const std::wstring text = wide(model_.edit().text());
        // The model counts the cursor in UTF-16 units; converting the text before it gives its
        // index in `text`.
        const std::size_t cursor =
            wide(model_.edit().text().substr(0, model_.edit().cursor())).size();
        if (cursor < scroll_) {
            scroll_ = cursor;
        }
        // One column is kept for the cursor behind the last character. With field = 30 and the
        // cursor behind 40 one-column characters, scroll_ stops at 11 and the cursor stands in
        // column 29, the field's last.
        while (scroll_ < cursor && fitting(text, scroll_, field - 1) < cursor - scroll_) {
            ++scroll_;
        }
        put(top + 3, x, std::wstring_view(text).substr(std::min(scroll_, text.size())), field,
            A_UNDERLINE);
        put(top + 3, x + field + 1, L"[v]", 3);

        const auto focus = model_.focus();
        const auto button = [&](int bx, std::wstring_view caption, std::size_t accel,
                                DialogModel::Focus which, bool is_default) {
            attr_t attr = is_default ? A_BOLD : A_NORMAL;
            if (focus == which) {
                attr |= A_REVERSE;
            }
            put_label(top + 5, bx, caption, accel, attr);
        };
        button(x, L"[ Browse... ]", 2, DialogModel::Focus::Browse, false);
        // At the minimum of 40 columns inner is 34: Browse takes columns 0 to 12 from x, OK 14 to
        // 21 and Cancel 24 to 33.
        const int cancel_x = x + inner - 10;
        button(cancel_x - 10, L"<  OK  >", std::wstring_view::npos, DialogModel::Focus::Ok, true);
        button(cancel_x, L"[ Cancel ]", std::wstring_view::npos, DialogModel::Focus::Cancel, false);
        if (!problem_.empty()) {
            put(top + 6, x, problem_, inner, A_BOLD);
        }

        // Drawn after the buttons and the problem text, because it has to cover them.
        if (model_.list_open()) {
            draw_list(top + 4, x, field + 4);
            curs_set(0);
        } else if (focus == DialogModel::Focus::Combo) {
            int col = 0;
            for (std::size_t i = scroll_; i < cursor && i < text.size(); ++i) {
                col += width_of(text[i]);
            }
            curs_set(1);
            // The last move before refresh decides where the terminal shows its cursor, so nothing
            // may be drawn after it.
            move(top + 3, x + col);
        } else {
            curs_set(0);
        }
        refresh();
    }

  private:
    void draw_list(int top, int left, int width) {
        const auto& names = model_.recent();
        const int room = std::max(1, LINES - top - 2);
        const int rows = std::min(static_cast<int>(names.size()), room);
        const std::size_t sel = model_.selection();
        if (sel < first_) {
            first_ = sel;
        } else if (sel >= first_ + static_cast<std::size_t>(rows)) {
            first_ = sel - static_cast<std::size_t>(rows) + 1;
        }
        frame(top, left, rows + 2, width, L"");
        for (int r = 0; r < rows; ++r) {
            const std::size_t i = first_ + static_cast<std::size_t>(r);
            put(top + 1 + r, left + 1, L" " + tail(wide(names[i]), width - 4), width - 2,
                i == sel ? A_REVERSE : A_NORMAL);
        }
    }

    DialogModel& model_;
    std::wstring problem_;
    std::size_t scroll_ = 0;
    std::size_t first_ = 0;
};

std::string working_folder() {
    char buf[4096];
    // getcwd fails when the folder is gone or its path does not fit the buffer; "/" then serves as
    // the starting point.
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string("/");
}

}  // namespace

// Owns the curses screen and the former signal actions; old[i] belongs to kSignals[i]. The
// destructor leaves curses mode first and then restores the signals, also when newterm failed and
// `screen` is still null.
struct TerminalDialog::Screen {
    SCREEN* screen = nullptr;
    struct sigaction old[4] = {};
    static constexpr int kSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

    ~Screen() {
        if (screen != nullptr) {
            endwin();
            delscreen(screen);
        }
        for (int i = 0; i < 4; ++i) {
            ::sigaction(kSignals[i], &old[i], nullptr);
        }
    }
};

std::unique_ptr<TerminalDialog> TerminalDialog::open(std::string* error) {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        *error = "standard input and output must be a terminal";
        return nullptr;
    }
    // Created before the handlers are installed, so that every return below restores them through
    // its destructor.
    auto screen = std::make_unique<Screen>();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 4; ++i) {
        ::sigaction(Screen::kSignals[i], &sa, &screen->old[i]);
    }
    set_escdelay(kEscapeDelayMs);
    screen->screen = newterm(nullptr, stdout, stdin);
    if (screen->screen == nullptr) {
        const char* term = std::getenv("TERM");
        *error = std::string("cannot use the terminal type '") + (term ? term : "") + "'";
        return nullptr;
    }
    set_escdelay(kEscapeDelayMs);  // for this screen too, whatever ESCDELAY says
    raw();                         // Ctrl-C arrives as a key and cancels like Esc
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    timeout(kPollMs);
    return std::unique_ptr<TerminalDialog>(new TerminalDialog(std::move(screen)));
}

TerminalDialog::TerminalDialog(std::unique_ptr<Screen> screen) : screen_(std::move(screen)) {}

// Defined here, where Screen is a complete type, as unique_ptr needs for deleting it.
TerminalDialog::~TerminalDialog() = default;

// Hands the edited text back through `combo_text` on Cancel as well as on Ok.
ChooserDialog::Result TerminalDialog::show(const std::vector<std::u16string>& recent,
                                           std::u16string* combo_text,
                                           std::u16string_view problem) {
    DialogModel model(recent, *combo_text);
    DialogView view(model, problem);
    for (;;) {
        view.draw();
        Key key;
        if (!read_key(&key)) {
            continue;
        }
        const DialogModel::Action action = model.handle(key);
        if (action == DialogModel::Action::Cancel) {
            *combo_text = model.edit().text();
            return Result::Cancel;
        }
        if (action == DialogModel::Action::Ok) {
            *combo_text = model.edit().text();
            return Result::Ok;
        }
        if (action == DialogModel::Action::Browse) {
            // Starts from the text as typed, even if it was never confirmed. Leaving the chooser
            // with Esc returns to the dialog with that text unchanged.
            FileChooserModel chooser(start_folder(model.edit().text(), working_folder()));
            FileChooserView chooser_view(chooser);
            for (;;) {
                chooser_view.draw();
                Key k;
                if (!read_key(&k)) {
                    continue;
                }
                // Caught before the chooser sees it, since its own Cancel would only lead back to
                // the dialog, while an interrupt has to end both.
                if (k.kind == Key::Kind::Interrupt) {
                    *combo_text = model.edit().text();
                    return Result::Cancel;
                }
                const auto done = chooser.handle(k);
                if (done == FileChooserModel::Action::Chosen) {
                    model.set_chosen(utf8_to_utf16(chooser.chosen()));
                    break;
                }
                if (done == FileChooserModel::Action::Cancel) {
                    break;
                }
            }
        }
    }
}

}  // namespace calvex_admin
