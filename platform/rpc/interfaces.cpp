/*
 * Keeps a process-wide table of interface descriptions, found by linear search on the IID under
 * one mutex; the first registration of an IID wins.
 */
#include "platform/rpc/interfaces.h"

#include <deque>
#include <mutex>

namespace rpc {

namespace {

struct Registry {
    std::mutex mutex;                      // lock order: a leaf
    std::deque<InterfaceInfo> interfaces;  // a deque: entries stay where they are
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void register_interface(const InterfaceInfo& info) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const InterfaceInfo& known : r.interfaces) {
        if (known.iid == info.iid) {
            return;
        }
    }
    r.interfaces.push_back(info);
}

const InterfaceInfo* find_interface(const IID& iid) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const InterfaceInfo& known : r.interfaces) {
        if (known.iid == iid) {
            // The caller may use this after the lock is gone: entries are neither erased nor
            // changed once pushed.
            return &known;
        }
    }
    return nullptr;
}

}  // namespace rpc
