// Live and total object counts per main class, read by the diagnostics counters.
//
// A class counts itself by deriving from Counted<Self> and naming itself:
//     class COPCTag : Counted<COPCTag> { public: static constexpr const char* kCountName = "Tag";
//     };
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The next slot among a fixed number of shards, round robin.
unsigned next_shard_slot();
// The slot of the calling thread among the shards, handed out as threads first ask. Inline:
// it is asked on every count.
inline unsigned shard_slot() {
    // Constant-initialised (0: not yet given), so reading it needs no initialisation guard.
    thread_local unsigned slot_plus_one = 0;
    if (slot_plus_one == 0) {
        slot_plus_one = next_shard_slot() + 1;
    }
    return slot_plus_one - 1;
}

// Counts kept in one cache line per shard and summed when read: some classes (the tag locks)
// are made and destroyed by every worker on every scan, and one shared count would make the
// workers queue for its cache line.
class ObjectCounter {
  public:
    static constexpr unsigned kShards = 16;

    explicit ObjectCounter(const char* name);
    ObjectCounter(const ObjectCounter&) = delete;
    ObjectCounter& operator=(const ObjectCounter&) = delete;

    const char* name() const { return name_; }
    // Made and not yet destroyed: the difference of two counts, so that each of made and
    // destroyed is one addition.
    std::int64_t live() const {
        std::int64_t sum = 0;
        for (const Shard& s : shards_) {
            sum += s.total.load(std::memory_order_relaxed) -
                   s.destroyed.load(std::memory_order_relaxed);
        }
        return sum;
    }
    std::int64_t total() const {
        std::int64_t sum = 0;
        for (const Shard& s : shards_) {
            sum += s.total.load(std::memory_order_relaxed);
        }
        return sum;
    }

    void created() { shards_[shard_slot()].total.fetch_add(1, std::memory_order_relaxed); }
    void destroyed() { shards_[shard_slot()].destroyed.fetch_add(1, std::memory_order_relaxed); }

  private:
    struct alignas(64) Shard {
        std::atomic<std::int64_t> total{0};
        std::atomic<std::int64_t> destroyed{0};
    };
    const char* name_;
    Shard shards_[kShards];
};

struct ObjectCountSnapshot {
    std::string name;
    std::int64_t live;
    std::int64_t total;
};

// Every counter that has been used so far, in the order of first use.
std::vector<ObjectCountSnapshot> object_counts();
// The counter of that name, or nullptr when no object of it was ever counted.
const ObjectCounter* find_object_counter(const std::string& name);

template <class T>
class Counted {
  public:
    static ObjectCounter& object_counter() {
        static ObjectCounter counter(T::kCountName);
        return counter;
    }

  protected:
    Counted() { object_counter().created(); }
    Counted(const Counted&) { object_counter().created(); }
    Counted& operator=(const Counted&) = default;
    ~Counted() { object_counter().destroyed(); }
};
