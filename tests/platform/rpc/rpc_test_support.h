// Two connections over a socket pair in one process: `server` serves a root object as its
// object 0 and `client` reaches it through proxies, as two processes would.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "platform/com/unknown.h"
#include "platform/rpc/connection.h"

namespace rpc_test {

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

}  // namespace rpc_test
