// Doubles of the configuration and scanner components, and a temporary registry per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "platform/registry/registry.h"
#include "server/server_registry.h"

struct ComponentStats {
    int loads = 0;
    int detaches = 0;
    int scanner_starts = 0;
    int scanner_stops = 0;
    std::u16string loaded_file;
    HRESULT load_result = S_OK;
    // Start results of the Data Access and Alarms and Events parts (index: ConnectionKind).
    HRESULT part_start_result[3] = {S_OK, S_OK, S_OK};
    // Called inside the shutdown, while the core's locks are held.
    std::function<void()> on_scanner_stop;
    // Called at each load, before it counts.
    std::function<void()> on_load;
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
        if (stats().on_load) {
            stats().on_load();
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
        if (stats().on_scanner_stop) {
            stats().on_scanner_stop();
        }
        return S_OK;
    }
};

// A part whose start gives stats().part_start_result of its kind.
template <class Interface>
class FakePart : public ComObject<Interface> {
  public:
    explicit FakePart(ConnectionKind kind) : kind_(kind) {}
    HRESULT start() override { return stats().part_start_result[static_cast<int>(kind_)]; }
    HRESULT stop() override { return S_OK; }
    ConnectionKind kind() const override { return kind_; }

  private:
    ConnectionKind kind_;
};

inline ServerCoreServices fake_services() {
    ServerCoreServices s;
    s.make_configuration = [] {
        return ComPtr<IConfigurationComponent>(make_com<FakeConfiguration>());
    };
    s.make_scanner = [] { return ComPtr<IScannerComponent>(make_com<FakeScanner>()); };
    s.make_part = [](ServerCore*, ConnectionKind kind) {
        if (kind == ConnectionKind::DataAccess) {
            return ComPtr<IServerPart>(make_com<FakePart<IDAPart>>(kind));
        }
        return ComPtr<IServerPart>(make_com<FakePart<IAEPart>>(kind));
    };
    return s;
}

// Waits for a result that must come; the limit only ends a broken (deadlocked) test, which
// cannot be unwound, so it aborts.
template <class T>
T result_or_abort(std::future<T>& f, const char* what) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish: deadlocked";
        std::fflush(nullptr);
        std::abort();
    }
    return f.get();
}

// The threads of this process. The first call makes and joins a thread before it counts: the
// ThreadSanitizer runtime starts a helper thread of its own at the first thread a program
// makes, which would otherwise appear between two counts.
inline int process_thread_count() {
    static const bool runtime_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtime_started;
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// The thread count once it has come down to `expected`, or after 10 s the count then. A joined
// thread may still be listed for a moment: the kernel wakes the joiner when the thread clears its
// id, before the thread has left the thread group. A thread left running stays counted.
inline int settled_thread_count(int expected) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int n = process_thread_count();
    while (n > expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = process_thread_count();
    }
    return n;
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
