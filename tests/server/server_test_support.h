// Doubles of the configuration and scanner components, and a temporary registry per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/registry/registry.h"
#include "server/server_core.h"

struct ComponentStats {
    int loads = 0;
    int detaches = 0;
    int scanner_starts = 0;
    int scanner_stops = 0;
    std::u16string loaded_file;
    HRESULT load_result = S_OK;
    int load_delay_ms = 0;
};

inline ComponentStats& stats() {
    static ComponentStats s;
    return s;
}

class FakeConfiguration : public ComObject<IConfigurationComponent> {
  public:
    void component_added(IServerComponent*) override {}
    void set_counter_options(bool, bool) override {}
    HRESULT attach(ServerCore*) override { return S_OK; }
    void detach() override { ++stats().detaches; }
    HRESULT load(const std::u16string& file) override {
        if (stats().load_delay_ms > 0) {
            // Real time on purpose: it widens the window in which a second client arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(stats().load_delay_ms));
        }
        ++stats().loads;
        stats().loaded_file = file;
        return stats().load_result;
    }
};

class FakeScanner : public ComObject<IScannerComponent> {
  public:
    void component_added(IServerComponent*) override {}
    HRESULT attach(ServerCore*) override { return S_OK; }
    void detach() override {}
    HRESULT start() override {
        ++stats().scanner_starts;
        return S_OK;
    }
    HRESULT stop() override {
        ++stats().scanner_stops;
        return S_OK;
    }
};

inline ServerCoreServices fake_services() {
    ServerCoreServices s;
    s.make_configuration = [] {
        return ComPtr<IConfigurationComponent>(make_com<FakeConfiguration>());
    };
    s.make_scanner = [] { return ComPtr<IScannerComponent>(make_com<FakeScanner>()); };
    return s;
}

// Each test gets its own registry file and a registry of cores with fake components.
class ServerTestBase : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("calvex-server-" + std::to_string(::getpid()) + "-" + info->test_suite_name() +
                "-" + info->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::setenv("CALVEX_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
        stats() = ComponentStats{};
        ServerRegistry::instance().clear();
        ServerRegistry::instance().set_services(fake_services());
    }
    void TearDown() override {
        ServerRegistry::instance().clear();
        ::unsetenv("CALVEX_REGISTRY");
        ::unsetenv("CALVEX_TRACE_DIR");
        std::filesystem::remove_all(dir_);
    }
    static RegKey settings_key() {
        RegKey key;
        EXPECT_EQ(key.create(HKEY_LOCAL_MACHINE, kSettingsRoot, KEY_READ_WRITE), S_OK);
        return key;
    }
    static void write_dword(const char16_t* name, DWORD v) {
        EXPECT_EQ(settings_key().set_dword(name, v), S_OK);
    }
    static void write_string(const char16_t* name, const char16_t* v) {
        EXPECT_EQ(settings_key().set_string(name, v), S_OK);
    }
    std::filesystem::path dir_;
};
