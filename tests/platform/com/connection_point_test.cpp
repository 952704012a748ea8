/*
 * Checks connection points: how sinks are registered under cookies, enumerated, copied for
 * delivery and released, and how a point relates to the container that owns it. A fixture builds a
 * container with two points plus three sinks numbered 1 to 3, and the tests drive the ISink point
 * through Advise and Unadvise. Correct ownership is proved mostly by exact reference counts, so
 * each reference a test takes has to be given back before the final count is read. The later tests
 * cover the harder cases: a sink whose destructor calls back into the point, and several threads
 * using one point together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/com/connection_point.h"

namespace {
// The interface the tested point connects. id() lets a test tell from a list of sinks which
// objects are in it and in what order.
struct ISink : IUnknown {
    static constexpr IID kIID = make_guid("{5E1F0C2A-0000-4000-8000-000000000011}");
    virtual int id() = 0;
};
struct IOther : IUnknown {
    static constexpr IID kIID = make_guid("{5E1F0C2A-0000-4000-8000-000000000012}");
};

// ISink comes second, so its pointer differs from the object's IUnknown: the point must keep
// the pointer the sink gave for ISink.
class Sink : public ComObject<IOther, ISink> {
  public:
    explicit Sink(int id) : id_(id) {}
    int id() override { return id_; }

  private:
    int id_;
};
// Implements IOther and not ISink, so a query for ISink fails and the point has to refuse it.
class NotASink : public ComObject<IOther> {};

// A container as a group is: it owns its points and forwards the two container methods.
class Container : public ComObject<IConnectionPointContainer> {
  public:
    // The points receive a bare pointer to this container, without a reference, because a counted
    // one would form a cycle and neither side would ever be freed. The limit applies to the ISink
    // point alone; the default 0 means no limit, as the concurrent test relies on when it keeps
    // hundreds of connections.
    explicit Container(std::size_t limit = 0)
        : sinks_(make_com<ConnectionPointOf<ISink>>(this, limit)),
          others_(make_com<ConnectionPointOf<IOther>>(this)) {}
    // A client may still hold a point when the container dies, so the destructor cuts both back
    // pointers while the points are certainly alive. Without this, GetConnectionPointContainer on
    // such a point would follow a dangling pointer instead of answering E_UNEXPECTED.
    ~Container() override {
        sinks_->detach_container();
        others_->detach_container();
    }
    CALVEX_NODISCARD HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppenum) override {
        // The order of this list is the order the enumerator hands the points out, which
        // ContainerLookups checks.
        return enum_connection_points({sinks_.get(), others_.get()}, ppenum);
    }
    CALVEX_NODISCARD HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppcp) override {
        return find_connection_point({sinks_.get(), others_.get()}, riid, ppcp);
    }
    ConnectionPointOf<ISink>& sinks() { return *sinks_; }

  private:
    ComPtr<ConnectionPointOf<ISink>> sinks_;
    ComPtr<ConnectionPointOf<IOther>> others_;
};

// Reads the ids from a copy of the sink list, so the result shows the connections at the moment of
// the call, oldest first.
std::vector<int> ids(const ConnectionPointOf<ISink>& point) {
    std::vector<int> out;
    for (const ComPtr<ISink>& s : point.sinks()) {
        out.push_back(s->id());
    }
    return out;
}

struct ConnectionPointTest : ::testing::Test {
    ComPtr<Container> container = make_com<Container>();
    ComPtr<Sink> s1 = make_com<Sink>(1), s2 = make_com<Sink>(2), s3 = make_com<Sink>(3);
    ConnectionPoint& point() { return container->sinks(); }
    DWORD advise(const ComPtr<Sink>& s) {
        DWORD cookie = 0;
        // Sink derives from IUnknown twice, through IOther and through ISink, so a direct
        // conversion to IUnknown* would be ambiguous. The cast to ISink* picks one of the two
        // paths.
        EXPECT_EQ(point().Advise(static_cast<ISink*>(s.get()), &cookie), S_OK);
        return cookie;
    }
};
}  // namespace

// A removed cookie stays invalid for good: a client that unadvises twice gets an error and can't
// cut off somebody else. After 1, 2, 3 and the removal of 2, the next cookie is 4, and the sink
// that comes back goes to the end, giving ids 1, 3, 2.
TEST_F(ConnectionPointTest, CookiesCountUpAndAreNotReused) {
    EXPECT_EQ(advise(s1), 1u);
    EXPECT_EQ(advise(s2), 2u);
    EXPECT_EQ(advise(s3), 3u);
    EXPECT_EQ(point().Unadvise(2), S_OK);
    EXPECT_EQ(point().Unadvise(2), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point().Unadvise(0), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point().Unadvise(99), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(advise(s2), 4u);
    EXPECT_EQ(ids(container->sinks()), (std::vector<int>{1, 3, 2}));
}

TEST_F(ConnectionPointTest, AdviseRefusals) {
    // The 77 is a marker: a refused Advise must overwrite the cookie with 0, the value that
    // Unadvise also rejects, so the caller isn't left with a stale number.
    DWORD cookie = 77;
    EXPECT_EQ(point().Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(point().Advise(static_cast<ISink*>(s1.get()), nullptr), E_POINTER);
    ComPtr<NotASink> stranger = make_com<NotASink>();
    cookie = 77;
    EXPECT_EQ(point().Advise(stranger.get(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    // The failed attempt must leave no reference behind on either object; one is the test's own.
    EXPECT_EQ(stranger->ref_count(), 1u);
    EXPECT_EQ(s1->ref_count(), 1u);
    EXPECT_FALSE(container->sinks().has_connections());
    EXPECT_EQ(advise(s1), 1u);  // a refusal used no cookie
}

// Connecting the same sink twice makes two separate connections, each with its own reference and
// its own place under the limit of 2. Unadvise(1) frees a place, and the next cookie is 3: the
// refused third call used up no number, and 1 is not given out again.
TEST(ConnectionPointLimit, AdviseLimit) {
    ComPtr<Container> container = make_com<Container>(2);
    ComPtr<Sink> s = make_com<Sink>(1);
    ConnectionPoint& point = container->sinks();
    DWORD cookie = 0;
    EXPECT_EQ(point.Advise(static_cast<ISink*>(s.get()), &cookie), S_OK);
    EXPECT_EQ(point.Advise(static_cast<ISink*>(s.get()), &cookie), S_OK);
    EXPECT_EQ(point.Advise(static_cast<ISink*>(s.get()), &cookie), CONNECT_E_ADVISELIMIT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(s->ref_count(), 3u);  // the refused one was not kept
    EXPECT_EQ(point.Unadvise(1), S_OK);
    EXPECT_EQ(point.Advise(static_cast<ISink*>(s.get()), &cookie), S_OK);
    EXPECT_EQ(cookie, 3u);
}

TEST_F(ConnectionPointTest, EnumConnectionsOldestFirstWithTheKeptPointer) {
    advise(s1);
    advise(s2);
    advise(s3);
    ASSERT_EQ(point().Unadvise(2), S_OK);
    ComPtr<IEnumConnections> e;
    EXPECT_EQ(point().EnumConnections(nullptr), E_POINTER);
    ASSERT_EQ(point().EnumConnections(e.put()), S_OK);
    ASSERT_EQ(advise(s2), 4u);  // the enumerator is a snapshot
    // Room for four, though two connections are left, so Next answers S_FALSE and reports the real
    // number in fetched.
    std::array<CONNECTDATA, 4> out{};
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(4, out.data(), &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(out[0].dwCookie, 1u);
    EXPECT_EQ(out[1].dwCookie, 3u);
    // The pointer must equal the IUnknown reached through ISink. The one reached through IOther
    // has a different address in the same object, so comparing with that would fail.
    EXPECT_EQ(out[0].pUnk, static_cast<IUnknown*>(static_cast<ISink*>(s1.get())));
    EXPECT_EQ(out[1].pUnk, static_cast<IUnknown*>(static_cast<ISink*>(s3.get())));
    EXPECT_EQ(s1->ref_count(), 4u);  // ours, the point's, the snapshot's, the handed-out one
    for (ULONG i = 0; i < fetched; ++i) {
        // Next gave the caller one reference per entry. attach takes it over without adding
        // another, and reset releases it.
        ComPtr<IUnknown>::attach(out[i].pUnk).reset();
    }
    e.reset();
    // Four, less the handed-out reference and the snapshot's, leaves ours and the point's.
    EXPECT_EQ(s1->ref_count(), 2u);
}

TEST_F(ConnectionPointTest, SinksSnapshotAndDisconnect) {
    EXPECT_FALSE(container->sinks().has_connections());
    EXPECT_TRUE(container->sinks().sinks().empty());
    advise(s1);
    advise(s2);
    advise(s3);
    ASSERT_EQ(point().Unadvise(1), S_OK);
    // sinks() returns counted pointers by value, so a delivery can walk them while connections
    // come and go. Here the copy holds sinks 2 and 3, and it keeps sink 2 through the Unadvise
    // below.
    std::vector<ComPtr<ISink>> snapshot = container->sinks().sinks();
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0].get(), static_cast<ISink*>(s2.get()));
    EXPECT_EQ(snapshot[1]->id(), 3);
    EXPECT_EQ(s1->ref_count(), 1u);  // released at Unadvise
    ASSERT_EQ(point().Unadvise(2), S_OK);
    EXPECT_EQ(snapshot[0]->id(), 2);  // a delivery in progress keeps its sinks
    EXPECT_EQ(ids(container->sinks()), std::vector<int>{3});
    container->sinks().disconnect_all();
    EXPECT_FALSE(container->sinks().has_connections());
    EXPECT_EQ(s3->ref_count(), 2u);  // ours and the snapshot's
    // disconnect_all makes the old cookies invalid as well, so a late Unadvise is an ordinary
    // error.
    EXPECT_EQ(point().Unadvise(3), CONNECT_E_NOCONNECTION);
}

TEST_F(ConnectionPointTest, ContainerLookups) {
    ComPtr<IConnectionPoint> found;
    ASSERT_EQ(container->FindConnectionPoint(ISink::kIID, found.put()), S_OK);
    EXPECT_EQ(found.get(), static_cast<IConnectionPoint*>(&point()));
    IID iid{};
    ASSERT_EQ(found->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, ISink::kIID);
    EXPECT_EQ(found->GetConnectionInterface(nullptr), E_POINTER);

    // A non-null start value without a reference of its own: the failed lookup must replace it
    // with null, and must not release it.
    IConnectionPoint* none = found.get();
    EXPECT_EQ(container->FindConnectionPoint(IUnknown::kIID, &none), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(container->FindConnectionPoint(ISink::kIID, nullptr), E_POINTER);

    ComPtr<IEnumConnectionPoints> e;
    EXPECT_EQ(container->EnumConnectionPoints(nullptr), E_POINTER);
    ASSERT_EQ(container->EnumConnectionPoints(e.put()), S_OK);
    std::array<IConnectionPoint*, 3> points{};
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(3, points.data(), &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    // Next is asked for 3 points and finds 2. The interface ids are read before each reference is
    // released, and compared after the loop.
    std::array<IID, 2> iids{};
    for (ULONG i = 0; i < fetched; ++i) {
        ASSERT_EQ(points[i]->GetConnectionInterface(&iids[i]), S_OK);
        ComPtr<IConnectionPoint>::attach(points[i]).reset();
    }
    EXPECT_EQ(iids[0], ISink::kIID);
    EXPECT_EQ(iids[1], IOther::kIID);
}

TEST_F(ConnectionPointTest, TheContainerFromThePointUntilItGoes) {
    ComPtr<IConnectionPoint> held;
    ASSERT_EQ(container->FindConnectionPoint(ISink::kIID, held.put()), S_OK);
    ComPtr<IConnectionPointContainer> back;
    EXPECT_EQ(held->GetConnectionPointContainer(nullptr), E_POINTER);
    ASSERT_EQ(held->GetConnectionPointContainer(back.put()), S_OK);
    EXPECT_EQ(back.get(), static_cast<IConnectionPointContainer*>(container.get()));
    // The point returned a counted pointer to its container: ours and back make 2.
    EXPECT_EQ(container->ref_count(), 2u);
    // This reference has to go first; otherwise container.reset() below would not be the last
    // release and the container would live on.
    back.reset();
    advise(s1);
    container.reset();  // the point outlives its container, which held no reference to it
    IConnectionPointContainer* gone = nullptr;
    EXPECT_EQ(held->GetConnectionPointContainer(&gone), E_UNEXPECTED);
    EXPECT_EQ(gone, nullptr);
    // The sink stays connected although the container is gone, so the point still holds its
    // reference until it is told to disconnect.
    static_cast<ConnectionPoint*>(held.get())->disconnect_all();
    EXPECT_EQ(s1->ref_count(), 1u);
}

// Taking a reference through a bare pointer is valid only while the count is above 0. Raising it
// from 0 would revive an object whose destructor is already running, so add_ref_if_alive must
// answer false and leave the count as it was.
TEST(ComRefCount, NoReferenceOnceTheCountReachedZero) {
    ComPtr<Sink> s = make_com<Sink>(1);
    ASSERT_TRUE(s->add_ref_if_alive());
    EXPECT_EQ(s->ref_count(), 2u);
    ComPtr<Sink>::attach(s.get()).reset();  // gives back the reference just taken
    struct Counted : ComRefCount {};
    Counted dying;  // a count of 0: an object being destroyed
    EXPECT_FALSE(dying.add_ref_if_alive());
    EXPECT_EQ(dying.ref_count(), 0u);
}

namespace {
// A sink whose final Release unadvises another connection of the same point: the point must not
// release a sink while it holds its lock.
class UnadvisingSink : public ComObject<ISink> {
  public:
    UnadvisingSink(ConnectionPoint& point, DWORD other) : point_(point), other_(other) {}
    ~UnadvisingSink() override { result = point_.Unadvise(other_); }
    int id() override { return 0; }
    // Static because it is written in the destructor and read after the object is gone. Starting
    // at E_FAIL shows whether the destructor ran at all.
    static inline HRESULT result = E_FAIL;

  private:
    ConnectionPoint& point_;
    DWORD other_;
};
}  // namespace

// Runs both ways a point can drop a sink. With Unadvise, s1 is still connected when the destructor
// runs, so the nested call removes it and answers S_OK. With disconnect_all, the whole list is
// emptied before the releases, so the nested call finds no connection. If the point released under
// a non-recursive lock, the nested call would hang.
TEST_F(ConnectionPointTest, AFinalReleaseMayCallThePoint) {
    for (bool all : {false, true}) {
        SCOPED_TRACE(all);
        const DWORD other = advise(s1);
        DWORD cookie = 0;
        {
            ComPtr<UnadvisingSink> sink = make_com<UnadvisingSink>(point(), other);
            ASSERT_EQ(point().Advise(sink.get(), &cookie), S_OK);
        }  // the point now holds the only reference
        UnadvisingSink::result = E_FAIL;
        if (all) {
            container->sinks().disconnect_all();
            EXPECT_EQ(UnadvisingSink::result, CONNECT_E_NOCONNECTION);  // already gone
        } else {
            ASSERT_EQ(point().Unadvise(cookie), S_OK);
            EXPECT_EQ(UnadvisingSink::result, S_OK);
        }
        EXPECT_FALSE(container->sinks().has_connections());
    }
}

// One thread keeps copying the sink list and calling the sinks while three clients connect and
// disconnect. The checks at the end need no fixed interleaving, because they follow from the
// number of calls alone.
TEST_F(ConnectionPointTest, ConcurrentAdviseUnadviseAndDelivery) {
    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    std::thread delivery([&] {
        while (!done.load()) {
            for (const ComPtr<ISink>& s : container->sinks().sinks()) {
                EXPECT_GE(s->id(), 1);
            }
        }
    });
    // Each client writes to its own vector, so the test needs no lock. The outer vector is sized
    // before the threads start and doesn't grow, which keeps their references valid.
    std::vector<std::vector<DWORD>> cookies(3);
    std::vector<std::thread> clients;
    for (auto& mine : cookies) {
        clients.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                DWORD c = 0;
                ASSERT_EQ(point().Advise(static_cast<ISink*>(s1.get()), &c), S_OK);
                mine.push_back(c);
                if (i % 2 == 1) {
                    // In odd rounds the client removes the connection made one round before: round
                    // 1 removes the cookie of round 0, round 3 that of round 2. Half of its 300
                    // connections remain.
                    ASSERT_EQ(point().Unadvise(mine[mine.size() - 2]), S_OK);
                }
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    // The flag is set after the clients have finished, so delivery overlaps their work, and the
    // thread is joined before the connections are counted.
    done = true;
    delivery.join();
    std::vector<DWORD> all;
    for (const auto& mine : cookies) {
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());  // all distinct
    EXPECT_EQ(all.front(), 1u);
    // 900 distinct cookies with lowest 1 and highest 900 leave no gap, so no number was skipped or
    // given twice.
    EXPECT_EQ(all.back(), 3u * kRounds);
    // 900 connections made and 450 removed leave 450, all of the same sink.
    EXPECT_EQ(container->sinks().sinks().size(), 3u * kRounds / 2);
    container->sinks().disconnect_all();
    EXPECT_EQ(s1->ref_count(), 1u);
}
