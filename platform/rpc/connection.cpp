#include "platform/rpc/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/rpc/interfaces.h"

namespace {

// Message kinds, the first byte of every message.
constexpr std::uint8_t kCall = 1;     // u32 call id, u64 object, GUID iid, u16 method, arguments
constexpr std::uint8_t kReply = 2;    // u32 call id, i32 status; on S_OK: i32 result, out values
constexpr std::uint8_t kRelease = 3;  // u64 object, u32 count
// The method number of QueryInterface (argument: the GUID asked for; result: its HRESULT).
constexpr std::uint16_t kQueryInterface = 0xFFFF;

// Interface references: a tag, then the object's number.
constexpr std::uint8_t kNullReference = 0;
constexpr std::uint8_t kSendersObject = 1;    // exported by the sender
constexpr std::uint8_t kReceiversObject = 2;  // the receiver's own object, handed back

// Workers a connection starts at most; further calls wait for one.
constexpr int kMaxWorkers = 64;
// A worker without work for this long ends.
constexpr auto kWorkerIdle = std::chrono::seconds(10);

std::mutex g_threads_mutex;  // lock order: a leaf
std::condition_variable g_threads_cv;
int g_threads = 0;
std::atomic<bool> g_thread_starts_fail{false};  // set_thread_starts_fail_for_tests

// Called before the std::thread is created, not from inside it, so that wait_for_threads cannot
// see zero while a thread is about to start. If creation throws, the caller takes the count back
// with thread_ended.
void thread_started() {
    std::lock_guard lock(g_threads_mutex);
    ++g_threads;
}

void thread_ended() {
    std::lock_guard lock(g_threads_mutex);
    --g_threads;
    g_threads_cv.notify_all();
}

}  // namespace

namespace rpc {

int running_threads() {
    std::lock_guard lock(g_threads_mutex);
    return g_threads;
}

void set_thread_starts_fail_for_tests(bool fail) {
    g_thread_starts_fail.store(fail, std::memory_order_relaxed);
}

bool wait_for_threads(DWORD timeout_ms) {
    std::unique_lock lock(g_threads_mutex);
    return g_threads_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [] { return g_threads == 0; });
}

HRESULT proxy_call(ProxyManager& manager, const IID& iid, std::uint16_t method,
                   const std::function<HRESULT(Encoder&)>& encode,
                   const std::function<bool(Decoder&)>& decode,
                   const std::function<void()>& clear) {
    Connection& c = manager.connection();
    if (c.closed()) {
        clear();
        return RPC_S_SERVER_UNAVAILABLE;
    }
    WireWriter w;
    const std::uint32_t id = c.begin_call(w, manager.id(), iid, method);
    Encoder e{c, w};
    HRESULT hr = encode(e);
    if (SUCCEEDED(hr) && w.too_large()) {
        hr = CALVEX_E_WIRE_TOO_LARGE;
    }
    if (FAILED(hr)) {
        clear();
        return hr;
    }
    std::vector<std::uint8_t> reply;
    std::size_t offset = 0;
    hr = c.finish_call(id, w, &reply, &offset);
    if (FAILED(hr)) {
        clear();
        return hr;
    }
    WireReader r(reply.data() + offset, reply.size() - offset);
    const HRESULT result = r.i32();
    Decoder d{c, r, result};
    if (!r.ok() || !decode(d)) {
        // A reply that does not fit its call: the peer is not to be trusted. decode clears the
        // out values itself, but a reply cut before the result never reaches it.
        clear();
        c.close();
        return RPC_E_INVALID_DATA;
    }
    return result;
}

// The same pointer that QueryInterface gives for IUnknown, as COM identity requires: comparing two
// proxies of one object must give equal addresses.
IUnknown* manager_identity(ProxyManager& manager) {
    return static_cast<IRemoteObject*>(&manager);
}

}  // namespace rpc

// ---- ProxyManager ------------------------------------------------------------------------------

ProxyManager::ProxyManager(std::shared_ptr<Connection> connection, std::uint64_t id)
    : connection_(std::move(connection)), id_(id) {}

ProxyManager::~ProxyManager() {
    connection_->forget_proxy(id_, this);
    if (id_ != 0) {  // the peer's object 0 is never counted
        // received_ starts at 1 for the reference that created the manager and grows with each
        // further arrival. An object received three times gives back 3, matching the three
        // increments in the peer's put_interface.
        connection_->send_release(id_, received_.load(std::memory_order_relaxed));
    }
}

void ProxyManager::add_known(const IID& iid) {
    std::lock_guard lock(known_mutex_);
    if (std::find(known_.begin(), known_.end(), iid) == known_.end()) {
        known_.push_back(iid);
    }
}

bool ProxyManager::knows(const IID& iid) {
    std::lock_guard lock(known_mutex_);
    return std::find(known_.begin(), known_.end(), iid) != known_.end();
}

// The registry is asked first, which spares a round trip for interfaces that could not be proxied
// anyway. Only positive answers of the peer are remembered, so a refused interface is asked for
// again next time.
HRESULT ProxyManager::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (riid == IUnknown::kIID || riid == IRemoteObject::kIID) {
        *ppv = static_cast<IRemoteObject*>(this);
        AddRef();
        return S_OK;
    }
    const rpc::InterfaceInfo* info = rpc::find_interface(riid);
    if (info == nullptr) {
        return E_NOINTERFACE;
    }
    if (!knows(riid)) {
        const HRESULT hr = connection_->remote_query(id_, riid);
        // A success code other than S_OK does not count as having the interface. It becomes
        // E_NOINTERFACE, so that no caller sees success with a null *ppv.
        if (hr != S_OK) {
            return FAILED(hr) ? hr : E_NOINTERFACE;
        }
        add_known(riid);
    }
    IUnknown* proxy = info->make_proxy(*this);
    if (proxy == nullptr) {
        return E_OUTOFMEMORY;
    }
    *ppv = proxy;  // the proxy's interface pointer, with its first reference
    return S_OK;
}

// ---- Connection --------------------------------------------------------------------------------

Connection::Connection(int fd, ComPtr<IUnknown> root, std::string name,
                       std::function<void()> on_close)
    : fd_(fd), name_(std::move(name)), on_close_(std::move(on_close)) {
    if (root) {
        // Under its identity, so that handing it out again names object 0, not a second one.
        Export e;
        if (FAILED(root->QueryInterface(IUnknown::kIID, e.identity.put_void()))) {
            e.identity = std::move(root);
        }
        // Number 0 is reserved for the root, as next_export_ starts at 1. Being pinned, the entry
        // stays until the connection ends, whatever the peer releases.
        e.refs = 1;
        e.pinned = true;
        export_ids_.emplace(e.identity.get(), 0);
        exports_.emplace(0, std::move(e));
    }
}

// end() normally has closed the descriptor by now. It is still open here when the reader thread
// could not be started, since end() runs only on that thread.
Connection::~Connection() {
    std::lock_guard lock(write_mutex_);
    if (!fd_closed_) {
        ::close(fd_);
    }
}

std::shared_ptr<Connection> Connection::start(int fd, ComPtr<IUnknown> root, std::string name,
                                              std::function<void()> on_close) {
    std::shared_ptr<Connection> c(
        new (std::nothrow) Connection(fd, std::move(root), std::move(name), std::move(on_close)));
    if (!c) {
        ::close(fd);
        return nullptr;
    }
    std::unique_lock lock(c->work_mutex_);
    if (!c->start_thread()) {
        lock.unlock();
        c->close();
        return nullptr;
    }
    return c;
}

HRESULT Connection::root(const IID& iid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (closed()) {
        return RPC_S_SERVER_UNAVAILABLE;
    }
    ComPtr<ProxyManager> manager;
    {
        std::lock_guard lock(import_mutex_);
        const auto it = imports_.find(0);
        // imports_ does not own its managers: one whose count has reached zero stays listed until
        // its destructor calls forget_proxy. add_ref_if_alive refuses such a manager, and a new
        // one then takes its place.
        if (it != imports_.end() && it->second->add_ref_if_alive()) {
            manager = ComPtr<ProxyManager>::attach(it->second);
        }
    }
    if (!manager) {
        manager = make_com<ProxyManager>(shared_from_this(), 0);
        if (!manager) {
            return E_OUTOFMEMORY;
        }
        std::lock_guard lock(import_mutex_);
        imports_[0] = manager.get();
    }
    return manager->QueryInterface(iid, ppv);
}

// Only shuts the socket down. The descriptor stays open because the reader may still be blocked on
// it, and closing it here could let the number be reused under that read; end() closes it.
void Connection::close() {
    closed_.store(true, std::memory_order_release);
    std::lock_guard lock(write_mutex_);
    if (!fd_closed_) {
        ::shutdown(fd_, SHUT_RDWR);  // wakes the reader, which ends the connection
    }
}

bool Connection::wait_ended(DWORD timeout_ms) {
    std::unique_lock lock(end_mutex_);
    return end_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ended_; });
}

std::size_t Connection::export_count() const {
    std::lock_guard lock(export_mutex_);
    return exports_.size();
}

int Connection::thread_count() {
    std::lock_guard lock(work_mutex_);
    return workers_;
}

std::size_t Connection::import_count() const {
    std::lock_guard lock(import_mutex_);
    return imports_.size();
}

std::uint32_t Connection::begin_call(WireWriter& w, std::uint64_t object, const IID& iid,
                                     std::uint16_t method) {
    // fetch_add returns the old value, so the first call gets id 1. Relaxed order suffices,
    // because the id only has to be distinct from those of other waiting calls.
    const std::uint32_t id = next_call_.fetch_add(1, std::memory_order_relaxed) + 1;
    w.u8(kCall);
    w.u32(id);
    w.u64(object);
    w.guid(iid);
    w.u16(method);
    return id;
}

HRESULT Connection::finish_call(std::uint32_t call_id, const WireWriter& w,
                                std::vector<std::uint8_t>* reply, std::size_t* offset) {
    std::unique_lock lock(work_mutex_);
    if (closed()) {
        return RPC_S_SERVER_UNAVAILABLE;
    }
    const auto slot = pending_.try_emplace(call_id).first;
    lock.unlock();
    HRESULT hr = send(w);
    lock.lock();
    Pending& p = slot->second;
    if (SUCCEEDED(hr)) {
        wait_reply(lock, p);
        hr = p.status;
        *reply = std::move(p.body);
        *offset = 1 + 4 + 4;  // kind, call id, status
    }
    pending_.erase(slot);
    const bool failed = read_failed_ && !read_ended_;
    const bool orphaned = std::exchange(orphaned_, false);
    lock.unlock();
    if (orphaned) {
        end();  // no connection thread is left to end it
    } else if (failed) {
        close();  // a malformed message ends the connection at once, not when a thread reads
    }
    return hr;
}

void Connection::wait_reply(std::unique_lock<std::mutex>& lock, Pending& p) {
    while (!p.done) {
        if (!p.lead) {
            const bool can_read = reader_ == Reader::none || reader_ == Reader::polling;
            if (!can_read || read_failed_ || read_ended_) {
                p.waiting = true;  // a reader hands this call its reply, or the reading
                p.cv.wait(lock);
                p.waiting = false;
                continue;
            }
            if (reader_ == Reader::polling) {
                // The poller learns it is displaced on waking and comes back as an idle thread.
                ++reader_turn_;
                ++coming_;
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t n = ::write(poll_wake_fd_, &one, sizeof one);
            }
            reader_ = Reader::caller;
        }
        p.lead = false;
        // This caller reads until its own reply arrives.
        std::vector<std::uint8_t> message;
        while (!p.done) {
            lock.unlock();
            const Frame frame = read_one(&message);
            lock.lock();
            if (frame == Frame::work) {
                work_.push_back(std::move(message));
                if (!ensure_threads()) {
                    orphan();
                }
            } else if (frame == Frame::end || !deliver_reply(std::move(message))) {
                fail_reading();
            }
        }
        if (!promote_follower()) {
            reader_ = Reader::none;
            if (!ensure_threads()) {
                orphan();
            }
        }
    }
    if (p.lead) {  // handed the reading, but the call failed first: the reading goes on
        p.lead = false;
        if (!promote_follower()) {
            reader_ = Reader::none;
            if (!ensure_threads()) {
                orphan();
            }
        }
    }
}

void Connection::fail_reading() {
    read_failed_ = true;
    closed_.store(true, std::memory_order_release);
    for (auto& [id, p] : pending_) {
        if (!p.done) {
            p.done = true;
            p.status = RPC_S_SERVER_UNAVAILABLE;
            p.cv.notify_one();
        }
    }
}

HRESULT Connection::remote_query(std::uint64_t object, const IID& iid) {
    WireWriter w;
    // The IID in the header is a mere placeholder here, because serve_call answers this method
    // number before it looks at the interface. The one asked for follows as the argument, and only
    // an HRESULT comes back, no reference.
    const std::uint32_t id = begin_call(w, object, IUnknown::kIID, kQueryInterface);
    w.guid(iid);
    std::vector<std::uint8_t> reply;
    std::size_t offset = 0;
    const HRESULT hr = finish_call(id, w, &reply, &offset);
    if (FAILED(hr)) {
        return hr;
    }
    WireReader r(reply.data() + offset, reply.size() - offset);
    const HRESULT result = r.i32();
    if (!r.ok() || !r.at_end()) {
        close();
        return RPC_E_INVALID_DATA;
    }
    return result;
}

void Connection::forget_proxy(std::uint64_t id, const ProxyManager* manager) {
    std::lock_guard lock(import_mutex_);
    const auto it = imports_.find(id);
    // The pointer is compared because a successor may already be listed under this number. A dying
    // manager must not remove it.
    if (it != imports_.end() && it->second == manager) {
        imports_.erase(it);
    }
}

void Connection::send_release(std::uint64_t object, std::uint32_t count) {
    // Nothing needs sending once the connection is closed, as the peer's end() drops its whole
    // export table.
    if (closed() || count == 0) {
        return;
    }
    WireWriter w;
    w.u8(kRelease);
    w.u64(object);
    w.u32(count);
    (void)send(w);
}

HRESULT Connection::send(const WireWriter& w) {
    // Held for the whole frame, so that frames of different threads do not mix in the stream. It
    // also keeps end() from closing the descriptor in the middle of a write.
    std::lock_guard lock(write_mutex_);
    if (fd_closed_ || closed()) {
        return RPC_S_SERVER_UNAVAILABLE;
    }
    const HRESULT hr = write_frame(fd_, w.data().data(), w.data().size());
    // Part of the frame may be out already, which leaves the stream without a usable frame
    // boundary. The connection is given up, and the shutdown wakes the reader to finish it.
    if (FAILED(hr)) {
        closed_.store(true, std::memory_order_release);
        ::shutdown(fd_, SHUT_RDWR);
        return RPC_S_SERVER_UNAVAILABLE;
    }
    return S_OK;
}

void Connection::put_interface(WireWriter& w, IUnknown* p, const IID& iid) {
    if (p == nullptr) {
        w.u8(kNullReference);
        return;
    }
    ComPtr<IRemoteObject> remote;
    if (SUCCEEDED(p->QueryInterface(IRemoteObject::kIID, remote.put_void()))) {
        // The cast holds because only a ProxyManager answers IRemoteObject. A proxy that belongs
        // to another connection falls through and is exported like a local object, so the peer's
        // calls pass through this process.
        auto* manager = static_cast<ProxyManager*>(remote.get());
        if (&manager->connection() == this) {
            w.u8(kReceiversObject);  // the peer's own object goes back as itself
            w.u64(manager->id());
            return;
        }
    }
    ComPtr<IUnknown> identity;
    ComPtr<IUnknown> interface_pointer;
    // Queried before the lock is taken, since QueryInterface runs object code and may even be a
    // remote call of its own.
    if (FAILED(p->QueryInterface(IUnknown::kIID, identity.put_void())) ||
        FAILED(p->QueryInterface(iid, interface_pointer.put_void()))) {
        w.u8(kNullReference);  // not an object of that interface: the peer gets none
        return;
    }
    std::uint64_t id = 0;
    {
        std::lock_guard lock(export_mutex_);
        const auto found = export_ids_.find(identity.get());
        if (found != export_ids_.end()) {
            id = found->second;
        } else {
            // The stored identity keeps the object alive, so its address cannot be reused by
            // another object while it is a key in export_ids_.
            id = next_export_++;
            export_ids_.emplace(identity.get(), id);
            exports_[id].identity = identity;
        }
        Export& e = exports_[id];
        // One count per reference written, raised before the message leaves. An object passed
        // twice keeps one number with refs at 2, and the peer's release of 2 removes it.
        ++e.refs;
        const bool has = std::any_of(e.interfaces.begin(), e.interfaces.end(),
                                     [&](const auto& entry) { return entry.first == iid; });
        if (!has) {
            e.interfaces.emplace_back(iid, interface_pointer);
            interface_pointer = nullptr;
        }
    }
    w.u8(kSendersObject);
    w.u64(id);
}

// False means the reference could not be resolved. A null reference is valid and gives true with
// *ppv null.
bool Connection::get_interface(WireReader& r, const IID& iid, void** ppv) {
    *ppv = nullptr;
    const std::uint8_t tag = r.u8();
    if (!r.ok() || tag == kNullReference) {
        return r.ok();
    }
    const std::uint64_t id = r.u64();
    if (!r.ok()) {
        return false;
    }
    // One of this side's own objects has come back: the caller gets the real pointer, not a proxy.
    // An unknown number or a refused interface makes the reference invalid.
    if (tag == kReceiversObject) {
        HRESULT hr = S_OK;
        ComPtr<IUnknown> p = exported_interface(id, iid, &hr);
        *ppv = p.detach();
        return *ppv != nullptr;
    }
    if (tag != kSendersObject) {
        return false;
    }
    ComPtr<ProxyManager> manager;
    {
        std::lock_guard lock(import_mutex_);
        const auto it = imports_.find(id);
        if (it != imports_.end() && it->second->add_ref_if_alive()) {
            manager = ComPtr<ProxyManager>::attach(it->second);
            // Only an existing manager counts the arrival here; a new one already starts at 1.
            manager->add_received();
        }
    }
    if (!manager) {
        manager = make_com<ProxyManager>(shared_from_this(), id);
        if (!manager) {
            return false;  // the peer's reference is given back when the connection ends
        }
        std::lock_guard lock(import_mutex_);
        imports_[id] = manager.get();
    }
    // The sender's put_interface has queried this interface successfully, so noting it saves a
    // round trip. QueryInterface can still fail if the interface is not registered here.
    manager->add_known(iid);
    return SUCCEEDED(manager->QueryInterface(iid, ppv));
}

// RPC_E_INVALID_DATA in *hr stands for an unknown object number, on which serve_call closes the
// connection. Other failures are the object's own answer and are not cached.
ComPtr<IUnknown> Connection::exported_interface(std::uint64_t object, const IID& iid, HRESULT* hr) {
    ComPtr<IUnknown> identity;
    {
        std::lock_guard lock(export_mutex_);
        const auto it = exports_.find(object);
        if (it == exports_.end()) {
            *hr = RPC_E_INVALID_DATA;
            return nullptr;
        }
        for (const auto& [known, p] : it->second.interfaces) {
            if (known == iid) {
                *hr = S_OK;
                return p;
            }
        }
        // This copy keeps the object alive during the query outside the lock, even if a release
        // removes the entry meanwhile. That is also why the entry is looked up again afterwards.
        identity = it->second.identity;
    }
    ComPtr<IUnknown> p;
    *hr = identity->QueryInterface(iid, p.put_void());
    if (FAILED(*hr)) {
        return nullptr;
    }
    std::lock_guard lock(export_mutex_);
    const auto it = exports_.find(object);
    if (it != exports_.end()) {
        it->second.interfaces.emplace_back(iid, p);
    }
    return p;
}

bool Connection::start_thread() {
    if (g_thread_starts_fail.load(std::memory_order_relaxed)) {
        return false;
    }
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        return false;
    }
    ++workers_;
    ++coming_;
    thread_started();
    try {
        std::thread([self = shared_from_this(), wake_fd]() mutable {
            self->thread_main(wake_fd);
            ::close(wake_fd);
            self.reset();  // the connection may end here; the thread counts as running until then
            thread_ended();
        }).detach();
    } catch (...) {
        thread_ended();
        --workers_;
        --coming_;
        ::close(wake_fd);
        return false;
    }
    return true;
}

bool Connection::ensure_threads() {
    const int needed = static_cast<int>(work_.size()) + (reader_ == Reader::none ? 1 : 0);
    while (coming_ < needed) {
        if (idle_workers_ > 0) {
            --idle_workers_;
            ++wakeups_;
            ++coming_;
            work_cv_.notify_one();
        } else if (workers_ >= kMaxWorkers || !start_thread()) {
            // The work waits for the first thread free; with no thread at all it would wait for
            // ever (a callback the peer waits on, or the end nobody reads).
            return workers_ > 0;
        }
    }
    return true;
}

void Connection::orphan() {
    fail_reading();
    read_ended_ = true;  // no thread started later reads a descriptor end() closes
    orphaned_ = true;
}

bool Connection::promote_follower() {
    for (auto& [id, p] : pending_) {
        if (p.waiting && !p.done && !p.lead) {
            p.lead = true;
            reader_ = Reader::caller;
            p.cv.notify_one();
            return true;
        }
    }
    return false;
}

Connection::Frame Connection::read_one(std::vector<std::uint8_t>* message) {
    if (FAILED(read_frame(fd_, message)) || message->empty()) {
        return Frame::end;
    }
    const std::uint8_t kind = (*message)[0];
    if (kind == kReply) {
        return Frame::reply;
    }
    return kind == kCall || kind == kRelease ? Frame::work : Frame::end;
}

bool Connection::deliver_reply(std::vector<std::uint8_t> message) {
    WireReader r(message.data(), message.size());
    (void)r.u8();
    const std::uint32_t id = r.u32();
    const HRESULT status = r.i32();
    if (!r.ok() || (FAILED(status) && !r.at_end())) {
        return false;
    }
    const auto it = pending_.find(id);
    if (it == pending_.end() || it->second.done) {
        return false;  // a reply to no call
    }
    Pending& p = it->second;
    p.done = true;
    p.status = status;
    p.body = std::move(message);
    p.cv.notify_one();
    return true;
}

Connection::Frame Connection::read_as_thread(std::unique_lock<std::mutex>& lock, int wake_fd,
                                             std::vector<std::uint8_t>* message) {
    if (read_failed_) {
        reader_ = Reader::thread;
        read_ended_ = true;
        return Frame::end;
    }
    reader_ = Reader::polling;
    poll_wake_fd_ = wake_fd;
    const std::uint64_t turn = reader_turn_;
    for (;;) {
        lock.unlock();
        // In poll, not recv: a caller that takes the reading over wakes this thread through
        // wake_fd, so no byte of the socket is read by a thread that no longer reads.
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        const int error = errno;
        lock.lock();
        if (reader_turn_ != turn) {
            --coming_;  // counted by the caller that took over
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(wake_fd, &count, sizeof count);
            return Frame::reply;
        }
        if (n < 0 && error != EINTR) {
            reader_ = Reader::thread;
            read_ended_ = true;
            return Frame::end;
        }
        if (n <= 0 || fds[0].revents == 0) {
            if (n > 0) {
                std::uint64_t count = 0;  // a late wake-up from an earlier turn
                [[maybe_unused]] const ssize_t r = ::read(wake_fd, &count, sizeof count);
            }
            continue;
        }
        reader_ = Reader::thread;
        lock.unlock();
        const Frame frame = read_one(message);
        lock.lock();
        if (frame == Frame::work) {
            return frame;
        }
        if (frame == Frame::end || !deliver_reply(std::move(*message))) {
            read_ended_ = true;
            return Frame::end;
        }
        if (promote_follower()) {
            return Frame::reply;  // a caller reads on for its own reply
        }
        reader_ = Reader::polling;
    }
}

void Connection::thread_main(int wake_fd) {
    std::unique_lock lock(work_mutex_);
    --coming_;
    for (;;) {
        if (!work_.empty()) {
            std::vector<std::uint8_t> message = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            serve(std::move(message));
            lock.lock();
            continue;
        }
        if (read_ended_) {
            break;
        }
        if (reader_ == Reader::none) {
            std::vector<std::uint8_t> message;
            const Frame frame = read_as_thread(lock, wake_fd, &message);
            if (frame == Frame::end) {
                lock.unlock();
                end();
                lock.lock();
                break;
            }
            if (frame == Frame::work) {
                // Another reads on (a waiting caller, an idle thread, or a new one) while this
                // thread serves what it read: no call waits for a thread to wake up.
                if (!promote_follower()) {
                    reader_ = Reader::none;
                    // This thread counts among the workers, so the work is never left alone.
                    (void)ensure_threads();
                }
                lock.unlock();
                serve(std::move(message));
                lock.lock();
            }
            continue;
        }
        ++idle_workers_;
        const bool woken =
            work_cv_.wait_for(lock, kWorkerIdle, [&] { return wakeups_ > 0 || read_ended_; });
        if (wakeups_ > 0) {
            --wakeups_;  // claimed: ensure_threads counted this thread as coming
            --coming_;
        } else {
            --idle_workers_;
            if (!woken) {
                break;  // idle too long while another thread reads
            }
        }
    }
    --workers_;
}

void Connection::end() {
    if (end_started_.exchange(true)) {
        return;  // a caller that found no thread ended it, and a thread read the end too
    }
    closed_.store(true, std::memory_order_release);
    {
        std::lock_guard lock(write_mutex_);
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_closed_ = true;
    }
    {
        std::lock_guard lock(work_mutex_);
        for (auto& [id, p] : pending_) {
            if (!p.done) {
                p.done = true;
                p.status = RPC_S_SERVER_UNAVAILABLE;
                p.cv.notify_one();
            }
        }
        work_.clear();
        work_cv_.notify_all();
    }
    // What the peer held goes now, outside the lock: releasing may end objects.
    std::map<std::uint64_t, Export> dropped;
    {
        std::lock_guard lock(export_mutex_);
        dropped.swap(exports_);
        export_ids_.clear();
    }
    dropped.clear();
    if (on_close_) {
        on_close_();
    }
    std::lock_guard lock(end_mutex_);
    ended_ = true;
    end_cv_.notify_all();
}

void Connection::serve(std::vector<std::uint8_t> message) {
    WireReader r(message.data(), message.size());
    const std::uint8_t kind = r.u8();
    if (kind == kCall) {
        serve_call(r);
    } else {
        serve_release(r);
    }
}

void Connection::serve_release(WireReader& r) {
    const std::uint64_t object = r.u64();
    const std::uint32_t count = r.u32();
    if (!r.ok() || !r.at_end()) {
        close();
        return;
    }
    // Declared outside the locked block so that the object's last reference goes after the unlock,
    // as its destructor may run arbitrary code.
    Export dropped;
    {
        std::lock_guard lock(export_mutex_);
        const auto it = exports_.find(object);
        if (it == exports_.end() || it->second.pinned || count > it->second.refs) {
            close();  // gives back what it never received
            return;
        }
        // The count can be lower than refs when another reference was sent while the release was
        // on its way. With refs at 3 and a release of 2, one remains and the number stays valid
        // for the peer's new manager.
        it->second.refs -= count;
        if (it->second.refs == 0) {
            export_ids_.erase(it->second.identity.get());
            dropped = std::move(it->second);
            exports_.erase(it);
        }
    }
}

void Connection::serve_call(WireReader& r) {
    const std::uint32_t call_id = r.u32();
    const std::uint64_t object = r.u64();
    const IID iid = r.guid();
    const std::uint16_t method = r.u16();
    if (!r.ok()) {
        close();
        return;
    }
    WireWriter w;
    w.u8(kReply);
    w.u32(call_id);
    if (method == kQueryInterface) {
        const IID asked = r.guid();
        if (!r.ok() || !r.at_end()) {
            close();
            return;
        }
        HRESULT hr = S_OK;
        ComPtr<IUnknown> p = exported_interface(object, asked, &hr);
        if (hr == RPC_E_INVALID_DATA) {
            close();  // no such object
            return;
        }
        // The status is S_OK because the question was answered; the answer itself, E_NOINTERFACE
        // included, travels as the result.
        w.i32(S_OK);
        w.i32(hr);
        (void)send(w);
        return;
    }
    const rpc::InterfaceInfo* info = rpc::find_interface(iid);
    HRESULT hr = S_OK;
    ComPtr<IUnknown> target = info == nullptr ? nullptr : exported_interface(object, iid, &hr);
    if (!target) {
        close();  // a call the peer could not have made through a proxy
        return;
    }
    // Written ahead of the outcome because dispatch appends to the same writer. If dispatch fails,
    // this reply is discarded and a fresh one holding only kind, call id and failed status is
    // sent.
    w.i32(S_OK);
    rpc::Encoder e{*this, w};
    rpc::Decoder d{*this, r};
    HRESULT status = info->dispatch(target.get(), method, d, e);
    if (SUCCEEDED(status) && w.too_large()) {
        status = CALVEX_E_WIRE_TOO_LARGE;  // the caller learns it; the connection goes on
    }
    if (status == RPC_E_INVALID_DATA) {
        close();
        return;
    }
    if (FAILED(status)) {
        WireWriter failed;
        failed.u8(kReply);
        failed.u32(call_id);
        failed.i32(status);
        (void)send(failed);
        return;
    }
    (void)send(w);
}
