// Two connections over a socket pair in one process: `server` serves a root object as its
// object 0 and `client` reaches it through proxies, as two processes would.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <ios>
#include <memory>
#include <thread>

#include "platform/com/connection.h"
#include "platform/com/unknown.h"
#include "platform/rpc/connection.h"

namespace rpc_test {

// True once done() holds, polled every 5 ms for up to 10 s.
inline bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

struct ConnectionPair {
    explicit ConnectionPair(ComPtr<IUnknown> root) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server = Connection::start(fds[0], std::move(root), "server");
        client = Connection::start(fds[1], nullptr, "client");
    }
    // Ends both sides and waits until their threads have gone, so what they held is released.
    ~ConnectionPair() {
        if (client) {
            client->close();
        }
        if (server) {
            server->close();
        }
        client = nullptr;
        server = nullptr;
        EXPECT_TRUE(rpc::wait_for_threads(20000));
    }
    ConnectionPair(const ConnectionPair&) = delete;
    ConnectionPair& operator=(const ConnectionPair&) = delete;

    // A proxy of the server's root object for interface I.
    template <class I>
    HRESULT root(ComPtr<I>* out) {
        return client->root(iid_of<I>, out->put_void());
    }

    std::shared_ptr<Connection> server;
    std::shared_ptr<Connection> client;
};

// The connection point of `sink_iid` that `container` (a proxy) finds hands back the same remote
// object as its container: one identity, and `server` exports no second object for it.
inline ::testing::AssertionResult point_hands_back_its_container(
    Connection& server, IConnectionPointContainer* container, const IID& sink_iid) {
    ComPtr<IConnectionPoint> point;
    if (const HRESULT hr = container->FindConnectionPoint(sink_iid, point.put()); hr != S_OK) {
        return ::testing::AssertionFailure() << "FindConnectionPoint: " << std::hex << hr;
    }
    const std::size_t exports = server.export_count();
    ComPtr<IConnectionPointContainer> back;
    if (const HRESULT hr = point->GetConnectionPointContainer(back.put()); hr != S_OK) {
        return ::testing::AssertionFailure() << "GetConnectionPointContainer: " << std::hex << hr;
    }
    if (server.export_count() != exports) {
        return ::testing::AssertionFailure()
               << "the container was exported again: " << server.export_count() << " objects, "
               << exports << " before";
    }
    ComPtr<IUnknown> a;
    ComPtr<IUnknown> b;
    if (FAILED(container->QueryInterface(IUnknown::kIID, a.put_void())) ||
        FAILED(back->QueryInterface(IUnknown::kIID, b.put_void()))) {
        return ::testing::AssertionFailure() << "no IUnknown";
    }
    if (a != b) {
        return ::testing::AssertionFailure() << "the container came back with another identity";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace rpc_test
