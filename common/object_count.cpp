/*
 * Keeps the process-wide list of counters and hands out shard slots. Each counter adds itself on
 * construction and is never taken off the list, and one mutex guards every access. The list holds
 * plain pointers, so a counter must outlive its readers.
 */
#include "common/object_count.h"

#include <mutex>

namespace {
// Lock order: a leaf.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::vector<const ObjectCounter*>& registry() {
    static std::vector<const ObjectCounter*> counters;
    return counters;
}
}  // namespace

unsigned next_shard_slot() {
    static std::atomic<unsigned> next{0};
    // With 16 shards the seventeenth thread gets slot 0 again; sharing is harmless because the
    // counts are atomic.
    return next.fetch_add(1, std::memory_order_relaxed) % ObjectCounter::kShards;
}

ObjectCounter::ObjectCounter(const char* name) : name_(name) {
    std::lock_guard lock(registry_mutex());
    registry().push_back(this);
}

std::vector<ObjectCountSnapshot> object_counts() {
    std::lock_guard lock(registry_mutex());
    std::vector<ObjectCountSnapshot> out;
    out.reserve(registry().size());
    for (const ObjectCounter* c : registry()) {
        out.push_back({c->name(), c->live(), c->total()});
    }
    return out;
}

const ObjectCounter* find_object_counter(const std::string& name) {
    std::lock_guard lock(registry_mutex());
    for (const ObjectCounter* c : registry()) {
        if (name == c->name()) {
            return c;
        }
    }
    return nullptr;
}
