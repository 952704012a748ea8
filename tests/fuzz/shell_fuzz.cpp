// calvex-opc shell's line parser: the input is a shell session, one line per "\n". Every line
// gives a call or an error; an error says why and at which column of the line.
#include <cstdlib>
#include <string_view>

#include "tools/opc/shell_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (true) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        const opc_tool::ShellParse p = opc_tool::parse_shell_line(line);
        if (!p.ok && (p.error.empty() || p.column < 1 || p.column > line.size() + 1)) {
            std::abort();
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return 0;
}
