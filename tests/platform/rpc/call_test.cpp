// Calls across a connection: two Connections over a socket pair in one process, one serving a
// test object as its object 0. The test interface has a method for each kind of parameter, so
// these tests hold the marshaling rules, the reference counts, callbacks inside a call and the
// ends of a connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/task_memory.h"
#include "platform/com/variant.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/interfaces.h"
#include "tests/platform/rpc/rpc_test_support.h"
#include "tests/platform/rpc/test_calls.h"

namespace {

using namespace rpc;
using namespace rpc_test;

class CallTest : public ::testing::Test {
  protected:
    CallTest() {
        register_test_interfaces();
        EXPECT_EQ(pair_.root(&calls_), S_OK);
    }
    ~CallTest() override {
        calls_ = nullptr;
        object_->release_block();
    }

    ComPtr<TestCalls> object_ = make_com<TestCalls>();
    rpc_test::ConnectionPair pair_{ComPtr<IUnknown>(static_cast<ITestCalls*>(object_.get()))};
    std::shared_ptr<Connection>& server_ = pair_.server;
    std::shared_ptr<Connection>& client_ = pair_.client;
    ComPtr<ITestCalls> calls_;
};

// Every object the tests made is gone once their connections have ended.
class LeakCheck : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { EXPECT_EQ(g_live_objects.load(), 0); }
};
const bool g_leak_check = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeakCheck);
    return true;
}();

TEST_F(CallTest, ValuesStringsStructuresAndArraysArriveAsTheObjectSentThem) {
    LONG doubled = 0;
    LPWSTR upper = nullptr;
    IID back{};
    ASSERT_EQ(calls_->Echo(u"calvex", 20, 2.75, ITestSink::kIID, &doubled, &upper, &back), S_OK);
    EXPECT_EQ(doubled, 42);
    EXPECT_EQ(std::u16string(upper), u"CALVEX");
    EXPECT_EQ(back, ITestSink::kIID);
    CoTaskMemFree(upper);

    BYTE blob[] = {1, 2, 3};
    TESTITEM items[] = {{const_cast<LPWSTR>(u"ab"), 10, 3, blob},
                        {const_cast<LPWSTR>(u"X"), 20, 0, nullptr}};
    DWORD* handles = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(calls_->AddItems(2, items, &handles, &errors), S_FALSE);
    EXPECT_EQ(handles[0], 10u + 6u + 2u);
    EXPECT_EQ(handles[1], 20u + 1u);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], E_INVALIDARG);
    CoTaskMemFree(handles);
    CoTaskMemFree(errors);

    TESTSTATUS* status = nullptr;
    ASSERT_EQ(calls_->GetStatus(&status), S_OK);
    EXPECT_EQ(status->start.ticks, 123456789u);
    EXPECT_EQ(status->state, 1u);
    EXPECT_EQ(std::u16string(status->vendor), u"Vantrel");
    CoTaskMemFree(status->vendor);
    CoTaskMemFree(status);

    DWORD count = 0;
    VARIANT* values = nullptr;
    ASSERT_EQ(calls_->Browse(&count, &values), S_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(values[0].vt, VT_BSTR);
    EXPECT_EQ(std::u16string(bstr_view(values[0].bstrVal)), std::u16string(u"a\0b", 3));
    EXPECT_EQ(values[1].dblVal, -0.5);
    ASSERT_EQ(values[2].vt, VT_ARRAY | VT_I2);
    LONG index = 2;
    std::int16_t element = 0;
    ASSERT_EQ(SafeArrayGetElement(values[2].parray, &index, &element), S_OK);
    EXPECT_EQ(element, 14);
    for (DWORD i = 0; i < count; ++i) {
        EXPECT_EQ(VariantClear(&values[i]), S_OK);
    }
    CoTaskMemFree(values);
}

// An enumerator's Next fills the caller's array: as many as fetched says, or with a null
// fetched all of them on S_OK.
TEST_F(CallTest, NextFillsTheCallersArrayUpToWhatWasFetched) {
    LPWSTR names[2] = {nullptr, nullptr};
    ASSERT_EQ(calls_->Next(1, names, nullptr), S_OK);
    EXPECT_EQ(std::u16string(names[0]), u"one");
    CoTaskMemFree(names[0]);
    ULONG fetched = 7;
    names[0] = nullptr;
    ASSERT_EQ(calls_->Next(2, names, &fetched), S_OK);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(std::u16string(names[0]), u"two");
    EXPECT_EQ(std::u16string(names[1]), u"three");
    CoTaskMemFree(names[0]);
    CoTaskMemFree(names[1]);
    ASSERT_EQ(calls_->Next(2, names, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
}

// A null pointer reaches the object as null, so its own checks answer as they would in-process.
TEST_F(CallTest, NullPointersArriveAsNullAndTheObjectsOwnChecksAnswer) {
    DWORD seen = 0;
    ASSERT_EQ(calls_->Nulls(nullptr, nullptr, &seen), S_OK);
    EXPECT_EQ(seen, 3u);
    LONG in = 9;
    DWORD out = 0;
    ASSERT_EQ(calls_->Nulls(&in, &out, &seen), S_OK);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(out, 9u);
    EXPECT_EQ(calls_->Nulls(&in, &out, nullptr), E_INVALIDARG);
    LONG doubled = 0;
    EXPECT_EQ(calls_->Echo(nullptr, 1, 0, IID{}, &doubled, nullptr, nullptr), E_INVALIDARG);
}

// The object calls the client's sink back from inside the client's own call.
TEST_F(CallTest, ACallbackInsideACallIsServedAndTheSinkIsReleasedAfterwards) {
    ComPtr<RecordingSink> sink = make_com<RecordingSink>();
    ASSERT_EQ(calls_->Advise(sink.get()), S_OK);
    EXPECT_EQ(client_->export_count(), 1u);
    EXPECT_GT(sink->ref_count(), 1u);  // the export table holds it too
    ASSERT_EQ(calls_->Fire(3), S_OK);
    EXPECT_EQ(sink->got, (std::vector<std::pair<DWORD, LONG>>{{1, 0}, {2, 10}, {3, 20}}));
    object_->drop_sink();  // the server's proxy goes, and with it the client's export
    // The export goes first, then its references.
    EXPECT_TRUE(wait_until([&] { return client_->export_count() == 0 && sink->ref_count() == 1; }));
}

// Interfaces handed out keep their object alive exactly as long as the client holds them; the
// peer answers QueryInterface; an object handed back is the object itself.
TEST_F(CallTest, ReferencesQueryInterfaceAndIdentityHoldAcrossTheConnection) {
    const int before = g_live_objects.load();
    ComPtr<IUnknown> child;
    ASSERT_EQ(calls_->CreateChild(ITestCalls::kIID, child.put()), S_OK);
    EXPECT_EQ(g_live_objects.load(), before + 1);
    EXPECT_EQ(server_->export_count(), 2u);  // object 0 and the child

    ComPtr<ITestCalls> again;
    ASSERT_EQ(child.as(&again), S_OK);
    ComPtr<ITestSink> not_a_sink;
    EXPECT_EQ(child.as(&not_a_sink), E_NOINTERFACE);
    ComPtr<IUnknown> identity;
    ASSERT_EQ(again.as(&identity), S_OK);
    ComPtr<IUnknown> child_identity;
    ASSERT_EQ(child.as(&child_identity), S_OK);
    EXPECT_EQ(identity, child_identity);
    child_identity = nullptr;

    BOOL same = 0;
    ASSERT_EQ(calls_->Same(child.get(), again.get(), &same), S_OK);
    EXPECT_EQ(same, 1);
    ASSERT_EQ(calls_->Same(child.get(), calls_.get(), &same), S_OK);
    EXPECT_EQ(same, 0);

    LONG doubled = 0;
    LPWSTR upper = nullptr;
    IID back{};
    ASSERT_EQ(again->Echo(u"x", 1, 0, IID{}, &doubled, &upper, &back), S_OK);
    CoTaskMemFree(upper);

    child = nullptr;
    again = nullptr;
    identity = nullptr;
    EXPECT_TRUE(wait_until([&] { return g_live_objects.load() == before; }));
    EXPECT_EQ(server_->export_count(), 1u);
}

// The peer going away fails a call under way and every later one, and releases what the peer
// held on this side.
TEST_F(CallTest, WhenThePeerGoesPendingAndLaterCallsFailAndItsReferencesAreReleased) {
    ComPtr<RecordingSink> sink = make_com<RecordingSink>();
    ASSERT_EQ(calls_->Advise(sink.get()), S_OK);
    HRESULT blocked = S_OK;
    std::thread caller([&] { blocked = calls_->Block(); });
    ASSERT_TRUE(object_->await_blocked());
    server_->close();
    caller.join();
    EXPECT_EQ(blocked, RPC_S_SERVER_UNAVAILABLE);
    DWORD seen = 0;
    EXPECT_EQ(calls_->Nulls(nullptr, nullptr, &seen), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_TRUE(client_->wait_ended(20000));
    EXPECT_EQ(client_->export_count(), 0u);  // the sink the server held
    EXPECT_EQ(sink->ref_count(), 1u);
    object_->drop_sink();  // its proxy's release finds the connection closed
}

// A callback that reaches a client whose connection has no thread left (its last one idled out
// while the caller read the socket) and can start none (the process has no thread or descriptor
// left): the connection ends, so neither the callback nor the caller's own call waits for ever.
TEST_F(CallTest, ACallbackThatNoThreadCanServeEndsTheConnectionInsteadOfHanging) {
    ComPtr<RecordingSink> sink = make_com<RecordingSink>();
    ASSERT_EQ(calls_->Advise(sink.get()), S_OK);
    HRESULT blocked = S_OK;
    std::thread caller([&] { blocked = calls_->Block(); });
    ASSERT_TRUE(object_->await_blocked());
    // The caller reads; the thread it displaced goes after its idle time (10 s).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (client_->thread_count() != 0 && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(client_->thread_count(), 0);
    rpc::set_thread_starts_fail_for_tests(true);
    auto fired = std::async(std::launch::async, [&] { return object_->Fire(1); });
    const bool returned = fired.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    rpc::set_thread_starts_fail_for_tests(false);
    if (!returned) {
        server_->close();  // let the test end
    }
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(fired.get(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(blocked, RPC_S_SERVER_UNAVAILABLE);
    EXPECT_TRUE(client_->wait_ended(20000));
    EXPECT_EQ(client_->export_count(), 0u);  // the sink the server held
    object_->drop_sink();
}

// A sink that only counts, safe to call from several threads at once.
class CountingSink final : public ComObject<ITestSink> {
  public:
    HRESULT OnValues(DWORD count, const DWORD*, const VARIANT*) override {
        values.fetch_add(static_cast<int>(count));
        return S_OK;
    }
    std::atomic<int> values{0};
};

// Calls from many threads at once, while another call waits in the server: whichever caller
// reads the socket hands every other caller its own reply, and the callbacks the calls make are
// served on the caller's side meanwhile.
TEST_F(CallTest, CallsFromManyThreadsGetTheirOwnRepliesWhileCallbacksComeBack) {
    ComPtr<CountingSink> sink = make_com<CountingSink>();
    ASSERT_EQ(calls_->Advise(sink.get()), S_OK);
    HRESULT blocked = E_FAIL;
    std::thread blocker([&] { blocked = calls_->Block(); });
    ASSERT_TRUE(object_->await_blocked());

    constexpr int kThreads = 8;
    constexpr int kCalls = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kCalls; ++k) {
                if (k % 4 == 0) {
                    wrong += calls_->Fire(2) == S_OK ? 0 : 1;
                    continue;
                }
                const LONG number = t * 1000 + k;
                LONG doubled = 0;
                LPWSTR upper = nullptr;
                IID back{};
                const HRESULT hr =
                    calls_->Echo(u"ab", number, 0.0, ITestSink::kIID, &doubled, &upper, &back);
                const bool right = hr == S_OK && doubled == 2 * number && upper != nullptr &&
                                   std::u16string(upper) == u"AB" && back == ITestSink::kIID;
                wrong += right ? 0 : 1;
                CoTaskMemFree(upper);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(sink->values.load(), kThreads * (kCalls / 4) * 2);
    object_->release_block();
    blocker.join();
    EXPECT_EQ(blocked, S_OK);
    object_->drop_sink();
}

// A malformed message that comes while a call waits for its reply ends the connection, and the
// call fails rather than waiting on.
TEST_F(CallTest, AMalformedMessageWhileACallWaitsEndsTheConnectionAndFailsTheCall) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::shared_ptr<Connection> victim = Connection::start(fds[0], nullptr, "v");
    HRESULT hr = S_OK;
    std::thread caller([&] {
        ComPtr<ITestCalls> p;
        hr = victim->root(ITestCalls::kIID, p.put_void());
    });
    std::vector<std::uint8_t> call;
    ASSERT_EQ(read_frame(fds[1], &call), S_OK);  // the QueryInterface of object 0
    const std::uint8_t stray[] = {2, 0xEE, 0xEE, 0xEE, 0x7E, 0, 0, 0, 0};  // a reply to no call
    ASSERT_EQ(write_frame(fds[1], stray, sizeof stray), S_OK);
    caller.join();
    EXPECT_EQ(hr, RPC_S_SERVER_UNAVAILABLE);
    EXPECT_TRUE(victim->wait_ended(20000));
    EXPECT_EQ(read_frame(fds[1], &call), CALVEX_E_WIRE_END_OF_STREAM);
    ::close(fds[1]);
}

// A message that fits no call ends that connection only.
TEST_F(CallTest, AMalformedMessageEndsThatConnectionAndNoOther) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ComPtr<TestCalls> other = make_com<TestCalls>();
    std::shared_ptr<Connection> victim =
        Connection::start(fds[0], ComPtr<IUnknown>(static_cast<ITestCalls*>(other.get())), "v");
    const std::uint8_t garbage[] = {1, 0, 0, 0, 0, 9, 9};  // a call cut short
    ASSERT_EQ(write_frame(fds[1], garbage, sizeof garbage), S_OK);
    EXPECT_TRUE(victim->wait_ended(20000));
    ::close(fds[1]);
    DWORD seen = 0;
    EXPECT_EQ(calls_->Nulls(nullptr, nullptr, &seen), S_OK);
}

// A reply that ends before the method's result leaves the caller's out values cleared, as any
// other malformed reply does: the caller must not free what it never got.
TEST_F(CallTest, AReplyCutBeforeItsResultClearsTheCallersOutValues) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::shared_ptr<Connection> client = Connection::start(fds[0], nullptr, "cut");
    // The peer finds the interface, then answers the call "done" with nothing after the status.
    std::thread peer([&] {
        for (int i = 0; i < 2; ++i) {
            std::vector<std::uint8_t> call;
            ASSERT_EQ(read_frame(fds[1], &call), S_OK);
            ASSERT_GE(call.size(), 5u);
            std::vector<std::uint8_t> reply = {2, call[1], call[2], call[3], call[4], 0, 0, 0, 0};
            if (i == 0) {
                reply.insert(reply.end(), {0, 0, 0, 0});  // QueryInterface: S_OK
            }
            ASSERT_EQ(write_frame(fds[1], reply.data(), reply.size()), S_OK);
        }
    });
    ComPtr<ITestCalls> calls;
    ASSERT_EQ(client->root(iid_of<ITestCalls>, calls.put_void()), S_OK);
    DWORD count = 7;
    VARIANT* values = reinterpret_cast<VARIANT*>(&count);  // what an unset slot may hold
    EXPECT_EQ(calls->Browse(&count, &values), RPC_E_INVALID_DATA);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(values, nullptr);
    peer.join();
    calls = nullptr;
    EXPECT_TRUE(client->wait_ended(20000));
    ::close(fds[1]);
}

}  // namespace
