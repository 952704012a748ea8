// What the CalvexWinCEAdmin tests share: a folder of their own and a registry file in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "admin/chooser.h"
#include "common/strings.h"
#include "platform/registry/registry.h"

namespace admin_test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A fresh folder, removed at the end; `registry` is the file the program is pointed at.
class Workspace {
  public:
    Workspace() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "calvex-admin-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        root = pattern;
        registry = root / "registry" / "registry.reg";
        std::filesystem::create_directories(registry.parent_path());
    }
    ~Workspace() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    std::shared_ptr<Registry> open() const { return Registry::at(registry.string()); }

    // Sets a value of the chooser's key directly, as an earlier run (or an editor) left it.
    void preset(std::u16string_view name, std::u16string_view text) const {
        RegKey key;
        ASSERT_EQ(
            key.create(open(), HKEY_LOCAL_MACHINE, calvex_admin::kConfigurationKey, KEY_ALL_ACCESS),
            S_OK);
        ASSERT_EQ(key.set_string(name, text), S_OK);
    }

    // The value as stored, or "<missing>".
    std::u16string value(std::u16string_view name) const {
        RegKey key;
        std::u16string text;
        if (FAILED(
                key.open(open(), HKEY_LOCAL_MACHINE, calvex_admin::kConfigurationKey, KEY_READ)) ||
            FAILED(key.query_string(name, &text))) {
            return u"<missing>";
        }
        return text;
    }

    // A registry file that does not parse.
    void make_malformed() const {
        write_file(registry, "Windows Registry Editor Version 5.00\n\n[oops\n");
    }

    std::filesystem::path root;
    std::filesystem::path registry;
};

}  // namespace admin_test
