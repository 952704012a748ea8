// The local server's endpoint: its lock, its socket and the greeting a connection starts with.
//
// Both live in the runtime directory (platform/rpc/runtime_dir.h), named after the server's
// AppID in registry form:
//   {dir}/{AppID}.lock  a server holds an exclusive flock on it for as long as it serves. A
//                       second server waits for it; a server that died lets it go with its
//                       process, so a socket file found while holding the lock is stale.
//   {dir}/{AppID}.sock  the AF_UNIX stream socket the server listens on (mode 0600).
//
// Each side checks the other's uid (SO_PEERCRED): it must be the effective uid of the checking
// process or root. A server that refuses a client still tells it why before closing.
//
// Greeting: the server's first 8 bytes on every connection it accepts:
//   "CVX1"  4 ASCII bytes;
//   result  the HRESULT as 32-bit little endian: S_OK (the connection is served from here on)
//           or E_ACCESSDENIED (refused; the server closes the connection).
// A client waits at most kGreetingTimeoutMs to be connected and greeted, so a server that
// hangs cannot hang its clients.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "common/guid.h"
#include "common/hresult.h"
#include "platform/rpc/unique_fd.h"
#include "platform/sync/clock.h"  // INFINITE

// acquire() waited its whole time-out while another holder kept the lock (the Win32
// WAIT_TIMEOUT as an HRESULT, 0x80070102).
inline constexpr HRESULT kEndpointLockTimeout = HRESULT_FROM_WIN32(258);
// No server listens: no socket file, or a stale one nobody listens on. The caller may start a
// server and try again.
inline constexpr HRESULT kEndpointNoServer = make_hresult(0xC0040420);
// The socket path does not fit a sockaddr_un (ERROR_FILENAME_EXCED_RANGE as an HRESULT).
inline constexpr HRESULT kEndpointPathTooLong = HRESULT_FROM_WIN32(206);

inline constexpr char kGreetingMagic[4] = {'C', 'V', 'X', '1'};
inline constexpr std::size_t kGreetingSize = 8;
inline constexpr DWORD kGreetingTimeoutMs = 5000;

// {dir}/{AppID}.sock and {dir}/{AppID}.lock.
std::string endpoint_socket_path(const std::string& dir, const GUID& appid);
std::string endpoint_lock_path(const std::string& dir, const GUID& appid);

// Decides whether a peer of uid `peer` may be talked to.
using PeerCheck = std::function<bool(uid_t peer)>;
// The rule both sides apply unless a test injects another: the own uid or root.
bool peer_uid_allowed(uid_t peer, uid_t own);

// The server's lock. Held from a successful acquire() until release() or destruction; one
// holder per file at a time, across processes and across objects of one process.
class EndpointLock {
  public:
    EndpointLock() = default;
    ~EndpointLock() = default;  // the descriptor's close gives the lock up
    EndpointLock(const EndpointLock&) = delete;
    EndpointLock& operator=(const EndpointLock&) = delete;

    // Opens or creates {dir}/{AppID}.lock (0600, not through a symbolic link) and takes the
    // lock, trying again every few milliseconds of current_clock() until `timeout_ms` have
    // passed (0: one try; INFINITE: no limit). S_OK when held; kEndpointLockTimeout when the
    // time ran out; E_FAIL when the file cannot be opened or locked; E_UNEXPECTED when this
    // object holds it already.
    CALVEX_NODISCARD HRESULT acquire(const std::string& dir, const GUID& appid, DWORD timeout_ms);
    void release();
    bool held() const { return fd_.valid(); }

  private:
    UniqueFd fd_;
};

// The server's listening socket. accept() may run on several threads while close() runs on
// another.
class EndpointListener {
  public:
    // Accepts peers that peer_uid_allowed(peer, geteuid()) lets through.
    EndpointListener();
    // Accepts peers that `accept_peer` lets through (tests: the refusal path, which a peer of
    // the own uid or root could not reach otherwise).
    explicit EndpointListener(PeerCheck accept_peer);
    ~EndpointListener();  // close()
    EndpointListener(const EndpointListener&) = delete;
    EndpointListener& operator=(const EndpointListener&) = delete;

    // Removes a socket file left at the path (the caller holds the EndpointLock, so no live
    // server owns it), binds there, makes the file 0600 and listens. kEndpointPathTooLong when
    // the path does not fit; E_UNEXPECTED when listening already; E_FAIL when a system call
    // fails.
    CALVEX_NODISCARD HRESULT listen(const std::string& dir, const GUID& appid);

    // Waits for a client the peer check lets through, greets it with S_OK and hands its
    // connected socket (blocking, close-on-exec) to the caller, who owns it. A refused client
    // is traced ("<socket path> peer uid <n> refused"), greeted with E_ACCESSDENIED and closed;
    // one that vanished before its greeting is closed; either way the wait goes on. E_ABORT
    // when close() ended the wait or the listener is not listening; E_POINTER for no output;
    // E_FAIL when accepting fails (no descriptors left). *fd is -1 on failure.
    CALVEX_NODISCARD HRESULT accept(int* fd);

    // Wakes every accept() and waits for them to leave (so not to be called from a peer check),
    // then closes the socket and removes the socket file if it is still the one bound here (a newer
    // server's file is left alone). listen() may be called again afterwards.
    void close();

    // The socket path while listening (empty before).
    std::string path() const;

  private:
    PeerCheck accept_peer_;
    // Lock order: alone; accept() holds it only on entry and exit, never while waiting.
    mutable std::mutex mutex_;
    std::condition_variable left_;  // an accept() left
    int accepting_ = 0;             // accept() calls inside their wait
    bool closing_ = false;
    UniqueFd listen_fd_;
    UniqueFd wake_fd_;  // an eventfd: close() makes it readable
    std::string path_;
    dev_t bound_dev_ = 0;
    ino_t bound_ino_ = 0;
};

struct ConnectOptions {
    // Whether the server's uid is acceptable; empty: peer_uid_allowed(uid, geteuid()).
    PeerCheck accept_server;
    // For connecting (a server's full queue) and the greeting together.
    DWORD greeting_timeout_ms = kGreetingTimeoutMs;
};

// Connects to the server at {dir}/{AppID}.sock, checks its uid and reads its greeting.
// S_OK: *fd is the connected socket (blocking, close-on-exec), owned by the caller. Otherwise
// *fd is -1 and the socket is closed:
//   kEndpointNoServer     no socket file, or nobody listens on it;
//   E_ACCESSDENIED        the server's uid is refused, or the server refused this client
//                         (its greeting), or the socket file is not open to this user;
//   HRESULT_TIMEOUT       not connected and greeted within the time-out;
//   E_FAIL                a greeting with another magic, one cut short, a success other than
//                         S_OK, or a failing system call;
//   kEndpointPathTooLong  the path does not fit a sockaddr_un;
//   any other failure the server greeted with.
CALVEX_NODISCARD HRESULT connect_endpoint(const std::string& dir, const GUID& appid, int* fd);
CALVEX_NODISCARD HRESULT connect_endpoint(const std::string& dir, const GUID& appid,
                                          const ConnectOptions& options, int* fd);
