#include "platform/rpc/endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/sync/clock.h"
#include "platform/trace/trace.h"

namespace {

// How often a waiting acquire() tries the lock again.
constexpr DWORD kLockRetryMs = 5;
// How often a client tries again to connect to a server whose queue is full.
constexpr int kConnectRetryMs = 5;

using SteadyClock = std::chrono::steady_clock;

// The socket address of `path`; false when it does not fit (with its terminating zero).
bool make_address(const std::string& path, sockaddr_un* addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path)) {
        return false;
    }
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

std::array<unsigned char, kGreetingSize> encode_greeting(HRESULT hr) {
    const auto bits = static_cast<std::uint32_t>(hr);
    return {static_cast<unsigned char>(kGreetingMagic[0]),
            static_cast<unsigned char>(kGreetingMagic[1]),
            static_cast<unsigned char>(kGreetingMagic[2]),
            static_cast<unsigned char>(kGreetingMagic[3]),
            static_cast<unsigned char>(bits & 0xFF),
            static_cast<unsigned char>((bits >> 8) & 0xFF),
            static_cast<unsigned char>((bits >> 16) & 0xFF),
            static_cast<unsigned char>((bits >> 24) & 0xFF)};
}

// Sends the greeting without blocking and without SIGPIPE: 8 bytes always fit the empty send
// buffer of a fresh connection, so anything short means the peer is gone.
bool send_greeting(int fd, HRESULT hr) {
    const auto bytes = encode_greeting(hr);
    for (;;) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n == static_cast<ssize_t>(bytes.size());
    }
}

bool peer_uid(int fd, uid_t* uid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
        return false;
    }
    *uid = cred.uid;
    return true;
}

bool default_peer_check(uid_t peer) {
    return peer_uid_allowed(peer, ::geteuid());
}

// Reads the 8 greeting bytes by `deadline`. S_OK with the greeting's result in *greeted;
// HRESULT_TIMEOUT when the deadline passed; E_FAIL when the connection ended or failed first.
HRESULT read_greeting(int fd, SteadyClock::time_point deadline, HRESULT* greeted) {
    std::array<unsigned char, kGreetingSize> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(SteadyClock::duration::zero(), deadline - SteadyClock::now()));
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc < 0) {
            return E_FAIL;
        }
        if (rc == 0) {
            return HRESULT_TIMEOUT;
        }
        const ssize_t n = ::recv(fd, bytes.data() + got, bytes.size() - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return E_FAIL;
        }
        got += static_cast<std::size_t>(n);
    }
    if (std::memcmp(bytes.data(), kGreetingMagic, sizeof(kGreetingMagic)) != 0) {
        return E_FAIL;
    }
    *greeted = static_cast<HRESULT>(static_cast<std::uint32_t>(bytes[4]) |
                                    (static_cast<std::uint32_t>(bytes[5]) << 8) |
                                    (static_cast<std::uint32_t>(bytes[6]) << 16) |
                                    (static_cast<std::uint32_t>(bytes[7]) << 24));
    return S_OK;
}

// Waits for the listening socket or the wake descriptor. True when the socket is readable;
// false when woken (or polling fails, which leaves nothing to wait for either).
bool wait_for_client(int listen_fd, int wake_fd) {
    for (;;) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int rc = ::poll(p, 2, -1);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc < 0 || (p[1].revents & POLLIN) != 0) {
            return false;
        }
        if (p[0].revents != 0) {
            return true;  // accept4 tells what it was
        }
    }
}

}  // namespace

std::string endpoint_socket_path(const std::string& dir, const GUID& appid) {
    return dir + "/" + guid_format(appid) + ".sock";
}

std::string endpoint_lock_path(const std::string& dir, const GUID& appid) {
    return dir + "/" + guid_format(appid) + ".lock";
}

bool peer_uid_allowed(uid_t peer, uid_t own) {
    return peer == own || peer == 0;
}

// EndpointLock

HRESULT EndpointLock::acquire(const std::string& dir, const GUID& appid, DWORD timeout_ms) {
    if (fd_.valid()) {
        return E_UNEXPECTED;
    }
    const std::string path = endpoint_lock_path(dir, appid);
    UniqueFd fd;
    do {
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) {
        return E_FAIL;
    }
    Clock& clock = current_clock();
    const std::uint64_t start = clock.tick_ms();
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            fd_ = std::move(fd);
            return S_OK;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return E_FAIL;
        }
        const std::uint64_t waited = clock.tick_ms() - start;
        if (timeout_ms != INFINITE && waited >= timeout_ms) {
            return kEndpointLockTimeout;
        }
        const DWORD left =
            timeout_ms == INFINITE ? kLockRetryMs : static_cast<DWORD>(timeout_ms - waited);
        clock.sleep_ms(std::min(kLockRetryMs, left));
    }
}

void EndpointLock::release() {
    fd_.reset();
}

// EndpointListener

EndpointListener::EndpointListener() : EndpointListener(PeerCheck(default_peer_check)) {}

EndpointListener::EndpointListener(PeerCheck accept_peer)
    : accept_peer_(accept_peer ? std::move(accept_peer) : PeerCheck(default_peer_check)) {}

EndpointListener::~EndpointListener() {
    close();
}

HRESULT EndpointListener::listen(const std::string& dir, const GUID& appid) {
    std::lock_guard guard(mutex_);
    if (listen_fd_.valid()) {
        return E_UNEXPECTED;
    }
    const std::string path = endpoint_socket_path(dir, appid);
    sockaddr_un addr{};
    if (!make_address(path, &addr)) {
        return kEndpointPathTooLong;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return E_FAIL;
    }
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!sock.valid() || !wake.valid()) {
        return E_FAIL;
    }
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return E_FAIL;
    }
    // From here on the file is ours: remove it again on any failure.
    struct stat st {};
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 ||
        ::listen(sock.get(), SOMAXCONN) != 0) {
        ::unlink(path.c_str());
        return E_FAIL;
    }
    listen_fd_ = std::move(sock);
    wake_fd_ = std::move(wake);
    path_ = path;
    bound_dev_ = st.st_dev;
    bound_ino_ = st.st_ino;
    closing_ = false;
    return S_OK;
}

HRESULT EndpointListener::accept(int* fd) {
    if (fd == nullptr) {
        return E_POINTER;
    }
    *fd = -1;
    int listen_fd = -1;
    int wake_fd = -1;
    std::string path;
    {
        std::lock_guard guard(mutex_);
        if (closing_ || !listen_fd_.valid()) {
            return E_ABORT;
        }
        ++accepting_;
        listen_fd = listen_fd_.get();
        wake_fd = wake_fd_.get();
        path = path_;
    }
    // The descriptors stay open until the last accept() has left (close() waits for it).
    struct Leave {
        EndpointListener* self;
        ~Leave() {
            std::lock_guard guard(self->mutex_);
            --self->accepting_;
            self->left_.notify_all();
        }
    } leave{this};

    for (;;) {
        if (!wait_for_client(listen_fd, wake_fd)) {
            return E_ABORT;
        }
        UniqueFd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.valid()) {
            // Another accept() took it, a signal came, or the client gave up while queued.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                errno == ECONNABORTED) {
                continue;
            }
            return E_FAIL;
        }
        uid_t uid = 0;
        if (!peer_uid(conn.get(), &uid)) {
            continue;
        }
        if (!accept_peer_(uid)) {
            const std::string line = path + " peer uid " + std::to_string(uid) + " refused";
            save_trace_msg(line.data(), static_cast<int>(line.size()));
            (void)send_greeting(conn.get(), E_ACCESSDENIED);  // closed below either way
            continue;
        }
        if (!send_greeting(conn.get(), S_OK)) {
            continue;  // the client is gone already
        }
        *fd = conn.release();
        return S_OK;
    }
}

void EndpointListener::close() {
    std::unique_lock lock(mutex_);
    if (!listen_fd_.valid()) {
        return;
    }
    closing_ = true;
    const std::uint64_t one = 1;
    // The counter cannot overflow from one write per close; a failure leaves nobody to wake.
    (void)!::write(wake_fd_.get(), &one, sizeof(one));
    left_.wait(lock, [this] { return accepting_ == 0; });
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == bound_dev_ &&
        st.st_ino == bound_ino_) {
        ::unlink(path_.c_str());
    }
    listen_fd_.reset();
    wake_fd_.reset();
    path_.clear();
    closing_ = false;
}

std::string EndpointListener::path() const {
    std::lock_guard guard(mutex_);
    return path_;
}

// Client

HRESULT connect_endpoint(const std::string& dir, const GUID& appid, int* fd) {
    return connect_endpoint(dir, appid, ConnectOptions{}, fd);
}

HRESULT connect_endpoint(const std::string& dir, const GUID& appid, const ConnectOptions& options,
                         int* fd) {
    if (fd == nullptr) {
        return E_POINTER;
    }
    *fd = -1;
    sockaddr_un addr{};
    if (!make_address(endpoint_socket_path(dir, appid), &addr)) {
        return kEndpointPathTooLong;
    }
    // Connecting and the greeting share the time-out: a server that stopped accepting, with
    // its queue full, makes a blocking connect wait without end.
    const auto deadline =
        SteadyClock::now() + std::chrono::milliseconds(options.greeting_timeout_ms);
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) {
        return E_FAIL;
    }
    // A Unix socket connects at once or not at all (EAGAIN: the queue is full); a try that a
    // signal interrupted or the full queue turned away is repeated.
    while (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        switch (errno) {
            case EINTR:
                continue;
            case EAGAIN:
                if (SteadyClock::now() >= deadline) {
                    return HRESULT_TIMEOUT;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRetryMs));
                continue;
            case ENOENT:
            case ECONNREFUSED:
                return kEndpointNoServer;
            case EACCES:
            case EPERM:
                return E_ACCESSDENIED;
            default:
                return E_FAIL;
        }
    }
    const int flags = ::fcntl(sock.get(), F_GETFL);
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return E_FAIL;
    }
    uid_t uid = 0;
    if (!peer_uid(sock.get(), &uid)) {
        return E_FAIL;
    }
    const bool allowed =
        options.accept_server ? options.accept_server(uid) : default_peer_check(uid);
    if (!allowed) {
        return E_ACCESSDENIED;
    }
    HRESULT greeted = E_FAIL;
    const HRESULT hr = read_greeting(sock.get(), deadline, &greeted);
    if (FAILED(hr)) {
        return hr;
    }
    if (greeted != S_OK) {
        return FAILED(greeted) ? greeted : E_FAIL;
    }
    *fd = sock.release();
    return S_OK;
}
