// One connection between two processes over a stream socket, and the objects each side reaches
// through it. Either side may call the other (a client calls the server, the server calls the
// client's sinks back), so the two sides are alike:
//   - objects this side hands to the peer are kept in its export table, with the number of
//     references the peer received; the peer's proxy manager gives them back in one release
//     message when its last local reference goes, and all of them go when the connection ends;
//   - objects of the peer are reached through one ProxyManager per object (its identity), with a
//     proxy per interface (interfaces.h) made on demand;
//   - one thread at a time reads the socket (leader and followers): a thread that has sent a
//     call reads on until its own reply arrives, handing other callers their replies and the
//     peer's calls to the connection's threads; when no call waits, one of the connection's
//     threads waits for the socket in poll. The connection's thread that reads a call of the
//     peer lets another read on and serves the call itself, so a callback that arrives while
//     this side waits inside a call of its own is served and neither side deadlocks.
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
    // runs once, on one of the connection's own threads, when the connection has ended.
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
    // The connection's own threads running (for tests).
    int thread_count();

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
        bool waiting = false;  // its caller sleeps on cv (for the reply, or for the reading)
        bool lead = false;     // the reading was handed to its caller: it reads on
        HRESULT status = S_OK;
        std::vector<std::uint8_t> body;
        std::condition_variable cv;
    };
    // Who reads the socket now.
    enum class Reader : std::uint8_t {
        none,     // nobody: the next caller or connection thread to come takes the reading
        polling,  // a connection thread waits in poll; a caller may take the reading from it
        thread,   // a connection thread reads a frame (or has read the end)
        caller,   // a caller reads until its own reply arrives
    };
    enum class Frame : std::uint8_t { reply, work, end };  // work: a call or a release

    Connection(int fd, ComPtr<IUnknown> root, std::string name, std::function<void()> on_close);

    // Every thread of a connection: serves queued work, or takes the reading when it is free
    // and waits in poll, or sleeps until it is wanted (10 s at most). The one that reads a
    // call hands the reading on and serves the call itself.
    void thread_main(int wake_fd);
    // Under work_mutex_ (held by `lock`), with reader_ none: reads as a connection thread until
    // a call or release of the peer (Frame::work, in *message), the end (Frame::end: read_ended_
    // is set, the caller runs end()), or the reading is taken by or handed to a caller
    // (Frame::reply). wake_fd is this thread's eventfd, written by a caller that takes over.
    Frame read_as_thread(std::unique_lock<std::mutex>& lock, int wake_fd,
                         std::vector<std::uint8_t>* message);
    // Under work_mutex_: until p is done, reading whenever the reading is free, polled or
    // handed to it, else sleeping on p.cv.
    void wait_reply(std::unique_lock<std::mutex>& lock, Pending& p);
    // Reads one frame, without any lock (only the reader calls it).
    Frame read_one(std::vector<std::uint8_t>* message);
    // Under work_mutex_: gives a reply to its caller; false for a malformed one or one to no
    // call.
    bool deliver_reply(std::vector<std::uint8_t> message);
    // Under work_mutex_: hands the reading to a caller waiting for its reply (true) if any.
    bool promote_follower();
    // Under work_mutex_: claims idle threads or starts new ones until enough are on their way
    // for the queued work and for a reading nobody has.
    // False when the work or the reading has no thread and none can be started while none
    // runs: the connection cannot serve its peer and is ended by the caller (orphan()).
    CALVEX_NODISCARD bool ensure_threads();
    void orphan();
    // Under work_mutex_: one more thread of thread_main.
    bool start_thread();
    // Under work_mutex_: a caller read the end or a malformed message: every pending call
    // fails now, and the next connection thread to read ends the connection.
    void fail_reading();
    void serve(std::vector<std::uint8_t> message);
    void serve_call(WireReader& r);
    void serve_release(WireReader& r);
    // The interface iid of exported object `object` (a new reference), or null.
    ComPtr<IUnknown> exported_interface(std::uint64_t object, const IID& iid, HRESULT* hr);
    HRESULT send(const WireWriter& w);
    void end();  // once: on the connection thread that read the end, or on a caller (orphan)

    const int fd_;
    const std::string name_;
    std::function<void()> on_close_;
    std::atomic<bool> closed_{false};
    std::atomic<std::uint32_t> next_call_{0};

    // Lock order: every mutex of a connection is a leaf, never held while taking another,
    // except work_mutex_ before the process's thread count (thread_started, itself a leaf);
    // no object is called or released under any of them, and no thread waits in poll or recv
    // under one (write_mutex_ is held around one frame's write, and shutdown).
    std::mutex write_mutex_;
    bool fd_closed_ = false;  // under write_mutex_

    mutable std::mutex export_mutex_;
    std::map<std::uint64_t, Export> exports_;
    std::map<IUnknown*, std::uint64_t> export_ids_;
    std::uint64_t next_export_ = 1;

    mutable std::mutex import_mutex_;
    std::map<std::uint64_t, ProxyManager*> imports_;  // not owning: a manager removes itself

    // work_mutex_ guards the reading (who reads and the threads on their way), the pending
    // calls and the queued work. Rules: only the thread named by reader_ touches fd_ for
    // reading; reader_ changes only under the lock; a caller takes the reading only when it is
    // none or polling (taking it from the poller bumps reader_turn_, counts the poller in
    // coming_ and writes its eventfd, all under the lock, so the poller learns it on waking and
    // never reads); whoever gives the reading up first offers it to a waiting caller
    // (promote_follower), else leaves it none and calls ensure_threads().
    std::mutex work_mutex_;
    std::condition_variable work_cv_;             // idle connection threads
    std::map<std::uint32_t, Pending> pending_;    // by call id; a node stays put while waited on
    std::deque<std::vector<std::uint8_t>> work_;  // calls and releases for the threads to serve
    Reader reader_ = Reader::none;
    std::uint64_t reader_turn_ = 0;  // bumped when a caller takes the reading from the poller
    int poll_wake_fd_ = -1;          // the polling thread's eventfd (reader_ polling)
    int workers_ = 0;                // connection threads running
    int idle_workers_ = 0;           // asleep on work_cv_ and not claimed
    int wakeups_ = 0;                // claimed sleepers not yet awake
    int coming_ = 0;  // threads on their way to look at work_ and reader_ (claimed, new, displaced)
    bool read_failed_ = false;  // a caller read the end: the next thread to read ends
    bool read_ended_ = false;   // the socket has ended: the threads go
    bool orphaned_ = false;     // no thread can serve: a caller ends the connection

    std::mutex end_mutex_;
    std::condition_variable end_cv_;
    bool ended_ = false;
    std::atomic<bool> end_started_{false};
};

namespace rpc {
// Threads of connections still running in this process (readers and workers).
int running_threads();
// Waits until no connection thread runs; false when the bound passed first.
bool wait_for_threads(DWORD timeout_ms);
// Tests: while on, every start of a connection thread fails, as when the process has run out
// of threads or descriptors.
void set_thread_starts_fail_for_tests(bool fail);
}  // namespace rpc
