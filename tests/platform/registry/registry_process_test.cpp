// Several processes on one file: changes are seen, concurrent writers both keep their values,
// and a writer killed at any moment never leaves a partial file.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <set>

#include "common/strings.h"
#include "tests/platform/registry/registry_test_support.h"

using RegistryProcesses = RegistryFileTest;

TEST_F(RegistryProcesses, AValueWrittenByOneProcessIsReadByAnother) {
    RegKey k = key(u"SOFTWARE\\Vantrel\\Calvex DA and Calvex AE\\Configuration", KEY_READ);
    ASSERT_EQ(run_helper({"set", path_, "SOFTWARE\\Vantrel\\Calvex DA and Calvex AE\\Configuration",
                          "FileName", "/srv/plant-α.txt"}),
              0);
    std::u16string s;
    ASSERT_EQ(k.query_string(u"FileName", &s), S_OK) << registry_last_error();
    EXPECT_EQ(s, u"/srv/plant-α.txt");
    // The same size again, at once: still seen.
    ASSERT_EQ(run_helper({"set", path_, "SOFTWARE\\Vantrel\\Calvex DA and Calvex AE\\Configuration",
                          "FileName", "/srv/plant-β.txt"}),
              0);
    ASSERT_EQ(k.query_string(u"FileName", &s), S_OK);
    EXPECT_EQ(s, u"/srv/plant-β.txt");
}

TEST_F(RegistryProcesses, TwoWritersAtOnceBothKeepTheirValues) {
    constexpr int kEach = 60;
    // This process writes too, in the same key, while the two helpers run.
    const pid_t a = start_helper({"set-many", path_, "Shared", "a", std::to_string(kEach)});
    const pid_t b = start_helper({"set-many", path_, "Shared", "b", std::to_string(kEach)});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    RegKey k = key(u"Shared");
    for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(k.set_dword(utf8_to_utf16("c" + std::to_string(i)), static_cast<DWORD>(i)), S_OK);
    }
    EXPECT_EQ(wait_helper(a), 0);
    EXPECT_EQ(wait_helper(b), 0);

    std::vector<std::u16string> names;
    ASSERT_EQ(k.value_names(&names), S_OK);
    const std::set<std::u16string> got(names.begin(), names.end());
    for (const char* prefix : {"a", "b", "c"}) {
        for (int i = 0; i < kEach; ++i) {
            const std::u16string name = utf8_to_utf16(prefix + std::to_string(i));
            EXPECT_TRUE(got.count(name)) << utf16_to_utf8(name);
            DWORD d = 0;
            ASSERT_EQ(k.query_dword(name, &d), S_OK);
            EXPECT_EQ(d, static_cast<DWORD>(i));
        }
    }
    EXPECT_EQ(names.size(), 3u * kEach);
}

TEST_F(RegistryProcesses, AWriterKilledAtAnyMomentNeverLeavesAPartialFile) {
    RegKey k = key(u"Churn", KEY_READ);
    std::size_t reads = 0;
    int cut_writes = 0;
    std::minstd_rand random(7);
    for (int round = 0; round < 15; ++round) {
        // Each helper counts on from its own start, above everything written before.
        const DWORD start = 1000u * static_cast<DWORD>(round + 1);
        const pid_t pid = start_helper({"churn", path_, "Churn", std::to_string(start)});
        ASSERT_GT(pid, 0);
        // Read while it writes until it has got a few values further, then kill it wherever it
        // is; polls are bounded to about a minute.
        const DWORD target = start + 1 + static_cast<DWORD>(round % 4);
        DWORD seen = 0;
        for (int poll = 0; poll < 60000 && seen < target; ++poll) {
            std::vector<BYTE> blob;
            DWORD type = 0;
            const HRESULT hr = k.query_value(u"Blob", &type, &blob);
            ++reads;
            if (hr == S_OK) {
                ASSERT_EQ(blob.size(), 8192u);
                const DWORD counter = blob[0] | (blob[1] << 8) | (blob[2] << 16) |
                                      (static_cast<DWORD>(blob[3]) << 24);
                ASSERT_TRUE(std::all_of(blob.begin() + 4, blob.end(), [&](BYTE x) {
                    return x == static_cast<BYTE>(counter);
                })) << "a blob mixed from two writes";
                seen = counter;
            } else {
                ASSERT_EQ(hr, HRESULT_FILE_NOT_FOUND) << registry_last_error();
            }
            if (seen < target) {
                ::usleep(1000);
            }
        }
        // Then a little more, so the kill falls at varying points of a write.
        ::usleep(static_cast<useconds_t>(random() % 5000));
        ::kill(pid, SIGKILL);
        EXPECT_EQ(wait_helper(pid), -1);
        // A temporary file left behind is a write cut off before its rename.
        cut_writes += std::filesystem::exists(path_ + ".tmp") ? 1 : 0;
        ASSERT_EQ(registry_->check(), S_OK) << registry_last_error();
    }
    EXPECT_GT(reads, 15u);
    RecordProperty("writes_cut_off", cut_writes);
    // Whatever the killed writers left behind (lock, temporary file) does not stop the next one.
    RegKey w = key(u"Churn");
    EXPECT_EQ(w.set_dword(u"After", 1), S_OK);
    EXPECT_EQ(registry_->check(), S_OK);
}
