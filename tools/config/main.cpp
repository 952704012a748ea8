// calvex-config: checks a configuration file the way the server loads it, and shows what it
// becomes (see --help).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/hresult.h"
#include "common/process_settings.h"
#include "common/strings.h"
#include "config/configuration_database.h"
#include "tools/common/cli.h"
#include "tools/common/json.h"
#include "tools/config/dump.h"
#include "tools/config/load_report.h"

namespace {

// The HELP delimiter is needed: the text itself holds a closing parenthesis followed by a quote
// (in the list of name characters), which would end a plain raw string. The limits and rules
// quoted in it, such as the 1,000 warnings, are fixed text and have to be changed by hand together
// with the code that keeps them.
const char* const kUsage = R"HELP(Usage: calvex-config [OPTIONS] check [OPTIONS] FILE
       calvex-config [OPTIONS] dump [OPTIONS] FILE [ITEMID...]
       calvex-config --help

Loads a Calvex configuration file exactly as the server does, before the server is given it.

Commands:
  check FILE   Load FILE. On success print one line per table in loading order, its name, a
               blank and the number of rows applied, then one "warning: " line for everything
               the load noticed without failing, and exit 0. Only the first 1,000 warnings
               are printed; then a last line "warning: N more warnings" counts the others.
  dump FILE [ITEMID...]
               Load FILE and print one JSON object per line: first every parameter object in
               loading order ("table", "id" and its fields under their column names; a limit
               alarm's levels as "LO_LO", "LO", "HI", "HI_HI" objects; a device parameter
               set's 14 and 22 values as "values" and "extraValues"), then every node of the
               address space, depth first from the root, at each branch first the child
               branches (each followed by its subtree) and then the leaves, each group in
               name order. "kind" is "port", "device", "folder", "item" or "setting" (a port
               setting). With ITEMIDs, the parameter objects are printed and then only the
               nodes the IDs name (a branch and a leaf of the same name are both printed); an
               ID that names nothing prints {"id":"...","error":"OPC_E_UNKNOWNITEMID"}
               (OPC_E_INVALIDITEMID for a name with a character outside the name set).
               Warnings go to standard error.

  On a failed load both commands print on standard output "error: " and the load's HRESULT
  in hex and by name (error: 0x80070057 E_INVALIDARG), then the loader's diagnostic text on
  its own line when there is one, and exit 1. Where and why it failed is printed on standard
  error ("calvex-config: DataItems line 14 (ID 3): ...").

Options (before FILE, before or after the command):
  --names-case-sensitive   Compare names with regard to case (the NamesCaseSensitive setting):
                           then "Line1" and "LINE1" are two names.
  --code-page=CP           The code page of 8-bit files: auto (the default), utf-8 (65001)
                           or windows-1252 (1252). auto reads a file whose bytes are all
                           valid UTF-8 as UTF-8 and any other as Windows-1252, the whole
                           file, with one warning naming its first line that is not UTF-8.
                           Without this option the environment variable
                           CALVEX_CONFIG_CODE_PAGE gives it, as it does for the server.
  --help                   This text.

Exit status: 0 success, 1 the load failed (or FILE cannot be read), 2 wrong usage.

The file (the choices of this loader where the format leaves room):
  Name        FILE's extension (from its last "." that no "\" or "/" follows) is replaced by
              ".txt", or ".txt" is appended: Plant.mdb is read from Plant.txt.
  Opening     Read-only. A file that another process holds with an exclusive lock (flock)
              cannot be opened (0x80070006 E_HANDLE), like a missing file or a directory.
  Encoding    FF FE at the start: UTF-16 little-endian. Anything else: 8-bit text in the code
              page above, decided once for the whole file. A UTF-8 byte order mark (EF BB BF)
              is skipped, and the file is then read as UTF-8 whatever the code page. With
              --code-page=utf-8, malformed UTF-8 reads as U+FFFD per byte.
  Lines       End with CR LF: the character after a CR is dropped unseen, so LF-only files are
              one long line and CR-only files lose the first character of each line. Text
              after the last CR is ignored. A line may hold 4,095 bytes (8-bit) or 2,047
              characters (UTF-16); a longer one fails the load (E_FAIL), also when it is an
              unterminated last line.
  Sections    "#" and the table name in capitals, alone on the line, case-sensitive; the line
              after it is a header and is skipped whatever it holds; the rows end at the next
              line that starts with "#". All eighteen sections must be there; the first of two
              is used; their order does not matter. An empty line is a row of one empty field.
  Fields      Split at commas outside quotes; a field that starts with a quote is quoted up to
              the next quote; "" inside quotes is one quote; nothing is trimmed.
              - A field longer than 248 characters is cut to 248, with a warning.
              - A text longer than its column (Name 50, StaticValue 255, ...) is cut to the
                column's length, with a warning.
              - A row with fewer fields than columns reads the missing columns as empty (0,
                false, empty text), with a warning; fields after the last column are ignored,
                with a warning.
              - Numbers and booleans are read with the OLE Automation rules in the process's
                default locale (English: "." decimal point): 12.6 in an integer column is 13
                (halves round to even), "True"/"False" or a number in a boolean column; text
                that does not convert leaves 0, false or 0.0, with a warning.
              - 8-bit and 16-bit columns take the low bits of the 32-bit value, with a warning
                when the value fits neither the signed nor the unsigned range.
  Rows        A repeated ID in one section makes no second node: the same name (compared as
              item IDs compare it: case does not count unless --names-case-sensitive) takes
              the new row's fields and keeps its first spelling; another name makes a renamed
              node that keeps the old one's children. Either way the node stays under its
              first parent, even when the later row names another one (a warning says so). A
              repeated parameter row fills the same object again.
              References to conversions, signals, alarm definitions, device parameters or
              template roots that are not loaded leave the reference empty, with a warning;
              so does an item without a data type or whose static value does not convert.
              A negative ReadTimeout or WriteTimeout of a device is warned: the port waits
              its minimum time-out instead.
              A data item with a data type that the driver's value tables cannot serve (an
              array in a bit area, a Boolean or String array, more than 256 registers) loads,
              with one warning ("DataItemsRoot line 55: "Bits": an array in a bit area; it
              reads with quality 0x04 (configuration error) and cannot be written").
              A parameter object that cannot give a value loads, with one warning at the
              last row that filled it ("Conversions line 5: ID 9: RawLow equals RawHigh
              (0); values read through it have quality 0x04 (configuration error)"): a
              linear or square-root conversion whose RawLow equals RawHigh (reads give
              quality 0x04 and no value) or whose EuLow equals EuHigh (writes through it
              fail with E_FAIL); a signal whose Period is not above 0 (ramp, sine, square,
              triangle, staircase), a staircase with Steps below 2, a triangle whose Duty
              is not between 0 and 1 (each reads with quality 0x04 and no value).
  Failures    E_HANDLE  the file cannot be opened;
              E_FAIL    a section is missing or a line is too long;
              E_INVALIDARG  a parameter row is refused (a clamp range whose high end is
                        not above its low end with ClampMode 2 and ConversionKind 0 to 2, a
                        SignalType outside 0 to 7), or a parent is not loaded (parents come
                        in an earlier table or on an earlier line);
              OPC_E_DUPLICATENAME or E_INVALIDARG  a parent refuses a child: two siblings
                        of the same name, or a name holding ".", the item-ID separator.
              A name with any other character outside letters A to Z, digits, space, "_",
              "-", "(" and ")" loads, with a warning that names the character: item IDs are
              split at "." only, but clients that keep to that set cannot name the node.
              Diagnostic texts: "Failed opening loader for "<table>" in DBExchange." (a
              missing section of an address-space table), "Failed loading rows in DBExchange."
              (a row of one cannot be read), "Failed creating node in DBExchange.", "Failed to
              find recursive parent in DBExchange.", "Failed to find parent or recursive
              parent in DBExchange.", "Failed adding node in DBExchange."; the parameter
              tables and a device or data item whose parent is missing have none.
)HELP";

// Returns the exit status for wrong usage, so main can return the call itself. The message goes
// through %s because it may repeat what the user typed, and a % in that must not be read as a
// format.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "calvex-config: %s (see calvex-config --help)\n", message.c_str());
    return 2;
}

// The sink for everything that goes to standard output line by line. It uses fputs and not printf,
// since lines carry names and texts from the file that may hold a %.
void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}

// Joins the two sinks of the load report to the streams: the error and the diagnostic text to
// standard output through print_line, the place and reason to standard error with the program's
// name in front. Returns the exit status of a failed load.
int report_failure(const ConfigurationDatabase& db, HRESULT hr) {
    calvex_config_tool::report_load_failure(db, hr, print_line, [](const std::string& detail) {
        std::fprintf(stderr, "calvex-config: %s\n", detail.c_str());
    });
    return 1;
}

// The last warning line when the load kept only the first warnings.
std::string more_warnings_line(std::size_t dropped) {
    // 1 gives "warning: 1 more warning", 5 gives "warning: 5 more warnings".
    return "warning: " + std::to_string(dropped) + " more warning" + (dropped == 1 ? "" : "s");
}

// The command line: [OPTIONS] check|dump [OPTIONS] FILE [ITEMID...]. Options come before FILE;
// everything after FILE is an item ID, whatever it looks like.
struct CommandLine {
    bool help = false;
    bool case_sensitive = false;
    // Empty when the option was not given. main then sets no code page, which leaves the choice to
    // the environment variable described in the help.
    std::optional<CodePage> code_page;
    std::string command;
    // The path as typed; the change of extension described in the help is not made in this
    // program's own code but left to the load.
    std::string file;
    std::vector<std::string> item_ids;
};

// "" or the usage error.
std::string parse_command_line(const std::vector<std::string>& args, CommandLine& line) {
    // Fills line and returns an empty string, or returns the first error found. CLI11 sorts out
    // options and command; what it leaves over is then split by hand into FILE and item IDs. On an
    // error line may be partly filled, so the caller has to look at the message first.
    CLI::App app("calvex-config");
    // Replaces CLI11's default of -h and --help, so only the long form asks for help.
    app.set_help_flag("--help");
    // Set before the commands are added, which inherit it: the first argument that is not an
    // option ends the options, and it and what follows come back as remaining().
    app.prefix_command();
    // The lower limit of 0 lets a missing command through to the messages further down. The upper
    // limit of 1 makes a second "check" or "dump" an ordinary word, as the FILE in "dump check".
    app.require_subcommand(0, 1);  // FILE may be named "check" or "dump"
    // Without this, CLI11 would also take a value, as in --names-case-sensitive=false.
    app.add_flag("--names-case-sensitive", line.case_sensitive)->disable_flag_override();
    std::string code_page;
    app.add_option("--code-page", code_page);
    for (const char* command : {"check", "dump"}) {
        // The command's options are the tool's, also after the command.
        app.add_subcommand(command)->fallthrough();
    }
    // Options never take a separate value here, so FILE is the second argument that is not one.
    std::size_t before_file = 0;
    // Finds the index of FILE. Words that do not start with "--" are counted, the command being
    // the first and FILE the second. For --code-page=1252 dump Plant.mdb Line1 the count reaches 2
    // at index 2, and the break leaves before_file at 2. With fewer than two such words it ends at
    // args.size().
    for (std::size_t words = 0; before_file < args.size(); ++before_file) {
        if (args[before_file].rfind("--", 0) != 0 && ++words == 2) {
            break;
        }
    }
    // Help ends the parsing here too, before a missing command or FILE could be reported, so
    // --help works alone.
    if (std::string message = calvex_tools::parse_command_line(app, args, &line.help, before_file);
        !message.empty() || line.help) {
        return message;
    }
    std::vector<std::string> rest = app.remaining();
    const auto commands = app.get_subcommands();
    // Tells the two cases apart by the first left-over word that is not an option: "chek
    // Plant.txt" gives unknown command "chek", while an empty command line gives "no command".
    if (commands.empty()) {
        const auto word = std::find_if(rest.begin(), rest.end(),
                                       [](const std::string& a) { return a.rfind("--", 0) != 0; });
        return word == rest.end() ? "no command" : "unknown command \"" + *word + "\"";
    }
    // An unknown option before FILE comes back first.
    if (!rest.empty() && rest.front().rfind("--", 0) == 0) {
        return "unknown option " + rest.front();
    }
    // Asks whether the option was given, which an empty code_page string could not tell: an empty
    // value and an absent option would look the same.
    if (app.count("--code-page") != 0) {
        // The starting value has no meaning of its own; cp is used only after parse_code_page has
        // succeeded.
        CodePage cp = CodePage::Utf8;
        if (!parse_code_page(code_page, &cp)) {
            return "unknown code page \"" + code_page + "\"";
        }
        line.code_page = cp;
    }
    line.command = commands.front()->get_name();
    // Must come before rest.front() is taken as FILE below, since front() of an empty vector is
    // undefined.
    if (rest.empty()) {
        return line.command + " needs a FILE";
    }
    line.file = rest.front();
    // For "dump Plant.mdb Line1 --x" the file is Plant.mdb and the IDs are Line1 and --x: after
    // FILE nothing is treated as an option any more.
    line.item_ids.assign(rest.begin() + 1, rest.end());
    // The words after FILE have a meaning for dump only, so check refuses them and does not drop
    // them unseen.
    if (line.command == "check" && !line.item_ids.empty()) {
        return "check takes one FILE";
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace calvex_config_tool;
    using calvex_tools::json_line;
    CommandLine line;
    // The arguments start after the program name in argv[0]. The message is tested before
    // line.help, so a command line with an error gets the usage error even if it also asks for
    // help.
    if (const std::string message = parse_command_line({argv + 1, argv + argc}, line);
        !message.empty()) {
        return usage_error(message);
    }
    if (line.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::string& command = line.command;
    const std::string& file = line.file;
    const std::vector<std::string>& item_ids = line.item_ids;

    // The setting is read when the address space is made, so it comes first.
    set_names_case_sensitive(line.case_sensitive);
    auto db = std::make_unique<ConfigurationDatabase>();
    // Has to be set before load(), which reads the file. Without the option nothing is set here.
    if (line.code_page) {
        db->set_code_page(*line.code_page);
    }
    // Everything after this works on the loaded database. A failure ends the program at once, so
    // neither command prints rows or nodes of a load that failed.
    const HRESULT hr = db->load(utf8_to_utf16(file));
    if (FAILED(hr)) {
        return report_failure(*db, hr);
    }

    if (command == "check") {
        for (const TableLayout& t : all_table_layouts()) {
            // The row counts are indexed by the table's ID and not by the position in this loop,
            // so the printed order may differ from the order of the IDs.
            print_line(utf16_to_utf8(t.name) + " " +
                       std::to_string(db->report().rows[static_cast<std::size_t>(t.id)]));
        }
        for (const LoadWarning& w : db->warnings()) {
            print_line("warning: " + format_warning(w));
        }
        // The dropped count is a number apart from the kept warnings, so it needs its own line;
        // without it a cut list would look complete.
        if (db->warnings_dropped() != 0) {
            print_line(more_warnings_line(db->warnings_dropped()));
        }
        // Standard output may be buffered, so a failed write, to a full disk say, may show only
        // when the buffer is flushed. That turns the status into 1. Warnings do not change it.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    // Here the warnings go to standard error, unlike in check, so that standard output holds
    // nothing but JSON lines for a program that reads them.
    for (const LoadWarning& w : db->warnings()) {
        std::fprintf(stderr, "warning: %s\n", format_warning(w).c_str());
    }
    if (db->warnings_dropped() != 0) {
        std::fprintf(stderr, "%s\n", more_warnings_line(db->warnings_dropped()).c_str());
    }
    // Printed with or without item IDs, and before the nodes, so the objects that node lines name
    // by ID are already known to a reader who takes the lines in order.
    dump_parameters(*db, print_line);
    if (item_ids.empty()) {
        dump_tree(*db->root(), print_line);
    } else {
        // The IDs are handled in the order given, and one given twice is printed twice. Each is
        // looked up both as a branch and as a leaf, because the two may share a name and both are
        // then printed.
        for (const std::string& id : item_ids) {
            const std::u16string wide = utf8_to_utf16(id);
            ComPtr<COPCMemoryBranch> branch;
            ComPtr<COPCMemoryLeaf> leaf;
            const HRESULT hb = db->root()->resolve_branch(wide, &branch);
            const HRESULT hl = db->root()->resolve_leaf(wide, &leaf);
            bool printed = false;
            // The root has no line in the full dump either, so an ID that resolves to it does not
            // count as found. Only the branch's own line is printed, not the nodes below it.
            if (SUCCEEDED(hb) && branch && branch.get() != db->root().get()) {
                print_line(node_line(*branch));
                printed = true;
            }
            if (SUCCEEDED(hl) && leaf) {
                print_line(node_line(*leaf));
                printed = true;
            }
            if (!printed) {
                // Only the leaf lookup's result gives the reason. A malformed ID keeps its code;
                // any other outcome is reported as an unknown ID, also when a lookup succeeded but
                // gave no node or just the root.
                const HRESULT why = hl == OPC_E_INVALIDITEMID ? hl : OPC_E_UNKNOWNITEMID;
                // The error is an ordinary JSON line among the others, so the output has at least
                // one line for each ID asked for.
                print_line(json_line({{"id", id}, {"error", hresult_name(why)}}));
            }
        }
    }
    // IDs that named nothing leave the status at 0; only a failing flush makes it 1, as in check.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
