// The local server's endpoint: runtime directory, lock, listener, client and greeting.
//
// Sockets, files and environment variables are real; every test has its own directory. Fake
// servers and clients here use plain system calls and write the greeting bytes by hand, so the
// format is checked against an independent reading of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/rpc/endpoint.h"
#include "platform/rpc/runtime_dir.h"
#include "platform/sync/clock.h"
#include "platform/trace/trace.h"
#include "tests/support/oracles.h"

namespace fs = std::filesystem;

namespace {

// Every test uses this one id; they stay apart because socket and lock paths are built from the
// test's own directory plus the id. The path test below spells the id out as text, so the two must
// change together.
constexpr GUID kAppId = make_guid("{8A1DB1E0-11CD-416F-B147-D01D337A08ED}");
// A bound for a broken build, not a timing.
constexpr auto kGenerous = std::chrono::seconds(30);

// Sets or clears an environment variable for its life, then puts the old value back.
class EnvVar {
  public:
    // The old value is copied into a string before the variable is changed, because the pointer
    // from getenv may not survive a later setenv or unsetenv.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    // A variable that was unset before becomes unset again, not empty.
    ~EnvVar() { set(old_ ? old_->c_str() : nullptr); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

  private:
    // A null value unsets the variable while "" sets it to empty. The runtime directory test
    // depends on that difference.
    void set(const char* value) {
        if (value == nullptr) {
            ::unsetenv(name_);
        } else {
            ::setenv(name_, value, 1);
        }
    }
    // Just the pointer is kept, so the name must outlive the object; callers here pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A directory of the test's own (mkdtemp: mode 0700, so fit to be a runtime directory), which
// also takes the trace file.
class EndpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
        // string, and dir_ can be set only afterwards.
        std::string tmpl = (fs::temp_directory_path() / "calvex-rpc-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        trace_dir_.emplace("CALVEX_TRACE_DIR", dir_.c_str());
    }
    void TearDown() override {
        // The trace variable goes back to its old value before the directory it names is removed.
        trace_dir_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string sock_path() const { return endpoint_socket_path(dir_, kAppId); }

    std::string dir_;
    std::optional<EnvVar> trace_dir_;
};

// Plain-socket helpers for fakes.
UniqueFd raw_socket() {
    return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// The struct starts zeroed and at most size - 1 bytes are copied, so sun_path stays terminated. A
// longer path would be cut silently, so callers must pass one that fits.
sockaddr_un address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

// bind creates the socket file, and closing the descriptor does not remove it. Tests use this to
// leave a stale file by dropping the result at once. For the same reason a second bind at the path
// fails until the file is unlinked.
UniqueFd raw_listen(const std::string& path, int backlog = 8) {
    UniqueFd fd = raw_socket();
    const sockaddr_un addr = address_of(path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
        return UniqueFd();
    }
    return fd;
}

// The connect succeeds as soon as the connection sits in the listener's queue, so no accept has to
// be running yet.
UniqueFd raw_connect(const std::string& path) {
    UniqueFd fd = raw_socket();
    const sockaddr_un addr = address_of(path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ADD_FAILURE() << "cannot connect to " << path << ": " << std::strerror(errno);
        return UniqueFd();
    }
    return fd;
}

// There is a single send and no loop: a short write counts as failure, which is enough for
// messages of a few bytes. MSG_NOSIGNAL turns a vanished peer into an error return instead of a
// signal that would end the test process.
bool send_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// Up to n bytes, fewer when the peer closes; waits at most kGenerous.
std::string recv_n(int fd, std::size_t n) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        // Polling in slices of 100 ms lets the loop look at the deadline again. A timed-out or
        // interrupted poll simply goes round once more.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[64];
        // The read is capped at what is still wanted, so bytes beyond n stay in the socket for the
        // next call.
        const ssize_t got = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        // Zero means the peer closed and a negative value means an error; both end the loop with
        // whatever has arrived so far.
        if (got <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// The 8 greeting bytes, written out by hand.
std::string greeting_bytes(std::uint32_t result) {
    std::string g = "CVX1";
    // The result goes out lowest byte first: 0x80070005 becomes 05 00 07 80 after the four magic
    // characters.
    for (int shift = 0; shift < 32; shift += 8) {
        g.push_back(static_cast<char>((result >> shift) & 0xFF));
    }
    return g;
}

// lstat looks at the name itself, so a symbolic link whose target is missing still counts as
// existing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The default result is a failure, so an Accepted that was not filled in by accept() also fails
// the caller's check for S_OK.
struct Accepted {
    HRESULT hr = E_UNEXPECTED;
    UniqueFd fd;
};

// The task holds a reference to the listener, and the destructor of a future from std::async
// blocks until the task ends. Whoever leaves scope early therefore needs something that makes
// accept() return, or the test hangs.
std::future<Accepted> accept_async(EndpointListener& listener) {
    return std::async(std::launch::async, [&listener] {
        Accepted a;
        int fd = -1;
        a.hr = listener.accept(&fd);
        // From here the descriptor is owned, so it is closed even if the test drops the future
        // unread.
        a.fd.reset(fd);
        return a;
    });
}

// A future can be read once, so call this once for each accept_async. After a timeout the task is
// still running and the future's destructor will still wait for it.
Accepted await(std::future<Accepted>& f) {
    if (f.wait_for(kGenerous) != std::future_status::ready) {
        ADD_FAILURE() << "accept() did not return";
        return Accepted{};
    }
    return f.get();
}

// Both directions of a connection carry bytes.
void expect_exchange(int client, int server) {
    // An ASSERT in a helper returns from the helper alone; the calling test carries on with the
    // failure recorded.
    ASSERT_TRUE(send_all(client, "ping"));
    EXPECT_EQ(recv_n(server, 4), "ping");
    ASSERT_TRUE(send_all(server, "pong!"));
    EXPECT_EQ(recv_n(client, 5), "pong!");
}

// Runtime directory

TEST_F(EndpointTest, RuntimeDirectoryPathFollowsTheEnvironmentInOrder) {
    const std::string fallback = "/tmp/calvex-" + std::to_string(::geteuid());
    struct Case {
        const char* calvex;  // nullptr: unset
        const char* xdg;
        std::string expected;
    };
    // CALVEX_RUNTIME_DIR wins and is used as it stands, XDG_RUNTIME_DIR gets "/calvex" added, and
    // the directory in /tmp named after the effective uid comes last. An empty value counts as
    // unset: "" with "/run/user/7" gives "/run/user/7/calvex". A trailing slash is dropped, so no
    // doubled slash appears.
    const Case cases[] = {
        {"/srv/own", "/run/user/7", "/srv/own"},
        {"/srv/own/", nullptr, "/srv/own"},
        {"", "/run/user/7", "/run/user/7/calvex"},
        {nullptr, "/run/user/7/", "/run/user/7/calvex"},
        {nullptr, "", fallback},
        {"", nullptr, fallback},
        {nullptr, nullptr, fallback},
    };
    for (const Case& c : cases) {
        // Both variables are set or cleared in each round and restored at its end, so neither the
        // caller's environment nor the previous case leaks in.
        EnvVar calvex("CALVEX_RUNTIME_DIR", c.calvex);
        EnvVar xdg("XDG_RUNTIME_DIR", c.xdg);
        EXPECT_EQ(runtime_directory_path(), c.expected)
            << "CALVEX_RUNTIME_DIR=" << (c.calvex ? c.calvex : "(unset)")
            << " XDG_RUNTIME_DIR=" << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST_F(EndpointTest, RuntimeDirectoryCreatesTheLastComponentPrivate) {
    const std::string xdg = dir_ + "/xdg";
    // The parent has to exist already, as the function under test creates just the "calvex"
    // directory inside it.
    ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
    EnvVar calvex("CALVEX_RUNTIME_DIR", nullptr);
    EnvVar xdg_var("XDG_RUNTIME_DIR", xdg.c_str());
    // A umask that takes the owner's write bit: the directory is still made 0700.
    const mode_t old_mask = ::umask(0277);
    std::string path;
    // With mask 0277, a plain mkdir with 0700 would give 0700 & ~0277 = 0500. The check for 0700
    // below passes only if the mode is also set explicitly.
    const HRESULT hr = runtime_directory(&path);
    ::umask(old_mask);
    // The mask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early.
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(path, xdg + "/calvex");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 07777 brings the set-id and sticky bits into the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Found again as it is.
    std::string again;
    EXPECT_EQ(runtime_directory(&again), S_OK);
    EXPECT_EQ(again, path);
    EXPECT_EQ(runtime_directory(nullptr), E_POINTER);
}

TEST_F(EndpointTest, RuntimeDirectoryRefusesWhatOthersCouldReach) {
    // Giving a directory to another uid takes root, so that case is skipped for ordinary users.
    const bool root = ::geteuid() == 0;
    // Both links point here. The last check of the test shows that this directory is acceptable by
    // itself, so their refusal must come from the link.
    const std::string good = dir_ + "/good";
    ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::function<std::string()> make;  // returns the path to try
        HRESULT expected;
        bool needs_root;
    };
    const Case cases[] = {
        {"mode 0755",
         [&] {
             // The mode is set with chmod because mkdir filters its mode through the umask, which
             // could quietly strip the very bits under test.
             const std::string p = dir_ + "/open";
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0755);
             return p;
         },
         E_ACCESSDENIED, false},
        {"mode 0701 (others may enter)",
         [&] {
             // A lone execute bit allows no listing, but it does let others open a file whose name
             // they know.
             const std::string p = dir_ + "/enter";
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0701);
             return p;
         },
         E_ACCESSDENIED, false},
        {"symbolic link to a good directory",
         [&] {
             const std::string p = dir_ + "/link";
             (void)!::symlink(good.c_str(), p.c_str());
             return p;
         },
         E_ACCESSDENIED, false},
        {"the same link with a trailing slash",
         [&] {
             // With a trailing slash the system resolves the link even for lstat, so a check on
             // the path as given would see the good directory. The slash has to go before the
             // look.
             const std::string p = dir_ + "/link2";
             (void)!::symlink(good.c_str(), p.c_str());
             return p + "/";
         },
         E_ACCESSDENIED, false},
        {"a regular file",
         [&] {
             const std::string p = dir_ + "/file";
             // The temporary closes the descriptor at the end of the statement; just the empty
             // file remains.
             UniqueFd(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
             return p;
         },
         E_ACCESSDENIED, false},
        {"owned by another uid",
         [&] {
             const std::string p = dir_ + "/theirs";
             ::mkdir(p.c_str(), 0700);
             (void)!::chown(p.c_str(), 4242, 4242);
             return p;
         },
         E_ACCESSDENIED, true},
        {"missing parent", [&] { return dir_ + "/no/such"; }, E_FAIL, false},
    };
    for (const Case& c : cases) {
        // The skip comes before make() is called, so without root the directory is not even
        // created.
        if (c.needs_root && !root) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const std::string p = c.make();
        EnvVar calvex("CALVEX_RUNTIME_DIR", p.c_str());
        // A refused call must leave the output string alone, unlike connect_endpoint, which sets
        // its descriptor to -1 on failure.
        std::string path = "unchanged";
        EXPECT_EQ(runtime_directory(&path), c.expected);
        EXPECT_EQ(path, "unchanged");
    }
    EXPECT_FALSE(exists(dir_ + "/no")) << "a parent was created";
    EXPECT_EQ(ensure_private_directory(good), S_OK);
}

// Paths

TEST_F(EndpointTest, FilesAreNamedAfterTheAppIdInRegistryForm) {
    // The name has braces, hyphens and capital hex digits, and the socket and lock files differ
    // only in their suffix.
    EXPECT_EQ(endpoint_socket_path("/run/x", kAppId),
              "/run/x/{8A1DB1E0-11CD-416F-B147-D01D337A08ED}.sock");
    EXPECT_EQ(endpoint_lock_path("/run/x", kAppId),
              "/run/x/{8A1DB1E0-11CD-416F-B147-D01D337A08ED}.lock");
}

// EndpointLock

TEST_F(EndpointTest, SecondHolderWaitsUntilTheFirstReleases) {
    // The manual clock shows the second holder asleep between tries, i.e. refused at least
    // once, before the first lets go.
    ManualClock clock;
    ScopedClock installed(clock);
    EndpointLock first;
    ASSERT_EQ(first.acquire(dir_, kAppId, 0), S_OK);
    EXPECT_TRUE(first.held());
    // A second acquire on an object that already holds the lock is misuse, and its result differs
    // from the timeout that a competing holder gets.
    EXPECT_EQ(first.acquire(dir_, kAppId, 0), E_UNEXPECTED);

    // Declared before the future, so on an early exit the future's destructor waits for the task
    // while the lock it uses is still alive.
    EndpointLock second;
    auto waited =
        std::async(std::launch::async, [&] { return second.acquire(dir_, kAppId, INFINITE); });
    ASSERT_TRUE(clock.await_waiters(1));
    // The release has to come before the clock moves. The other way round, the second holder would
    // wake, be refused again and go back to sleep with nobody left to advance the clock.
    first.release();
    EXPECT_FALSE(first.held());
    clock.advance(1000);
    ASSERT_EQ(waited.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(waited.get(), S_OK);
    EXPECT_TRUE(second.held());
}

TEST_F(EndpointTest, LockTimeOutHasItsOwnResultAndDestructionReleases) {
    // The optional lets the test destroy the lock at a chosen moment, without calling release().
    std::optional<EndpointLock> first(std::in_place);
    ASSERT_EQ(first->acquire(dir_, kAppId, 0), S_OK);
    EndpointLock second;
    // Zero means one try without waiting, and 50 runs through some waiting; both must end in the
    // same result. The object stays usable after these failures, as the acquire further down
    // shows.
    for (const DWORD timeout_ms : {0u, 50u}) {
        EXPECT_EQ(second.acquire(dir_, kAppId, timeout_ms), kEndpointLockTimeout) << timeout_ms;
        EXPECT_FALSE(second.held());
    }
    EXPECT_EQ(kEndpointLockTimeout, make_hresult(0x80070102));
    first.reset();
    EXPECT_EQ(second.acquire(dir_, kAppId, 0), S_OK);

    // The file is private and not reached through a symbolic link.
    struct stat st {};
    ASSERT_EQ(::stat(endpoint_lock_path(dir_, kAppId).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string other_dir = dir_ + "/other";
    ASSERT_EQ(::mkdir(other_dir.c_str(), 0700), 0);
    const std::string target = dir_ + "/target";
    // The link's target does not exist, so an open that followed the link would create it. Its
    // absence afterwards shows that the link was not followed.
    ASSERT_EQ(::symlink(target.c_str(), endpoint_lock_path(other_dir, kAppId).c_str()), 0);
    EndpointLock linked;
    EXPECT_EQ(linked.acquire(other_dir, kAppId, 0), E_FAIL);
    EXPECT_FALSE(exists(target));
}

TEST_F(EndpointTest, LockIsExclusiveAcrossProcessesAndEndsWithTheHolder) {
    // The child reports on the first pipe whether it got the lock. On the second, the parent lets
    // it go simply by closing its end.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    UniqueFd ready_r(ready[0]), ready_w(ready[1]), go_r(go[0]), go_w(go[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ready_r.reset();
        // If the child kept its own copy of this write end, its read below would not see the end
        // of the pipe when the parent closes, and both processes would wait for ever.
        go_w.reset();
        // _exit runs no destructors, so this object does not release the lock itself; the end of
        // the process has to do it.
        EndpointLock lock;
        // The outcome travels as a byte because a gtest failure recorded in the child would not
        // reach the parent.
        const char c = lock.acquire(dir_, kAppId, 10000) == S_OK ? 'y' : 'n';
        (void)!::write(ready_w.get(), &c, 1);
        char ignored;
        (void)!::read(go_r.get(), &ignored, 1);  // returns when told or when the parent is gone
        ::_exit(0);                              // the lock goes with the process
    }
    // Without this, a child that died before writing would leave the parent's read blocked, as the
    // parent itself would still hold the pipe open.
    ready_w.reset();
    go_r.reset();
    char c = 0;
    ASSERT_EQ(::read(ready_r.get(), &c, 1), 1);
    ASSERT_EQ(c, 'y');

    EndpointLock mine;
    EXPECT_EQ(mine.acquire(dir_, kAppId, 50), kEndpointLockTimeout);
    go_w.reset();
    int status = 0;
    // Waiting for the child first makes sure that the process is gone before the parent tries the
    // lock again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(mine.acquire(dir_, kAppId, 10000), S_OK);
}

// Listener and client

TEST_F(EndpointTest, ClientAndServerExchangeBytes) {
    // Declared before the listener, so it is destroyed after it. If an ASSERT ends the test early,
    // the listener goes first and ends the pending accept(), which the future's destructor then
    // waits for.
    std::future<Accepted> accepted;
    EndpointListener listener;
    ASSERT_EQ(listener.listen(dir_, kAppId), S_OK);
    EXPECT_EQ(listener.path(), sock_path());
    EXPECT_EQ(listener.listen(dir_, kAppId), E_UNEXPECTED);
    struct stat st {};
    ASSERT_EQ(::lstat(sock_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // accept() needs its own thread: connect_endpoint returns after reading the greeting, and the
    // listener sends that from inside accept().
    accepted = accept_async(listener);
    int raw = -1;
    ASSERT_EQ(connect_endpoint(dir_, kAppId, &raw), S_OK);
    UniqueFd client(raw);
    Accepted server = await(accepted);
    ASSERT_EQ(server.hr, S_OK);
    expect_exchange(client.get(), server.fd.get());
}

TEST_F(EndpointTest, NoServerHasItsOwnResult) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    // The two cases fail differently in the system, one with no such file and the other with
    // connection refused, yet both must come back as "no server".
    const Case cases[] = {
        {"no socket file", [] {}},
        {"a stale socket file", [&] { raw_listen(sock_path()); }},  // closed at once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(sock_path().c_str());
        c.prepare();
        // Starting from 7, a value connect_endpoint must not leave in place, proves that it wrote
        // -1 on failure. Other tests use the same trick.
        int fd = 7;
        EXPECT_EQ(connect_endpoint(dir_, kAppId, &fd), kEndpointNoServer);
        EXPECT_EQ(fd, -1);
    }
}

TEST_F(EndpointTest, ListenReplacesTheFileOfACrashedServer) {
    // The leftover file would make a plain bind fail with "address in use", so listen() has to
    // clear it away first.
    raw_listen(sock_path());  // a server that died without cleaning up
    ASSERT_TRUE(exists(sock_path()));
    std::future<Accepted> accepted;
    EndpointListener listener;
    ASSERT_EQ(listener.listen(dir_, kAppId), S_OK);
    accepted = accept_async(listener);
    int raw = -1;
    ASSERT_EQ(connect_endpoint(dir_, kAppId, &raw), S_OK);
    UniqueFd client(raw);
    Accepted server = await(accepted);
    ASSERT_EQ(server.hr, S_OK);
    expect_exchange(client.get(), server.fd.get());
}

TEST_F(EndpointTest, CloseWakesABlockedAcceptAndRemovesTheFile) {
    std::future<Accepted> accepted;
    // Refusing each peer keeps accept() from returning by itself, so just close() can end it.
    EndpointListener listener([](uid_t) { return false; });
    ASSERT_EQ(listener.listen(dir_, kAppId), S_OK);
    accepted = accept_async(listener);
    // A refused client's answer shows that accept() is inside its wait, and stays there.
    int raw = -1;
    ASSERT_EQ(connect_endpoint(dir_, kAppId, &raw), E_ACCESSDENIED);
    listener.close();
    const Accepted woken = await(accepted);
    EXPECT_EQ(woken.hr, E_ABORT);
    EXPECT_FALSE(woken.fd.valid());
    EXPECT_FALSE(exists(sock_path()));
    EXPECT_EQ(connect_endpoint(dir_, kAppId, &raw), kEndpointNoServer);
    int fd = 7;
    // A closed listener stays closed: a later accept() returns the same E_ABORT at once instead of
    // blocking.
    EXPECT_EQ(listener.accept(&fd), E_ABORT);
    EXPECT_EQ(fd, -1);
}

TEST_F(EndpointTest, CloseLeavesANewerServersFileAlone) {
    EndpointListener old_server;
    ASSERT_EQ(old_server.listen(dir_, kAppId), S_OK);
    // Another server took the path over (it held the lock and found the file stale).
    EndpointListener new_server;
    // This succeeds although the first listener is still open, so the path alone does not keep two
    // servers apart; that is the job of the lock.
    ASSERT_EQ(new_server.listen(dir_, kAppId), S_OK);
    // The old listener must notice that the file at its path is no longer its own. Removing it by
    // name would cut the new server off from its clients.
    old_server.close();
    ASSERT_TRUE(exists(sock_path()));

    std::future<Accepted> accepted = accept_async(new_server);
    int raw = -1;
    EXPECT_EQ(connect_endpoint(dir_, kAppId, &raw), S_OK);
    UniqueFd client(raw);
    EXPECT_EQ(await(accepted).hr, S_OK);
    new_server.close();
    EXPECT_FALSE(exists(sock_path()));
}

TEST_F(EndpointTest, RefusedPeerIsTracedAndTheNextIsServed) {
    // Atomic because the test thread changes it while the accept thread reads it.
    std::atomic<bool> refuse{true};
    std::vector<uid_t> asked;  // written by the accept thread, read after it returned
    std::future<Accepted> accepted;
    EndpointListener listener([&](uid_t uid) {
        asked.push_back(uid);
        return !refuse.load();
    });
    ASSERT_EQ(listener.listen(dir_, kAppId), S_OK);
    accepted = accept_async(listener);

    int raw = 7;
    EXPECT_EQ(connect_endpoint(dir_, kAppId, &raw), E_ACCESSDENIED);
    EXPECT_EQ(raw, -1);
    // The same accept() call is still running: a refusal does not make it return, and it takes the
    // next client under the changed answer.
    refuse = false;
    ASSERT_EQ(connect_endpoint(dir_, kAppId, &raw), S_OK);
    UniqueFd client(raw);
    Accepted server = await(accepted);
    ASSERT_EQ(server.hr, S_OK);
    expect_exchange(client.get(), server.fd.get());

    // Both ends live in this process, so each of the two connections shows the same effective uid.
    EXPECT_EQ(asked, (std::vector<uid_t>{::geteuid(), ::geteuid()}));
    const std::string line = sock_path() + " peer uid " + std::to_string(::geteuid()) + " refused";
    // Exactly one line is expected, so the served client must leave no trace message. The file
    // lies in the test's directory because SetUp pointed the trace variable there.
    EXPECT_EQ(test_support::trace_messages(trace_file_path()), std::vector<std::string>{line});
}

TEST_F(EndpointTest, ListenerGreetsInTheDocumentedBytes) {
    struct Case {
        bool refuse;
        std::string greeting;
    };
    // The length is given because a plain C string would end at the first zero byte, after "CVX1".
    const Case cases[] = {
        {false, std::string("CVX1\0\0\0\0", 8)},
        {true, std::string("CVX1\x05\x00\x07\x80", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refuse ? "refused" : "accepted");
        // In the refused round accept() is still waiting when the scope ends. The listener,
        // declared later, is destroyed first and so lets this future finish.
        std::future<Accepted> accepted;
        EndpointListener listener([&](uid_t) { return !c.refuse; });
        ASSERT_EQ(listener.listen(dir_, kAppId), S_OK);
        accepted = accept_async(listener);
        UniqueFd client = raw_connect(sock_path());
        EXPECT_EQ(recv_n(client.get(), 8), c.greeting);
        if (c.refuse) {
            EXPECT_EQ(recv_n(client.get(), 1), "");  // and then the end of the stream
        } else {
            EXPECT_EQ(await(accepted).hr, S_OK);
        }
    }
}

TEST_F(EndpointTest, ClientRefusesAServerOfAnotherUid) {
    // A fake server greets with S_OK; the client must hang up on it all the same.
    UniqueFd fake = raw_listen(sock_path());
    auto served = std::async(std::launch::async, [&] {
        UniqueFd conn(::accept4(fake.get(), nullptr, nullptr, SOCK_CLOEXEC));
        send_all(conn.get(), greeting_bytes(0));
        return recv_n(conn.get(), 1);  // what the client sent before it closed
    });
    std::vector<uid_t> asked;
    ConnectOptions options;
    // A real server under another uid would need a second account, so the check is replaced by one
    // that records the uid and says no.
    options.accept_server = [&](uid_t uid) {
        asked.push_back(uid);
        return false;
    };
    int raw = 7;
    EXPECT_EQ(connect_endpoint(dir_, kAppId, options, &raw), E_ACCESSDENIED);
    EXPECT_EQ(raw, -1);
    EXPECT_EQ(asked, std::vector<uid_t>{::geteuid()});
    ASSERT_EQ(served.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(served.get(), "");

    // The default check lets a server of the own uid through.
    fake.reset();
    std::future<Accepted> accepted;
    EndpointListener listener;
    ASSERT_EQ(listener.listen(dir_, kAppId), S_OK);
    accepted = accept_async(listener);
    ASSERT_EQ(connect_endpoint(dir_, kAppId, &raw), S_OK);
    UniqueFd client(raw);
    EXPECT_EQ(await(accepted).hr, S_OK);
}

TEST_F(EndpointTest, PeerRuleIsOwnUidOrRoot) {
    struct Case {
        uid_t peer;
        uid_t own;
        bool allowed;
    };
    // The rule is not symmetric: a peer with uid 0 may talk to uid 1000, but a process running as
    // 0 does not accept a peer with uid 1000.
    const Case cases[] = {
        {1000, 1000, true}, {0, 1000, true},  {1001, 1000, false},
        {0, 0, true},       {1000, 0, false}, {65534, 1000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(peer_uid_allowed(c.peer, c.own), c.allowed) << c.peer << " vs " << c.own;
    }
}

TEST_F(EndpointTest, ClientJudgesTheGreeting) {
    struct Case {
        const char* name;
        std::string sent;
        bool hang_up;  // close after sending; otherwise wait for the client to go
        HRESULT expected;
    };
    // Cases that keep the connection open show that the client decides from the bytes alone. The
    // result bytes 0E 00 07 80 are spelled out to pin the order without greeting_bytes. A result
    // of 1 is a success code, yet it is not S_OK and so is refused.
    const Case cases[] = {
        {"accepted", greeting_bytes(0), false, S_OK},
        {"refused", greeting_bytes(0x80070005), true, E_ACCESSDENIED},
        {"another failure, little endian", std::string("CVX1\x0E\x00\x07\x80", 8), true,
         E_OUTOFMEMORY},
        {"a success other than S_OK", greeting_bytes(1), false, E_FAIL},
        {"another magic", "CVX2" + greeting_bytes(0).substr(4), false, E_FAIL},
        {"cut short", std::string("CVX1\0\0", 6), true, E_FAIL},
        {"closed without a word", "", true, E_FAIL},
        {"silent", "", false, HRESULT_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(sock_path().c_str());
        // The file from the previous round had to be unlinked first, since this plain bind fails
        // on an existing name.
        UniqueFd fake = raw_listen(sock_path());
        auto served = std::async(std::launch::async, [&] {
            UniqueFd conn(::accept4(fake.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn.valid() || !send_all(conn.get(), c.sent) || c.hang_up) {
                return;
            }
            recv_n(conn.get(), 1);  // until the client closes
        });
        ConnectOptions options;
        // Short, because the silent case has to run the whole timeout out.
        options.greeting_timeout_ms = 200;
        int raw = 7;
        EXPECT_EQ(connect_endpoint(dir_, kAppId, options, &raw), c.expected);
        UniqueFd client(raw);
        EXPECT_EQ(client.valid(), c.expected == S_OK);
        // In the accepted case the fake server waits for the client to close, so the client must
        // go before the wait on the next line.
        client.reset();
        EXPECT_EQ(served.wait_for(kGenerous), std::future_status::ready);
    }
}

TEST_F(EndpointTest, ClientGivesUpOnAServerThatStoppedAccepting) {
    // Its queue full, a blocking connect would wait for ever.
    UniqueFd fake = raw_listen(sock_path(), 0);
    std::vector<UniqueFd> queued;
    const sockaddr_un addr = address_of(sock_path());
    for (int i = 0; i < 1000; ++i) {
        UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // On a full queue a non-blocking Unix socket reports EAGAIN at once, which marks the point
        // where a blocking connect would hang.
        if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        queued.push_back(std::move(c));
    }
    ASSERT_FALSE(queued.empty());
    // Fewer than 1000 means that the loop ended on a full queue and not at its own limit.
    ASSERT_LT(queued.size(), 1000u);
    ConnectOptions options;
    options.greeting_timeout_ms = 200;
    auto connected = std::async(std::launch::async, [&] {
        int raw = 7;
        const HRESULT hr = connect_endpoint(dir_, kAppId, options, &raw);
        // Closes the descriptor should a connection come about after all; the number itself is
        // still returned for the comparison.
        UniqueFd owned(raw);
        return std::make_pair(hr, raw);
    });
    if (connected.wait_for(kGenerous) != std::future_status::ready) {
        ADD_FAILURE() << "connect_endpoint() waits for the queue";
        // Taking one connection frees a place in the queue, so a stuck connect can finish and
        // get() below returns instead of hanging the test run.
        UniqueFd(::accept4(fake.get(), nullptr, nullptr, SOCK_CLOEXEC));  // lets it go on
    }
    EXPECT_EQ(connected.get(), std::make_pair(HRESULT_TIMEOUT, -1));
}

TEST_F(EndpointTest, ClientThatVanishesDoesNotHurtTheListener) {
    // Without MSG_NOSIGNAL the greeting to a closed peer would raise SIGPIPE and end this
    // process; the refused path sends a greeting as well.
    for (const bool refuse_first : {false, true}) {
        SCOPED_TRACE(refuse_first ? "refused" : "accepted");
        std::atomic<int> seen{0};
        std::future<Accepted> accepted;
        // The counter moves only in the second round, where client 0 is refused and later ones are
        // let in. In the first round the test short-circuits and everyone is accepted.
        EndpointListener listener([&](uid_t) { return !(refuse_first && seen++ == 0); });
        ASSERT_EQ(listener.listen(dir_, kAppId), S_OK);
        raw_connect(sock_path());  // queued, then gone before accept() takes it
        accepted = accept_async(listener);
        int raw = -1;
        ASSERT_EQ(connect_endpoint(dir_, kAppId, &raw), S_OK);
        UniqueFd client(raw);
        Accepted server = await(accepted);
        ASSERT_EQ(server.hr, S_OK);
        // The exchange shows that accept() handed out the live client's connection and not the
        // dead one queued ahead of it.
        expect_exchange(client.get(), server.fd.get());
    }
}

TEST_F(EndpointTest, PathTooLongIsRefusedNotCut) {
    // The socket path is the base directory plus 145 characters: 1 + 100 for this name, then 1 +
    // 38 + 5 for slash, id and suffix. That exceeds the 108 bytes of sun_path on Linux, while the
    // name alone is still fine for mkdir.
    const std::string dir = dir_ + "/" + std::string(100, 'd');
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    EndpointListener listener;
    EXPECT_EQ(listener.listen(dir, kAppId), kEndpointPathTooLong);
    // A failed listen() must not leave a path behind that the listener does not serve.
    EXPECT_EQ(listener.path(), "");
    int raw = 7;
    EXPECT_EQ(connect_endpoint(dir, kAppId, &raw), kEndpointPathTooLong);
    EXPECT_EQ(raw, -1);
    EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
