// The Data Access server object and its groups over a small plant: group names, rates,
// deadbands, removal, the refused operations, recording of data changes and their delivery,
// synchronous reads and writes, the status and the counters.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../engine/engine_test_support.h"
#include "engine/counter_store.h"
#include "opcda/async_request.h"
#include "opcda/server_object.h"
#include "platform/sync/clock.h"
#include "tests/opcda/da_test_host.h"

using namespace engine_test;

namespace {

// Records every OnDataChange.
class RecordingCallback : public ComObject<IOPCDataCallback> {
  public:
    // One item as delivered. The value is the sink's own copy, because the arrays passed to a
    // callback belong to the caller and may be gone once it returns.
    struct Item {
        OPCHANDLE handle;
        Variant value;
        WORD quality;
        HRESULT error;
    };
    // One callback of whichever type, with kind naming the method that received it. Transaction 0
    // marks a subscription update, while the asynchronous requests in these tests use nonzero
    // numbers.
    struct Call {
        const char* kind;
        DWORD transaction;
        OPCHANDLE group;
        HRESULT master_quality;
        HRESULT master_error;
        std::vector<Item> items;
    };
    HRESULT OnDataChange(DWORD transaction, OPCHANDLE hGroup, HRESULT quality, HRESULT error,
                         DWORD count, OPCHANDLE* handles, VARIANT* values, WORD* qualities,
                         FILETIME*, HRESULT* errors) override {
        return record("OnDataChange", transaction, hGroup, quality, error, count, handles, values,
                      qualities, errors);
    }
    // The common path of the data change, read and write callbacks. It copies the parallel arrays
    // into one Call and appends it, so a test can inspect the arguments long after the callback
    // has returned.
    HRESULT record(const char* kind, DWORD transaction, OPCHANDLE hGroup, HRESULT quality,
                   HRESULT error, DWORD count, OPCHANDLE* handles, VARIANT* values, WORD* qualities,
                   HRESULT* errors) {
        Call call{kind, transaction, hGroup, quality, error, {}};
        for (DWORD i = 0; i < count; ++i) {
            Variant v;
            EXPECT_EQ(v.copy_from(values[i]), S_OK);
            call.items.push_back({handles[i], std::move(v), qualities[i], errors[i]});
        }
        // The lock covers only the append. Callbacks arrive on scheduler workers while the test
        // thread polls calls(), and the copying above touches nothing shared.
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(std::move(call));
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD transaction, OPCHANDLE hGroup, HRESULT quality, HRESULT error,
                           DWORD count, OPCHANDLE* handles, VARIANT* values, WORD* qualities,
                           FILETIME*, HRESULT* errors) override {
        return record("OnReadComplete", transaction, hGroup, quality, error, count, handles, values,
                      qualities, errors);
    }
    HRESULT OnWriteComplete(DWORD transaction, OPCHANDLE hGroup, HRESULT error, DWORD count,
                            OPCHANDLE* handles, HRESULT* errors) override {
        // A write completion brings neither values nor qualities, so placeholders of the same
        // length are made to let record() index its arrays up to count.
        std::vector<VARIANT> values(count);
        std::vector<WORD> qualities(count);
        for (VARIANT& v : values) {
            // Each placeholder must be a valid empty variant before record() copies it.
            VariantInit(&v);
        }
        return record("OnWriteComplete", transaction, hGroup, S_OK, error, count, handles,
                      values.data(), qualities.data(), errors);
    }
    // Cancellations are accepted but not recorded, so they would not show up in calls().
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

    // Returns a copy taken under the lock, so a test can walk the result while further callbacks
    // are appended. Two successive calls may therefore differ in length.
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }

  private:
    // Mutable because the const calls() has to lock it too.
    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

// What AddGroup handed back. The initial values are those of a refused call, and state holds a
// client reference to the group, which decides between S_OK and OPC_S_INUSE on removal.
struct AddedGroup {
    HRESULT hr = E_FAIL;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    ComPtr<IOPCGroupStateMgt> state;
};

class DataAccessServerTest : public ::testing::Test {
  protected:
    // Member initialisers run before this body, so the host already exists when the items are
    // added to its plant. The tests make their server objects only afterwards.
    DataAccessServerTest() {
        plant.static_item(u"Label", u"12");
        plant.counter_item(u"Count");
        DataItemRecord ro = word_item();
        ro.AccessMode = 1;  // read only
        plant.item(u"ReadOnly", ro);
        // Raw 0..100 maps to engineering 0..100, so values pass unchanged and a deadband in
        // percent equals the same number of units: 10 percent is 10.
        ConversionRecord c;
        c.ID = 1;
        c.ConversionKind = 1;
        c.EuLow = 0;
        c.EuHigh = 100;
        c.RawLow = 0;
        c.RawHigh = 100;
        EXPECT_EQ(plant.params.conversions.apply(c), S_OK);
        DataItemRecord level = word_item(1);
        // Ties the item to conversion 1 defined above. That gives Level the analog range which the
        // deadband steps and the enumerated attributes depend on.
        level.UseConversion = true;
        level.ConversionID = 1;
        plant.item(u"Level", level);
    }
    // A failed read is reported against the test but does not stop it.
    DWORD counter(DWORD id) const {
        DWORD value = 0;
        EXPECT_EQ(host_->counters_.read(id, &value), S_OK);
        return value;
    }
    // Each call makes a new server object over the same host, so names and group handles start
    // afresh while settings and counters carry over.
    ComPtr<COPCServer> make_server() { return make_com<COPCServer>(host_.get(), nullptr); }
    // Adds a group with the fixed client handle 7, which later comes back as the group argument of
    // callbacks. Passing a null deadband leaves that parameter out, and the group is active unless
    // stated otherwise.
    static AddedGroup add(COPCServer& server, const char16_t* name, DWORD rate,
                          FLOAT* deadband = nullptr, BOOL active = 1) {
        AddedGroup g;
        g.hr =
            server.AddGroup(name, active, rate, 7, nullptr, deadband, 0x409, &g.handle, &g.revised,
                            IOPCGroupStateMgt::kIID, reinterpret_cast<IUnknown**>(g.state.put()));
        return g;
    }
    // Reads the name through GetState, which wants a place for each of its outputs. The returned
    // string is task memory owned by the caller, so it is copied and then freed.
    static std::u16string name_of(IOPCGroupStateMgt* group) {
        DWORD rate = 0;
        BOOL active = 0;
        LPWSTR name = nullptr;
        LONG bias = 0;
        FLOAT deadband = 0;
        DWORD lcid = 0;
        OPCHANDLE client = 0;
        OPCHANDLE server = 0;
        EXPECT_EQ(group->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &client, &server),
                  S_OK);
        std::u16string s = name != nullptr ? name : u"";
        CoTaskMemFree(name);
        return s;
    }
    // Adds items by ID; the server handles (0 for a refused one) and the errors.
    static std::vector<OPCHANDLE> add_items(IUnknown* group, std::vector<std::u16string> ids,
                                            std::vector<HRESULT>* errors = nullptr,
                                            VARTYPE requested = VT_EMPTY) {
        // Items are managed through another interface of the same group object, so it is queried
        // from whichever pointer the caller has.
        ComPtr<IOPCItemMgt> items;
        EXPECT_EQ(ComPtr<IUnknown>(group).as(&items), S_OK);
        std::vector<OPCITEMDEF> defs(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Client handles follow the position in this call: the first item gets 100 and the
            // third 102. A second call on the same group starts at 100 again. The ID pointers stay
            // valid because ids is this function's own copy.
            defs[i] = OPCITEMDEF{nullptr, ids[i].data(), 1,         static_cast<OPCHANDLE>(100 + i),
                                 0,       nullptr,       requested, 0};
        }
        OPCITEMRESULT* results = nullptr;
        HRESULT* errs = nullptr;
        const HRESULT hr =
            items->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errs);
        // Refused items still give a success code, S_FALSE, so the call is checked with SUCCEEDED
        // and the outcome of each item is read from errs.
        EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
        std::vector<OPCHANDLE> handles;
        for (std::size_t i = 0; results != nullptr && i < ids.size(); ++i) {
            // The 0 keeps positions aligned with ids: if the second of three items is refused, the
            // third is still found at index 2.
            handles.push_back(SUCCEEDED(errs[i]) ? results[i].hServer : 0);
            if (errors != nullptr) {
                errors->push_back(errs[i]);
            }
        }
        CoTaskMemFree(results);
        CoTaskMemFree(errs);
        return handles;
    }
    // Connects a sink to the group's IOPCDataCallback connection point; the cookie.
    static DWORD advise(IUnknown* group, IUnknown* sink) {
        // The container is an interface of the group itself, so each group has its own
        // connections.
        ComPtr<IConnectionPointContainer> container;
        EXPECT_EQ(ComPtr<IUnknown>(group).as(&container), S_OK);
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(container->FindConnectionPoint(IOPCDataCallback::kIID, point.put()), S_OK);
        DWORD cookie = 0;
        // The cookie identifies this connection and is needed to end it with unadvise().
        EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
        return cookie;
    }
    // Ends the connection and also checks that its cookie is dead afterwards: a second Unadvise
    // with it must find no connection.
    static void unadvise(IUnknown* group, DWORD cookie) {
        ComPtr<IConnectionPointContainer> container;
        EXPECT_EQ(ComPtr<IUnknown>(group).as(&container), S_OK);
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(container->FindConnectionPoint(IOPCDataCallback::kIID, point.put()), S_OK);
        EXPECT_EQ(point->Unadvise(cookie), S_OK);
        EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    }
    // Reaches the implementation object behind the interface, for checks the public interfaces do
    // not offer. The pointer carries no reference for the caller, so it may be used only while the
    // test holds the group by other means.
    static COPCGroup* group_of(IUnknown* unknown) {
        ComPtr<ICalvexGroup> g;
        EXPECT_EQ(ComPtr<IUnknown>(unknown).as(&g), S_OK);
        return g ? g->group() : nullptr;
    }

    // The order of these members matters. The clock comes first and the host last, as it is built
    // from the plant; destruction runs in reverse, so the host goes before the plant and the clock
    // it works with.
    ClockGuard clock_guard;
    ManualClock& clock = clock_guard.clock;
    Plant plant;
    std::unique_ptr<TestHost> host_ = std::make_unique<TestHost>(plant);
};

TEST_F(DataAccessServerTest, GeneratedNamesTakeTheNextFreeNumberAndTheCounterMovesByOne) {
    ComPtr<COPCServer> server = make_server();
    AddedGroup a = add(*server, nullptr, 100);
    ASSERT_EQ(a.hr, S_OK);
    EXPECT_EQ(name_of(a.state.get()), u"$Group_0");
    // Occupies the very name the generator would produce next.
    AddedGroup taken = add(*server, u"$Group_1", 100);
    ASSERT_EQ(taken.hr, S_OK);
    AddedGroup b = add(*server, u"", 100);
    ASSERT_EQ(b.hr, S_OK);
    EXPECT_EQ(name_of(b.state.get()), u"$Group_2");  // 1 is taken
    // The first generated name used 0 and moved the counter to 1. The second found 1 taken, used 2
    // and moved the counter only to 2, so the third starts at 2, finds it in use and ends at 3.
    EXPECT_EQ(server->name_counter(), 2u);           // by one per generated name
    AddedGroup c = add(*server, nullptr, 100);
    EXPECT_EQ(name_of(c.state.get()), u"$Group_3");
    // Server handles count up from 1 in order of creation, whatever the group is called.
    EXPECT_EQ(a.handle, 1u);
    EXPECT_EQ(taken.handle, 2u);

    // A duplicate name changes nothing.
    AddedGroup dup = add(*server, u"$Group_1", 100);
    EXPECT_EQ(dup.hr, OPC_E_DUPLICATENAME);
    EXPECT_FALSE(dup.state);
    EXPECT_EQ(dup.handle, 0u);
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    // Two groups with generated names before the duplicate, one after them and the explicitly
    // named one; the refused duplicate is not counted.
    EXPECT_EQ(status->dwGroupCount, 4u);
    // The vendor string is a separate allocation reached through the structure, so it has to be
    // freed first.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

TEST_F(DataAccessServerTest, RatesAreRevisedByTheDefaultAndTheMinimum) {
    // One row holds the two settings, the requested rate and the expected outcome. A request of 0
    // takes the default, one below the minimum is raised to it, and others stay: with minimum 100
    // and default 1000, 0 gives 1000, 50 gives 100 and 100 stays 100.
    struct Case {
        DWORD min;
        DWORD def;
        DWORD requested;
        DWORD revised;
        HRESULT hr;
    };
    const Case cases[] = {
        {2, 50, 0, 50, OPC_S_UNSUPPORTEDRATE},
        {2, 50, 1, 2, OPC_S_UNSUPPORTEDRATE},
        {2, 50, 2, 2, S_OK},
        {2, 50, 1000, 1000, S_OK},
        {100, 1000, 0, 1000, OPC_S_UNSUPPORTEDRATE},
        {100, 1000, 50, 100, OPC_S_UNSUPPORTEDRATE},
        {100, 1000, 100, 100, S_OK},
    };
    for (const Case& c : cases) {
        // The settings are changed before the server is made, and the new server of each round
        // lets the name G be used again.
        host_->settings_.MinUpdateRate = c.min;
        host_->settings_.DefaultUpdateRate = c.def;
        ComPtr<COPCServer> server = make_server();
        AddedGroup g = add(*server, u"G", c.requested);
        // OPC_S_UNSUPPORTEDRATE is a success code: the group exists, only with another rate than
        // the one asked for. That is why its state can be used below.
        EXPECT_EQ(g.hr, c.hr) << c.requested;
        EXPECT_EQ(g.revised, c.revised) << c.requested;
        // SetState revises the same way.
        DWORD requested = c.requested;
        DWORD revised = 0;
        EXPECT_EQ(
            g.state->SetState(&requested, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
            c.hr);
        EXPECT_EQ(revised, c.revised);
    }
}

TEST_F(DataAccessServerTest, DeadbandsOutsideZeroToHundredAreRefused) {
    ComPtr<COPCServer> server = make_server();
    // Both ends of the range are allowed. The groups get generated names, so the two rounds do not
    // collide.
    for (FLOAT band : {0.0F, 100.0F}) {
        AddedGroup g = add(*server, nullptr, 100, &band);
        EXPECT_EQ(g.hr, S_OK) << band;
        // Needed even though no rate is requested, since SetState refuses a null pointer here.
        DWORD revised = 0;
        EXPECT_EQ(g.state->SetState(nullptr, &revised, nullptr, nullptr, &band, nullptr, nullptr),
                  S_OK);
    }
    AddedGroup good = add(*server, u"Good", 100);
    for (FLOAT band : {100.5F, -0.1F}) {
        AddedGroup g = add(*server, u"Bad", 100, &band);
        EXPECT_EQ(g.hr, E_INVALIDARG) << band;
        DWORD revised = 0;
        // A valid rate travels with the bad deadband to show that the call is all or nothing: 500
        // must not be applied, and the rate stays at 100.
        DWORD rate = 500;
        EXPECT_EQ(good.state->SetState(&rate, &revised, nullptr, nullptr, &band, nullptr, nullptr),
                  E_INVALIDARG);
        EXPECT_EQ(group_of(good.state.get())->revised_rate(), 100u);  // nothing changed
    }
    // Without pRevisedUpdateRate SetState is refused, even when nothing else is asked.
    EXPECT_EQ(good.state->SetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              E_INVALIDARG);
}

TEST_F(DataAccessServerTest, RemovedGroupAnswersEFailAndItsNameIsFreeAtOnce) {
    ComPtr<COPCServer> server = make_server();
    AddedGroup g = add(*server, u"G", 100);
    ASSERT_EQ(g.hr, S_OK);
    // The count is a static of the class and may include groups of other servers, so only the
    // difference is checked.
    const std::size_t registered = COPCServer::registered_groups();
    // OPC_S_INUSE is a success code. The group has left the server although its object lives on
    // through the client's reference.
    EXPECT_EQ(server->RemoveGroup(g.handle, 0), OPC_S_INUSE);  // the client still holds it
    EXPECT_EQ(COPCServer::registered_groups(), registered - 1);
    // The handle died with the first removal, so a repeat is an invalid argument.
    EXPECT_EQ(server->RemoveGroup(g.handle, 0), E_INVALIDARG);
    DWORD revised = 0;
    EXPECT_EQ(g.state->SetState(nullptr, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
              E_FAIL);
    ComPtr<IOPCItemMgt> items;
    // Even asking a removed group for another interface fails, with E_FAIL and not E_NOINTERFACE.
    EXPECT_EQ(g.state.as(&items), E_FAIL);
    EXPECT_EQ(g.state->SetName(u"H"), E_FAIL);

    AddedGroup again = add(*server, u"G", 100);
    EXPECT_EQ(again.hr, S_OK);
    // Detaching hands the reference over to the raw pointer, so the explicit Release below is the
    // only one and the smart pointer does not release again.
    IOPCGroupStateMgt* raw = again.state.detach();
    // Released by its client, the group is removed with S_OK.
    raw->Release();
    EXPECT_EQ(server->RemoveGroup(again.handle, 0), S_OK);
}

TEST_F(DataAccessServerTest, RefusedOperations) {
    ComPtr<COPCServer> server = make_server();
    AddedGroup g = add(*server, u"G", 100);
    ComPtr<IOPCItemMgt> items;
    ASSERT_EQ(g.state.as(&items), S_OK);
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    // The answer is E_NOTIMPL even with a count of 0 and no definitions, so arguments are not
    // judged first.
    EXPECT_EQ(items->ValidateItems(0, nullptr, 0, &results, &errors), E_NOTIMPL);
    LPWSTR text = nullptr;
    EXPECT_EQ(server->GetErrorString(E_FAIL, 0x409, &text), E_NOTIMPL);
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IUnknown::kIID, unknown.put()),
              E_NOTIMPL);
    ComPtr<IEnumString> strings;
    EXPECT_EQ(server->BrowseAccessPaths(u"P.D.Label", strings.put()), E_NOTIMPL);
    // Starts with the other value, so the check below proves that the call wrote its output.
    OPCNAMESPACETYPE organisation = OPC_NS_FLAT;
    EXPECT_EQ(server->QueryOrganization(&organisation), S_OK);
    EXPECT_EQ(organisation, OPC_NS_HIERARCHIAL);

    // The server object answers exactly its interfaces.
    ComPtr<IOPCServer> opc;
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    EXPECT_EQ(ComPtr<IUnknown>(static_cast<IOPCServer*>(server.get())).as(&opc), S_OK);
    EXPECT_EQ(opc.as(&browse), S_OK);
    ComPtr<IUnknown> other;
    // The server has no connection points of its own. Data callbacks are connected at the group,
    // which does answer IConnectionPointContainer.
    for (const IID& iid : {IID_IOPCCommon, IID_IOPCItemProperties, IID_IOPCServerPublicGroups,
                           IConnectionPointContainer::kIID}) {
        EXPECT_EQ(opc->QueryInterface(iid, other.put_void()), E_NOINTERFACE);
    }
    for (const IID& iid : {IID_IOPCAsyncIO, IID_IOPCPublicGroupStateMgt}) {
        EXPECT_EQ(g.state->QueryInterface(iid, other.put_void()), E_NOINTERFACE);
    }
}

TEST_F(DataAccessServerTest, ItemsResolveAndReportTypeAndRights) {
    ComPtr<COPCServer> server = make_server();
    // The last argument makes the group inactive, so no periodic update runs beside the checks.
    AddedGroup g = add(*server, u"G", 100, nullptr, 0);
    std::vector<HRESULT> errors;
    const std::vector<OPCHANDLE> handles =
        add_items(g.state.get(), {u"P.D.Label", u"P.D.Nope", u"P.D.Label"}, &errors);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID, S_OK}));
    EXPECT_NE(handles[0], handles[2]);  // the same item twice is two items
    std::vector<HRESULT> bad_type;
    // 999 is no variant type, so the item is refused although its ID resolves.
    add_items(g.state.get(), {u"P.D.Label"}, &bad_type, static_cast<VARTYPE>(999));
    EXPECT_EQ(bad_type, std::vector<HRESULT>{OPC_E_BADTYPE});
    // Three items in the first call and one in the second make 4 attempts. Label was accepted
    // twice; the unknown ID and the bad type are the 2 rejections. The host belongs to this test
    // alone, so absolute numbers can be used.
    EXPECT_EQ(counter(kCounterItemAddTotal), 4u);
    EXPECT_EQ(counter(kCounterItemAddAccepted), 2u);
    EXPECT_EQ(counter(kCounterItemAddRejected), 2u);
}

TEST_F(DataAccessServerTest, SyncReadFromCacheAndDeviceAndWriteResults) {
    ComPtr<COPCServer> server = make_server();
    // Inactive, so that the device read below is what fills the cache.
    AddedGroup g = add(*server, u"G", 100, nullptr, 0);
    const std::vector<OPCHANDLE> h = add_items(g.state.get(), {u"P.D.Label", u"P.D.ReadOnly"});
    ComPtr<IOPCSyncIO> io;
    ASSERT_EQ(g.state.as(&io), S_OK);
    // 9999 was never handed out. One bad handle turns the whole result into S_FALSE, while the
    // other items keep their own results.
    OPCHANDLE handles[] = {h[0], h[1], 9999};
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(io->Read(OPC_DS_DEVICE, 3, handles, &states, &errors), S_FALSE);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(states[0].hClient, 100u);
    EXPECT_EQ(states[0].wQuality, OPC_QUALITY_GOOD);
    // attach takes over the variant, and the temporary releases it at the end of the statement.
    // The loop below therefore starts at 1: clearing element 0 as well would release it twice.
    EXPECT_EQ(Variant::attach(&states[0].vDataValue), Variant(std::int16_t{12}));
    EXPECT_EQ(errors[2], OPC_E_INVALIDHANDLE);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(VariantClear(&states[i].vDataValue), S_OK);
    }
    CoTaskMemFree(states);
    CoTaskMemFree(errors);

    // From the cache of an inactive group: the value the device read left, out of service.
    ASSERT_EQ(io->Read(OPC_DS_CACHE, 1, handles, &states, &errors), S_OK);
    EXPECT_EQ(states[0].wQuality, OPC_QUALITY_OUT_OF_SERVICE);
    EXPECT_EQ(Variant::attach(&states[0].vDataValue), Variant(std::int16_t{12}));
    CoTaskMemFree(states);
    CoTaskMemFree(errors);

    // 3 is neither cache nor device.
    EXPECT_EQ(io->Read(static_cast<OPCDATASOURCE>(3), 1, handles, &states, &errors), E_INVALIDARG);
    // The variable still held the freed array of the previous read, so null shows that a refused
    // call resets its output.
    EXPECT_EQ(states, nullptr);
    EXPECT_EQ(io->Read(OPC_DS_CACHE, 0, handles, &states, &errors), E_INVALIDARG);

    // A read-only item refuses a write; an unknown handle is an invalid handle.
    VARIANT values[2];
    VariantInit(&values[0]);
    values[0].vt = VT_I2;
    values[0].iVal = 5;
    // A plain structure copy is enough here, because a VT_I2 variant owns no memory.
    values[1] = values[0];
    // Errors come back in the order of these handles: the read-only item first, the unknown handle
    // second.
    OPCHANDLE write_handles[] = {h[1], 9999};
    ASSERT_EQ(io->Write(2, write_handles, values, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_BADRIGHTS);
    EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
    CoTaskMemFree(errors);
}

TEST_F(DataAccessServerTest, AGroupWithoutItemsNeverRunsItsTimer) {
    ComPtr<COPCServer> server = make_server();
    AddedGroup g = add(*server, u"G", 100);
    COPCGroup* group = group_of(g.state.get());
    ASSERT_NE(group, nullptr);
    ComPtr<RecordingCallback> sink = make_com<RecordingCallback>();
    const DWORD cookie = advise(g.state.get(), static_cast<IOPCDataCallback*>(sink.get()));
    // Tells whether the sink stays silent for the given simulated time. The clock moves in steps
    // of 50 ms, half the group's rate, and 1000 ms spans ten periods. The short real sleep gives
    // worker threads a chance to deliver something that should not come.
    const auto quiet_for = [&](DWORD ms) {
        const std::size_t before = sink->calls().size();
        for (DWORD t = 0; t < ms; t += 50) {
            clock.advance(50);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return sink->calls().size() == before;
    };
    // Active, enabled and advised, but empty: no timer task at all, no callback.
    EXPECT_TRUE(group->active());
    EXPECT_FALSE(group->timer_wanted());
    const TaskSchedulerCounts idle = host_->data_access_scheduler()->Counts();
    // Nothing waiting and nothing running: the group does not keep an idle task that wakes up for
    // no purpose.
    EXPECT_EQ(idle.queued + idle.running, 0u);
    EXPECT_TRUE(quiet_for(1000));
    // With an item the timer runs and the sink hears of it.
    const std::vector<OPCHANDLE> h = add_items(g.state.get(), {u"P.D.Label"});
    EXPECT_TRUE(group->timer_wanted());
    // Stops at the first callback, so the test does not depend on how many steps the delivery
    // takes.
    ASSERT_TRUE(advance_until(clock, 50, [&] { return !sink->calls().empty(); }));
    // Empty again: the timer stops.
    ComPtr<IOPCItemMgt> items;
    ASSERT_EQ(g.state.as(&items), S_OK);
    HRESULT* errors = nullptr;
    // h[0] is the group's only item, so removing it empties the group again.
    OPCHANDLE handles[] = {h[0]};
    ASSERT_EQ(items->RemoveItems(1, handles, &errors), S_OK);
    CoTaskMemFree(errors);
    EXPECT_EQ(group->item_count(), 0u);
    EXPECT_FALSE(group->timer_wanted());
    EXPECT_TRUE(quiet_for(1000));
    unadvise(g.state.get(), cookie);
}

// Recording by the data-change rules, driven by hand through the item's tag updates.
TEST_F(DataAccessServerTest, RecordingFollowsTheDeadbandQualityAndForceRules) {
    // One update fed to the item and whether it must be recorded. The error comes last with a
    // default, so rows without a failure can leave it out.
    struct Step {
        double value;
        Quality quality;
        bool change;
        HRESULT error = S_OK;
    };
    struct Case {
        const char* what;
        FLOAT deadband;
        DWORD force;
        std::vector<Step> steps;
    };
    // In the first case the deadband is 10 units. 50 is recorded; 55 lies 5 away and is not; 61 is
    // compared with the recorded 50, not with 55, so its distance of 11 counts. Then the quality
    // alone changes, which records the same value once but not a second time. The third case ends
    // with a record because the error changes from E_FAIL to S_OK while value and quality stay.
    const Case cases[] = {
        {"analog deadband 10 of 0..100",
         10.0F,
         0,
         {{50, OPC_QUALITY_GOOD, true},
          {55, OPC_QUALITY_GOOD, false},
          {61, OPC_QUALITY_GOOD, true},
          {61, OPC_QUALITY_UNCERTAIN, true},
          {61, OPC_QUALITY_UNCERTAIN, false}}},
        {"same bad quality records nothing",
         0.0F,
         0,
         {{1, OPC_QUALITY_COMM_FAILURE, true}, {2, OPC_QUALITY_COMM_FAILURE, false}}},
        {"the same failure again records nothing",
         0.0F,
         0,
         {{1, OPC_QUALITY_COMM_FAILURE, true, E_FAIL},
          {2, OPC_QUALITY_COMM_FAILURE, false, E_FAIL},
          {2, OPC_QUALITY_COMM_FAILURE, true, S_OK}}},
        {"AlwaysForceUpdate",
         50.0F,
         1,
         {{50, OPC_QUALITY_GOOD, true}, {50, OPC_QUALITY_GOOD, true}}},
    };
    for (const Case& c : cases) {
        // Set before the server and group are made, and again in each round, so one case does not
        // leak its setting into the next.
        host_->settings_.AlwaysForceUpdate = c.force;
        ComPtr<COPCServer> server = make_server();
        FLOAT band = c.deadband;
        AddedGroup g = add(*server, u"G", 100, &band, 0);  // inactive: no scan interferes
        const std::vector<OPCHANDLE> h = add_items(g.state.get(), {u"P.D.Level"});
        ASSERT_EQ(h.size(), 1u);
        COPCGroup* group = group_of(g.state.get());
        // Adding an item to an inactive group leaves nothing pending, so the first step starts
        // from an empty list.
        ASSERT_TRUE(group->take_changes().empty());
        ComPtr<COPCTag> tag;
        // The tag obtained here is handed back with release_tag at the end of the round.
        ASSERT_EQ(host_->scanner()->find_tag(u"P.D.Level", false, &tag), S_OK);
        for (const Step& s : c.steps) {
            const Variant v(s.value);
            TagUpdate update;
            // The update only points at the value, so v has to live until tag_updated has
            // returned.
            update.value = &v.get();
            update.quality = s.quality;
            update.result = s.error;
            update.timestamp = clock.now();
            // Calls the item directly, as a tag would on new data, so that each step is exactly
            // one update with a chosen value, quality and result.
            group->item(h[0])->tag_updated(tag.get(), 0, update);
            // Taking the changes also empties the list. Without that, a step expecting no change
            // would still see the record of the step before.
            const std::vector<ItemChange> changes = group->take_changes();
            EXPECT_EQ(changes.size(), s.change ? 1u : 0u) << c.what << " " << s.value;
        }
        host_->scanner()->release_tag(tag.get());
    }
}

TEST_F(DataAccessServerTest, AnActiveGroupDeliversChangesInOneCallbackPerSink) {
    ComPtr<COPCServer> server = make_server();
    AddedGroup g = add(*server, u"G", 100);
    COPCGroup* group = group_of(g.state.get());
    ComPtr<RecordingCallback> sink = make_com<RecordingCallback>();
    const DWORD cookie = advise(g.state.get(), static_cast<IOPCDataCallback*>(sink.get()));
    EXPECT_EQ(cookie, 1u);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(g.state.as(&container), S_OK);
    ComPtr<IConnectionPoint> other;
    // The group offers a connection point for data callbacks but none for shutdown notices.
    EXPECT_EQ(container->FindConnectionPoint(IID_IOPCShutdown, other.put()),
              CONNECT_E_NOCONNECTION);
    const std::vector<OPCHANDLE> h =
        add_items(g.state.get(), {u"P.D.Label", u"P.D.Nope", u"P.D.Count"});
    // The first update is due one rate after the group started; the scan fills the cache.
    ASSERT_TRUE(advance_until(clock, 50, [&] { return !sink->calls().empty(); }));
    // A copy, because calls() returns a temporary that ends with this statement.
    const RecordingCallback::Call first = sink->calls().front();
    EXPECT_EQ(first.group, 7u);
    ASSERT_FALSE(first.items.empty());
    // The callback is searched for Label instead of being compared whole, since the order of its
    // items and the presence of Count are not part of this check.
    bool label = false;
    for (const auto& item : first.items) {
        if (item.handle == 100) {
            label = true;
            EXPECT_EQ(item.value, Variant(std::int16_t{12}));
            EXPECT_EQ(item.quality, OPC_QUALITY_GOOD);
        }
    }
    EXPECT_TRUE(label);
    // At least one, because further deliveries may have happened by the time the counter is read.
    EXPECT_GE(counter(kCounterOnDataChangeCall), 1u);
    EXPECT_NE(group->last_update_time().ticks, 0u);
    // A delivery stamps every item with its time, also the items it did not carry.
    for (OPCHANDLE handle : {h[0], h[2]}) {  // P.D.Nope was refused
        ASSERT_NE(group->item(handle), nullptr);
        EXPECT_GE(group->item(handle)->update_time(), group->last_update_time());
    }
    unadvise(g.state.get(), cookie);
}

// A client that changes its group from inside OnDataChange: the group's state calls wait for
// nothing that the callback holds.
class ReentrantCallback : public RecordingCallback {
  public:
    HRESULT OnDataChange(DWORD transaction, OPCHANDLE hGroup, HRESULT quality, HRESULT error,
                         DWORD count, OPCHANDLE* handles, VARIANT* values, WORD* qualities,
                         FILETIME* times, HRESULT* errors) override {
        // Only the first callback calls back into the group. The exchange sets the flag before the
        // calls are made, so later deliveries are just recorded.
        if (group != nullptr && !done.exchange(true)) {
            DWORD revised = 0;
            BOOL inactive = 0;
            LPWSTR name = nullptr;
            DWORD rate = 0;
            BOOL active = 0;
            LONG bias = 0;
            FLOAT band = 0;
            DWORD lcid = 0;
            OPCHANDLE client = 0;
            OPCHANDLE server = 0;
            state_result =
                group->GetState(&rate, &active, &name, &bias, &band, &lcid, &client, &server);
            CoTaskMemFree(name);
            set_result =
                group->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr);
        }
        // Recording comes last on purpose. The test waits for a recorded call and then reads the
        // two results, and the lock inside record() and calls() makes sure it sees them as written
        // above.
        return RecordingCallback::OnDataChange(transaction, hGroup, quality, error, count, handles,
                                               values, qualities, times, errors);
    }
    // Holds no reference, so the sink and the group do not keep each other alive. The test must
    // hold the group for as long as the sink is connected.
    IOPCGroupStateMgt* group = nullptr;
    std::atomic<bool> done{false};
    // Both results start as failures, so a callback that never made its calls cannot pass.
    HRESULT state_result = E_FAIL;
    HRESULT set_result = E_FAIL;
};

TEST_F(DataAccessServerTest, ACallbackMayDeactivateItsGroup) {
    ComPtr<COPCServer> server = make_server();
    AddedGroup g = add(*server, u"G", 100);
    ComPtr<ReentrantCallback> sink = make_com<ReentrantCallback>();
    // Set before advise, so that no callback can find the pointer still null.
    sink->group = g.state.get();
    const DWORD cookie = advise(g.state.get(), static_cast<IOPCDataCallback*>(sink.get()));
    add_items(g.state.get(), {u"P.D.Label"});
    ASSERT_TRUE(advance_until(clock, 50, [&] { return !sink->calls().empty(); }));
    EXPECT_EQ(sink->state_result, S_OK);
    EXPECT_EQ(sink->set_result, S_OK);
    // The change made inside the callback has taken effect on the group, not merely returned S_OK.
    EXPECT_FALSE(group_of(g.state.get())->active());
    unadvise(g.state.get(), cookie);
}

TEST_F(DataAccessServerTest, AReactivatedGroupSendsTheCurrentValueAgain) {
    ComPtr<COPCServer> server = make_server();
    AddedGroup g = add(*server, u"G", 100);
    ComPtr<RecordingCallback> sink = make_com<RecordingCallback>();
    const DWORD cookie = advise(g.state.get(), static_cast<IOPCDataCallback*>(sink.get()));
    add_items(g.state.get(), {u"P.D.Label"});
    // Waits for the initial delivery. As the item is static, a second callback can only come from
    // the reactivation below.
    ASSERT_TRUE(advance_until(clock, 50, [&] { return sink->calls().size() == 1; }));
    DWORD revised = 0;
    // Switches the group off and then on again. Only the active flag is passed; rate, deadband and
    // the rest stay as they are.
    for (BOOL active : {0, 1}) {
        ASSERT_EQ(g.state->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr),
                  S_OK);
    }
    // The static value has not changed, yet the client gets it again.
    ASSERT_TRUE(advance_until(clock, 50, [&] { return sink->calls().size() >= 2; }));
    // The second callback carries the one item of the group in full, although its value equals the
    // one sent before.
    ASSERT_EQ(sink->calls()[1].items.size(), 1u);
    EXPECT_EQ(sink->calls()[1].items[0].value, Variant(std::int16_t{12}));
    unadvise(g.state.get(), cookie);
}

TEST_F(DataAccessServerTest, StatusAndCounters) {
    ComPtr<COPCServer> server = make_server();
    // Taken beforehand, so the check is on the change made by adding one group.
    const DWORD before = counter(44);
    AddedGroup g = add(*server, u"G", 100);
    EXPECT_EQ(counter(44), before + 1);
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    EXPECT_EQ(status->ftStartTime.ticks, 42u);
    // Exact equality works because the manual clock does not move during this test.
    EXPECT_EQ(status->ftCurrentTime, clock.now());
    EXPECT_EQ(status->dwServerState, OPC_STATUS_RUNNING);
    EXPECT_EQ(status->dwGroupCount, 1u);
    EXPECT_EQ(status->dwBandWidth, 0xFFFFFFFFu);
    EXPECT_EQ(status->wMajorVersion, 3);
    EXPECT_EQ(status->wMinorVersion, 50);
    EXPECT_EQ(status->wBuildNumber, 1);
    EXPECT_EQ(std::u16string(status->szVendorInfo), u"Vantrel Calvex DA and Calvex AE");
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    // The condition shows only in the reported state: GetStatus itself still succeeds and returns
    // a complete structure that has to be freed.
    host_->out_of_memory_ = true;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    EXPECT_EQ(status->dwServerState, OPC_STATUS_FAILED);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    EXPECT_EQ(server->GetStatus(nullptr), E_INVALIDARG);
}

TEST_F(DataAccessServerTest, AsynchronousRequests) {
    ComPtr<COPCServer> server = make_server();
    AddedGroup g = add(*server, u"G", 100);
    const std::vector<OPCHANDLE> h = add_items(g.state.get(), {u"P.D.Label", u"P.D.ReadOnly"});
    ComPtr<IOPCAsyncIO2> io;
    ASSERT_EQ(g.state.as(&io), S_OK);
    // The second handle was never issued, so the read below has one good and one refused item.
    OPCHANDLE handles[] = {h[0], 4242};
    // Starts at 99, so the 0 found after the refused call must have been written by it.
    DWORD cancel = 99;
    HRESULT* errors = nullptr;
    // Without a connected callback nothing is queued.
    EXPECT_EQ(io->Read(2, handles, 5, &cancel, &errors), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cancel, 0u);
    EXPECT_EQ(errors, nullptr);

    ComPtr<RecordingCallback> sink = make_com<RecordingCallback>();
    const DWORD cookie = advise(g.state.get(), static_cast<IOPCDataCallback*>(sink.get()));
    // The registry is shared by the whole process, so its counter is reset to make the cancel IDs
    // 1, 2 and 3 predictable.
    AsyncIdRegistry::cancels().set_counter_for_test(0);
    // S_FALSE reports the refused handle, yet the request is queued for the good one. The errors
    // array is returned at once, and the values come later through the sink.
    ASSERT_EQ(io->Read(2, handles, 5, &cancel, &errors), S_FALSE);
    EXPECT_EQ(cancel, 1u);  // the first request of the registry
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
    CoTaskMemFree(errors);
    // Requests run on the scheduler's workers in any order: the read completes before the
    // write below changes the value.
    ASSERT_TRUE(wait_until([&] { return !sink->calls().empty(); }));
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I2;
    value.iVal = 7;
    VARIANT values[] = {value};
    OPCHANDLE read_only[] = {h[1]};
    EXPECT_EQ(io->Write(1, read_only, values, 6, &cancel, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_BADRIGHTS);  // no item accepted: no request, no callback
    EXPECT_EQ(cancel, 0u);
    CoTaskMemFree(errors);
    OPCHANDLE label[] = {h[0]};
    ASSERT_EQ(io->Write(1, label, values, 6, &cancel, &errors), S_OK);
    // The number follows directly on that of the read: the write refused above used up no ID.
    EXPECT_EQ(cancel, 2u);
    CoTaskMemFree(errors);
    ASSERT_EQ(io->Refresh2(OPC_DS_CACHE, 8, &cancel), S_OK);
    EXPECT_EQ(cancel, 3u);
    // 0 is no valid data source and is refused although the group is active and connected.
    EXPECT_EQ(io->Refresh2(static_cast<OPCDATASOURCE>(0), 8, &cancel), E_INVALIDARG);
    EXPECT_EQ(io->Read(0, handles, 5, &cancel, &errors), E_INVALIDARG);
    EXPECT_EQ(io->Cancel2(1), E_NOTIMPL);
    EXPECT_EQ(io->SetEnable(1), E_NOTIMPL);
    BOOL enabled = 0;
    EXPECT_EQ(io->GetEnable(&enabled), E_NOTIMPL);
    EXPECT_EQ(counter(121) + counter(122) + counter(123), 0u);  // never counted

    ASSERT_TRUE(wait_until([&] {
        int completions = 0;
        for (const auto& c : sink->calls()) {
            // Counts only callbacks that answer a request. Subscription updates of the active
            // group carry transaction 0 and may arrive in between.
            completions += c.transaction != 0 ? 1 : 0;
        }
        // The read with transaction 5, the write with 6 and the refresh with 8.
        return completions == 3;
    }));
    // The callbacks are told apart by transaction and not by position, because their order is not
    // fixed.
    for (const auto& c : sink->calls()) {
        if (c.transaction == 5) {
            EXPECT_STREQ(c.kind, "OnReadComplete");
            // The invalid handle was already answered by the errors of the call itself, so the
            // completion carries only Label.
            ASSERT_EQ(c.items.size(), 1u);
            EXPECT_EQ(c.items[0].handle, 100u);
            EXPECT_EQ(c.items[0].value, Variant(std::int16_t{12}));
        } else if (c.transaction == 6) {
            EXPECT_STREQ(c.kind, "OnWriteComplete");
            ASSERT_EQ(c.items.size(), 1u);
            EXPECT_EQ(c.items[0].error, S_OK);
        } else if (c.transaction == 8) {
            EXPECT_STREQ(c.kind, "OnDataChange");
            // Label and ReadOnly. Their values are left unchecked, as the refresh may run before
            // or after the write.
            EXPECT_EQ(c.items.size(), 2u);  // every active item
        }
    }
    // Finished requests have given their IDs back.
    EXPECT_EQ(AsyncIdRegistry::cancels().live(), 0u);

    // An inactive group refuses Refresh2.
    DWORD revised = 0;
    BOOL inactive = 0;
    // Deactivates the group while the sink stays connected, so the refusal below is due to the
    // group's state and not to a missing callback.
    ASSERT_EQ(g.state->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(io->Refresh2(OPC_DS_CACHE, 9, &cancel), E_FAIL);
    unadvise(g.state.get(), cookie);
}

TEST_F(DataAccessServerTest, ItemAttributesEnumerator) {
    ComPtr<COPCServer> server = make_server();
    AddedGroup g = add(*server, u"G", 100, nullptr, 0);
    ComPtr<IOPCItemMgt> items;
    ASSERT_EQ(g.state.as(&items), S_OK);
    ComPtr<IUnknown> unknown;
    // A group without items yields no enumerator at all: S_FALSE with a null pointer, which
    // callers have to tell apart from S_OK.
    EXPECT_EQ(items->CreateEnumerator(IEnumOPCItemAttributes::kIID, unknown.put()), S_FALSE);
    EXPECT_FALSE(unknown);
    const std::vector<OPCHANDLE> h = add_items(g.state.get(), {u"P.D.Label", u"P.D.Level"});
    ASSERT_EQ(items->CreateEnumerator(IEnumOPCItemAttributes::kIID, unknown.put()), S_OK);
    ComPtr<IEnumOPCItemAttributes> e;
    ASSERT_EQ(unknown.as(&e), S_OK);
    OPCITEMATTRIBUTES* a = nullptr;
    ULONG fetched = 0;
    // Five are asked for and two exist, so S_FALSE means fewer than requested. The two are still
    // delivered and must be freed.
    ASSERT_EQ(e->Next(5, &a, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(std::u16string(a[0].szItemID), u"P.D.Label");
    EXPECT_EQ(a[0].hServer, h[0]);
    EXPECT_EQ(a[0].hClient, 100u);
    EXPECT_EQ(a[1].dwEUType, OPC_ANALOG);  // the conversion's range
    EXPECT_EQ(a[1].vEUInfo.vt, VT_ARRAY | VT_R8);
    for (ULONG i = 0; i < fetched; ++i) {
        // Each element owns two strings and a variant besides the array itself, so they are
        // released before the array that points to them.
        CoTaskMemFree(a[i].szItemID);
        CoTaskMemFree(a[i].szAccessPath);
        EXPECT_EQ(VariantClear(&a[i].vEUInfo), S_OK);
    }
    CoTaskMemFree(a);
    // The enumerator is now at its end. For a single element the fetched count may be null, as the
    // result code alone tells whether one came.
    EXPECT_EQ(e->Next(1, &a, nullptr), S_FALSE);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(e->Reset(), S_OK);
    // Back at the start there are two items, so skipping three runs past the end.
    EXPECT_EQ(e->Skip(3), S_FALSE);
    // With more than one element requested the fetched count is required, since a partial result
    // could not be told otherwise.
    EXPECT_EQ(e->Next(2, &a, nullptr), E_INVALIDARG);
}

}  // namespace
