// Shared by the registry tests: a private temporary registry file per test, and a way to run the
// helper program as another process.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

extern char** environ;

class RegistryFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/calvex-registry-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/registry.reg";
        registry_ = Registry::at(path_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string read_file() const { return read_file(path_); }
    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write_file(const std::string& bytes) const { write_file(path_, bytes); }
    static void write_file(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    // A key of this test's registry, created when missing.
    RegKey key(std::u16string_view path, REGSAM access = KEY_ALL_ACCESS) {
        RegKey k;
        EXPECT_EQ(k.create(registry_, HKEY_LOCAL_MACHINE, path, access), S_OK)
            << registry_last_error();
        return k;
    }

    std::string dir_;
    std::string path_;
    std::shared_ptr<Registry> registry_;
};

// Starts the helper program with these arguments; returns its process id.
inline pid_t start_helper(const std::vector<std::string>& args) {
    std::vector<std::string> all{CALVEX_REGISTRY_HELPER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

// Waits for the helper; its exit code, or -1 when it did not exit normally.
inline int wait_helper(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run_helper(const std::vector<std::string>& args) {
    const pid_t pid = start_helper(args);
    return pid < 0 ? -1 : wait_helper(pid);
}
