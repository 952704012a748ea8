// One tag used at once by client threads (requests added and removed, rates changed, cache
// reads, device reads and writes) and by its running poll channel: no update is lost and none
// reaches a subscriber after its request was removed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine_counters.h"
#include "engine/scanner.h"
#include "engine_test_support.h"

using namespace engine_test;

namespace {

// Counts updates, and those that came after its request was removed.
class CheckingSubscriber : public TagSubscriber {
  public:
    explicit CheckingSubscriber(DWORD rate) : rate_(rate) {}
    void tag_updated(COPCTag*, DWORD, const TagUpdate& update) override {
        if (!subscribed.load(std::memory_order_acquire)) {
            late.fetch_add(1, std::memory_order_relaxed);
        }
        if (update.value == nullptr) {
            missing_value.fetch_add(1, std::memory_order_relaxed);
        } else {
            std::lock_guard<std::mutex> guard(last_lock);
            (void)last.copy_from(*update.value);
        }
        updates.fetch_add(1, std::memory_order_relaxed);
    }
    DWORD requested_rate() const override { return rate_.load(std::memory_order_relaxed); }
    bool is_foreground() const override { return true; }
    bool is_background() const override { return false; }

    std::atomic<DWORD> rate_;
    std::atomic<bool> subscribed{false};
    std::atomic<long> updates{0};
    std::atomic<long> late{0};
    std::atomic<long> missing_value{0};
    std::mutex last_lock;  // a leaf
    Variant last;
};

TEST(TagConcurrencyTest, ClientsAndAChannelShareOneTag) {
    Plant plant;
    plant.counter_item(u"C");
    ScannerHarness h(plant);  // the real clock: the channel runs every 2 ms on its own
    ComPtr<COPCTag> tag = h.tag(u"P.D.C");

    // At 1000 ms, so that the clients' faster requests move the tag between channels.
    CheckingSubscriber permanent(1000);
    permanent.subscribed = true;
    const std::uint64_t updates_before = engine_count(EngineCount::TagCacheUpdates);
    ASSERT_EQ(tag->add_request(&permanent, 0, 1000, false), S_OK);

    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<long> late{0};
    std::atomic<long> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                CheckingSubscriber sub(static_cast<DWORD>(2 + (round + t) % 3 * 50));
                sub.subscribed = true;
                const DWORD property = (round % 4 == 0) ? 2 : 0;
                if (tag->add_request(&sub, property, sub.requested_rate(), round % 2 == 0) !=
                    S_OK) {
                    failures.fetch_add(1);
                }
                sub.rate_ = 1000;
                (void)tag->change_rate(&sub, property, 1000);
                Quality q = 0;
                Variant v;
                tag->read_cache(0, nullptr, nullptr, &q, &v, nullptr);
                COPCTag* tags[] = {tag.get()};
                const DWORD ids[] = {0};
                if (round % 3 == 0) {
                    const Variant value(static_cast<std::int32_t>(round));
                    WriteValue in;
                    in.value = &value.get();
                    HRESULT error = E_FAIL;
                    if (FAILED(h.scanner->write_tags(1, tags, ids, &in, &error))) {
                        failures.fetch_add(1);
                    }
                } else {
                    Variant value;
                    Quality quality = 0;
                    FILETIME time{};
                    HRESULT error = E_FAIL;
                    if (h.scanner->read_tags(1, tags, ids, &value, &quality, &time, &error) !=
                        S_OK) {
                        failures.fetch_add(1);
                    }
                }
                if (tag->remove_request(&sub, property) != S_OK) {
                    failures.fetch_add(1);
                }
                // From here on the subscriber must never be called: it goes out of scope.
                sub.subscribed = false;
                late += sub.late.load();
            }
        });
    }
    for (std::thread& c : clients) {
        c.join();
    }
    h.scanner->Shutdown();
    // The cache holds what the subscriber saw last: scans and writes reached both in one
    // order.
    Variant cached;
    tag->read_cache(0, nullptr, nullptr, nullptr, &cached, nullptr);
    {
        std::lock_guard<std::mutex> guard(permanent.last_lock);
        EXPECT_EQ(cached, permanent.last);
    }
    ASSERT_EQ(tag->remove_request(&permanent, 0), S_OK);

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(permanent.late.load(), 0);
    EXPECT_EQ(permanent.missing_value.load(), 0);
    // Every update of the tag's value reached the subscriber that was there all along.
    EXPECT_EQ(static_cast<std::uint64_t>(permanent.updates.load()),
              engine_count(EngineCount::TagCacheUpdates) - updates_before);
    EXPECT_GT(permanent.updates.load(), kThreads * kRounds / 3);
}

}  // namespace
