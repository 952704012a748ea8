/*
 * Drives the life of a server core with fake components: the first connection initialises it,
 * further ones share it, and the last release stops its scanner and schedulers. Tests go through
 * the ServerRegistry singleton or hold a core of their own. The fakes share stats() with the
 * tests, which set results and hooks there beforehand and read the counts afterwards. Client, Job
 * and ShutdownJoiningATask bring a release or a task to a chosen moment, with promises as gates
 * between threads. A connection that was made has to be released, as the registry outlives the
 * test.
 */
#include "server/server_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "engine/task_scheduler.h"
#include "platform/sync/sync.h"
#include "platform/trace/trace.h"
#include "server/program.h"
#include "server/retired_schedulers.h"
#include "server/server_registry.h"
#include "server_test_support.h"

namespace {

class ServerCoreTest : public ServerTestBase {};

// Polls a condition in real time; the limit is generous and only ends a broken test.
template <class Pred>
bool eventually(Pred pred) {
    // A steady clock keeps the 30 s unaffected by changes of the wall clock. The condition is
    // tested before the time, so one that already holds returns at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A client object as the Data Access server object is one: connected while it lives.
class Client : public ComObject<IUnknown> {
  public:
    // Filled by the client's destructor, so it lies outside the client and must outlive it. A test
    // learns of the release through the future of `result`.
    struct Released {
        std::promise<HRESULT> result;
        // A plain pointer is enough: it is written before `result` is set, so a thread that has
        // got the future's value sees it.
        const TaskScheduler* on_worker_of = nullptr;
    };
    // A constructor cannot return the HRESULT, so it is kept: check connected() before using
    // core(), which stays null if no core was handed out.
    explicit Client(Released* released) : released_(released) {
        connected_ =
            ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core_, &part_);
    }
    // Runs on whichever thread drops the last reference, and notes whose worker that is. core_ and
    // part_ are destroyed after this body, so both objects are still referenced during their own
    // release.
    ~Client() override {
        released_->on_worker_of = TaskScheduler::current_worker_scheduler();
        released_->result.set_value(ServerRegistry::instance().release(
            0, core_.get(), ConnectionKind::DataAccess, part_.get()));
    }
    HRESULT connected() const { return connected_; }
    ServerCore* core() const { return core_.get(); }

  private:
    Released* released_;
    HRESULT connected_ = E_FAIL;
    ComPtr<ServerCore> core_;
    ComPtr<IServerPart> part_;
};

// A task body with a context; the scheduler calls it through the plain callback.
struct Job {
    std::function<void()> body;
    // The scheduler keeps the bare address of the Job, so the Job must stay in place until its
    // task has run or been cancelled.
    static void invoke(void* context) { static_cast<Job*>(context)->body(); }
};

// A file that cannot be opened gives an empty string, in which occurrences() then counts 0. Binary
// mode keeps line ends as written.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The search goes on one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa", at 0 and at 1.
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A connected core whose general scheduler runs a task held open until go(), and a release
// of the core that has begun its shutdown (its scanner has stopped) and now waits to join that
// task's scheduler.
struct ShutdownJoiningATask {
    // Held beyond the release, so the task can still question the core after its shutdown, and a
    // later core cannot get the same address.
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    std::promise<void> entered, go_signal, shutdown_began;
    // Initialised from go_signal, so it has to be declared after it: members are initialised in
    // the order of their declaration.
    std::shared_future<void> go_future = go_signal.get_future().share();
    std::once_flag once;
    std::function<void()> after_go;
    // Occupies one general worker: it reports its start, blocks until go() or the destructor sets
    // go_signal, then runs the test's own body on that worker.
    Job task{[this] {
        entered.set_value();
        go_future.wait();
        after_go();
    }};
    // A future from std::async blocks in its destructor until the call has ended. Members go in
    // reverse order, so that wait comes while the task, the promises and the core still exist.
    std::future<HRESULT> released;

    // Connects, starts the task, and (once `before_release` has run) begins the release.
    void start(std::function<void()> body_after_go,
               const std::function<void()>& before_release = {}) {
        // Stored before the task is scheduled, since the worker reads it from another thread.
        after_go = std::move(body_after_go);
        ASSERT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
                  S_OK);
        ASSERT_TRUE(
            core->general_scheduler()->Schedule(&Job::invoke, &task, FILETIME{}, 0, nullptr));
        std::future<void> in_task = entered.get_future();
        // The release must find the task running, not still queued, or its join would have nothing
        // to wait for.
        result_or_abort(in_task, "the task's start");
        // This core has loaded by now, so a load hook set here is seen by a later initialisation
        // and not by this one.
        if (before_release) {
            before_release();
        }
        stats().on_scanner_stop = [this] {
            // The hook stays set after this shutdown. When a test later releases a fresh core,
            // that scanner's stop calls it again, and a second set_value on the promise would
            // throw std::future_error.
            std::call_once(once, [this] { shutdown_began.set_value(); });
        };
        // The release cannot return before go(), so it needs its own thread. With
        // std::launch::async it starts now; a deferred call would wait for someone to ask for its
        // result.
        released = std::async(std::launch::async, [this] {
            return ServerRegistry::instance().release(0, core.get(), ConnectionKind::DataAccess,
                                                      part.get());
        });
        std::future<void> began = shutdown_began.get_future();
        result_or_abort(began, "the shutdown's start");
    }
    // To be called once, as a promise takes one value. `gone` keeps the destructor from setting it
    // again.
    void go() {
        go_signal.set_value();
        gone = true;
    }
    // A test that failed before go() lets the task end, so that the release can finish.
    ~ShutdownJoiningATask() {
        if (!gone) {
            go_signal.set_value();
        }
    }
    bool gone = false;
};

}  // namespace

TEST_F(ServerCoreTest, FirstConnectionInitialisesAndLastShutsDown) {
    auto& registry = ServerRegistry::instance();
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    EXPECT_EQ(registry.get_server(0, &core), E_FAIL);

    ASSERT_EQ(registry.connect(0, ConnectionKind::DataAccess, &core, &part), S_OK);
    EXPECT_EQ(core->server_state(), OPC_STATUS_RUNNING);
    EXPECT_EQ(stats().loads, 1);
    EXPECT_EQ(stats().loaded_file, configuration_file_name());
    EXPECT_EQ(stats().scanner_starts, 1);
    ASSERT_NE(core->general_scheduler(), nullptr);
    ASSERT_NE(core->da_scheduler(), nullptr);
    ASSERT_NE(core->ae_scheduler(), nullptr);
    EXPECT_FALSE(core->start_time().is_zero());

    ComPtr<ServerCore> core2;
    ComPtr<IServerPart> part2;
    ASSERT_EQ(registry.connect(0, ConnectionKind::AlarmsEvents, &core2, &part2), S_OK);
    EXPECT_EQ(core2.get(), core.get());
    EXPECT_EQ(stats().loads, 1);  // loaded once per initialisation
    EXPECT_EQ(part2->kind(), ConnectionKind::AlarmsEvents);

    // Two connections are counted. This release leaves one, so the core runs on; the AlarmsEvents
    // release below leaves none, and that one stops the scanner and the schedulers.
    ASSERT_EQ(registry.release(0, core.get(), ConnectionKind::DataAccess, part.get()), S_OK);
    EXPECT_EQ(core->server_state(), OPC_STATUS_RUNNING);
    ASSERT_EQ(registry.release(0, core2.get(), ConnectionKind::AlarmsEvents, part2.get()), S_OK);
    EXPECT_EQ(core->server_state(), OPC_STATUS_FAILED);
    EXPECT_EQ(stats().scanner_stops, 1);
    EXPECT_EQ(core->general_scheduler(), nullptr);
    // This connection was already released above, and the core has shut down: a repeat is an
    // error, not a second shutdown.
    EXPECT_EQ(registry.release(0, core.get(), ConnectionKind::DataAccess, part.get()), E_FAIL);

    // A connection after the shutdown makes a fresh core that loads again.
    ComPtr<ServerCore> fresh;
    ASSERT_EQ(registry.connect(0, ConnectionKind::DataAccess, &fresh, &part), S_OK);
    // `core` still holds the old object, so its address cannot have been reused and the comparison
    // does prove a new one.
    EXPECT_NE(fresh.get(), core.get());
    EXPECT_EQ(stats().loads, 2);
    ASSERT_EQ(registry.release(0, fresh.get(), ConnectionKind::DataAccess, part.get()), S_OK);
}

TEST_F(ServerCoreTest, OnlyInstanceZeroExists) {
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    EXPECT_EQ(ServerRegistry::instance().connect(1, ConnectionKind::DataAccess, &core, &part),
              E_FAIL);
    // Index 0 is valid here. The call fails because nobody is connected: get_part finds an
    // existing part and does not initialise a core for it.
    EXPECT_EQ(ServerRegistry::instance().get_part(0, ConnectionKind::DataAccess, &core, &part),
              E_FAIL);
}

// The load's own code, here E_HANDLE, reaches the caller unchanged, and the half-initialised core
// leaves the registry, so a retry starts afresh.
TEST_F(ServerCoreTest, FailedLoadFailsTheConnectionAndTheNextOneTriesAgain) {
    stats().load_result = E_HANDLE;
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    EXPECT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              E_HANDLE);
    EXPECT_EQ(ServerRegistry::instance().get_server(0, &core), E_FAIL);  // removed again
    EXPECT_EQ(stats().detaches, 1);
    stats().load_result = S_OK;
    ASSERT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              S_OK);
    // The failed load counts as well: one that failed and one that succeeded.
    EXPECT_EQ(stats().loads, 2);
    EXPECT_EQ(
        ServerRegistry::instance().release(0, core.get(), ConnectionKind::DataAccess, part.get()),
        S_OK);
}

// A std::bad_alloc thrown by a component factory must not leave connect(): it becomes
// E_OUTOFMEMORY and sets the out-of-memory note, and whatever was started before it is undone.
TEST_F(ServerCoreTest, ComponentThatRunsOutOfMemoryFailsTheConnectionWithOutOfMemory) {
    struct Case {
        const char* name;
        void (*break_it)(ServerCoreServices*);
    };
    const Case cases[] = {
        {"part",
         [](ServerCoreServices* s) {
             s->make_part = [](ServerCore*, ConnectionKind) -> ComPtr<IServerPart> {
                 throw std::bad_alloc();
             };
         }},
        {"scanner",
         [](ServerCoreServices* s) {
             s->make_scanner = []() -> ComPtr<IScannerComponent> { throw std::bad_alloc(); };
         }},
        {"configuration",
         [](ServerCoreServices* s) {
             s->make_configuration = []() -> ComPtr<IConfigurationComponent> {
                 throw std::bad_alloc();
             };
         }},
    };
    const int threads = process_thread_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The note is static and outlasts the core that set it. Without this, the second and third
        // cases would pass on the note of the first.
        ServerCore::clear_out_of_memory_for_tests();
        // A full set of working fakes with one factory replaced, so that the failure can come from
        // that component alone.
        ServerCoreServices broken = fake_services();
        c.break_it(&broken);
        ServerRegistry::instance().set_services(broken);
        ComPtr<ServerCore> core;
        ComPtr<IServerPart> part;
        EXPECT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
                  E_OUTOFMEMORY);
        EXPECT_TRUE(ServerCore::out_of_memory_noted());
        EXPECT_EQ(ServerRegistry::instance().get_server(0, &core), E_FAIL);
        // Schedulers made before the failure are joined, not left running.
        EXPECT_EQ(settled_thread_count(threads), threads);
        ServerRegistry::instance().set_services(fake_services());
        // The registry itself must have come through the failure: with working factories the same
        // instance connects again.
        ASSERT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
                  S_OK);
        EXPECT_EQ(ServerRegistry::instance().release(0, core.get(), ConnectionKind::DataAccess,
                                                     part.get()),
                  S_OK);
    }
    ServerCore::clear_out_of_memory_for_tests();
}

TEST_F(ServerCoreTest, MissingComponentsAreFailuresNotSuccesses) {
    // A services object without factories: the connection reports E_NOTIMPL and does not pass for
    // a core that works without its components. Nothing was connected, so there is nothing to
    // release.
    ServerRegistry::instance().set_services(ServerCoreServices{});
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    EXPECT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              E_NOTIMPL);
}

TEST_F(ServerCoreTest, SettingsAreReadAtEachInitialisation) {
    write_dword(u"ComponentNumThreads", 3);
    write_string(u"ScanRate", u"100");  // wrong type: the default stays
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    ASSERT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              S_OK);
    EXPECT_EQ(core->settings().ComponentNumThreads, 3u);
    // 50 and not 100: a text value is neither converted to a number nor a reason to fail the
    // connection.
    EXPECT_EQ(core->settings().ScanRate, 50u);
    EXPECT_EQ(
        ServerRegistry::instance().release(0, core.get(), ConnectionKind::DataAccess, part.get()),
        S_OK);
}

TEST_F(ServerCoreTest, TwoClientsAtOnceInitialiseOnce) {
    // The first client's load holds on until the second client is inside connect too, waiting
    // behind the initialisation: the two provably overlap.
    std::atomic<bool> overlapped{false};
    // The hook runs before the load is counted, so `loads` is 0 during the first load. A wrongly
    // repeated load would not wait here but would show in the count of 1 expected below.
    stats().on_load = [&] {
        if (stats().loads == 0) {
            // 2 means both clients are inside connect(): this one in its load, the other behind
            // it. If the other never comes, the poll gives up and `overlapped` stays false, so the
            // test fails instead of hanging.
            overlapped =
                eventually([] { return ServerRegistry::instance().connecting_for_test() == 2; });
        }
    };
    std::atomic<int> ok{0};
    // Each thread writes its own slots, and they are read after both joins, so they need no lock.
    ComPtr<ServerCore> cores[2];
    ComPtr<IServerPart> parts[2];
    std::thread a([&] {
        ok += SUCCEEDED(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &cores[0],
                                                           &parts[0]));
    });
    std::thread b([&] {
        ok += SUCCEEDED(ServerRegistry::instance().connect(0, ConnectionKind::AlarmsEvents,
                                                           &cores[1], &parts[1]));
    });
    a.join();
    b.join();
    EXPECT_TRUE(overlapped);
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(stats().loads, 1);
    EXPECT_EQ(cores[0].get(), cores[1].get());
    EXPECT_EQ(ServerRegistry::instance().release(0, cores[0].get(), ConnectionKind::DataAccess,
                                                 parts[0].get()),
              S_OK);
    EXPECT_EQ(ServerRegistry::instance().release(0, cores[1].get(), ConnectionKind::AlarmsEvents,
                                                 parts[1].get()),
              S_OK);
}

TEST_F(ServerCoreTest, AdministrationNames) {
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    ASSERT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              S_OK);
    std::u16string maker, product;
    ComPtr<IServerAdmin> admin;
    ASSERT_EQ(core.as(&admin), S_OK);
    ASSERT_EQ(admin->get_MakerName(&maker), S_OK);
    ASSERT_EQ(admin->get_ProductName(&product), S_OK);
    EXPECT_EQ(maker, u"Vantrel");
    EXPECT_EQ(product, u"Calvex DA and Calvex AE");
    EXPECT_EQ(
        ServerRegistry::instance().release(0, core.get(), ConnectionKind::DataAccess, part.get()),
        S_OK);
}

// A thread cannot join itself, so a shutdown begun on one of the core's own workers must leave
// that worker's join to another thread. The release still has to return S_OK.
TEST_F(ServerCoreTest, LastReleaseByATaskOwnerShutsDownWithoutEndingItsWorker) {
    Client::Released released;
    std::future<HRESULT> done = released.result.get_future();
    ComPtr<Client> client = make_com<Client>(&released);
    ASSERT_EQ(client->connected(), S_OK);
    // Once the core has shut down this pointer is compared, not dereferenced.
    TaskScheduler* da = client->core()->da_scheduler();
    std::promise<void> dropped;
    std::shared_future<void> ours_dropped = dropped.get_future().share();
    // Without this wait the task might end first, and the test's own reset() would then be the
    // last release, on the wrong thread.
    Job task{[&] { ours_dropped.wait(); }};
    // The task's owner holds the client's only other reference: dropping ours leaves the
    // task as the last one, released on the worker once the task has run.
    ASSERT_TRUE(
        da->Schedule(&Job::invoke, &task, FILETIME{}, 0, nullptr, ComPtr<IUnknown>(client)));
    client.reset();
    dropped.set_value();
    EXPECT_EQ(result_or_abort(done, "the release"), S_OK);
    EXPECT_EQ(released.on_worker_of, da);

    ComPtr<ServerCore> core;
    EXPECT_EQ(ServerRegistry::instance().get_server(0, &core), E_FAIL);
    // The next connection initialises a fresh core, once the old schedulers are joined.
    ComPtr<IServerPart> part;
    ASSERT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              S_OK);
    EXPECT_EQ(stats().loads, 2);
    EXPECT_EQ(
        ServerRegistry::instance().release(0, core.get(), ConnectionKind::DataAccess, part.get()),
        S_OK);
}

TEST_F(ServerCoreTest, ProcessEndWaitsForALastReleaseStillToComeOnAWorker) {
    Client::Released released;
    std::future<HRESULT> done = released.result.get_future();
    ComPtr<Client> client = make_com<Client>(&released);
    ASSERT_EQ(client->connected(), S_OK);
    std::promise<void> dropped;
    std::shared_future<void> ours_dropped = dropped.get_future().share();
    // Still running when the process's end begins to wait: the task holds the last reference
    // and lets it go on its worker only afterwards.
    Job task{[&] {
        ours_dropped.wait();
        // Gives the main thread time to enter wait_for_server_end() while the task still holds the
        // client, so the wait meets a core that is in use.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }};
    ASSERT_TRUE(client->core()->ae_scheduler()->Schedule(&Job::invoke, &task, FILETIME{}, 0,
                                                         nullptr, ComPtr<IUnknown>(client)));
    client.reset();
    dropped.set_value();
    EXPECT_TRUE(wait_for_server_end());
    // Everything has happened by its return: the release, the shutdown and the join.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The result was found ready with a zero wait, so get() does not block here and cannot hide a
    // release that came too late.
    EXPECT_EQ(done.get(), S_OK);
    EXPECT_NE(released.on_worker_of, nullptr);
    EXPECT_FALSE(RetiredSchedulers::shutdown_in_progress());
    // A connected core locks the module, so 0 shows that the shutdown gave its lock back.
    EXPECT_EQ(ComModule::instance().lock_count(), 0);

    // A reference still held is waited for only as long as the bound.
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    ASSERT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              S_OK);
    // This test's own connection keeps the core alive, so the 10 ms run out and the answer is
    // false. The connection is still good and is released normally afterwards.
    EXPECT_FALSE(wait_for_server_end(std::chrono::milliseconds(10)));
    EXPECT_EQ(
        ServerRegistry::instance().release(0, core.get(), ConnectionKind::DataAccess, part.get()),
        S_OK);
}

// Guards against a deadlock: if the core or the registry held a lock while joining the scheduler,
// the task would wait for that lock and the join for the task.
TEST_F(ServerCoreTest, RunningTaskAsksTheCoreWhileTheShutdownJoinsIt) {
    ShutdownJoiningATask shutdown;
    std::promise<DWORD> seen;
    shutdown.start([&] {
        ComPtr<ServerCore> listed;  // and the registry, for the instance
        const HRESULT found = ServerRegistry::instance().get_server(0, &listed);
        // Two answers in one value: the core's state if the registry no longer lists the core, or
        // 0 if it still does. The expected OPC_STATUS_FAILED therefore proves both.
        seen.set_value(FAILED(found) ? shutdown.core->server_state() : 0);
    });
    // A failed ASSERT inside start() leaves start() alone, so the test has to stop by itself.
    if (HasFatalFailure()) {
        return;
    }
    shutdown.go();  // the task now asks the core while its scheduler is being stopped
    std::future<DWORD> state = seen.get_future();
    EXPECT_EQ(result_or_abort(shutdown.released, "the release"), S_OK);
    EXPECT_EQ(result_or_abort(state, "the task's question"), OPC_STATUS_FAILED);
}

TEST_F(ServerCoreTest, ConnectionWaitsForAShutdownThatIsStillJoiningItsSchedulers) {
    std::mutex mutex;
    std::vector<std::string> order;
    // Called from the old core's worker and from the thread of the new connection, hence the lock.
    auto note = [&](const char* what) {
        std::lock_guard lock(mutex);
        order.emplace_back(what);
    };
    ShutdownJoiningATask shutdown;
    shutdown.start([&] { note("old task ended"); },
                   [&] { stats().on_load = [&] { note("load"); }; });
    if (HasFatalFailure()) {
        return;
    }
    ComPtr<ServerCore> fresh;
    ComPtr<IServerPart> fresh_part;
    // connect() blocks until the old schedulers are joined, and that needs the go() below, so it
    // cannot run on this thread.
    std::future<HRESULT> connected = std::async(std::launch::async, [&] {
        return ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &fresh,
                                                  &fresh_part);
    });
    // The new connection waits for the old schedulers; only then may the old task end.
    EXPECT_TRUE(eventually([] { return RetiredSchedulers::waiting_for_test() == 1; }));
    shutdown.go();
    EXPECT_EQ(result_or_abort(shutdown.released, "the release"), S_OK);
    ASSERT_EQ(result_or_abort(connected, "the connection"), S_OK);
    // Both futures have delivered by now, so no thread writes `order` any more and it is read
    // without the lock. "load" first would mean two cores were at work at once.
    EXPECT_EQ(order, (std::vector<std::string>{"old task ended", "load"}));
    EXPECT_NE(fresh.get(), shutdown.core.get());
    EXPECT_EQ(ServerRegistry::instance().release(0, fresh.get(), ConnectionKind::DataAccess,
                                                 fresh_part.get()),
              S_OK);
}

TEST_F(ServerCoreTest, PartThatFailsToStartFailsOnlyItsOwnConnection) {
    constexpr HRESULT kPartFailure = E_ACCESSDENIED;
    struct Case {
        const char* name;
        bool ae_connected;
    };
    for (const Case& c : {Case{"alone", false}, Case{"beside a connected AE client", true}}) {
        SCOPED_TRACE(c.name);
        // Starts each case with counts of 0 and no leftover results; the scanner_stops checks
        // depend on it.
        stats() = ComponentStats{};
        auto& registry = ServerRegistry::instance();
        ComPtr<ServerCore> ae_core, core;
        ComPtr<IServerPart> ae_part, part;
        if (c.ae_connected) {
            ASSERT_EQ(registry.connect(0, ConnectionKind::AlarmsEvents, &ae_core, &ae_part), S_OK);
        }
        // Set after the AE client has connected, and for the DataAccess part's entry alone, so the
        // core's own initialisation still succeeds.
        stats().part_start_result[1] = kPartFailure;
        EXPECT_EQ(registry.connect(0, ConnectionKind::DataAccess, &core, &part), kPartFailure);
        EXPECT_EQ(core, nullptr);
        if (c.ae_connected) {
            // The AE clients keep a running core, still counted and still scheduling.
            EXPECT_EQ(ae_core->server_state(), OPC_STATUS_RUNNING);
            EXPECT_EQ(ae_core->connection_count(ConnectionKind::AlarmsEvents), 1);
            // The failed attempt must be uncounted again, or the core would seem to have a
            // DataAccess client after its real ones have gone.
            EXPECT_EQ(ae_core->connection_count(ConnectionKind::DataAccess), 0);
            EXPECT_NE(ae_core->general_scheduler(), nullptr);
            EXPECT_EQ(stats().scanner_stops, 0);
            ComPtr<ServerCore> held;
            EXPECT_EQ(registry.get_server(0, &held), S_OK);
        } else {
            // Nobody else uses it: it shut down again and is gone.
            EXPECT_EQ(stats().scanner_stops, 1);
            ComPtr<ServerCore> held;
            EXPECT_EQ(registry.get_server(0, &held), E_FAIL);
        }
        // The next connection of the kind tries its part again.
        stats().part_start_result[1] = S_OK;
        ASSERT_EQ(registry.connect(0, ConnectionKind::DataAccess, &core, &part), S_OK);
        EXPECT_EQ(core->server_state(), OPC_STATUS_RUNNING);
        EXPECT_EQ(registry.release(0, core.get(), ConnectionKind::DataAccess, part.get()), S_OK);
        // Alone, the release above was the last one and ended the core. Beside the AE client it
        // was not, so the core must still run and the last release comes here.
        if (c.ae_connected) {
            EXPECT_EQ(ae_core->server_state(), OPC_STATUS_RUNNING);
            EXPECT_EQ(
                registry.release(0, ae_core.get(), ConnectionKind::AlarmsEvents, ae_part.get()),
                S_OK);
        }
    }
}

TEST_F(ServerCoreTest, MalformedRegistryFailsTheConnectionAndIsTracedOnce) {
    {
        // The key on the third line lacks its closing bracket, which is why the error is expected
        // to name "registry.reg:3:". The block closes the stream, so the text is in the file
        // before anyone reads it.
        std::ofstream reg(dir_ / "registry.reg", std::ios::binary);
        reg << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE\r\n";
    }
    RegKey probe;
    // One bad line makes the whole file unusable, even for a key other than the one it names.
    ASSERT_EQ(probe.open(HKEY_LOCAL_MACHINE, u"SOFTWARE"), HRESULT_BADDB);
    const std::string registry_error = registry_last_error();  // "<file>:<line>: ..."
    ASSERT_NE(registry_error.find("registry.reg:3:"), std::string::npos) << registry_error;

    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    EXPECT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              HRESULT_BADDB);
    EXPECT_EQ(stats().loads, 0);  // no plant served from a file the operator did not choose
    // The probe and the connection both ran into the bad file, yet its message stands in the trace
    // once.
    EXPECT_EQ(occurrences(file_text(trace_file_path()), registry_error), 1);
}

TEST_F(ServerCoreTest, RemovedValueFallsBackAtTheNextInitialisationOfTheSameCore) {
    // A core made directly, not through the registry, which would hand out a new object after the
    // shutdown and so could not show a value surviving in the old one.
    ComPtr<ServerCore> core = make_com<ServerCore>(fake_services());
    ComPtr<IServerPart> part;
    write_dword(u"ComponentNumThreads", 3);
    write_string(u"DefaultAlarmMessageFormat", u"%s");
    ASSERT_EQ(core->connect(ConnectionKind::DataAccess, &part), S_OK);
    EXPECT_EQ(core->settings().ComponentNumThreads, 3u);
    EXPECT_EQ(core->general_scheduler()->worker_count(), 3u);
    ASSERT_EQ(core->disconnect(ConnectionKind::DataAccess, part.get()), S_OK);

    ASSERT_EQ(settings_key().delete_value(u"ComponentNumThreads"), S_OK);
    ASSERT_EQ(settings_key().delete_value(u"DefaultAlarmMessageFormat"), S_OK);
    ASSERT_EQ(core->connect(ConnectionKind::DataAccess, &part), S_OK);
    // Back to the default of 2, not the 3 read before: each initialisation starts from the
    // defaults. The new scheduler gets 2 workers as well.
    EXPECT_EQ(core->settings().ComponentNumThreads, 2u);
    EXPECT_EQ(core->general_scheduler()->worker_count(), 2u);
    EXPECT_EQ(core->settings().DefaultAlarmMessageFormat, u"%s %s");
    ASSERT_EQ(core->disconnect(ConnectionKind::DataAccess, part.get()), S_OK);
}

TEST_F(ServerCoreTest, ThreadCountTheMachineCannotStartFailsTheConnectionAndLeavesNoThread) {
    // The later schedulers fail after the earlier ones were started: those are undone too.
    for (const char16_t* name :
         {u"ComponentNumThreads", u"DAComponentNumThreads", u"AEComponentNumThreads"}) {
        SCOPED_TRACE(utf16_to_utf8(name));
        // Clears the previous round's value, so that in each round just one scheduler has the
        // impossible count and the others can start.
        for (const char16_t* other :
             {u"ComponentNumThreads", u"DAComponentNumThreads", u"AEComponentNumThreads"}) {
            (void)settings_key().delete_value(other);  // may be absent
        }
        write_dword(name, 0x7FFFFFFF);
        const int threads = process_thread_count();
        // Timers are compared as well as threads, since a scheduler undone halfway could leave
        // either behind.
        const int timers = TimerTable::instance().in_use();
        ComPtr<ServerCore> core;
        ComPtr<IServerPart> part;
        EXPECT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
                  CALVEX_E_THREADS_NOT_STARTED);
        EXPECT_EQ(settled_thread_count(threads), threads);
        EXPECT_EQ(TimerTable::instance().in_use(), timers);
        // The schedulers come before the load, so no configuration was read in any round.
        EXPECT_EQ(stats().loads, 0);
    }
}

TEST_F(ServerCoreTest, CountersAreClearedWhenTheCoreInitialisesAndOnlyThen) {
    ComPtr<ServerCore> core = make_com<ServerCore>(fake_services());
    // The store belongs to the core, not to an initialisation, so this reference stays good across
    // the disconnects below while `core` is held.
    CounterStore& counters = core->counters();
    counters.increment(44);
    counters.add(kCounterItemAddTotal, 7);
    const auto read = [&](DWORD id) {
        // Preset to an unlikely value, so a read that reports S_OK without writing is noticed.
        DWORD v = 0xDEADBEEF;
        EXPECT_EQ(counters.read(id, &v), S_OK) << id;
        return v;
    };
    // Together with the time taken after connect(), this brackets the moment of clearing without
    // needing its exact value.
    const FILETIME before = current_clock().now();
    ComPtr<IServerPart> da;
    ASSERT_EQ(core->connect(ConnectionKind::DataAccess, &da), S_OK);
    EXPECT_EQ(read(44), 0u);
    EXPECT_EQ(read(kCounterItemAddTotal), 0u);
    EXPECT_GE(counters.cleared_time(), before);
    EXPECT_LE(counters.cleared_time(), current_clock().now());

    // A further connection finds the core initialised: the counts go on.
    counters.increment(44);
    ComPtr<IServerPart> ae;
    ASSERT_EQ(core->connect(ConnectionKind::AlarmsEvents, &ae), S_OK);
    EXPECT_EQ(read(44), 1u);
    // The core answers S_FALSE while another connection remains and S_OK when the last one ends
    // it; the registry's release gives S_OK in both cases.
    ASSERT_EQ(core->disconnect(ConnectionKind::AlarmsEvents, ae.get()), S_FALSE);
    ASSERT_EQ(core->disconnect(ConnectionKind::DataAccess, da.get()), S_OK);
    EXPECT_EQ(read(44), 1u);  // a shutdown clears nothing

    ASSERT_EQ(core->connect(ConnectionKind::DataAccess, &da), S_OK);
    // The 1 left over from before the shutdown is cleared by this new initialisation.
    EXPECT_EQ(read(44), 0u);
    ASSERT_EQ(core->disconnect(ConnectionKind::DataAccess, da.get()), S_OK);
}

TEST_F(ServerCoreTest, SchedulerCountsAndThreadSettingsReachTheirCounters) {
    // Three different counts, so a counter wired to the wrong scheduler shows up.
    write_dword(u"ComponentNumThreads", 3);
    write_dword(u"DAComponentNumThreads", 1);
    write_dword(u"AEComponentNumThreads", 4);
    ComPtr<ServerCore> core = make_com<ServerCore>(fake_services());
    const CounterStore& counters = core->counters();
    const auto read = [&](DWORD id) {
        DWORD v = 0xDEADBEEF;
        EXPECT_EQ(counters.read(id, &v), S_OK) << id;
        return v;
    };
    ComPtr<IServerPart> part;
    ASSERT_EQ(core->connect(ConnectionKind::DataAccess, &part), S_OK);

    struct Pool {
        TaskScheduler* scheduler;
        DWORD threads_id, threads, scheduled_id, running_id, completed_id;
    };
    // The ids run in threes, in the order general, DA, AE: 165 to 167 threads, 168 to 170
    // scheduled, 171 to 173 running, 174 to 176 completed.
    const Pool pools[] = {
        {core->general_scheduler(), 165, 3, 168, 171, 174},
        {core->da_scheduler(), 166, 1, 169, 172, 175},
        {core->ae_scheduler(), 167, 4, 170, 173, 176},
    };
    for (const Pool& p : pools) {
        SCOPED_TRACE(p.threads_id);
        EXPECT_EQ(read(p.threads_id), p.threads);
        // Taken as a starting value, since the pool may have completed tasks before this one.
        const DWORD completed = read(p.completed_id);
        std::promise<void> entered, go;
        std::shared_future<void> go_future = go.get_future().share();
        Job blocker{[&] {
            entered.set_value();
            go_future.wait();
        }};
        ASSERT_TRUE(p.scheduler->Schedule(&Job::invoke, &blocker, FILETIME{}, 0, nullptr));
        std::future<void> in_task = entered.get_future();
        result_or_abort(in_task, "the blocking task's start");
        DWORD later = 0;
        // Due in 3,600,000 ms, one hour, so it stays queued while the counters are read. It shares
        // `blocker`, whose promise takes one value, so it must be cancelled before it can run.
        ASSERT_TRUE(p.scheduler->Schedule(
            &Job::invoke, &blocker, filetime_add_ms(current_clock().now(), 3'600'000), 0, &later));
        // Just the queued task counts as scheduled; the blocking one has moved to the running
        // count.
        EXPECT_EQ(read(p.scheduled_id), 1u);
        EXPECT_EQ(read(p.running_id), 1u);
        go.set_value();
        // The task's body returns before the scheduler has updated its counts, so the change is
        // polled for.
        EXPECT_TRUE(eventually([&] { return read(p.running_id) == 0; }));
        EXPECT_EQ(read(p.completed_id), completed + 1);
        EXPECT_TRUE(p.scheduler->Cancel(later, true));
        EXPECT_EQ(read(p.scheduled_id), 0u);
    }
    ASSERT_EQ(core->disconnect(ConnectionKind::DataAccess, part.get()), S_OK);
    // With the schedulers gone these nine counters read 0 with S_OK, the completed ones included.
    // The thread counters 165 to 167 are left out.
    for (DWORD id = 168; id <= 176; ++id) {
        EXPECT_EQ(read(id), 0u) << "no schedulers after the shutdown: " << id;
    }
}

TEST_F(ServerCoreTest, TagStatisticsCountersComeFromTheSourceSetOnTheCore) {
    ComPtr<ServerCore> core = make_com<ServerCore>(fake_services());
    const CounterStore& counters = core->counters();
    DWORD v = 0xDEADBEEF;
    // The core was never connected: these counters can be read without an initialisation, and
    // without a source they give 0.
    ASSERT_EQ(counters.read(186, &v), S_OK);  // "Tags"
    EXPECT_EQ(v, 0u);

    ASSERT_EQ(core->set_tag_statistics_source([](TagStatistics* s) {
        s->tags = 12;
        s->bad_tags = 3;
        return S_OK;
    }),
              S_OK);
    ASSERT_EQ(counters.read(186, &v), S_OK);
    EXPECT_EQ(v, 12u);
    ASSERT_EQ(counters.read(184, &v), S_OK);  // "BadTags"
    EXPECT_EQ(v, 3u);

    ASSERT_EQ(core->set_tag_statistics_source([](TagStatistics*) { return E_FAIL; }), S_OK);
    // The source's failure reaches the reader; the earlier 12 is not served as if it were current.
    EXPECT_EQ(counters.read(186, &v), E_FAIL);

    // An empty function takes the source away, and the counter goes back to 0 with S_OK.
    ASSERT_EQ(core->set_tag_statistics_source({}), S_OK);
    ASSERT_EQ(counters.read(186, &v), S_OK);
    EXPECT_EQ(v, 0u);
}
