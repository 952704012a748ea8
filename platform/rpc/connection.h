// One connection between two processes over a stream socket, and the objects each side reaches
// through it. Either side may call the other (a client calls the server, the server calls the
// client's sinks back), so the two sides are alike:
//   - objects this side hands to the peer are kept in its export table, with the number of
//     references the peer received; the peer's proxy manager gives them back in one release
//     message when its last local reference goes, and all of them go when the connection ends;
//   - objects of the peer are reached through one ProxyManager per object (its identity), with a
//     proxy per interface (interfaces.h) made on demand;
//   - one of the connection's threads at a time reads the socket; the one that reads a call
//     of the peer lets another (started as needed) read on and serves the call itself, so a
//     callback that arrives while this side waits inside a call of its own is served and
//     neither side deadlocks.
// When the socket ends (the peer died or closed), every pending and later call through the
// connection returns RPC_S_SERVER_UNAVAILABLE; a malformed or oversized message ends the
// connection in the same way. docs/LOCAL_SERVER.md gives the messages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/hresult.h"
#include "platform/com/unknown.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/wire.h"

// Answered only by a proxy manager: how a connection recognises the peer's own objects when
// they are handed back to it.
struct IRemoteObject : IUnknown {
    static constexpr IID kIID = make_guid("{5C3E2A71-9D44-4F0B-8E6A-2B7C1D90A3E4}");

  protected:
    ~IRemoteObject() = default;
};

class Connection;

// The identity of one object of the peer on this side.
class ProxyManager final : public ComObject<IRemoteObject> {
  public:
    ProxyManager(std::shared_ptr<Connection> connection, std::uint64_t id);
    ~ProxyManager() override;

    // IUnknown and IRemoteObject locally; any other registered interface once the peer's
    // object has answered it (E_NOINTERFACE as the object answers it, E_NOINTERFACE for an
    // interface that cannot be called across processes).
    CALVEX_NODISCARD HRESULT QueryInterface(REFIID riid, void** ppv) override;

    std::uint64_t id() const { return id_; }
    Connection& connection() const { return *connection_; }
    // One more reference of the peer's received; all are given back together.
    void add_received() { received_.fetch_add(1, std::memory_order_relaxed); }
    // The peer said the object has iid (it handed it out so).
    void add_known(const IID& iid);

  private:
    bool knows(const IID& iid);

    std::shared_ptr<Connection> connection_;
    const std::uint64_t id_;
    std::atomic<std::uint32_t> received_{1};
    std::mutex known_mutex_;  // lock order: a leaf
    std::vector<IID> known_;
};

class Connection final : public MarshalContext, public std::enable_shared_from_this<Connection> {
  public:
    // Serves the connected socket `fd` (taken over, closed when the connection ends). `root`
    // is the object the peer reaches as object 0 (null: the peer reaches none); `on_close`
    // runs once, on the thread that read the socket's end, when the connection has ended.
    static std::shared_ptr<Connection> start(int fd, ComPtr<IUnknown> root, std::string name,
                                             std::function<void()> on_close = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A proxy of the peer's object 0 for iid.
    CALVEX_NODISCARD HRESULT root(const IID& iid, void** ppv);
    // Ends the connection (from any thread, also a worker's): pending calls fail and what the
    // peer held is released by the thread that reads the end.
    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    // Waits until the connection has ended (the exports are released by then).
    bool wait_ended(DWORD timeout_ms);
    const std::string& name() const { return name_; }

    // Objects exported to the peer, proxies of the peer's objects (for tests and statistics).
    std::size_t export_count() const;
    std::size_t import_count() const;

    // For the proxies: writes a call's header into w and returns its call id.
    std::uint32_t begin_call(WireWriter& w, std::uint64_t object, const IID& iid,
                             std::uint16_t method);
    // Sends the call and waits for its reply: the reply's status (RPC_S_SERVER_UNAVAILABLE when
    // the connection ended first); on S_OK, *reply holds the reply from the method's result on.
    HRESULT finish_call(std::uint32_t call_id, const WireWriter& w,
                        std::vector<std::uint8_t>* reply, std::size_t* offset);
    // The peer's QueryInterface of its object `object`.
    HRESULT remote_query(std::uint64_t object, const IID& iid);
    void forget_proxy(std::uint64_t id, const ProxyManager* manager);
    void send_release(std::uint64_t object, std::uint32_t count);

    // MarshalContext.
    void put_interface(WireWriter& w, IUnknown* p, const IID& iid) override;
    bool get_interface(WireReader& r, const IID& iid, void** ppv) override;

  private:
    struct Export {
        ComPtr<IUnknown> identity;
        std::uint64_t refs = 0;  // references the peer holds
        bool pinned = false;     // object 0: never released by the peer
        std::vector<std::pair<IID, ComPtr<IUnknown>>> interfaces;  // QueryInterface results
    };
    struct Pending {
        bool done = false;
        HRESULT status = S_OK;
        std::vector<std::uint8_t> body;
    };

    Connection(int fd, ComPtr<IUnknown> root, std::string name, std::function<void()> on_close);

    // Every thread of a connection: the one that reads a call of the peer hands the reading
    // over to another (an idle one, or a new one) and serves the call itself, so that no call
    // waits for a thread to wake up, and a callback the call makes still has its reply read.
    void thread_main();
    // Reads until a call or a release of the peer (into *message), handing every reply to its
    // caller on the way; false once the connection is to end.
    bool read_message(std::vector<std::uint8_t>* message);
    // Under work_mutex_: lets another thread read (true), or keeps the reading (no thread free).
    bool hand_over_reading();
    // Under work_mutex_: one more thread of thread_main.
    bool start_thread();
    void serve(std::vector<std::uint8_t> message);
    void serve_call(WireReader& r);
    void serve_release(WireReader& r);
    // The interface iid of exported object `object` (a new reference), or null.
    ComPtr<IUnknown> exported_interface(std::uint64_t object, const IID& iid, HRESULT* hr);
    HRESULT send(const WireWriter& w);
    void end();  // on the thread that read the end, once

    const int fd_;
    const std::string name_;
    std::function<void()> on_close_;
    std::atomic<bool> closed_{false};
    std::atomic<std::uint32_t> next_call_{0};

    // Lock order: write_mutex_ is a leaf (held only around one frame's write); the others are
    // leaves too and never held together; no object is called or released under any of them.
    std::mutex write_mutex_;
    bool fd_closed_ = false;  // under write_mutex_

    mutable std::mutex pending_mutex_;
    std::condition_variable pending_cv_;
    std::map<std::uint32_t, Pending> pending_;

    mutable std::mutex export_mutex_;
    std::map<std::uint64_t, Export> exports_;
    std::map<IUnknown*, std::uint64_t> export_ids_;
    std::uint64_t next_export_ = 1;

    mutable std::mutex import_mutex_;
    std::map<std::uint64_t, ProxyManager*> imports_;  // not owning: a manager removes itself

    std::mutex work_mutex_;
    std::condition_variable work_cv_;
    std::deque<std::vector<std::uint8_t>> work_;  // calls no thread was free to serve at once
    int workers_ = 0;
    int idle_workers_ = 0;
    bool reading_ = false;     // a thread reads the socket
    bool read_ended_ = false;  // the socket has ended: the threads go

    std::mutex end_mutex_;
    std::condition_variable end_cv_;
    bool ended_ = false;
};

namespace rpc {
// Threads of connections still running in this process (readers and workers).
int running_threads();
// Waits until no connection thread runs; false when the bound passed first.
bool wait_for_threads(DWORD timeout_ms);
}  // namespace rpc
