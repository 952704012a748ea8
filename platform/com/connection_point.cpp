/*
 * Keeps the sinks of one connection point under cookies, and implements the enumeration and lookup
 * that a container forwards to. Advise adds to the list, Unadvise and disconnect_all remove from
 * it, and EnumConnections and sink_unknowns copy it, so a caller's snapshot is unaffected by later
 * changes. Locals that take over references are declared before the lock guard, because locals are
 * destroyed in reverse order and a sink's Release may call back into the point.
 */
#include "platform/com/connection_point.h"

#include <algorithm>
#include <utility>

#include "common/allocation.h"

HRESULT ConnectionPoint::GetConnectionInterface(IID* piid) {
    if (piid == nullptr) {
        return E_POINTER;
    }
    *piid = sink_iid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppcpc) {
    if (ppcpc == nullptr) {
        return E_POINTER;
    }
    *ppcpc = nullptr;
    // Holding the lock across the test and the AddRef keeps detach_container from clearing both
    // pointers in between.
    std::lock_guard lock(mutex_);  // leaf
    // A container whose count reached 0 is being destroyed and about to detach its points.
    if (container_ == nullptr || !container_count_->add_ref_if_alive()) {
        return E_UNEXPECTED;
    }
    *ppcpc = container_;  // carries the reference just added
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (cookie != nullptr) {
        *cookie = 0;
    }
    if (sink == nullptr || cookie == nullptr) {
        return E_POINTER;
    }
    // Declared before the lock: a refused sink is released after it.
    SinkConnection made;
    // Asked without the lock, since this runs the sink's own code, which may call back into the
    // point. The second test catches a sink that reports success but hands out null.
    if (FAILED(sink->QueryInterface(sink_iid_, made.sink.put_void())) || !made.sink) {
        return CONNECT_E_CANNOTCONNECT;
    }
    return guard_allocation([&]() -> HRESULT {
        std::lock_guard lock(mutex_);  // leaf
        // Tested under the same lock as the insertion, so two simultaneous calls cannot both take
        // the last place.
        if (max_connections_ != 0 && connections_.size() >= max_connections_) {
            return CONNECT_E_ADVISELIMIT;
        }
        auto live = [&](DWORD c) {
            return std::any_of(connections_.begin(), connections_.end(),
                               [c](const SinkConnection& k) { return k.cookie == c; });
        };
        DWORD c = next_cookie_;
        // After cookie 0xFFFFFFFF has been given, next_cookie_ is 0: the next call skips to 1, and
        // on to 2 if 1 is still connected.
        while (c == 0 || live(c)) {
            ++c;  // only after 2^32 advises: skip 0 and the cookies still in use
        }
        made.cookie = c;
        // Moves made only once there is room: when the vector cannot grow, made keeps the sink.
        connections_.push_back(std::move(made));
        // Advanced only after the insertion, so a failed one uses up no cookie.
        next_cookie_ = c + 1;
        *cookie = c;
        return S_OK;
    });
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
    ComPtr<IUnknown> gone;         // released after the lock
    std::lock_guard lock(mutex_);  // leaf
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [cookie](const SinkConnection& k) { return k.cookie == cookie; });
    if (cookie == 0 || it == connections_.end()) {
        return CONNECT_E_NOCONNECTION;
    }
    // Leaves the element empty, so erase releases nothing under the lock.
    gone = std::move(it->sink);
    connections_.erase(it);
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** ppenum) {
    if (ppenum == nullptr) {
        return E_POINTER;
    }
    *ppenum = nullptr;
    std::vector<SinkConnection> snapshot;  // destroyed after the lock
    const HRESULT hr = guard_allocation([&] {
        std::lock_guard lock(mutex_);  // leaf
        snapshot = connections_;
    });
    if (FAILED(hr)) {
        return hr;
    }
    // Built after the lock is left, from a copy whose own references keep the sinks alive.
    ComPtr<IEnumConnections> e = make_connection_enumerator(std::move(snapshot));
    if (!e) {
        return E_OUTOFMEMORY;
    }
    *ppenum = e.detach();
    return S_OK;
}

void ConnectionPoint::detach_container() {
    // Waits for a GetConnectionPointContainer call in progress, so the container's destructor
    // cannot go on while that call still uses the pointers.
    std::lock_guard lock(mutex_);  // leaf
    container_ = nullptr;
    container_count_ = nullptr;
}

std::vector<ComPtr<IUnknown>> ConnectionPoint::sink_unknowns() const {
    std::vector<ComPtr<IUnknown>> out;  // destroyed after the lock if the copy throws
    std::lock_guard lock(mutex_);       // leaf
    // With the room reserved, the loop below cannot reallocate.
    out.reserve(connections_.size());
    for (const SinkConnection& k : connections_) {
        out.push_back(k.sink);
    }
    return out;
}

// The answer may be out of date by the time the caller acts on it, since another thread can
// connect or disconnect a sink after the lock is left.
bool ConnectionPoint::has_connections() const {
    std::lock_guard lock(mutex_);  // leaf
    return !connections_.empty();
}

void ConnectionPoint::disconnect_all() {
    std::vector<SinkConnection> gone;  // released after the lock
    std::lock_guard lock(mutex_);      // leaf
    // The point stays usable. next_cookie_ is not reset, so Unadvise with a dropped cookie answers
    // CONNECT_E_NOCONNECTION instead of hitting a newer connection.
    gone.swap(connections_);
}

HRESULT enum_connection_points(std::span<ConnectionPoint* const> points,
                               IEnumConnectionPoints** ppenum) {
    if (ppenum == nullptr) {
        return E_POINTER;
    }
    *ppenum = nullptr;
    std::vector<ComPtr<IConnectionPoint>> items;
    const HRESULT hr = guard_allocation([&] {
        items.reserve(points.size());
        for (ConnectionPoint* p : points) {
            // Null points are left out, so a container may list a point it has not created.
            if (p != nullptr) {
                items.emplace_back(p);
            }
        }
    });
    if (FAILED(hr)) {
        return hr;
    }
    ComPtr<IEnumConnectionPoints> e = make_connection_point_enumerator(std::move(items));
    if (!e) {
        return E_OUTOFMEMORY;
    }
    *ppenum = e.detach();
    return S_OK;
}

HRESULT enum_connection_points(std::initializer_list<ConnectionPoint*> points,
                               IEnumConnectionPoints** ppenum) {
    // The span refers to the initializer list's array, which lives until the caller's full
    // expression ends; the points are copied into items before that.
    return enum_connection_points(std::span(points.begin(), points.size()), ppenum);
}

HRESULT find_connection_point(std::span<ConnectionPoint* const> points, REFIID riid,
                              IConnectionPoint** ppcp) {
    if (ppcp == nullptr) {
        return E_POINTER;
    }
    *ppcp = nullptr;
    for (ConnectionPoint* p : points) {
        if (p != nullptr && p->connection_iid() == riid) {
            // The temporary ComPtr passes the point to the caller through copy_to, so the
            // container keeps its own reference. If two points share an IID, the first listed
            // wins.
            return ComPtr<IConnectionPoint>(p).copy_to(ppcp);
        }
    }
    return CONNECT_E_NOCONNECTION;
}

HRESULT find_connection_point(std::initializer_list<ConnectionPoint*> points, REFIID riid,
                              IConnectionPoint** ppcp) {
    return find_connection_point(std::span(points.begin(), points.size()), riid, ppcp);
}
