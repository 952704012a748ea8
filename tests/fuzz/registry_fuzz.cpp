// The registry file parser: the input is a whole registry file (UTF-8 or UTF-16LE with its byte
// order mark). A file that parses must survive the round trip the registry makes at every
// write: formatted, it parses again to a tree that formats to the same text.
#include <cstdlib>
#include <string_view>

#include "platform/registry/registry_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    RegTree tree;
    RegParseError error;
    if (!parse_registry_text(bytes, &tree, &error)) {
        if (error.line < 1 || error.message.empty()) {
            std::abort();  // a fault is reported with its line and what is wrong
        }
        return 0;
    }
    const std::string text = format_registry_text(tree);
    RegTree again;
    if (!parse_registry_text(text, &again, &error) || format_registry_text(again) != text) {
        std::abort();
    }
    return 0;
}
