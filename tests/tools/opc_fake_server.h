// A small Data Access server for calvex-opc's tests: one namespace, groups with items, the
// synchronous reads and writes, and an IOPCDataCallback connection point that sends one
// OnDataChange when active items are added. Every object counts itself, so a test sees that
// the tool released them all; what it hands out is task memory, freed by the tool.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/strings.h"
#include "opcda/opcda.h"
#include "platform/com/variant.h"

namespace opc_fake {

// A static local inside an inline function is one object for the whole program, so each source
// file that includes this header shares the same count. It is atomic because objects may be made
// and released on different threads.
inline std::atomic<int>& live_objects() {
    static std::atomic<int> n{0};
    return n;
}

// Used as a base class: construction adds one to the count and destruction takes one away. Copying
// is deleted because a default copy would skip the increment but still run the decrement, leaving
// the count too low.
struct Counted {
    Counted() { ++live_objects(); }
    ~Counted() { --live_objects(); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

// Copies s.size() + 1 units so that the terminator from c_str() goes along: u"G" takes two units.
// The caller owns the result and frees it with CoTaskMemFree.
inline LPWSTR task_string(const std::u16string& s) {
    auto* p = static_cast<char16_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(char16_t)));
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    return p;
}

// The zero fill matters to the callers: an HRESULT they leave alone reads S_OK, a pointer reads
// null and a VARIANT reads VT_EMPTY. For n of 0 it still allocates one element.
template <class T>
T* task_array(std::size_t n) {
    auto* p = static_cast<T*>(CoTaskMemAlloc(std::max<std::size_t>(n, 1) * sizeof(T)));
    std::memset(static_cast<void*>(p), 0, std::max<std::size_t>(n, 1) * sizeof(T));
    return p;
}

struct FakeItem {
    Variant value;
    // 0xC0 is 192, good quality in OPC; the server's constructor lowers it for one item.
    WORD quality = 0xC0;
};

// What the tool asked for, for the tests to check.
struct Record {
    // Taken by note() and by FakeGroup::Write while it appends to written. The mutex is not
    // recursive, so note() must not be called with it held.
    std::mutex lock;
    std::vector<std::string> calls;
    DWORD rate = 0;
    // AddGroup also stores -1 when the client passes no deadband pointer, so -1 does not tell "no
    // group yet" from "no deadband given".
    float deadband = -1;
    // Holds the type asked for by the last definition AddItems looked at; 0xFFFF means that it has
    // not looked at one yet.
    VARTYPE requested = 0xFFFF;
    OPCDATASOURCE source{};
    std::vector<Variant> written;
    int removed_groups = 0;
    void note(const std::string& c) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(c);
    }
};

// Owns its list of names, so a later change of browse position does not affect an enumeration
// under way. Next, Skip and Reset share the index at_, which stays between 0 and the number of
// names.
class FakeEnumString final : public ComObject<IEnumString>, Counted {
  public:
    explicit FakeEnumString(std::vector<std::u16string> names) : names_(std::move(names)) {}
    // S_OK means the full celt was delivered, and S_FALSE that the list ran out. With two names,
    // asking for 10 gives two and S_FALSE; asking for 2 gives S_OK, and the next call gives none
    // and S_FALSE. The caller frees each string.
    HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* fetched) override {
        ULONG n = 0;
        while (n < celt && at_ < names_.size()) {
            rgelt[n++] = task_string(names_[at_++]);
        }
        if (fetched != nullptr) {
            *fetched = n;
        }
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG celt) override {
        at_ = std::min<std::size_t>(names_.size(), at_ + celt);
        return S_OK;
    }
    HRESULT Reset() override {
        at_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumString**) override { return E_NOTIMPL; }

  private:
    std::vector<std::u16string> names_;
    std::size_t at_ = 0;
};

class FakeGroup;

// Holds at most one sink. sink_ is public because FakeGroup::AddItems calls the client's callback
// through it directly.
class FakeConnectionPoint final : public ComObject<IConnectionPoint>, Counted {
  public:
    HRESULT GetConnectionInterface(IID* piid) override {
        if (piid == nullptr) {
            return E_POINTER;
        }
        *piid = IOPCDataCallback::kIID;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        if (sink == nullptr || cookie == nullptr) {
            return E_POINTER;
        }
        // A second Advise is refused until Unadvise has emptied sink_, so one client cannot
        // silently replace another's callback.
        if (sink_) {
            return CONNECT_E_ADVISELIMIT;
        }
        if (FAILED(ComPtr<IUnknown>(sink).as(&sink_))) {
            return CONNECT_E_CANNOTCONNECT;
        }
        *cookie = 7;
        return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
        // With a single connection a constant cookie is enough. The test on sink_ makes a repeated
        // Unadvise with cookie 7 fail as not connected.
        if (cookie != 7 || !sink_) {
            return CONNECT_E_NOCONNECTION;
        }
        // Drops the reference to the client's sink, which would otherwise stay alive as long as
        // this connection point.
        sink_.reset();
        return S_OK;
    }
    HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    ComPtr<IOPCDataCallback> sink_;
};

// The item map and the record belong to the FakeServer and are held here as plain pointers, so the
// server must outlive its groups. Members are added by AddItems and found again by handle in Read
// and RemoveItems.
class FakeGroup final
    : public ComObject<IOPCGroupStateMgt, IOPCItemMgt, IOPCSyncIO, IConnectionPointContainer>,
      Counted {
  public:
    FakeGroup(std::map<std::string, FakeItem>* items, Record* record, OPCHANDLE handle, DWORD rate)
        : items_(items),
          record_(record),
          handle_(handle),
          rate_(rate),
          cp_(make_com<FakeConnectionPoint>()) {}

    // IOPCGroupStateMgt
    HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG*, FLOAT*, DWORD*,
                     OPCHANDLE*, OPCHANDLE* phServerGroup) override {
        if (pUpdateRate == nullptr || pActive == nullptr || ppName == nullptr ||
            phServerGroup == nullptr) {
            return E_INVALIDARG;
        }
        *pUpdateRate = rate_;
        *pActive = 1;
        *ppName = task_string(u"G");
        *phServerGroup = handle_;
        return S_OK;
    }
    HRESULT SetState(DWORD* requested, DWORD* revised, BOOL*, LONG*, FLOAT*, DWORD*,
                     OPCHANDLE*) override {
        // Without a requested rate the current one stays and is still reported. The minimum of 50
        // that AddGroup applies is not applied here: a request for 20 is revised to 20.
        if (requested != nullptr) {
            rate_ = *requested;
        }
        if (revised != nullptr) {
            *revised = rate_;
        }
        return S_OK;
    }
    HRESULT SetName(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT CloneGroup(LPCWSTR, REFIID, LPUNKNOWN*) override { return E_NOTIMPL; }

    // IOPCItemMgt
    HRESULT AddItems(DWORD n, OPCITEMDEF* defs, OPCITEMRESULT** results,
                     HRESULT** errors) override {
        // Noted before the arguments are checked, so a rejected call appears in calls as well.
        record_->note("AddItems");
        if (n == 0 || defs == nullptr) {
            return E_INVALIDARG;
        }
        if (results == nullptr || errors == nullptr) {
            return E_POINTER;
        }
        *results = task_array<OPCITEMRESULT>(n);
        *errors = task_array<HRESULT>(n);
        // One unknown item does not stop the others: its error goes into its own slot and the
        // overall result becomes S_FALSE, which is still a success code. The client must therefore
        // look at the errors array, and it frees both arrays.
        HRESULT hr = S_OK;
        std::vector<std::size_t> added;
        for (DWORD i = 0; i < n; ++i) {
            const std::string id = defs[i].szItemID ? utf16_to_utf8(defs[i].szItemID) : "";
            record_->requested = defs[i].vtRequestedDataType;
            const auto found = items_->find(id);
            if (found == items_->end()) {
                (*errors)[i] = OPC_E_UNKNOWNITEMID;
                hr = S_FALSE;
                continue;
            }
            // The handle is the member's index plus 100, so it must be computed before push_back.
            // The first item gets 100, the next 101; an unknown item uses up no handle.
            const OPCHANDLE h = static_cast<OPCHANDLE>(members_.size() + 100);
            members_.push_back({id, defs[i].hClient});
            (*results)[i].hServer = h;
            (*results)[i].vtCanonicalDataType = found->second.value.get().vt;
            (*results)[i].dwAccessRights = 3;
            added.push_back(members_.size() - 1);
        }
        // One OnDataChange with the new items, as a server's first update.
        if (cp_->sink_ && !added.empty()) {
            // Parallel arrays: position i in each describes the same item. The callback runs
            // inside AddItems, before the client has received its server handles, so the sink can
            // match values only by client handle.
            std::vector<OPCHANDLE> clients;
            std::vector<VARIANT> values;
            std::vector<WORD> qualities;
            std::vector<FILETIME> times;
            std::vector<HRESULT> results_cb;
            for (const std::size_t m : added) {
                const FakeItem& item = items_->at(members_[m].id);
                clients.push_back(members_[m].client);
                // A plain copy of the VARIANT structure: a string inside it still belongs to the
                // item, so neither this vector nor the sink may free it.
                values.push_back(item.value.get());
                qualities.push_back(item.quality);
                times.push_back(FILETIME{133000000000000000ULL});
                results_cb.push_back(S_OK);
            }
            (void)cp_->sink_->OnDataChange(0, handle_, S_OK, S_OK,
                                           static_cast<DWORD>(clients.size()), clients.data(),
                                           values.data(), qualities.data(), times.data(),
                                           results_cb.data());  // the sink's result is its own
        }
        return hr;
    }
    HRESULT ValidateItems(DWORD, OPCITEMDEF*, BOOL, OPCITEMRESULT**, HRESULT**) override {
        return E_NOTIMPL;
    }
    // Checks the handles but keeps members_ as it is, since erasing an entry would shift the index
    // behind every later handle. With one item added, handles 100 and 101 give S_OK and
    // OPC_E_INVALIDHANDLE, and S_FALSE overall.
    HRESULT RemoveItems(DWORD n, OPCHANDLE* handles, HRESULT** errors) override {
        if (n == 0 || handles == nullptr || errors == nullptr) {
            return E_INVALIDARG;
        }
        *errors = task_array<HRESULT>(n);
        HRESULT hr = S_OK;
        for (DWORD i = 0; i < n; ++i) {
            if (member(handles[i]) == nullptr) {
                (*errors)[i] = OPC_E_INVALIDHANDLE;
                hr = S_FALSE;
            }
        }
        return hr;
    }
    HRESULT SetActiveState(DWORD, OPCHANDLE*, BOOL, HRESULT**) override { return E_NOTIMPL; }
    HRESULT SetClientHandles(DWORD, OPCHANDLE*, OPCHANDLE*, HRESULT**) override {
        return E_NOTIMPL;
    }
    HRESULT SetDatatypes(DWORD, OPCHANDLE*, VARTYPE*, HRESULT**) override { return E_NOTIMPL; }
    HRESULT CreateEnumerator(REFIID, LPUNKNOWN*) override { return E_NOTIMPL; }

    // IOPCSyncIO
    HRESULT Read(OPCDATASOURCE source, DWORD n, OPCHANDLE* handles, OPCITEMSTATE** values,
                 HRESULT** errors) override {
        record_->note("Read");
        // The source is recorded but does not change the answer: cache and device reads both take
        // the value from the map.
        record_->source = source;
        if (n == 0 || handles == nullptr) {
            return E_INVALIDARG;
        }
        if (values == nullptr || errors == nullptr) {
            return E_POINTER;
        }
        *values = task_array<OPCITEMSTATE>(n);
        *errors = task_array<HRESULT>(n);
        HRESULT hr = S_OK;
        for (DWORD i = 0; i < n; ++i) {
            const Member* m = member(handles[i]);
            if (m == nullptr) {
                (*errors)[i] = OPC_E_INVALIDHANDLE;
                hr = S_FALSE;
                // The skipped entry keeps its zero fill, so its value is VT_EMPTY.
                continue;
            }
            // Looked up at the time of the call, so a value the test changes in the server's items
            // shows in the next read.
            const FakeItem& item = items_->at(m->id);
            (*values)[i].hClient = m->client;
            (*values)[i].ftTimeStamp = FILETIME{133000000000000000ULL};
            (*values)[i].wQuality = item.quality;
            (void)item.value.copy_to(&(*values)[i].vDataValue);  // plain values: no failure
        }
        return hr;
    }
    // Keeps the values in the record for the test and leaves the item map alone, so a later Read
    // still returns the old value. The errors array reads S_OK from its zero fill.
    HRESULT Write(DWORD n, OPCHANDLE* handles, VARIANT* values, HRESULT** errors) override {
        record_->note("Write");
        if (n == 0 || handles == nullptr || values == nullptr) {
            return E_INVALIDARG;
        }
        *errors = task_array<HRESULT>(n);
        for (DWORD i = 0; i < n; ++i) {
            Variant copy;
            (void)copy.copy_from(values[i]);
            // Taken after the copy is made, so the lock covers just the append.
            std::lock_guard<std::mutex> g(record_->lock);
            record_->written.push_back(std::move(copy));
        }
        return S_OK;
    }

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** cp) override {
        if (cp == nullptr) {
            return E_POINTER;
        }
        *cp = nullptr;
        if (riid != IOPCDataCallback::kIID) {
            return CONNECT_E_NOCONNECTION;
        }
        // Hands out the same connection point on each call, so a sink advised through it is the
        // one AddItems calls.
        return ComPtr<IConnectionPoint>(cp_).copy_to(cp);
    }

  private:
    struct Member {
        std::string id;
        OPCHANDLE client;
    };
    // Handle 101 is members_[1]; testing for 100 first keeps the unsigned subtraction from
    // wrapping. The pointer is good only until the next AddItems, which may move the vector's
    // storage.
    const Member* member(OPCHANDLE h) const {
        return h >= 100 && h - 100 < members_.size() ? &members_[h - 100] : nullptr;
    }

    std::map<std::string, FakeItem>* items_;
    Record* record_;
    OPCHANDLE handle_;
    DWORD rate_;
    std::vector<Member> members_;
    ComPtr<FakeConnectionPoint> cp_;
};

// The namespace: branches Plant (with Line1 and leaf Speed) and Aux, leaves Zeta and Alpha,
// deliberately not in alphabetical order.
class FakeServer final : public ComObject<IOPCServer, IOPCBrowseServerAddressSpace>, Counted {
  public:
    // The values have five different types, so conversion and printing of each can be tested.
    // Doubtful carries a quality other than good and is not returned by browsing, so a test must
    // name it.
    FakeServer() {
        items["Zeta"].value = Variant(std::int16_t{5});
        items["Alpha"].value = Variant(2.5);
        items["Plant.Speed"].value = Variant(std::u16string(u"fast"));
        items["Plant.Line1.Count"].value = Variant(std::uint32_t{7});
        items["Doubtful"].value = Variant(std::int32_t{1});
        items["Doubtful"].quality = 0x40;
    }

    // Records the rate as requested, not as granted. A request for 10 is granted 50 with
    // OPC_S_UNSUPPORTEDRATE, a success code, so the client must read the revised rate; a request
    // for 100 returns S_OK.
    HRESULT AddGroup(LPCWSTR, BOOL, DWORD rate, OPCHANDLE, LONG*, FLOAT* deadband, DWORD,
                     OPCHANDLE* phServerGroup, DWORD* revised, REFIID riid,
                     LPUNKNOWN* ppUnk) override {
        record.note("AddGroup");
        record.rate = rate;
        record.deadband = deadband != nullptr ? *deadband : -1;
        if (phServerGroup == nullptr || revised == nullptr || ppUnk == nullptr) {
            return E_INVALIDARG;
        }
        *ppUnk = nullptr;
        const DWORD granted = rate < 50 ? 50 : rate;
        // The server keeps no reference to the group. The one QueryInterface gives the client
        // keeps it alive; if that fails, the group is destroyed when this pointer goes out of
        // scope.
        ComPtr<FakeGroup> group = make_com<FakeGroup>(&items, &record, 1, granted);
        const HRESULT hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
        if (FAILED(hr)) {
            return hr;
        }
        *phServerGroup = 1;
        *revised = granted;
        return granted != rate ? OPC_S_UNSUPPORTEDRATE : S_OK;
    }
    HRESULT GetErrorString(HRESULT, LCID, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetGroupByName(LPCWSTR, REFIID, LPUNKNOWN*) override { return E_NOTIMPL; }
    // The two times differ by 10,000,000 units of 100 ns, so the server appears to have run for
    // one second. Fields not set here, such as the minor version, stay zero.
    HRESULT GetStatus(OPCSERVERSTATUS** status) override {
        if (status == nullptr) {
            return E_POINTER;
        }
        *status = task_array<OPCSERVERSTATUS>(1);
        (*status)->ftStartTime = FILETIME{133000000000000000ULL};
        (*status)->ftCurrentTime = FILETIME{133000000010000000ULL};
        (*status)->dwServerState = OPC_STATUS_RUNNING;
        (*status)->dwGroupCount = 2;
        (*status)->wMajorVersion = 3;
        (*status)->wBuildNumber = 12;
        (*status)->szVendorInfo = task_string(u"Fake vendor");
        return S_OK;
    }
    HRESULT RemoveGroup(OPCHANDLE h, BOOL) override {
        record.note("RemoveGroup");
        // Counts calls, including those with a wrong handle. The group object itself goes when its
        // last reference is released, not here.
        ++record.removed_groups;
        return h == 1 ? S_OK : E_INVALIDARG;
    }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE, REFIID, LPUNKNOWN*) override { return E_NOTIMPL; }

    HRESULT QueryOrganization(OPCNAMESPACETYPE* t) override {
        *t = OPC_NS_HIERARCHIAL;
        return S_OK;
    }
    // Moves only to a full path, with the empty string as the root; up and down are refused. A
    // refused move leaves position_ unchanged.
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION d, LPCWSTR s) override {
        if (d != OPC_BROWSE_TO || s == nullptr) {
            return E_INVALIDARG;
        }
        const std::u16string p = s;
        if (p != u"" && p != u"Plant" && p != u"Plant.Line1" && p != u"Aux") {
            return E_INVALIDARG;
        }
        position_ = p;
        return S_OK;
    }
    // The filter, type and rights are recorded for the test but not applied. A flat browse ignores
    // the position. Plant.Line1 and Aux match no case, so they give an enumerator that is empty
    // rather than an error.
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE vt, DWORD rights,
                             LPENUMSTRING* out) override {
        // Lets a test tell a missing filter from an empty one.
        last_filter = filter != nullptr ? utf16_to_utf8(filter) : "(null)";
        last_vt = vt;
        last_rights = rights;
        std::vector<std::u16string> names;
        if (type == OPC_FLAT) {
            names = {u"Plant.Speed", u"Plant.Line1.Count"};
        } else if (position_.empty()) {
            names = type == OPC_BRANCH ? std::vector<std::u16string>{u"Plant", u"Aux"}
                                       : std::vector<std::u16string>{u"Zeta", u"Alpha"};
        } else if (position_ == u"Plant") {
            names = type == OPC_BRANCH ? std::vector<std::u16string>{u"Line1"}
                                       : std::vector<std::u16string>{u"Speed"};
        }
        ComPtr<FakeEnumString> e = make_com<FakeEnumString>(std::move(names));
        *out = nullptr;
        return e->QueryInterface(IEnumString::kIID, reinterpret_cast<void**>(out));
    }
    // Joins the position and the name with a dot: Speed at Plant becomes Plant.Speed, while Zeta
    // at the root stays Zeta. The name is not checked against the items.
    HRESULT GetItemID(LPWSTR name, LPWSTR* id) override {
        if (name == nullptr || id == nullptr) {
            return E_INVALIDARG;
        }
        *id = task_string(position_.empty() ? std::u16string(name) : position_ + u"." + name);
        return S_OK;
    }
    HRESULT BrowseAccessPaths(LPCWSTR, LPENUMSTRING*) override { return E_NOTIMPL; }

    std::map<std::string, FakeItem> items;
    Record record;
    std::string last_filter;
    VARTYPE last_vt = 0xFFFF;
    DWORD last_rights = 0xFFFF;

  private:
    // Empty at the root. ChangeBrowsePosition sets it; BrowseOPCItemIDs and GetItemID depend on
    // it, so the client must move before it browses or asks for an id.
    std::u16string position_;
};

}  // namespace opc_fake
