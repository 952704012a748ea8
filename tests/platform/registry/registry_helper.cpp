// A second process for the registry tests. Exit code 0 on success, 1 on a registry failure (the
// reason on stderr), 2 on bad arguments.
//
//   registry_helper set <file> <key> <name> <text>      one REG_SZ under HKEY_LOCAL_MACHINE\<key>
//   registry_helper set-many <file> <key> <prefix> <n>  n DWORDs <prefix>0.. each in its own write
//   registry_helper churn <file> <key> <start>          rewrites the 8 KiB REG_BINARY "Blob" until
//                                                       killed: a counter from <start> in 4 bytes,
//                                                       then its low byte
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/strings.h"
#include "platform/registry/registry.h"

namespace {

int failed(const char* what, HRESULT hr) {
    std::fprintf(stderr, "registry_helper: %s: %s: %s\n", what, hresult_text(hr).c_str(),
                 registry_last_error().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: registry_helper set|set-many|churn <file> <key> ...\n");
        return 2;
    }
    RegKey key;
    HRESULT hr = key.create(Registry::at(args[1]), HKEY_LOCAL_MACHINE, utf8_to_utf16(args[2]),
                            KEY_READ_WRITE);
    if (FAILED(hr)) {
        return failed("create", hr);
    }
    if (args[0] == "set" && args.size() == 5) {
        hr = key.set_string(utf8_to_utf16(args[3]), utf8_to_utf16(args[4]));
        return FAILED(hr) ? failed("set", hr) : 0;
    }
    if (args[0] == "set-many" && args.size() == 5) {
        const int n = std::atoi(args[4].c_str());
        for (int i = 0; i < n; ++i) {
            hr = key.set_dword(utf8_to_utf16(args[3] + std::to_string(i)), static_cast<DWORD>(i));
            if (FAILED(hr)) {
                return failed("set-many", hr);
            }
        }
        return 0;
    }
    if (args[0] == "churn" && args.size() == 4) {
        std::vector<BYTE> blob(8192);
        for (auto i = static_cast<DWORD>(std::stoul(args[3]));; ++i) {
            for (auto& b : blob) {
                b = static_cast<BYTE>(i);
            }
            for (int k = 0; k < 4; ++k) {
                blob[k] = static_cast<BYTE>(i >> (8 * k));
            }
            hr = key.set_binary(u"Blob", blob);
            if (FAILED(hr)) {
                return failed("churn", hr);
            }
        }
    }
    std::fprintf(stderr, "registry_helper: unknown command or wrong arguments\n");
    return 2;
}
