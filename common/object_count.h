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

class ObjectCounter {
  public:
    explicit ObjectCounter(const char* name);
    ObjectCounter(const ObjectCounter&) = delete;
    ObjectCounter& operator=(const ObjectCounter&) = delete;

    const char* name() const { return name_; }
    std::int64_t live() const { return live_.load(std::memory_order_relaxed); }
    std::int64_t total() const { return total_.load(std::memory_order_relaxed); }

    void created() {
        live_.fetch_add(1, std::memory_order_relaxed);
        total_.fetch_add(1, std::memory_order_relaxed);
    }
    void destroyed() { live_.fetch_sub(1, std::memory_order_relaxed); }

  private:
    const char* name_;
    std::atomic<std::int64_t> live_{0};
    std::atomic<std::int64_t> total_{0};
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
