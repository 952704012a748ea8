/*
 * Turns the command line into one of four runs: help, printing the stored names, setting a name
 * without a terminal, or the dialog. parse() checks the options and fills Options, then
 * run_command_line() picks the run. The runs that touch the registry each make their own store and
 * go through the functions of admin/chooser.h. Exit status 2 stands for wrong usage or an unusable
 * terminal, and 1 for a failed registry access or a cancelled dialog.
 */
#include "admin/command_line.h"

#include <unistd.h>

#include <clocale>
#include <optional>

#include "admin/chooser.h"
#include "admin/terminal.h"
#include "common/strings.h"
#include "tools/common/cli.h"
#include "tools/common/json.h"

namespace calvex_admin {

namespace {

// The 9 names and U+0001 told here are kMaxRecentNames and kRecentSeparator in admin/chooser.h; a
// change there needs the same change in this text.
const char* const kUsage = R"HELP(Usage: CalvexWinCEAdmin
       CalvexWinCEAdmin --set FILE
       CalvexWinCEAdmin --show [--json]
       CalvexWinCEAdmin --help

Chooses the configuration file that the server loads at its next start: the registry value
"FileName" under HKEY_LOCAL_MACHINE\SOFTWARE\Vantrel\Calvex DA and Calvex AE\Configuration.
"RecentFileNames" beside it keeps the last 9 names chosen, oldest first, each followed by the
character U+0001; the program keeps it for itself. The registry file is the server's:
CALVEX_REGISTRY, or /var/lib/calvex/registry.reg.

Without options: the dialog "Vantrel Calvex WinCEAdmin" on the terminal (standard input and
output must be one; TERM names its type). The edit field starts with "FileName" and its list
holds the recent names.
  Tab, Shift-Tab   next, previous control: the edit field, Browse..., OK, Cancel
  Up, Down         in the edit field: open the list of recent names and walk it; Enter takes
                   the name into the edit field, Esc closes the list
  Alt+C, Alt+B     the edit field, Browse... (from anywhere); C and B alone while a button
                   has the focus (in the edit field a letter is typed)
  Enter            OK, or the button that has the focus; Space presses a focused button
  Esc, Ctrl-C      Cancel (so does a hang-up of the terminal)
Browse... lists a folder (the one of the name in the edit field when it exists, else the
working folder): folders first, then the files of the type chosen, "Text Files (*.txt)" or
"All Files (*.*)" (Tab or Alt+T, then an arrow key, switches). Enter on a folder goes into it
("../" is the folder above; Backspace goes up too), Enter on a file puts its full path into the
edit field; Esc goes back to the dialog unchanged. Nothing is written until OK.
OK writes "FileName", creating the keys as needed, and adds the name to the recent names
(unless it is one of them exactly, case counting; with 9 names already the oldest goes). When
"FileName" cannot be written (a malformed registry file is never written to), the dialog comes
back with the reason below its buttons. Cancel writes nothing.

Options:
  --set FILE    Without a terminal: OK with FILE as the edit field's text, exactly as given.
                Exit 0 when "FileName" was written (a failed write of the recent names is
                reported on standard error and ignored), 1 when not: one line on standard
                error, nothing changed. FILE must be valid UTF-8 without the character U+0001.
  --show        Print "FileName" on the first line (empty when missing), then the recent
                names, oldest first, one per line. Exit 1 when the registry cannot be read.
  --json        With --show: one JSON object instead, {"fileName":"...","recent":["..."]}.
  --help        This text.

Exit status: 0 done; 1 the registry could not be read or written, or the dialog was
cancelled; 2 wrong usage, or no terminal for the dialog.
)HELP";

struct Options {
    bool help = false;
    // Optional, so that --set with an empty FILE differs from no --set at all; the latter leads to
    // the dialog.
    std::optional<std::string> set;
    bool show = false;
    bool json = false;
};

// Answers the message of a usage error, or an empty text when the options can be used. An empty
// text also comes back for --help, so the caller must look at options->help before the others.
std::string parse(const std::vector<std::string>& args, Options* options) {
    CLI::App app("CalvexWinCEAdmin");
    app.set_help_flag("--help");
    std::string file;
    auto* set = app.add_option("--set", file)->allow_extra_args(false);
    // Without flag override, --show=false is refused instead of quietly turning the option off.
    auto* show = app.add_flag("--show", options->show)->disable_flag_override();
    app.add_flag("--json", options->json)->disable_flag_override();
    set->excludes(show);
    if (std::string message = calvex_tools::parse_command_line(app, args, &options->help);
        !message.empty() || options->help) {
        return message;
    }
    // This also refuses --set with --json, because --set and --show exclude each other and show is
    // then false. --help has returned before this test.
    if (options->json && !options->show) {
        return "--json goes with --show";
    }
    // The count is asked rather than the text, since an empty FILE is a value that was given.
    if (set->count() != 0) {
        options->set = file;
    }
    return {};
}

int usage_error(std::FILE* err, const std::string& message) {
    std::fprintf(err, "CalvexWinCEAdmin: %s (see --help)\n", message.c_str());
    return 2;
}

// Nothing is printed to out until both values are read, so a failure leaves the output empty.
int show(std::FILE* out, std::FILE* err, bool json) {
    auto store = make_registry_store();
    ChooserState state;
    if (FAILED(read_chooser_state(*store, &state))) {
        std::fprintf(err, "CalvexWinCEAdmin: %s\n", store->last_error().c_str());
        return 1;
    }
    if (json) {
        calvex_tools::Json recent = calvex_tools::Json::array();
        for (const auto& name : state.recent) {
            recent.push_back(calvex_tools::json_text(name));
        }
        calvex_tools::Json value = calvex_tools::Json::object();
        value["fileName"] = calvex_tools::json_text(state.file_name);
        value["recent"] = std::move(recent);
        std::fprintf(out, "%s\n", calvex_tools::json_line(value).c_str());
        return 0;
    }
    // Printed even when empty, so that the recent names start on the second line whatever is
    // stored.
    std::fprintf(out, "%s\n", utf16_to_utf8(state.file_name).c_str());
    for (const auto& name : state.recent) {
        std::fprintf(out, "%s\n", utf16_to_utf8(name).c_str());
    }
    return 0;
}

int set(std::FILE* err, const std::string& file) {
    const std::u16string chosen = utf8_to_utf16(file);
    // Text that does not come back byte for byte was not valid UTF-8. A lone byte 0xFF, for
    // example, cannot result from encoding UTF-16, so it is refused rather than stored as a
    // different name.
    if (utf16_to_utf8(chosen) != file) {
        return usage_error(err, "FILE is not valid UTF-8");
    }
    // commit_choice() would refuse such a name as well, but without calling the store, so
    // last_error() would have no reason to print. Testing here also makes it a usage error, status
    // 2 instead of 1.
    if (!storable_name(chosen)) {
        return usage_error(err,
                           "FILE holds the character U+0001, which separates the recent names");
    }
    auto store = make_registry_store();
    ChooserState state;
    if (FAILED(read_chooser_state(*store, &state))) {
        // Nothing is written over a list that could not be read.
        std::fprintf(err, "CalvexWinCEAdmin: FileName was not written: %s\n",
                     store->last_error().c_str());
        return 1;
    }
    // S_FALSE is a success code, so a list left unchanged prints no warning below.
    HRESULT recent = S_FALSE;
    if (FAILED(commit_choice(*store, state, chosen, &recent))) {
        std::fprintf(err, "CalvexWinCEAdmin: FileName was not written: %s\n",
                     store->last_error().c_str());
        return 1;
    }
    // FileName is already written at this point, so the failure is reported but the status stays
    // 0.
    if (FAILED(recent)) {
        std::fprintf(err, "CalvexWinCEAdmin: RecentFileNames was not written: %s\n",
                     store->last_error().c_str());
    }
    return 0;
}

int dialog(std::FILE* err) {
    if (!::isatty(STDIN_FILENO)) {
        return usage_error(err, "standard input is not a terminal; use --set FILE or --show");
    }
    // A program starts in the "C" locale, so this has to come before the terminal is opened for
    // the dialog to work in the user's character set.
    std::setlocale(LC_ALL, "");  // UTF-8 on the terminal when its locale says so
    std::string problem;
    auto terminal = TerminalDialog::open(&problem);
    if (!terminal) {
        return usage_error(err, problem);
    }
    auto store = make_registry_store();
    const HRESULT hr = run_chooser(*store, *terminal);
    terminal.reset();  // the terminal back to normal before anything is printed
    // run_chooser() shows failed writes in the dialog and asks again, so a failure arriving here
    // comes from guard_allocation() around it. The store's last error need not belong to it, hence
    // the name of the code itself.
    if (FAILED(hr)) {
        std::fprintf(err, "CalvexWinCEAdmin: %s\n", hresult_name(hr).c_str());
        return 1;
    }
    // S_FALSE, the answer after Cancel, passes the FAILED() test above and gives status 1 without
    // a message.
    return hr == S_OK ? 0 : 1;
}

}  // namespace

// The order matters: a usage error comes before everything else, and help before any registry
// access. The dialog is what remains when no option asked for something else.
int run_command_line(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    Options options;
    if (const std::string message = parse(args, &options); !message.empty()) {
        return usage_error(err, message);
    }
    if (options.help) {
        std::fputs(kUsage, out);
        return 0;
    }
    if (options.show) {
        return show(out, err, options.json);
    }
    if (options.set) {
        return set(err, *options.set);
    }
    return dialog(err);
}

}  // namespace calvex_admin
