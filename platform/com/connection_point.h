// Connection points: IConnectionPoint for one sink interface, and the two methods of
// IConnectionPointContainer for an object that owns such points.
//
// A ConnectionPoint is its own COM object, owned by its container (a ComPtr member) and
// pointing back to it without a reference, so that a client holding only the point does not keep
// the container alive. The container detaches its points in its destructor; from then on
// GetConnectionPointContainer answers E_UNEXPECTED. Until then it hands out a reference only
// while the container's count is above 0 (ComRefCount::add_ref_if_alive), so a client asking at
// the moment of the container's last Release never gets an object being destroyed.
//
// Connections are kept in the order they were made. Delivery takes a snapshot of the sinks
// (sinks()) and calls them without the point's lock; no sink is called, and no reference
// released, under that lock.
//
// Lock order: a point's mutex_ is a leaf. Nothing but AddRef and the container's atomic count is
// touched under it; QueryInterface of a new sink and every Release happen outside it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <span>
#include <vector>

#include "common/hresult.h"
#include "platform/com/connection.h"
#include "platform/com/enumerators.h"
#include "platform/com/unknown.h"

class ConnectionPoint : public ComObject<IConnectionPoint> {
  public:
    // `container` is the owning object (a ComObject that implements IConnectionPointContainer);
    // `sink_iid` the interface the sinks are asked for. max_connections 0 means no limit.
    template <class Container>
    ConnectionPoint(Container* container, REFIID sink_iid, std::size_t max_connections = 0)
        : container_(static_cast<IConnectionPointContainer*>(container)),
          container_count_(static_cast<ComRefCount*>(container)),
          sink_iid_(sink_iid),
          max_connections_(max_connections) {}

    CALVEX_NODISCARD HRESULT GetConnectionInterface(IID* piid) override;
    CALVEX_NODISCARD HRESULT
    GetConnectionPointContainer(IConnectionPointContainer** ppcpc) override;
    // The sink is asked for the sink interface (CONNECT_E_CANNOTCONNECT when it has none) and
    // that pointer is kept. Cookies count up from 1; 0 is never given, and a live cookie never
    // twice (they would repeat only after 2^32 advises, and then skip the live ones).
    CALVEX_NODISCARD HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    CALVEX_NODISCARD HRESULT Unadvise(DWORD cookie) override;
    // Oldest connection first; each pUnk is the kept sink pointer.
    CALVEX_NODISCARD HRESULT EnumConnections(IEnumConnections** ppenum) override;

    REFIID connection_iid() const { return sink_iid_; }

    // For the container's destructor: the point no longer knows its container.
    void detach_container();

    // The sinks in connection order, each an interface pointer of connection_iid() seen as its
    // IUnknown. Throws std::bad_alloc when memory runs out (the caller's guard_allocation
    // answers it).
    std::vector<ComPtr<IUnknown>> sink_unknowns() const;

    bool has_connections() const;

    // Drops every connection (the references are released outside the lock).
    void disconnect_all();

  private:
    IConnectionPointContainer* container_;  // not owned; guarded by mutex_
    ComRefCount* container_count_;          // the same object's count; guarded by mutex_
    const IID sink_iid_;
    const std::size_t max_connections_;

    mutable std::mutex mutex_;  // a leaf, see the lock order above
    std::vector<SinkConnection> connections_;
    DWORD next_cookie_ = 1;
};

// A connection point whose sinks are of type Sink: what a delivery uses.
template <class Sink>
class ConnectionPointOf final : public ConnectionPoint {
  public:
    template <class Container>
    explicit ConnectionPointOf(Container* container, std::size_t max_connections = 0)
        : ConnectionPoint(container, iid_of<Sink>, max_connections) {}

    // The sinks in connection order. Throws std::bad_alloc when memory runs out.
    std::vector<ComPtr<Sink>> sinks() const {
        std::vector<ComPtr<IUnknown>> unknowns = sink_unknowns();
        std::vector<ComPtr<Sink>> out;
        out.reserve(unknowns.size());
        for (ComPtr<IUnknown>& u : unknowns) {
            // Each was obtained by asking for iid_of<Sink>, so it is a Sink.
            out.push_back(ComPtr<Sink>::attach(static_cast<Sink*>(u.detach())));
        }
        return out;
    }
};

// The IConnectionPointContainer methods over the points a container owns; a container forwards
// its two methods here, as `find_connection_point({callback_.get()}, riid, ppcp)`.
// E_POINTER for a null out-parameter; E_OUTOFMEMORY when memory runs out.
CALVEX_NODISCARD HRESULT enum_connection_points(std::span<ConnectionPoint* const> points,
                                                IEnumConnectionPoints** ppenum);
CALVEX_NODISCARD HRESULT enum_connection_points(std::initializer_list<ConnectionPoint*> points,
                                                IEnumConnectionPoints** ppenum);
// The point for riid; CONNECT_E_NOCONNECTION when the container has none for it.
CALVEX_NODISCARD HRESULT find_connection_point(std::span<ConnectionPoint* const> points,
                                               REFIID riid, IConnectionPoint** ppcp);
CALVEX_NODISCARD HRESULT find_connection_point(std::initializer_list<ConnectionPoint*> points,
                                               REFIID riid, IConnectionPoint** ppcp);
