/*
 * Publishes class objects in a process-wide table, creates COM objects from it and passes messages
 * between threads. CoCreateInstance gets the factory from CoGetClassObject, which searches the
 * table first and turns to the installed transport hooks only when no unsuspended entry matches
 * and the caller accepts a local server. Hooks and QueryInterface are called with no mutex held,
 * so they may call back into these functions. PostThreadMessage reaches another thread's queue
 * through a registry keyed by thread id, while GetMessage blocks on the calling thread's own
 * queue.
 */
#include "platform/com/apartment.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace {

// Empty until the thread chooses a model. COINIT_MULTITHREADED is 0, so a plain DWORD could not
// tell that choice from no choice.
thread_local std::optional<DWORD> t_coinit;

struct ClassEntry {
    CLSID clsid;
    ComPtr<IUnknown> object;
    DWORD flags;
    bool suspended;
};

struct ClassTable {
    // Lock order: a leaf; class objects are called and released after it is left.
    std::mutex mutex;
    // Ordered by cookie: when several served entries have the same clsid, CoGetClassObject takes
    // the one with the lowest cookie.
    std::map<DWORD, ClassEntry> entries;
    DWORD next_cookie = 0;
};

ClassTable& class_table() {
    static ClassTable table;
    return table;
}

struct Transport {
    std::mutex mutex;  // lock order: a leaf; the hooks are called after it is left
    ClassObjectTransport hooks;
};

Transport& transport() {
    static Transport t;
    return t;
}

// Returns a copy, so a hook can run without the mutex and stays intact even if
// set_class_object_transport replaces the hooks meanwhile.
ClassObjectTransport transport_hooks() {
    Transport& t = transport();
    std::lock_guard lock(t.mutex);
    return t.hooks;
}

struct MessageQueue {
    // Lock order: a leaf; never taken together with the queue registry's.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<MSG> messages;
};

struct QueueRegistry {
    // Lock order: a leaf; a queue's own lock is taken only after it is left.
    std::mutex mutex;
    std::map<DWORD, std::weak_ptr<MessageQueue>> queues;
};

QueueRegistry& queue_registry() {
    static QueueRegistry r;
    return r;
}

std::atomic<DWORD> g_next_thread_id{0};

// A thread's queue lives as long as the thread; the registry holds only weak references.
struct ThreadQueue {
    DWORD id = ++g_next_thread_id;
    std::shared_ptr<MessageQueue> queue = std::make_shared<MessageQueue>();
    // Both members are initialised before this body runs, so the registry never shows a half-built
    // queue.
    ThreadQueue() {
        auto& r = queue_registry();
        std::lock_guard lock(r.mutex);
        r.queues[id] = queue;
    }
    // A poster that has already locked the weak reference keeps the queue alive until its push is
    // done; that message is then discarded unread.
    ~ThreadQueue() {
        auto& r = queue_registry();
        std::lock_guard lock(r.mutex);
        r.queues.erase(id);
    }
};

ThreadQueue& this_thread_queue() {
    thread_local ThreadQueue q;
    return q;
}

}  // namespace

HRESULT CoInitializeEx(void*, DWORD coinit) {
    if (coinit != COINIT_MULTITHREADED && coinit != COINIT_APARTMENTTHREADED) {
        return E_INVALIDARG;
    }
    if (!t_coinit) {
        t_coinit = coinit;
        return S_OK;
    }
    return *t_coinit == coinit ? S_FALSE : RPC_E_CHANGED_MODE;
}

void CoUninitialize() {
    t_coinit.reset();
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* class_object, DWORD, DWORD flags,
                              DWORD* cookie) {
    if (class_object == nullptr || cookie == nullptr) {
        return E_INVALIDARG;
    }
    auto& t = class_table();
    std::lock_guard lock(t.mutex);
    DWORD c = ++t.next_cookie;
    // The counter wraps from 0xFFFFFFFF to 0; the second increment then gives 1, so no entry has
    // cookie 0.
    if (c == 0) {
        c = ++t.next_cookie;
    }
    // Flags of 5 (REGCLS_MULTIPLEUSE with REGCLS_SUSPENDED) give 5 & 4 = 4, so the entry starts
    // suspended; flags of 1 make it available at once.
    t.entries[c] =
        ClassEntry{clsid, ComPtr<IUnknown>(class_object), flags, (flags & REGCLS_SUSPENDED) != 0};
    *cookie = c;
    return S_OK;
}

void set_class_object_transport(ClassObjectTransport hooks) {
    Transport& t = transport();
    std::lock_guard lock(t.mutex);
    t.hooks = std::move(hooks);
}

namespace {

void set_suspended(bool suspended) {
    auto& t = class_table();
    std::lock_guard lock(t.mutex);
    for (auto& [cookie, e] : t.entries) {
        e.suspended = suspended;
    }
}

}  // namespace

HRESULT CoResumeClassObjects() {
    // The entries are opened before the hook runs, so a client that arrives as soon as the
    // transport starts serving already finds them. If the hook fails, the table is suspended
    // again.
    set_suspended(false);
    const ClassObjectTransport hooks = transport_hooks();
    if (hooks.resumed) {
        const HRESULT hr = hooks.resumed();
        if (FAILED(hr)) {
            set_suspended(true);
            return hr;
        }
    }
    return S_OK;
}

HRESULT CoSuspendClassObjects() {
    // The reverse of resuming: the table is closed first, so lookups here already skip the entries
    // when the transport is told.
    set_suspended(true);
    const ClassObjectTransport hooks = transport_hooks();
    if (hooks.suspended) {
        hooks.suspended();
    }
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
    ComPtr<IUnknown> dropped;  // released after the table's lock is left
    auto& t = class_table();
    std::lock_guard lock(t.mutex);
    const auto it = t.entries.find(cookie);
    if (it == t.entries.end()) {
        return CO_E_OBJNOTREG;
    }
    // Moving the pointer out leaves the entry empty, so erase releases nothing under the lock.
    dropped = std::move(it->second.object);
    t.entries.erase(it);
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    ComPtr<IUnknown> object;
    {
        auto& t = class_table();
        std::lock_guard lock(t.mutex);
        for (const auto& [cookie, e] : t.entries) {
            if (e.clsid == clsid && !e.suspended) {
                // This copy keeps the class object alive for the QueryInterface below, even if
                // another thread revokes the entry in between.
                object = e.object;
                break;
            }
        }
    }
    if (!object) {
        // CLSCTX_ALL is 0x17, which contains the 0x4 bit, so co_create can reach the transport;
        // CLSCTX_INPROC_SERVER alone cannot.
        if ((clsctx & CLSCTX_LOCAL_SERVER) != 0) {
            const ClassObjectTransport hooks = transport_hooks();
            if (hooks.class_object) {
                return hooks.class_object(clsid, riid, ppv);
            }
        }
        return REGDB_E_CLASSNOTREG;
    }
    return object->QueryInterface(riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    ComPtr<IClassFactory> factory;
    const HRESULT hr = CoGetClassObject(clsid, clsctx, IClassFactory::kIID, factory.put_void());
    if (FAILED(hr)) {
        return hr;
    }
    return factory->CreateInstance(outer, riid, ppv);
}

// The first call also creates and registers the thread's queue, so an id obtained here can be
// posted to at once.
DWORD GetCurrentThreadId() {
    return this_thread_queue().id;
}

bool PostThreadMessage(DWORD thread_id, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) {
    std::shared_ptr<MessageQueue> q;
    {
        auto& r = queue_registry();
        std::lock_guard lock(r.mutex);
        const auto it = r.queues.find(thread_id);
        if (it != r.queues.end()) {
            // The strong reference lets the registry lock go before the queue's lock is taken, and
            // keeps the queue valid if its thread ends now.
            q = it->second.lock();
        }
    }
    if (!q) {
        return false;
    }
    {
        std::lock_guard lock(q->mutex);
        q->messages.push_back(MSG{message, wParam, lParam});
    }
    // Only the owning thread waits on its queue, so waking one is enough. The lock is already
    // free, so that thread need not block on it again.
    q->cv.notify_one();
    return true;
}

int GetMessage(MSG* msg) {
    MessageQueue& q = *this_thread_queue().queue;
    std::unique_lock lock(q.mutex);
    // The predicate returns at once for messages posted before the wait and ignores spurious
    // wake-ups.
    q.cv.wait(lock, [&] { return !q.messages.empty(); });
    *msg = q.messages.front();
    q.messages.pop_front();
    // msg is filled in for WM_QUIT too, so the caller can still read its wParam after a 0.
    return msg->message == WM_QUIT ? 0 : 1;
}
