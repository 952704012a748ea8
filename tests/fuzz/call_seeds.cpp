// Writes the seeds of the call target: call_seeds FOLDER (the files in corpus/call are made so).
// Each seed is a sequence of real calls: a client's proxies encode them into a socket pair,
// where a capturing peer takes each call message and answers it as failed; the message's header
// becomes a step's object, interface and method (call_fuzz.h), the rest its arguments unchanged.
// Object numbers after the first are those the target's server gives what it hands out, in
// order. Every seed is then run through the target, which must take each of its calls to an
// object.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opcae/opcae.h"
#include "opcae/opcae_remote.h"
#include "opcda/opcda.h"
#include "opcda/opcda_remote.h"
#include "platform/com/enumerators.h"
#include "platform/com/variant.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/interfaces.h"
#include "platform/rpc/wire.h"
#include "tests/fuzz/call_fuzz.h"

// The target is linked into this program and called directly, so these declarations must match its
// definitions. main calls the first once, before the seeds are made, and the second once for each
// seed, with the same bytes it has just written to the seed's file.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// Ends the process with status 1 and does not return, so the code after a failed check may rely on
// the check having held. std::exit does not unwind the stack: a Capture that is still alive is
// neither closed nor joined on this path.
void fail(const char* what) {
    std::fprintf(stderr, "call_seeds: %s\n", what);
    std::exit(1);
}

// The client's side of the calls: a connection whose peer records each call.
class Capture {
  public:
    // The client's Connection gets fds[0]; fds[1] stays a bare socket that read() serves by hand.
    // The thread is started last and in the body, when all members are initialised, because read()
    // uses mutex_ and calls_, which are declared after reader_.
    Capture() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            fail("no socket pair");
        }
        peer_ = fds[1];
        client_ = Connection::start(fds[0], nullptr, "seeds");
        reader_ = std::thread([this] { read(); });
    }
    // The order matters. read() leaves its loop only when a frame cannot be read or written or
    // comes empty, so the client's end is closed first; joining before that would wait on a reader
    // still blocked in read_frame. peer_ is closed after the join, when no thread uses the
    // descriptor any more.
    ~Capture() {
        client_->close();
        reader_.join();
        ::close(peer_);
        client_ = nullptr;
        (void)rpc::wait_for_threads(20000);
    }
    // The reader thread works through the captured this, so the object must stay where it was
    // built. Deleting the copy operations also leaves the class without implicit moves.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // A proxy for interface I of the peer's object 0.
    template <class I>
    ComPtr<I> proxy() {
        // Works for whatever interface is asked for, because read() answers an interface query
        // with success. Such queries are not recorded, so a proxy can be taken between two
        // captured calls without disturbing what step() returns.
        ComPtr<I> p;
        if (FAILED(client_->root(iid_of<I>, p.put_void()))) {
            fail("no proxy");
        }
        return p;
    }

    // The last call as a step on `object`.
    Bytes step(std::uint8_t object) {
        // Must follow each captured call directly: it takes the newest message and drops the rest.
        // The lock is needed because the reader thread fills calls_. The reader records a message
        // before it replies, so once the proxy's call has returned its message is here.
        std::lock_guard lock(mutex_);
        if (calls_.empty()) {
            fail("no call was made");
        }
        const Bytes m = calls_.back();
        // Emptied so that a later proxy call which fails before it sends anything ends in "no call
        // was made" and does not pass off this message as its own.
        calls_.clear();
        // Reads the header in the order it is sent: kind, call id, object number, interface,
        // method. The object number is dropped because the proxies here all speak to object 0,
        // while the step must name the object the target will have handed out by then.
        WireReader r(m);
        (void)r.u8();
        (void)r.u32();
        (void)r.u64();
        const IID iid = r.guid();
        const std::uint16_t method = r.u16();
        const std::size_t index = call_fuzz::interface_index(iid);
        // The step has one byte for the method, and 0xFF in it means QueryInterface, so 0xFE is
        // the highest method that can be named. An index equal to interface_count() means that the
        // interface is not in the target's list.
        if (!r.ok() || index >= call_fuzz::interface_count() || method >= 0xFF) {
            fail("a call the target cannot name");
        }
        // What is left after the header is the encoded arguments. Their length goes in as two
        // bytes, low byte first: 300 bytes of arguments give 0x2C, 0x01. The step is then six
        // bytes of head followed by the arguments, a layout answer_from() relies on.
        const std::size_t n = m.size() - r.offset();
        Bytes s{call_fuzz::kCall,
                object,
                static_cast<std::uint8_t>(index),
                static_cast<std::uint8_t>(method),
                static_cast<std::uint8_t>(n & 0xFF),
                static_cast<std::uint8_t>(n >> 8)};
        s.insert(s.end(), m.begin() + static_cast<std::ptrdiff_t>(r.offset()), m.end());
        return s;
    }

  private:
    // The peer's side, run on reader_. It takes one frame at a time and answers each call before
    // it reads the next, so the proxies' blocking calls return. It sends nothing but replies, so
    // no object of the client's is called while the seeds are captured.
    void read() {
        for (;;) {
            Bytes m;
            if (FAILED(read_frame(peer_, &m)) || m.empty()) {
                return;
            }
            WireReader r(m);
            // Kind 1 is a call. Other kinds expect no reply, and sending one would give the client
            // an answer that belongs to no call of its own.
            if (r.u8() != 1) {
                continue;  // a release
            }
            const std::uint32_t id = r.u32();
            (void)r.u64();
            (void)r.guid();
            const std::uint16_t method = r.u16();
            // A reply is kind 2, the id of the call it answers, then the status. The id is copied
            // from the request so that the client can match the two.
            WireWriter w;
            w.u8(2);
            w.u32(id);
            // Method 0xFFFF is the query for an interface. It gets two values, the status of the
            // call and the result of the query, and is kept out of calls_, so step() sees only
            // calls of interface methods.
            if (method == 0xFFFF) {
                w.i32(S_OK);  // the peer's object has every interface
                w.i32(S_OK);
            } else {
                std::lock_guard lock(mutex_);
                // The whole message is kept, header included, since step() parses it again. This
                // must come before write_frame: the reply is what lets the client go on to step(),
                // which would otherwise find calls_ empty.
                calls_.push_back(m);
                w.i32(E_FAIL);  // failed as a call: the proxy hands nothing out
            }
            if (FAILED(write_frame(peer_, w.data().data(), w.size()))) {
                return;
            }
        }
    }

    int peer_ = -1;
    std::shared_ptr<Connection> client_;
    std::thread reader_;
    // Guards calls_, the one member that both the reader thread and the thread making the seeds
    // change.
    std::mutex mutex_;
    std::vector<Bytes> calls_;
};

// A sink of the client's, handed to a connection point.
class LocalSink final : public ComObject<IOPCEventSink> {
  public:
    // Only needed to make the class concrete. The sink is passed to Advise and CreateInstance for
    // the reference that the proxy encodes, and the capturing peer does not call back.
    HRESULT OnEvent(OPCHANDLE, BOOL, BOOL, DWORD, ONEVENTSTRUCT*) override { return S_OK; }
};

// This step has a fixed size of three bytes and so carries no length, unlike the others.
Bytes release_step(std::uint8_t object, std::uint8_t count) {
    return {call_fuzz::kRelease, object, count};
}
// For kRaw and kAnswer, which share one layout: the kind, the body's length as two bytes with the
// low one first, then the body. A body of 9 bytes gets the head kind, 9, 0.
Bytes block_step(std::uint8_t kind, const Bytes& body) {
    Bytes s{kind, static_cast<std::uint8_t>(body.size() & 0xFF),
            static_cast<std::uint8_t>(body.size() >> 8)};
    s.insert(s.end(), body.begin(), body.end());
    return s;
}
// The status says whether the call went through, the result is what the method returned.
// reply_body(S_OK, E_NOINTERFACE, true) is a query that arrived and was refused. With with_result
// false the body ends after the status: complete when the status is a failure, cut short when it
// is S_OK.
Bytes reply_body(HRESULT status, HRESULT result, bool with_result) {
    WireWriter w;
    w.i32(status);
    if (with_result) {
        w.i32(result);
    }
    return w.data();
}

// Interfaces travel in none of the replies the seeds make.
class NoInterfaces final : public MarshalContext {
  public:
    // A zero byte stands in the reply whatever pointer is given, so answer_from() needs no
    // connection to marshal with. Reading an interface from the arguments is refused, so calls
    // that take one in are not suited to answer_from().
    void put_interface(WireWriter& w, IUnknown*, const IID&) override { w.u8(0); }
    bool get_interface(WireReader&, const IID&, void**) override { return false; }
};

// The peer's answer to the call of `step` (a captured call) as `object` gives it through its
// stub: the reply the target's peer sends back.
Bytes answer_from(IUnknown* object, const Bytes& step) {
    // Bytes 2 and 3 of a captured step are the interface index and the method. step() has checked
    // that the index is in range, so it is used here without another check. The object number in
    // byte 1 is not read.
    const IID& iid = *call_fuzz::interfaces()[step[2]];
    const rpc::InterfaceInfo* info = rpc::find_interface(iid);
    void* target = nullptr;
    if (info == nullptr || FAILED(object->QueryInterface(iid, &target))) {
        fail("no stub for an answer");
    }
    // QueryInterface has already added a reference, and attach takes that one over without adding
    // another, so it is released once when held goes out of scope.
    ComPtr<IUnknown> held = ComPtr<IUnknown>::attach(static_cast<IUnknown*>(target));
    NoInterfaces ctx;
    // The arguments begin after the six bytes of the step's head. The stub decodes them from r,
    // calls the method on target and writes its reply to w, behind the status.
    WireReader r(step.data() + 6, step.size() - 6);
    WireWriter w;
    w.i32(S_OK);  // the call went through
    rpc::Decoder d{ctx, r};
    rpc::Encoder e{ctx, w};
    if (FAILED(info->dispatch(target, step[3], d, e))) {
        fail("an answer that cannot be made");
    }
    return block_step(call_fuzz::kAnswer, w.data());
}

// Clears an array of VARIANTs when the seeds are made (they go in by value, so they stay ours).
struct ClearedAtEnd {
    VARIANT* values;
    std::size_t count;
    ClearedAtEnd(VARIANT* v, std::size_t n) : values(v), count(n) {}
    // A copy would clear the same VARIANTs a second time.
    ClearedAtEnd(const ClearedAtEnd&) = delete;
    ~ClearedAtEnd() {
        for (std::size_t i = 0; i < count; ++i) {
            (void)VariantClear(&values[i]);  // a VARIANT made here: clearing cannot fail
        }
    }
};

// An array of two VT_R8 elements, whose values are not set here. The move passes the array to the
// Variant, so it has one owner.
Variant doubles() {
    SafeArray a(VT_R8, 2);
    return Variant(std::move(a));
}

// The name is the file's name in the output folder, and its prefix has a meaning in main:
// "connection_" marks a seed that may reach no object. The steps are joined with nothing between
// them, as each one's kind and length tell where it ends.
struct Seed {
    std::string name;
    std::vector<Bytes> steps;
};

// The result is dropped because read() answers each of these calls with E_FAIL, so it tells
// nothing. A call that did not get as far as the peer is noticed by the step() after it.
#define CALL(expr) (void)(expr)

// Makes each call on a proxy and turns it into a step at once, then puts the steps together into
// seeds. The number given to step() is the place of the object among those the seed has handed out
// so far; object 0 is there from the start. Adding or moving a step that hands out an object
// shifts the numbers of the later ones.
std::vector<Seed> make_seeds() {
    // Declared first so that it is destroyed last: the proxies below are released while their
    // connection is still open.
    Capture c;
    std::vector<Seed> seeds;
    auto add = [&](std::string name, std::vector<Bytes> steps) {
        seeds.push_back(Seed{std::move(name), std::move(steps)});
    };
    // One proxy for each interface, all on object 0 of the capturing peer, which accepts them all.
    // In the target these interfaces belong to different objects, and the number passed to step()
    // sends each call to the right one.
    ComPtr<IOPCServer> server = c.proxy<IOPCServer>();
    ComPtr<IOPCItemMgt> items = c.proxy<IOPCItemMgt>();
    ComPtr<IOPCSyncIO> sync = c.proxy<IOPCSyncIO>();
    ComPtr<IOPCAsyncIO2> async = c.proxy<IOPCAsyncIO2>();
    ComPtr<IOPCGroupStateMgt> group = c.proxy<IOPCGroupStateMgt>();
    ComPtr<IOPCBrowseServerAddressSpace> browse = c.proxy<IOPCBrowseServerAddressSpace>();
    ComPtr<IEnumOPCItemAttributes> item_enum = c.proxy<IEnumOPCItemAttributes>();
    ComPtr<IEnumString> strings = c.proxy<IEnumString>();
    ComPtr<IEnumUnknown> unknowns = c.proxy<IEnumUnknown>();
    ComPtr<IConnectionPointContainer> container = c.proxy<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> point = c.proxy<IConnectionPoint>();
    ComPtr<IEnumConnections> connections = c.proxy<IEnumConnections>();
    ComPtr<IOPCDataCallback> data_sink = c.proxy<IOPCDataCallback>();
    ComPtr<IOPCEventServer> events = c.proxy<IOPCEventServer>();
    ComPtr<IOPCEventSubscriptionMgt> subscription = c.proxy<IOPCEventSubscriptionMgt>();
    ComPtr<IOPCEventSink> event_sink = c.proxy<IOPCEventSink>();
    ComPtr<IClassFactory> factory = c.proxy<IClassFactory>();
    ComPtr<IDispatch> dispatch = c.proxy<IDispatch>();
    ComPtr<LocalSink> local_sink = make_com<LocalSink>();

    // Places for the proxies to put out values. The calls fail, so nothing is handed out that
    // would need freeing, and the same variables serve many calls.
    OPCHANDLE handle = 0;
    DWORD number = 0;
    DWORD number2 = 0;
    HRESULT* errors = nullptr;
    IUnknown* unk = nullptr;
    LONG bias = -60;
    FLOAT deadband = 0.5F;

    // Data Access: a group with items, read, written and removed, then released.
    CALL(server->AddGroup(u"Group1", 1, 1000, 1, &bias, &deadband, 0, &handle, &number,
                          iid_of<IOPCItemMgt>, &unk));
    Bytes add_group = c.step(0);
    char16_t path[] = u"COM1";
    char16_t id1[] = u"Line1.D100";
    char16_t id2[] = u"Line1.X12";
    BYTE blob[] = {0xBE, 0xEF};
    // Zeroed, so what is not set below is null or 0. The two items differ on purpose of coverage:
    // the first has no access path and no blob, the second has both but is inactive and asks for
    // no type.
    OPCITEMDEF defs[2] = {};
    defs[0].szItemID = id1;
    defs[0].bActive = 1;
    defs[0].hClient = 11;
    defs[0].vtRequestedDataType = VT_R8;
    defs[1].szAccessPath = path;
    defs[1].szItemID = id2;
    defs[1].hClient = 12;
    defs[1].dwBlobSize = 2;
    defs[1].pBlob = blob;
    OPCITEMRESULT* results = nullptr;
    CALL(items->AddItems(2, defs, &results, &errors));
    Bytes add_items = c.step(1);
    // These go into the messages as plain numbers; the capturing peer does not look them up.
    OPCHANDLE servers[2] = {1, 2};
    OPCITEMSTATE* states = nullptr;
    CALL(sync->Read(OPC_DS_DEVICE, 2, servers, &states, &errors));
    Bytes sync_read = c.step(1);
    VARIANT values[3];
    values[0] = Variant(std::int32_t{-7}).detach();
    // The explicit length of 3 keeps the NUL in the middle. Built from the literal alone, the view
    // would end after the "a".
    values[1] = Variant(std::u16string_view(u"a\0b", 3)).detach();
    values[2] = doubles().detach();
    // The values are detached from their Variants, so nothing else clears them. They are used
    // again far below, by the asynchronous write, the data callbacks and Invoke, and so must live
    // until the function ends. The third, the array, is sent only by OnDataChange, the one call
    // with a count of 3.
    const ClearedAtEnd clear_values{values, 3};
    CALL(sync->Write(2, servers, values, &errors));
    Bytes sync_write = c.step(1);
    // The temporary array lives until the end of the whole statement, and the call has sent its
    // arguments by the time it returns.
    CALL(items->SetDatatypes(2, servers, std::array<VARTYPE, 2>{VT_I4, VT_BSTR}.data(), &errors));
    Bytes set_datatypes = c.step(1);
    CALL(items->RemoveItems(2, servers, &errors));
    Bytes remove_items = c.step(1);
    add("da_group_items_read_write_remove_release",
        {add_group, add_items, sync_read, sync_write, set_datatypes, remove_items,
         release_step(1, 1)});

    CALL(server->AddGroup(nullptr, 0, 0, 2, nullptr, nullptr, 0x409, &handle, &number,
                          iid_of<IOPCGroupStateMgt>, &unk));
    Bytes add_group_nulls = c.step(0);
    DWORD ignored = 0;
    BOOL active = 0;
    LPWSTR name = nullptr;
    OPCHANDLE h2 = 0;
    CALL(group->GetState(&number, &active, &name, &bias, &deadband, &number2, &handle, &h2));
    Bytes get_state = c.step(1);
    DWORD rate = 500;
    // Set and null pointers are mixed, so that the message carries both forms of an optional
    // argument.
    CALL(group->SetState(&rate, &ignored, nullptr, &bias, nullptr, nullptr, &handle));
    Bytes set_state = c.step(1);
    CALL(group->SetName(u"Renamed"));
    Bytes set_name = c.step(1);
    // The numbers in this seed run on: AddGroup gives object 1, CloneGroup object 2, and the
    // enumerator made from the clone is object 3, on which Next and Clone are called.
    CALL(group->CloneGroup(u"Clone", iid_of<IOPCItemMgt>, &unk));
    Bytes clone = c.step(1);
    CALL(items->CreateEnumerator(iid_of<IEnumOPCItemAttributes>, &unk));
    Bytes create_enumerator = c.step(2);
    OPCITEMATTRIBUTES* attributes = nullptr;
    ULONG fetched = 0;
    CALL(item_enum->Next(5, &attributes, &fetched));
    Bytes item_next = c.step(3);
    IEnumOPCItemAttributes* item_clone = nullptr;
    CALL(item_enum->Clone(&item_clone));
    Bytes item_clone_step = c.step(3);
    add("da_group_state_clone_item_enumerator",
        {add_group_nulls, get_state, set_state, set_name, clone, create_enumerator, item_next,
         item_clone_step, release_step(2, 1)});

    LPWSTR text = nullptr;
    CALL(server->GetErrorString(E_FAIL, 0x409, &text));
    Bytes error_string = c.step(0);
    OPCSERVERSTATUS* status = nullptr;
    CALL(server->GetStatus(&status));
    Bytes get_status = c.step(0);
    // Hands out object 1, so the group enumerator created below is object 2. If this call were
    // left out of the seed, the enumerator's steps would name the wrong object.
    CALL(server->GetGroupByName(u"Group1", iid_of<IOPCSyncIO>, &unk));
    Bytes by_name = c.step(0);
    CALL(server->RemoveGroup(7, 1));
    Bytes remove_group = c.step(0);
    CALL(server->CreateGroupEnumerator(OPC_ENUM_ALL, iid_of<IEnumUnknown>, &unk));
    Bytes group_enum = c.step(0);
    IUnknown* elements[2] = {};
    CALL(unknowns->Next(2, elements, &fetched));
    Bytes unknown_next = c.step(2);
    IEnumUnknown* unknowns_clone = nullptr;
    CALL(unknowns->Clone(&unknowns_clone));
    Bytes unknown_clone = c.step(2);
    CALL(unknowns->Skip(1));
    Bytes unknown_skip = c.step(2);
    CALL(unknowns->Reset());
    Bytes unknown_reset = c.step(2);
    add("da_server_status_errors_group_enumerator",
        {error_string, get_status, by_name, remove_group, group_enum, unknown_next, unknown_clone,
         unknown_skip, unknown_reset, release_step(1, 1)});

    OPCNAMESPACETYPE organization{};
    CALL(browse->QueryOrganization(&organization));
    Bytes organization_step = c.step(0);
    CALL(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Line1"));
    Bytes position = c.step(0);
    IEnumString* names = nullptr;
    // The enumerator it returns is object 1 of this seed, the target of the three string steps
    // that follow.
    CALL(browse->BrowseOPCItemIDs(OPC_FLAT, u"*", VT_EMPTY, 0, &names));
    Bytes browse_ids = c.step(0);
    LPOLESTR found[3] = {};
    CALL(strings->Next(3, found, &fetched));
    Bytes strings_next = c.step(1);
    CALL(strings->Skip(1));
    Bytes strings_skip = c.step(1);
    IEnumString* strings_clone = nullptr;
    CALL(strings->Clone(&strings_clone));
    Bytes strings_clone_step = c.step(1);
    char16_t data_id[] = u"Tag1";
    CALL(browse->GetItemID(data_id, &text));
    Bytes item_id = c.step(0);
    CALL(browse->BrowseAccessPaths(u"Line1.Tag1", &names));
    Bytes paths = c.step(0);
    add("da_browse_strings", {organization_step, position, browse_ids, strings_next, strings_skip,
                              strings_clone_step, item_id, paths});

    // A sink advised to the data callback's point: the reads and the refresh call it back, the
    // peer answering; its connections come back as the peer's own object.
    IConnectionPoint* found_point = nullptr;
    CALL(container->FindConnectionPoint(iid_of<IOPCDataCallback>, &found_point));
    Bytes find_data_point = c.step(0);
    DWORD cookie = 0;
    // The sink is encoded as a reference to an object of the client's. In the target, calls on it
    // go to the peer, which answers S_OK unless a kAnswer step placed earlier in the input says
    // otherwise.
    CALL(point->Advise(local_sink.get(), &cookie));
    Bytes advise = c.step(1);
    DWORD cancel = 0;
    CALL(async->Refresh2(OPC_DS_CACHE, 9, &cancel));
    Bytes refresh = c.step(0);
    CALL(async->Read(2, servers, 10, &cancel, &errors));
    Bytes async_read = c.step(0);
    CALL(async->Write(2, servers, values, 11, &cancel, &errors));
    Bytes async_write = c.step(0);
    IEnumConnections* enum_connections = nullptr;
    // The connection point is object 1, so the enumerator it gives here is object 2.
    CALL(point->EnumConnections(&enum_connections));
    Bytes enum_connections_step = c.step(1);
    CONNECTDATA connection_data[2] = {};
    CALL(connections->Next(2, connection_data, &fetched));
    Bytes connections_next = c.step(2);
    IEnumConnections* connections_clone = nullptr;
    CALL(connections->Clone(&connections_clone));
    Bytes connections_clone_step = c.step(2);
    CALL(point->Unadvise(1));
    Bytes unadvise = c.step(1);
    CALL(async->Cancel2(5));
    Bytes cancel_step = c.step(0);
    CALL(async->SetEnable(0));
    Bytes set_enable = c.step(0);
    CALL(async->GetEnable(&active));
    Bytes get_enable = c.step(0);
    add("da_async_with_advised_sink",
        {find_data_point, advise, refresh, async_read, async_write, enum_connections_step,
         connections_next, connections_clone_step, unadvise, cancel_step, set_enable, get_enable});
    // The same, with the peer's answers: its sink refuses the interface, then a callback fails.
    add("da_advise_answered_no_interface",
        {find_data_point, block_step(call_fuzz::kAnswer, reply_body(S_OK, E_NOINTERFACE, true)),
         advise, block_step(call_fuzz::kAnswer, reply_body(S_OK, S_OK, true)),
         block_step(call_fuzz::kAnswer, reply_body(RPC_E_INVALID_DATA, 0, false)), advise,
         refresh});

    // The sinks' own stubs, on a sink the factory makes.
    CALL(
        factory->CreateInstance(nullptr, iid_of<IOPCDataCallback>, reinterpret_cast<void**>(&unk)));
    Bytes make_data_sink = c.step(0);
    OPCHANDLE clients[3] = {1, 2, 3};
    WORD qualities[3] = {0xC0, 0x40, 0};
    FILETIME times[3] = {FILETIME{1}, FILETIME{2}, FILETIME{3}};
    HRESULT item_errors[3] = {S_OK, S_OK, E_FAIL};
    // The count of 3 is the length of each array passed, and the proxy encodes that many elements
    // from each one. The completion call below sends only the first two.
    CALL(data_sink->OnDataChange(1, 7, S_OK, S_FALSE, 3, clients, values, qualities, times,
                                 item_errors));
    Bytes on_data_change = c.step(1);
    CALL(data_sink->OnReadComplete(2, 7, S_OK, S_OK, 2, clients, values, qualities, times,
                                   item_errors));
    Bytes on_read_complete = c.step(1);
    CALL(data_sink->OnWriteComplete(3, 7, S_FALSE, 3, clients, item_errors));
    Bytes on_write_complete = c.step(1);
    CALL(data_sink->OnCancelComplete(4, 7));
    Bytes on_cancel_complete = c.step(1);
    CALL(factory->LockServer(true));
    Bytes lock_server = c.step(0);
    add("da_data_callback_stubs", {make_data_sink, on_data_change, on_read_complete,
                                   on_write_complete, on_cancel_complete, lock_server});

    // Alarms and Events: the server's queries and a subscription with an advised sink.
    OPCEVENTSERVERSTATUS* event_status = nullptr;
    CALL(events->GetStatus(&event_status));
    Bytes ae_status = c.step(0);
    CALL(events->QueryAvailableFilters(&number));
    Bytes filters = c.step(0);
    DWORD* ids = nullptr;
    LPWSTR* texts = nullptr;
    CALL(events->QueryEventCategories(7, &number, &ids, &texts));
    Bytes categories = c.step(0);
    CALL(events->QueryConditionNames(1, &number, &texts));
    Bytes condition_names = c.step(0);
    char16_t condition[] = u"Level";
    char16_t source[] = u"Line1.Tag1";
    CALL(events->QuerySubConditionNames(condition, &number, &texts));
    Bytes subcondition_names = c.step(0);
    CALL(events->QuerySourceConditions(source, &number, &texts));
    Bytes source_conditions = c.step(0);
    VARTYPE* types = nullptr;
    CALL(events->QueryEventAttributes(1, &number, &ids, &texts, &types));
    Bytes event_attributes = c.step(0);
    DWORD attribute_ids[2] = {1, 2};
    LPWSTR* node_names = nullptr;
    CLSID* clsids = nullptr;
    CALL(events->TranslateToItemIDs(source, 1, condition, nullptr, 2, attribute_ids, &texts,
                                    &node_names, &clsids));
    Bytes translate = c.step(0);
    OPCCONDITIONSTATE* condition_state = nullptr;
    CALL(events->GetConditionState(source, condition, 2, attribute_ids, &condition_state));
    Bytes condition_state_step = c.step(0);
    // The same two strings serve as areas and as sources throughout, since only their encoding
    // matters to the captured message.
    LPWSTR areas[2] = {path, source};
    CALL(events->EnableConditionByArea(2, areas));
    Bytes enable_area = c.step(0);
    CALL(events->DisableConditionBySource(1, areas));
    Bytes disable_source = c.step(0);
    char16_t acknowledger[] = u"operator";
    LPWSTR conditions[2] = {condition, condition};
    FILETIME active_times[2] = {FILETIME{5}, FILETIME{6}};
    DWORD cookies[2] = {1, 2};
    // The first count covers four arrays at once: areas, conditions, active_times and cookies each
    // have two elements.
    CALL(events->AckCondition(2, acknowledger, nullptr, areas, conditions, active_times, cookies,
                              &errors));
    Bytes ack = c.step(0);
    CALL(events->CreateAreaBrowser(iid_of<IOPCEventServer>, &unk));
    Bytes area_browser = c.step(0);
    add("ae_server_queries", {ae_status, filters, categories, condition_names, subcondition_names,
                              source_conditions, event_attributes, translate, condition_state_step,
                              enable_area, disable_source, ack, area_browser});

    CALL(events->CreateEventSubscription(1, 1000, 100, 3, iid_of<IOPCEventSubscriptionMgt>, &unk,
                                         &number, &number2));
    Bytes create_subscription = c.step(0);
    DWORD event_categories[2] = {1, 2};
    CALL(subscription->SetFilter(7, 2, event_categories, 1, 1000, 1, areas, 2, areas));
    Bytes set_filter = c.step(1);
    DWORD low = 0;
    DWORD high = 0;
    DWORD area_count = 0;
    LPWSTR* area_list = nullptr;
    DWORD source_count = 0;
    LPWSTR* source_list = nullptr;
    CALL(subscription->GetFilter(&number, &number2, &ids, &low, &high, &area_count, &area_list,
                                 &source_count, &source_list));
    Bytes get_filter = c.step(1);
    CALL(subscription->SelectReturnedAttributes(1, 2, attribute_ids));
    Bytes select_attributes = c.step(1);
    CALL(subscription->GetReturnedAttributes(1, &number, &ids));
    Bytes returned_attributes = c.step(1);
    CALL(subscription->GetState(&active, &number, &number2, &handle));
    Bytes subscription_state = c.step(1);
    BOOL inactive = 0;
    CALL(subscription->SetState(&inactive, nullptr, &number, 4, &low, &high));
    Bytes set_subscription_state = c.step(1);
    // The point is looked up on the subscription, object 1, and not on the server, so it becomes
    // object 2 and the Advise below goes there.
    CALL(container->FindConnectionPoint(iid_of<IOPCEventSink>, &found_point));
    Bytes find_event_point = c.step(1);
    CALL(point->Advise(local_sink.get(), &cookie));
    Bytes advise_events = c.step(2);
    CALL(subscription->Refresh(1));
    Bytes refresh_events = c.step(1);
    CALL(subscription->CancelRefresh(1));
    Bytes cancel_refresh = c.step(1);
    add("ae_subscription_with_advised_sink",
        {create_subscription, set_filter, get_filter, select_attributes, returned_attributes,
         subscription_state, set_subscription_state, find_event_point, advise_events,
         refresh_events, cancel_refresh});

    CALL(factory->CreateInstance(nullptr, iid_of<IOPCEventSink>, reinterpret_cast<void**>(&unk)));
    Bytes make_event_sink = c.step(0);
    VARIANT event_values[2];
    event_values[0] = Variant(3.5).detach();
    event_values[1] = Variant(u"text").detach();
    const ClearedAtEnd clear_event_values{event_values, 2};
    // Zeroed, so that the second event has a null source and message and no attributes, while the
    // first has both texts and two values. The event only borrows event_values; the guard above
    // clears them.
    ONEVENTSTRUCT on_events[2] = {};
    on_events[0].szSource = source;
    on_events[0].szMessage = condition;
    on_events[0].dwNumEventAttrs = 2;
    on_events[0].pEventAttributes = event_values;
    on_events[1].szConditionName = condition;
    on_events[1].szActorID = acknowledger;
    CALL(event_sink->OnEvent(3, 1, 0, 2, on_events));
    Bytes on_event = c.step(1);
    add("ae_event_sink_stub", {make_event_sink, on_event});

    // COM's own: IDispatch, and the enumerators of connection points.
    UINT count = 0;
    CALL(dispatch->GetTypeInfoCount(&count));
    Bytes type_info_count = c.step(0);
    char16_t value_name[] = u"Value";
    char16_t other_name[] = u"Other";
    LPOLESTR dispatch_names[2] = {value_name, other_name};
    DISPID dispids[2] = {};
    CALL(dispatch->GetIDsOfNames(IUnknown::kIID, dispatch_names, 2, 0, dispids));
    Bytes ids_of_names = c.step(0);
    DISPID named[1] = {-3};
    // Passes the first two of values as arguments, one of them named.
    DISPPARAMS params{values, named, 2, 1};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception{};
    UINT arg_error = 0;
    CALL(dispatch->Invoke(1, IUnknown::kIID, 0, 4, &params, &result, &exception, &arg_error));
    Bytes invoke = c.step(0);
    CALL(dispatch->Invoke(2, IUnknown::kIID, 0, 1, nullptr, &result, &exception, &arg_error));
    Bytes invoke_fails = c.step(0);
    IEnumConnectionPoints* points = nullptr;
    CALL(container->EnumConnectionPoints(&points));
    Bytes enum_points = c.step(0);
    // Taken only now, but still for object 0 of the peer; the steps below are given number 1, the
    // enumerator that EnumConnectionPoints hands out.
    ComPtr<IEnumConnectionPoints> point_enum = c.proxy<IEnumConnectionPoints>();
    IConnectionPoint* two_points[2] = {};
    CALL(point_enum->Next(2, two_points, &fetched));
    Bytes points_next = c.step(1);
    CALL(point_enum->Skip(1));
    Bytes points_skip = c.step(1);
    CALL(point_enum->Reset());
    Bytes points_reset = c.step(1);
    IEnumConnectionPoints* points_clone = nullptr;
    CALL(point_enum->Clone(&points_clone));
    Bytes points_clone_step = c.step(1);
    add("com_dispatch_connection_points",
        {type_info_count, ids_of_names, invoke, invoke_fails, enum_points, points_next, points_skip,
         points_reset, points_clone_step});

    // The peer's object given as an aggregate's outer object: the fake calls it, and the
    // peer's answers hand values out (the replies its own stubs give).
    ComPtr<IUnknown> peer_object;
    // This fake lives in this process and is called directly through its stubs, without the
    // target. It is asked for each interface in turn by answer_from().
    if (FAILED(call_fuzz::make_fake(IUnknown::kIID, peer_object.put_void()))) {
        fail("no fake");
    }
    ComPtr<IEnumString> peer_strings = make_string_enumerator({u"a", u"", u"Line1"});
    const Bytes yes = block_step(call_fuzz::kAnswer, reply_body(S_OK, S_OK, true));
    CALL(server->GetStatus(&status));
    // Here a call is captured only to learn its encoded arguments. answer_from() runs it on the
    // local object and keeps the reply; the call's own step does not go into the seed.
    Bytes peer_status = answer_from(peer_object.get(), c.step(0));
    CALL(server->GetErrorString(E_FAIL, 0, &text));
    Bytes peer_text = answer_from(peer_object.get(), c.step(0));
    char16_t tag[] = u"Line1.Tag1";
    OPCITEMDEF peer_defs[2] = {};
    peer_defs[0].szItemID = tag;
    peer_defs[1].szItemID = tag;
    CALL(items->AddItems(2, peer_defs, &results, &errors));
    Bytes peer_items = answer_from(peer_object.get(), c.step(0));
    LPOLESTR three[3] = {};
    CALL(strings->Next(3, three, &fetched));
    Bytes peer_next = answer_from(peer_strings.get(), c.step(0));
    CALL(dispatch->Invoke(1, IUnknown::kIID, 0, 2, nullptr, &result, &exception, &arg_error));
    Bytes peer_invoke = answer_from(peer_object.get(), c.step(0));
    // The outer object is a reference to the client's, so the object being created calls back to
    // the peer. This step goes last in its seeds because the answers must be waiting before those
    // calls are made.
    CALL(factory->CreateInstance(local_sink.get(), iid_of<IOPCServer>,
                                 reinterpret_cast<void**>(&unk)));
    Bytes create_aggregate = c.step(0);
    // Answers are used up in the order given, so this list follows the order of the calls made to
    // the outer object. Each "yes" grants one interface: the first covers both the status and the
    // error text, which belong to IOPCServer, and the others come before the items, the strings
    // and Invoke.
    add("peer_object_answers_out_values", {yes, peer_status, peer_text, yes, peer_items, yes,
                                           peer_next, yes, peer_invoke, create_aggregate});
    // The same answered wrongly: a failed status, then a reply cut before its result (which
    // ends the connection); an array cut short.
    add("peer_reply_cut_before_result_left_out_values_unset",
        {yes, block_step(call_fuzz::kAnswer, reply_body(E_FAIL, 0, false)),
         block_step(call_fuzz::kAnswer, reply_body(S_OK, 0, false)), create_aggregate});
    // Skips the three bytes of head, since block_step writes a new one, and drops the last four of
    // the body. From a block of 103 bytes, 96 remain and the new length says 96, so the step is
    // whole and only the reply inside it ends early. The body holds at least the four bytes of the
    // status, so the range cannot run backwards.
    Bytes cut_items(peer_items.begin() + 3, peer_items.end() - 4);
    add("peer_object_answers_array_cut",
        {yes, peer_status, peer_text, yes, block_step(call_fuzz::kAnswer, cut_items),
         create_aggregate});

    // The connection itself: QueryInterface, releases given back too often, malformed messages.
    WireWriter qi;
    qi.guid(iid_of<IOPCItemMgt>);
    // Built by hand, because read() does not record queries and step() refuses method 0xFF. The
    // length, 16 and 0, is the size of the one GUID that follows.
    Bytes query{call_fuzz::kCall, 0, 0, call_fuzz::kQueryInterfaceMethod, 16, 0};
    query.insert(query.end(), qi.data().begin(), qi.data().end());
    add("connection_query_release", {query, add_group, release_step(1, 1), add_items});
    // Two AddGroup calls hand out at most two references to an object, so a count of 3 gives back
    // more than were given.
    add("connection_release_too_many", {add_group, add_group, release_step(1, 3)});
    // The bytes are laid out as read() writes a reply: kind 2, the id 1 in four bytes, then a
    // status of 0. No call with that id is waiting.
    add("connection_reply_to_no_call", {block_step(call_fuzz::kRaw, {2, 1, 0, 0, 0, 0, 0, 0, 0})});
    // Kind 1, the id 9 in four bytes and an object number of eight zero bytes, 13 bytes in all.
    // The message stops where the interface's GUID should begin.
    add("connection_call_cut_short",
        {block_step(call_fuzz::kRaw, {1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
    return seeds;
}

}  // namespace

// Returns 2 for wrong usage; a failure while making or checking the seeds ends with 1 through
// fail().
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: call_seeds FOLDER\n");
        return 2;
    }
    (void)LLVMFuzzerInitialize(&argc, &argv);
    const std::vector<Seed> seeds = make_seeds();
    std::filesystem::create_directories(argv[1]);
    for (const Seed& s : seeds) {
        Bytes input;
        for (const Bytes& step : s.steps) {
            input.insert(input.end(), step.begin(), step.end());
        }
        // The stream is a temporary, so the file is closed at the end of this statement, before
        // the target runs. If the target then crashes on the seed, its input is already on disk.
        // An existing file of the same name is replaced.
        std::ofstream(std::filesystem::path(argv[1]) / s.name, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()),
                   static_cast<std::streamsize>(input.size()));
        // The counter runs for the whole process, and answer_from() has called fakes while the
        // seeds were made, so only the difference counts for this seed.
        const std::size_t before = call_fuzz::calls_reached();
        (void)LLVMFuzzerTestOneInput(input.data(), input.size());
        const std::size_t reached = call_fuzz::calls_reached() - before;
        std::printf("%s: %zu steps, %zu calls reached an object\n", s.name.c_str(), s.steps.size(),
                    reached);
        // One call that reaches an object is enough to pass. The printed numbers need not agree,
        // since releases and answers are steps too: the first seed has seven steps, one of them a
        // release. The "connection_" seeds are exempt, as some of them hold nothing but a
        // malformed message.
        if (reached == 0 && s.name.rfind("connection_", 0) != 0) {
            fail("a seed whose calls reach no object");
        }
    }
    return 0;
}
