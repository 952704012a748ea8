// The Alarms and Events interfaces called across a connection: small fakes of the server, its
// subscription and the client's sink record what arrived and answer fixed results, so each test
// shows that the arguments arrive as the caller gave them (nulls included) and the results come
// back to the caller as the object handed them out.
#include "opcae/opcae_remote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/connection_point.h"
#include "platform/com/task_memory.h"
#include "platform/com/variant.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace {

using Text = std::optional<std::u16string>;
using Texts = std::optional<std::vector<std::u16string>>;
using Numbers = std::optional<std::vector<DWORD>>;
using Times = std::optional<std::vector<FILETIME>>;

// Keeps null and empty apart: a null pointer gives nullopt, u"" gives a present, empty string. The
// text is copied, so the result stays valid after the caller frees or reuses its buffer.
Text text(const char16_t* s) {
    return s == nullptr ? Text() : Text(s);
}
// The same distinction for an array of strings: a null array gives nullopt whatever n says, while
// a non-null array with n = 0 gives a present, empty list. The tests rely on this to tell "no
// list" from "a list of none".
Texts texts(const LPWSTR* p, DWORD n) {
    if (p == nullptr) {
        return std::nullopt;
    }
    std::vector<std::u16string> v;
    for (DWORD i = 0; i < n; ++i) {
        // A null element is kept as the text "<null>", so the list still has n entries and the
        // null does not pass for an empty string.
        v.emplace_back(p[i] == nullptr ? u"<null>" : p[i]);
    }
    return v;
}
// The counterpart of texts() for plain values. SetState also uses it with n = 1 to record an
// optional single setting: a null pointer becomes nullopt, a pointer to 2000 becomes the list
// {2000}.
template <class T>
std::optional<std::vector<T>> values(const T* p, DWORD n) {
    if (p == nullptr) {
        return std::nullopt;
    }
    return std::vector<T>(p, p + n);
}

// What the last call on a fake brought, in the order of its parameters per kind.
struct Arrived {
    // Empty until the first call; begin() sets it, and the other members hold what that same call
    // brought.
    std::string method;
    std::vector<DWORD> scalars;
    // Single string parameters, with nullopt where the caller passed null. A method that takes no
    // strings leaves this empty, which is different from a list holding one nullopt.
    std::vector<Text> texts;
    std::vector<Texts> text_lists;
    std::vector<Numbers> number_lists;
    // Filled by AckCondition alone; nullopt after any other call.
    Times times;
    // The interface asked for in CreateEventSubscription and CreateAreaBrowser; all zero after
    // other calls.
    IID iid{};
};

// Base of the fakes that remembers the latest call. A method first calls begin() with its name,
// then note() to fill in its arguments, and the test reads the result through last() once the call
// has returned. The two steps lock separately, so a reader between them would see the name with no
// arguments yet.
class Recorder {
  public:
    // Returns a copy made under the lock, so a test can go on comparing it while later calls
    // overwrite the record.
    Arrived last() const {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

  protected:
    // Clears the whole record before setting the name. Without that, a method that notes no
    // arguments, such as GetFilter or GetState, would still show the scalars and lists of the call
    // before it.
    void begin(const char* method) {
        std::lock_guard lock(mutex_);
        arrived_ = Arrived{};
        arrived_.method = method;
    }
    // Runs f on the record with the mutex held. The mutex is not recursive, so f must not call
    // begin(), note() or last(); the callers here only assign converted copies of their
    // parameters.
    template <class F>
    void note(F&& f) {
        std::lock_guard lock(mutex_);
        f(arrived_);
    }

  private:
    mutable std::mutex mutex_;  // a leaf
    Arrived arrived_;
};

// Results handed out in task memory, as a callee does.
LPWSTR* task_strings(const std::vector<std::u16string>& v) {
    // An empty list still gets room for one pointer, so the result is a real, non-null array with
    // nothing in it. A method that wants "no array" for an empty list has to choose null itself,
    // as names() does.
    auto* p = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR) * (v.empty() ? 1 : v.size())));
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Each string is its own task allocation beside the array, so the receiver frees the
        // elements first and the array last, as take_strings() does.
        p[i] = co_task_string(v[i]);
    }
    return p;
}
// The flat counterpart of task_strings(): one block, freed by one CoTaskMemFree. The elements are
// copied as raw bytes, so T must be trivially copyable, as DWORD, VARTYPE, CLSID and HRESULT are
// here. An empty vector again gives a block with room for one element.
template <class T>
T* task_values(const std::vector<T>& v) {
    auto* p = static_cast<T*>(CoTaskMemAlloc(sizeof(T) * (v.empty() ? 1 : v.size())));
    if (p != nullptr && !v.empty()) {
        std::memcpy(static_cast<void*>(p), v.data(), sizeof(T) * v.size());
    }
    return p;
}

// What the caller received, freed as a caller frees it.
Texts take_strings(LPWSTR* p, DWORD n) {
    // The copy has to be taken before the frees below, because it reads through the pointers they
    // release.
    Texts v = texts(p, n);
    // The null test is part of the loop condition because a null array can come with a count that
    // is not 0; then no element is touched and the result is nullopt.
    for (DWORD i = 0; p != nullptr && i < n; ++i) {
        CoTaskMemFree(p[i]);
    }
    CoTaskMemFree(p);
    return v;
}
// For arrays whose elements own nothing, so a single free is enough. Null is accepted: values()
// turns it into nullopt and CoTaskMemFree ignores it. Strings need take_strings(), or their
// elements would leak.
template <class T>
std::optional<std::vector<T>> take(T* p, DWORD n) {
    auto v = values(p, n);
    CoTaskMemFree(p);
    return v;
}

// A null array gives an empty vector, so here null and empty are not told apart. The loop runs
// over the vector's size, not n, which keeps it from reading through a null p. A failed copy marks
// the test as failed but does not stop it.
std::vector<Variant> variants(const VARIANT* p, DWORD n) {
    std::vector<Variant> v(p == nullptr ? 0 : n);
    for (DWORD i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].copy_from(p[i]), S_OK);
    }
    return v;
}

// ---- The event and what a sink keeps of it ------------------------------------------------------

struct EventCopy {
    // The members stand in the order in which copy_event() lists its values. That initialisation
    // goes by position, so moving a member here without moving its value there would swap fields,
    // and neighbours of the same type would do so without an error.
    WORD change_mask = 0;
    WORD new_state = 0;
    Text source;
    FILETIME time;
    Text message;
    DWORD type = 0;
    DWORD category = 0;
    DWORD severity = 0;
    Text condition;
    Text subcondition;
    WORD quality = 0;
    WORD reserved = 0;
    BOOL ack_required = 0;
    FILETIME active_time;
    DWORD cookie = 0;
    DWORD num_attrs = 0;
    // Holds copies, so the attributes can still be compared after the delivered array has been
    // released.
    std::vector<Variant> attrs;
    Text actor;
    // The defaulted comparison covers all members, the reserved word and the attributes included.
    // Strings compare as optionals, so a null that arrived as an empty string makes two events
    // unequal.
    friend bool operator==(const EventCopy&, const EventCopy&) = default;
};

// Copies all that the event points to, so that nothing refers to the deliverer's memory once
// OnEvent has returned. The expected events in SampleEvents::copies() go through this same
// function, so both sides of a comparison are read in the same way.
EventCopy copy_event(const ONEVENTSTRUCT& e) {
    return EventCopy{e.wChangeMask,
                     e.wNewState,
                     text(e.szSource),
                     e.ftTime,
                     text(e.szMessage),
                     e.dwEventType,
                     e.dwEventCategory,
                     e.dwSeverity,
                     text(e.szConditionName),
                     text(e.szSubconditionName),
                     e.wQuality,
                     e.wReserved,
                     e.bAckRequired,
                     e.ftActiveTime,
                     e.dwCookie,
                     e.dwNumEventAttrs,
                     variants(e.pEventAttributes, e.dwNumEventAttrs),
                     text(e.szActorID)};
}

// Three events of the three types, owning what their structures point to: attributes of several
// types, strings present, empty and null.
struct SampleEvents {
    std::vector<Variant> simple_attrs{Variant(std::int32_t{-7}), Variant(u"pump 3 started")};
    std::vector<Variant> condition_attrs{Variant(2.5), Variant(true), Variant(std::uint16_t{0xC0}),
                                         Variant::date(FILETIME{132000000000000000})};
    // These structures point into the two vectors above and to string literals. The vectors must
    // not change size after construction, and a SampleEvents should be used where it was made: the
    // events of a copy would still point at the attributes of the first object.
    std::vector<ONEVENTSTRUCT> events;

    SampleEvents() {
        // Value initialisation zeroes the structure, so what is not set below stays null or 0. For
        // this event the condition, sub-condition and actor strings are null, which covers null
        // strings in a delivery.
        ONEVENTSTRUCT simple{};
        simple.szSource = const_cast<LPWSTR>(u"Line1.Pump3");
        simple.ftTime = FILETIME{132000000000000001};
        simple.szMessage = const_cast<LPWSTR>(u"Pump started");
        simple.dwEventType = OPC_SIMPLE_EVENT;
        simple.dwEventCategory = 1;
        simple.dwSeverity = 200;
        simple.dwNumEventAttrs = static_cast<DWORD>(simple_attrs.size());
        // Passes the address of the first VARIANT inside the vector as the start of an array of
        // dwNumEventAttrs elements. This depends on Variant having the same size and layout as the
        // VARIANT it holds, since the reader steps from one to the next by sizeof(VARIANT).
        simple.pEventAttributes = const_cast<VARIANT*>(&simple_attrs.data()->get());

        ONEVENTSTRUCT condition{};
        condition.wChangeMask = OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_SEVERITY;
        condition.wNewState = OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE;
        condition.szSource = const_cast<LPWSTR>(u"Line1.Tank\u00e47");
        condition.ftTime = FILETIME{132000000000000002};
        condition.szMessage = const_cast<LPWSTR>(u"Level high");
        condition.dwEventType = OPC_CONDITION_EVENT;
        condition.dwEventCategory = 2;
        condition.dwSeverity = 800;
        condition.szConditionName = const_cast<LPWSTR>(u"LevelAlarm");
        condition.szSubconditionName = const_cast<LPWSTR>(u"HI");
        condition.wQuality = 0xC0;
        // A non-zero pattern in the reserved field; were it left at 0, a transfer that skipped the
        // field could not be noticed.
        condition.wReserved = 0x5A5A;
        condition.bAckRequired = 1;
        condition.ftActiveTime = FILETIME{132000000000000003};
        condition.dwCookie = 0xCAFE;
        condition.dwNumEventAttrs = static_cast<DWORD>(condition_attrs.size());
        condition.pEventAttributes = const_cast<VARIANT*>(&condition_attrs.data()->get());
        // Present but empty, in contrast to the null actor of the simple event, so the two forms
        // have to stay distinct across the connection.
        condition.szActorID = const_cast<LPWSTR>(u"");

        // This event has no attributes: the count stays 0 and the pointer null, while the other
        // two carry two and four.
        ONEVENTSTRUCT tracking{};
        tracking.szSource = const_cast<LPWSTR>(u"Line1.Valve2");
        tracking.ftTime = FILETIME{132000000000000004};
        tracking.szMessage = const_cast<LPWSTR>(u"");
        tracking.dwEventType = OPC_TRACKING_EVENT;
        tracking.dwEventCategory = 3;
        tracking.dwSeverity = 1;
        tracking.szActorID = const_cast<LPWSTR>(u"operator\u00df");

        // The structures are copied bit by bit, and their pointers keep leading to the literals
        // and to the vectors of this object.
        events = {simple, condition, tracking};
    }
    // Gives the events in the form that ClientSink stores, so a test can compare them directly
    // with a delivery.
    std::vector<EventCopy> copies() const {
        std::vector<EventCopy> v;
        for (const ONEVENTSTRUCT& e : events) {
            v.push_back(copy_event(e));
        }
        return v;
    }
};

// One OnEvent call as the client's sink saw it. The flags are kept as the BOOL values delivered,
// not reduced to true and false, so the tests can ask for exactly 0 or 1.
struct Delivery {
    OPCHANDLE handle = 0;
    BOOL refresh = 0;
    BOOL last_refresh = 0;
    std::vector<EventCopy> events;
};

// The client's sink: keeps every delivery.
class ClientSink final : public ComObject<IOPCEventSink> {
  public:
    HRESULT OnEvent(OPCHANDLE hClientSubscription, BOOL bRefresh, BOOL bLastRefresh, DWORD dwCount,
                    ONEVENTSTRUCT* pEvents) override {
        Delivery d{hClientSubscription, bRefresh, bLastRefresh, {}};
        // A null list is treated as no events whatever the count says. The events are copied
        // before the lock is taken, which keeps the lock down to the single push_back.
        for (DWORD i = 0; pEvents != nullptr && i < dwCount; ++i) {
            d.events.push_back(copy_event(pEvents[i]));
        }
        std::lock_guard lock(mutex_);
        deliveries_.push_back(std::move(d));
        // fire() expects S_OK from each sink, so any other answer here would fail the test that
        // fired.
        return S_OK;
    }
    // Returns a copy, so deliveries that arrive later do not disturb what a test is looking at; a
    // test calls it again to see new ones.
    std::vector<Delivery> deliveries() const {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }

  private:
    mutable std::mutex mutex_;  // a leaf
    std::vector<Delivery> deliveries_;
};

// ---- The server's fakes -------------------------------------------------------------------------

class FakeSubscription final
    : public ComObject<IOPCEventSubscriptionMgt, IConnectionPointContainer>,
      public Recorder {
  public:
    // The buffer time is stored as given, since the raising to 100 ms has already been done by
    // CreateEventSubscription. There is no parameter for the active flag, so active_ starts at 1
    // even when the client asked for 0.
    explicit FakeSubscription(OPCHANDLE handle, DWORD buffer_time, DWORD max_size)
        : handle_(handle), buffer_time_(buffer_time), max_size_(max_size) {}
    // The point is reference counted and was given this object when it was made, so a client
    // holding a reference to it can keep it alive longer than the subscription. The tie to the
    // container is therefore cut first, and then the sinks are let go.
    ~FakeSubscription() override {
        point_->detach_container();
        point_->disconnect_all();
    }

    // Delivers the events to every sink, as the server's delivery thread would; answers how
    // many sinks were called.
    int fire(const std::vector<ONEVENTSTRUCT>& events, BOOL refresh, BOOL last_refresh) {
        OPCHANDLE handle = 0;
        {
            // The handle is copied and the lock released before any sink is called. OnEvent leaves
            // this object, and a sink that called GetState or SetState from inside it would
            // otherwise wait for a mutex held by its own delivery.
            std::lock_guard lock(mutex_);
            handle = handle_;
        }
        int called = 0;
        for (const ComPtr<IOPCEventSink>& sink : point_->sinks()) {
            // With no events the count is 0 and data() may be null, which is the empty delivery
            // that a client has to cope with. The const_cast only matches the signature; the sink
            // is expected to leave the events unchanged.
            EXPECT_EQ(
                sink->OnEvent(handle, refresh, last_refresh, static_cast<DWORD>(events.size()),
                              const_cast<ONEVENTSTRUCT*>(events.data())),
                S_OK);
            // Counts calls made, whatever they answered; a failure shows through the EXPECT above.
            // Refresh uses the number to tell whether anyone was connected.
            ++called;
        }
        return called;
    }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppenum) override {
        return enum_connection_points({point_.get()}, ppenum);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppcp) override {
        return find_connection_point({point_.get()}, riid, ppcp);
    }

    HRESULT SetFilter(DWORD dwEventType, DWORD dwNumCategories, DWORD* pdwEventCategories,
                      DWORD dwLowSeverity, DWORD dwHighSeverity, DWORD dwNumAreas,
                      LPWSTR* pszAreaList, DWORD dwNumSources, LPWSTR* pszSourceList) override {
        // The arguments are recorded before they are judged, so a test can check what arrived even
        // when the call is refused.
        begin("SetFilter");
        note([&](Arrived& a) {
            a.scalars = {dwEventType,    dwNumCategories, dwLowSeverity,
                         dwHighSeverity, dwNumAreas,      dwNumSources};
            a.number_lists = {values(pdwEventCategories, dwNumCategories)};
            a.text_lists = {texts(pszAreaList, dwNumAreas), texts(pszSourceList, dwNumSources)};
        });
        // Only a reversed range is refused; equal bounds pass. The refusal comes before filter_ is
        // touched, so the filter set earlier stays in force.
        if (dwLowSeverity > dwHighSeverity) {
            return E_INVALIDARG;
        }
        std::lock_guard lock(mutex_);
        // An Arrived serves as plain storage here, in a fixed layout that GetFilter reads back by
        // index: scalars hold type, low and high severity, number_lists[0] the categories,
        // text_lists[0] the areas and text_lists[1] the sources. The list lengths are not stored,
        // since the lists know them.
        filter_ = Arrived{};
        filter_.scalars = {dwEventType, dwLowSeverity, dwHighSeverity};
        filter_.number_lists = {values(pdwEventCategories, dwNumCategories)};
        filter_.text_lists = {texts(pszAreaList, dwNumAreas), texts(pszSourceList, dwNumSources)};
        return S_OK;
    }
    HRESULT GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories, DWORD** ppdwEventCategories,
                      DWORD* pdwLowSeverity, DWORD* pdwHighSeverity, DWORD* pdwNumAreas,
                      LPWSTR** ppszAreaList, DWORD* pdwNumSources,
                      LPWSTR** ppszSourceList) override {
        begin("GetFilter");
        // All nine out-parameters are required. They are checked before any is written or
        // allocated, so a refusal leaves nothing behind for the caller to free.
        if (pdwEventType == nullptr || pdwNumCategories == nullptr ||
            ppdwEventCategories == nullptr || pdwLowSeverity == nullptr ||
            pdwHighSeverity == nullptr || pdwNumAreas == nullptr || ppszAreaList == nullptr ||
            pdwNumSources == nullptr || ppszSourceList == nullptr) {
            return E_POINTER;
        }
        std::lock_guard lock(mutex_);
        // The at() calls depend on the layout written by SetFilter, and on the initial value of
        // filter_ when no filter was set yet. A list that was given as null comes back as a count
        // of 0 and a null array, not as an empty allocation.
        const auto& categories = filter_.number_lists.at(0);
        const auto& areas = filter_.text_lists.at(0);
        const auto& sources = filter_.text_lists.at(1);
        *pdwEventType = filter_.scalars.at(0);
        *pdwLowSeverity = filter_.scalars.at(1);
        *pdwHighSeverity = filter_.scalars.at(2);
        *pdwNumCategories = categories ? static_cast<DWORD>(categories->size()) : 0;
        *ppdwEventCategories = categories ? task_values(*categories) : nullptr;
        *pdwNumAreas = areas ? static_cast<DWORD>(areas->size()) : 0;
        *ppszAreaList = areas ? task_strings(*areas) : nullptr;
        *pdwNumSources = sources ? static_cast<DWORD>(sources->size()) : 0;
        *ppszSourceList = sources ? task_strings(*sources) : nullptr;
        return S_OK;
    }
    HRESULT SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount,
                                     DWORD* dwAttributeIDs) override {
        begin("SelectReturnedAttributes");
        note([&](Arrived& a) {
            a.scalars = {dwEventCategory, dwCount};
            a.number_lists = {values(dwAttributeIDs, dwCount)};
        });
        // Category 0 stands for a refused one; the call has already been recorded and the earlier
        // selections are not changed.
        if (dwEventCategory == 0) {
            return E_INVALIDARG;
        }
        std::lock_guard lock(mutex_);
        // A null list is stored as an empty selection. The category then counts as known, so
        // GetReturnedAttributes answers S_OK for it with a count of 0, instead of the E_INVALIDARG
        // given for a category never selected.
        returned_[dwEventCategory] = values(dwAttributeIDs, dwCount).value_or(std::vector<DWORD>{});
        return S_OK;
    }
    HRESULT GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount,
                                  DWORD** ppdwAttributeIDs) override {
        begin("GetReturnedAttributes");
        note([&](Arrived& a) { a.scalars = {dwEventCategory}; });
        if (pdwCount == nullptr || ppdwAttributeIDs == nullptr) {
            return E_POINTER;
        }
        std::lock_guard lock(mutex_);
        // Uses find() and not operator[], which would create the missing entry and make an unknown
        // category look like one with an empty selection from then on.
        const auto it = returned_.find(dwEventCategory);
        if (it == returned_.end()) {
            return E_INVALIDARG;
        }
        *pdwCount = static_cast<DWORD>(it->second.size());
        *ppdwAttributeIDs = it->second.empty() ? nullptr : task_values(it->second);
        return S_OK;
    }
    // A refresh delivers the sample events at once, marked as the refresh's last.
    HRESULT Refresh(DWORD dwConnection) override {
        begin("Refresh");
        note([&](Arrived& a) { a.scalars = {dwConnection}; });
        // Only 0 is refused here. Other values are not compared with the cookies handed out, and
        // the delivery goes to all connected sinks.
        if (dwConnection == 0) {
            return E_INVALIDARG;
        }
        // The sample only has to live until fire() returns, since the sinks are called within it.
        // The mutex must not be held at this point, because fire() takes it to read the handle.
        const SampleEvents sample;
        // With no sink connected fire() answers 0, and the refresh is refused because there was
        // nobody to deliver to.
        return fire(sample.events, 1, 1) > 0 ? S_OK : E_INVALIDARG;
    }
    HRESULT CancelRefresh(DWORD dwConnection) override {
        begin("CancelRefresh");
        note([&](Arrived& a) { a.scalars = {dwConnection}; });
        return E_FAIL;  // no refresh is running
    }
    HRESULT GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                     OPCHANDLE* phClientSubscription) override {
        begin("GetState");
        if (pbActive == nullptr || pdwBufferTime == nullptr || pdwMaxSize == nullptr ||
            phClientSubscription == nullptr) {
            return E_POINTER;
        }
        // Reads the four settings under one lock, so they belong together and cannot mix the
        // values from before and after a SetState.
        std::lock_guard lock(mutex_);
        *pbActive = active_;
        *pdwBufferTime = buffer_time_;
        *pdwMaxSize = max_size_;
        *phClientSubscription = handle_;
        return S_OK;
    }
    // Null leaves a setting as it is; a buffer time under 100 ms is raised to it.
    HRESULT SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                     OPCHANDLE hClientSubscription, DWORD* pdwRevisedBufferTime,
                     DWORD* pdwRevisedMaxSize) override {
        begin("SetState");
        note([&](Arrived& a) {
            a.scalars = {hClientSubscription};
            // The flag is read through a DWORD pointer because the record has only DWORD lists;
            // both types are 32 bits wide. Each setting becomes its own list of one, or nullopt
            // when the pointer is null.
            a.number_lists = {values(reinterpret_cast<DWORD*>(pbActive), 1),
                              values(pdwBufferTime, 1), values(pdwMaxSize, 1)};
        });
        if (pdwRevisedBufferTime == nullptr || pdwRevisedMaxSize == nullptr) {
            return E_POINTER;
        }
        std::lock_guard lock(mutex_);
        HRESULT hr = S_OK;
        if (pbActive != nullptr) {
            active_ = *pbActive;
        }
        if (pdwBufferTime != nullptr) {
            // A request of 20 is raised to 100, which differs from what was asked and gives
            // OPC_S_INVALIDBUFFERTIME; 2000 stays and gives S_OK. The code is a success code, so
            // the remaining settings are applied and the revised values handed out in both cases.
            buffer_time_ = std::max<DWORD>(*pdwBufferTime, 100);
            hr = buffer_time_ != *pdwBufferTime ? OPC_S_INVALIDBUFFERTIME : S_OK;
        }
        if (pdwMaxSize != nullptr) {
            max_size_ = *pdwMaxSize;
        }
        // The handle is passed by value and has no "leave as it is" form, so each accepted call
        // replaces it. The revised values then report the settings now in force, also for those
        // that were passed as null.
        handle_ = hClientSubscription;
        *pdwRevisedBufferTime = buffer_time_;
        *pdwRevisedMaxSize = max_size_;
        return hr;
    }

  private:
    // The one connection point, shared by both container methods and by fire(). It is created
    // together with the subscription and receives a pointer to it.
    ComPtr<ConnectionPointOf<IOPCEventSink>> point_ =
        make_com<ConnectionPointOf<IOPCEventSink>>(this);
    // Separate from the private mutex of the same name in Recorder. Begin() and note() have
    // released theirs by the time this one is taken, so the two are not held together.
    mutable std::mutex mutex_;  // a leaf; guards what follows
    OPCHANDLE handle_;
    BOOL active_ = 1;
    DWORD buffer_time_;
    DWORD max_size_;
    // What GetFilter answers before any SetFilter: type 0, severities 0 to 1000 and three null
    // lists. The list entries have to exist even then, since GetFilter reaches them with at(),
    // which throws when an index is missing.
    Arrived filter_{"", {0, 0, 1000}, {}, {std::nullopt, std::nullopt}, {std::nullopt}, {}, {}};
    // Selected attribute IDs by event category. A key with an empty list means that the category
    // was selected with no attributes; a missing key means it was never selected.
    std::map<DWORD, std::vector<DWORD>> returned_;
};

// The class that TranslateToItemIDs hands out for each attribute with an ID other than 0, and that
// its test expects back.
constexpr CLSID kNodeClass = make_guid("{2C5B3A81-06D1-4F0B-9E52-4A4F1C0D7E11}");

// Stands behind the proxy that the tests call. It remembers the subscription it made last, so a
// test can hold the client's proxy and also look directly at the object behind it.
class FakeServer final : public ComObject<IOPCEventServer>, public Recorder {
  public:
    // Hands out a counted reference taken under the lock, so the object stays alive for the test
    // even when another subscription replaces it here.
    ComPtr<FakeSubscription> subscription() const {
        std::lock_guard lock(mutex_);
        return subscription_;
    }
    void drop_subscription() {
        // Declared before the lock on purpose of order: locals are destroyed in reverse, so the
        // mutex is released first and the subscription second. Its destructor, which disconnects
        // sinks, thus runs without this mutex held.
        ComPtr<FakeSubscription> s;
        std::lock_guard lock(mutex_);
        std::swap(s, subscription_);
    }

    HRESULT GetStatus(OPCEVENTSERVERSTATUS** ppEventServerStatus) override {
        begin("GetStatus");
        if (ppEventServerStatus == nullptr) {
            return E_POINTER;
        }
        // The structure and the vendor string are two separate allocations, both owned by the
        // caller afterwards. Neighbouring fields get different values, so two that were swapped on
        // the way would show.
        auto* s = static_cast<OPCEVENTSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCEVENTSERVERSTATUS)));
        *s = OPCEVENTSERVERSTATUS{FILETIME{132000000000000000},
                                  FILETIME{132000000600000000},
                                  FILETIME{132000000500000000},
                                  OPCAE_STATUS_SUSPENDED,
                                  2,
                                  10,
                                  317,
                                  0x1234,
                                  co_task_string(u"Vantrel Events \u00b5")};
        *ppEventServerStatus = s;
        return S_OK;
    }
    // The subscription's buffer time is raised to at least 100 ms, its size kept.
    HRESULT CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize,
                                    OPCHANDLE hClientSubscription, REFIID riid, LPUNKNOWN* ppUnk,
                                    DWORD* pdwRevisedBufferTime,
                                    DWORD* pdwRevisedMaxSize) override {
        begin("CreateEventSubscription");
        note([&](Arrived& a) {
            a.scalars = {static_cast<DWORD>(bActive), dwBufferTime, dwMaxSize, hClientSubscription};
            a.iid = riid;
        });
        if (ppUnk == nullptr || pdwRevisedBufferTime == nullptr || pdwRevisedMaxSize == nullptr) {
            return E_POINTER;
        }
        // A request for 40 becomes 100 and is answered with OPC_S_INVALIDBUFFERTIME; a request for
        // 500 stays and gives S_OK. Both are successes and hand out the subscription.
        const DWORD buffer = std::max<DWORD>(dwBufferTime, 100);
        ComPtr<FakeSubscription> s =
            make_com<FakeSubscription>(hClientSubscription, buffer, dwMaxSize);
        // The query both picks the interface the client named and takes the client's reference.
        // When it fails, the method leaves before subscription_ and the revised values are
        // written, and the new object goes away with s.
        const HRESULT hr = s->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
        if (FAILED(hr)) {
            return hr;
        }
        {
            std::lock_guard lock(mutex_);
            subscription_ = s;
        }
        *pdwRevisedBufferTime = buffer;
        *pdwRevisedMaxSize = dwMaxSize;
        return buffer != dwBufferTime ? OPC_S_INVALIDBUFFERTIME : S_OK;
    }
    HRESULT QueryAvailableFilters(DWORD* pdwFilterMask) override {
        begin("QueryAvailableFilters");
        if (pdwFilterMask == nullptr) {
            return E_POINTER;
        }
        *pdwFilterMask = OPC_FILTER_BY_EVENT | OPC_FILTER_BY_CATEGORY | OPC_FILTER_BY_SEVERITY |
                         OPC_FILTER_BY_SOURCE;
        return S_OK;
    }
    HRESULT QueryEventCategories(DWORD dwEventType, DWORD* pdwCount, DWORD** ppdwEventCategories,
                                 LPWSTR** ppszEventCategoryDescs) override {
        begin("QueryEventCategories");
        note([&](Arrived& a) { a.scalars = {dwEventType}; });
        if (pdwCount == nullptr || ppdwEventCategories == nullptr ||
            ppszEventCategoryDescs == nullptr) {
            return E_POINTER;
        }
        std::vector<DWORD> ids;
        std::vector<std::u16string> descs;
        // Each bit of the mask adds its categories: simple events give 1, condition events 2 and
        // 4, so OPC_ALL_EVENTS gives 1, 2, 4. Tracking events have none, which leaves a count of 0
        // with arrays that are allocated but empty. IDs and descriptions must be added in step, as
        // they are matched by position.
        if ((dwEventType & OPC_SIMPLE_EVENT) != 0) {
            ids.push_back(1);
            descs.emplace_back(u"System message");
        }
        if ((dwEventType & OPC_CONDITION_EVENT) != 0) {
            ids.insert(ids.end(), {2, 4});
            descs.insert(descs.end(), {u"Level", u"Device failure"});
        }
        *pdwCount = static_cast<DWORD>(ids.size());
        *ppdwEventCategories = task_values(ids);
        *ppszEventCategoryDescs = task_strings(descs);
        return S_OK;
    }
    HRESULT QueryConditionNames(DWORD dwEventCategory, DWORD* pdwCount,
                                LPWSTR** ppszConditionNames) override {
        begin("QueryConditionNames");
        note([&](Arrived& a) { a.scalars = {dwEventCategory}; });
        // Category 2 alone has condition names, so any other value shows how a refusal travels
        // back.
        if (dwEventCategory != 2) {
            return E_INVALIDARG;
        }
        return names({u"LevelAlarm", u"DeviceFailure"}, pdwCount, ppszConditionNames);
    }
    HRESULT QuerySubConditionNames(LPWSTR szConditionName, DWORD* pdwCount,
                                   LPWSTR** ppszSubConditionNames) override {
        begin("QuerySubConditionNames");
        note([&](Arrived& a) { a.texts = {text(szConditionName)}; });
        if (szConditionName == nullptr) {
            return E_INVALIDARG;
        }
        // The answer is built from the name received, "LevelAlarm" giving "LevelAlarm.HI" and so
        // on. The result therefore shows that the right text arrived, which a fixed list could
        // not.
        const std::u16string c(szConditionName);
        return names({c + u".HI", c + u".HIHI", c + u".LO"}, pdwCount, ppszSubConditionNames);
    }
    // A source with no conditions has an empty list: S_OK, a count of 0 and no array.
    HRESULT QuerySourceConditions(LPWSTR szSource, DWORD* pdwCount,
                                  LPWSTR** ppszConditionNames) override {
        begin("QuerySourceConditions");
        note([&](Arrived& a) { a.texts = {text(szSource)}; });
        if (szSource == nullptr) {
            return E_INVALIDARG;
        }
        if (std::u16string(szSource) == u"Line1.Idle") {
            return names({}, pdwCount, ppszConditionNames);
        }
        return names({std::u16string(szSource) + u"/LevelAlarm"}, pdwCount, ppszConditionNames);
    }
    HRESULT QueryEventAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttrIDs,
                                 LPWSTR** ppszAttrDescs, VARTYPE** ppvtAttrTypes) override {
        begin("QueryEventAttributes");
        note([&](Arrived& a) { a.scalars = {dwEventCategory}; });
        // All four outputs are checked before the first allocation, so a refusal cannot leave one
        // of the arrays without an owner.
        if (pdwCount == nullptr || ppdwAttrIDs == nullptr || ppszAttrDescs == nullptr ||
            ppvtAttrTypes == nullptr) {
            return E_POINTER;
        }
        *pdwCount = 3;
        *ppdwAttrIDs = task_values(std::vector<DWORD>{
            dwEventCategory * 100 + 1, dwEventCategory * 100 + 2, dwEventCategory * 100 + 3});
        *ppszAttrDescs = task_strings({u"Value", u"Limit", u"Area"});
        *ppvtAttrTypes = task_values(std::vector<VARTYPE>{VT_R8, VT_I4, VT_BSTR});
        return S_OK;
    }
    // Each attribute's item is source.condition[.subcondition]#id on this node, except id 0,
    // which has none (an empty ID and no class).
    HRESULT TranslateToItemIDs(LPWSTR szSource, DWORD dwEventCategory, LPWSTR szConditionName,
                               LPWSTR szSubconditionName, DWORD dwCount, DWORD* pdwAssocAttrIDs,
                               LPWSTR** ppszAttrItemIDs, LPWSTR** ppszNodeNames,
                               CLSID** ppCLSIDs) override {
        begin("TranslateToItemIDs");
        note([&](Arrived& a) {
            a.scalars = {dwEventCategory, dwCount};
            a.texts = {text(szSource), text(szConditionName), text(szSubconditionName)};
            a.number_lists = {values(pdwAssocAttrIDs, dwCount)};
        });
        // The sub-condition is missing from this check because null is a valid value for it,
        // meaning the condition itself. A null ID list is accepted only with a count of 0.
        if (szSource == nullptr || szConditionName == nullptr || ppszAttrItemIDs == nullptr ||
            ppszNodeNames == nullptr || ppCLSIDs == nullptr ||
            (dwCount > 0 && pdwAssocAttrIDs == nullptr)) {
            return E_INVALIDARG;
        }
        // The part common to all items: Line1.Tank7, LevelAlarm and HI give
        // "Line1.Tank7.LevelAlarm.HI", and without a sub-condition "Line1.Tank7.LevelAlarm".
        std::u16string base = std::u16string(szSource) + u"." + szConditionName;
        if (szSubconditionName != nullptr) {
            base += std::u16string(u".") + szSubconditionName;
        }
        std::vector<std::u16string> items;
        std::vector<std::u16string> nodes;
        std::vector<CLSID> classes;
        for (DWORD i = 0; i < dwCount; ++i) {
            const DWORD id = pdwAssocAttrIDs[i];
            // The number is written as its last decimal digit, which is enough for the
            // single-digit IDs of the test: 3 gives "#3", while 12 would give "#2". An ID of 0
            // still adds an entry to all three lists, so that position i always answers ID i.
            items.push_back(id == 0 ? u"" : base + u"#" + static_cast<char16_t>(u'0' + id % 10));
            nodes.emplace_back(id == 0 ? u"" : u"plc-node");
            classes.push_back(id == 0 ? CLSID{} : kNodeClass);
        }
        *ppszAttrItemIDs = task_strings(items);
        *ppszNodeNames = task_strings(nodes);
        *ppCLSIDs = task_values(classes);
        return S_OK;
    }
    // Attribute 1 is a number, 2 a text, 3 a flag; any other is unknown (VT_EMPTY and an
    // error), and the call answers S_FALSE then.
    HRESULT GetConditionState(LPWSTR szSource, LPWSTR szConditionName, DWORD dwNumEventAttrs,
                              DWORD* pdwAttributeIDs,
                              OPCCONDITIONSTATE** ppConditionState) override {
        begin("GetConditionState");
        note([&](Arrived& a) {
            a.scalars = {dwNumEventAttrs};
            a.texts = {text(szSource), text(szConditionName)};
            a.number_lists = {values(pdwAttributeIDs, dwNumEventAttrs)};
        });
        // The out-pointer is judged before the names, so a call that lacks both is answered with
        // E_POINTER. Both checks precede the first allocation.
        if (ppConditionState == nullptr) {
            return E_POINTER;
        }
        if (szSource == nullptr || szConditionName == nullptr) {
            return E_INVALIDARG;
        }
        auto* s = static_cast<OPCCONDITIONSTATE*>(CoTaskMemAlloc(sizeof(OPCCONDITIONSTATE)));
        *s = OPCCONDITIONSTATE{};
        s->wState = OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE;
        // The reserved words get values of their own, different from each other, so that one left
        // out or exchanged is noticed.
        s->wReserved1 = 0x0101;
        s->szActiveSubCondition = co_task_string(u"HI");
        s->szASCDefinition = co_task_string(u"Level > 80");
        s->dwASCSeverity = 700;
        s->szASCDescription = co_task_string(u"Level high");
        s->wQuality = 0xC0;
        s->wReserved2 = 0x0202;
        s->ftLastAckTime = FILETIME{132000000000000010};
        s->ftSubCondLastActive = FILETIME{132000000000000011};
        s->ftCondLastActive = FILETIME{132000000000000012};
        s->ftCondLastInactive = FILETIME{132000000000000013};
        s->szAcknowledgerID = nullptr;  // never acknowledged
        s->szComment = co_task_string(u"");
        // The one count for the four sub-condition arrays that follow; each must have exactly this
        // many entries, because a reader has no other length for them.
        s->dwNumSCs = 2;
        s->pszSCNames = task_strings({u"HI", u"HIHI"});
        s->pszSCDefinitions = task_strings({u"Level > 80", u"Level > 95"});
        s->pdwSCSeverities = task_values(std::vector<DWORD>{700, 900});
        s->pszSCDescriptions = task_strings({u"Level high", u"Level very high"});
        HRESULT hr = S_OK;
        // Without a count or without a list, the attribute count stays 0 and both arrays stay null
        // from the zeroed structure. Otherwise values and errors are allocated with one entry per
        // ID asked for, in the order of the request.
        if (dwNumEventAttrs > 0 && pdwAttributeIDs != nullptr) {
            s->dwNumEventAttrs = dwNumEventAttrs;
            s->pEventAttributes =
                static_cast<VARIANT*>(CoTaskMemAlloc(sizeof(VARIANT) * dwNumEventAttrs));
            s->pErrors = static_cast<HRESULT*>(CoTaskMemAlloc(sizeof(HRESULT) * dwNumEventAttrs));
            for (DWORD i = 0; i < dwNumEventAttrs; ++i) {
                // The memory just allocated holds arbitrary bytes. This turns the element into a
                // valid empty VARIANT before copy_to() writes to it, and also covers an ID that
                // has no value.
                VariantInit(&s->pEventAttributes[i]);
                Variant v;
                s->pErrors[i] = S_OK;
                // The IDs 2, 1, 55, 3 give "Tank 7", 83.25, an empty value with
                // OPC_E_INVALIDHANDLE, and false. One unknown ID turns the whole result into
                // S_FALSE, which is still a success, so the state with its good values is handed
                // out.
                switch (pdwAttributeIDs[i]) {
                    case 1:
                        v = Variant(83.25);
                        break;
                    case 2:
                        v = Variant(u"Tank 7");
                        break;
                    case 3:
                        v = Variant(false);
                        break;
                    default:
                        s->pErrors[i] = OPC_E_INVALIDHANDLE;
                        hr = S_FALSE;
                }
                // The state gets a copy of its own; v releases its content at the end of each
                // round, so the array must not share it.
                EXPECT_EQ(v.copy_to(&s->pEventAttributes[i]), S_OK);
            }
        }
        *ppConditionState = s;
        return hr;
    }
    HRESULT EnableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) override {
        return enable("EnableConditionByArea", dwNumAreas, pszAreas);
    }
    HRESULT EnableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) override {
        return enable("EnableConditionBySource", dwNumSources, pszSources);
    }
    HRESULT DisableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) override {
        return enable("DisableConditionByArea", dwNumAreas, pszAreas);
    }
    HRESULT DisableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) override {
        return enable("DisableConditionBySource", dwNumSources, pszSources);
    }
    // Per acknowledgement: a zero cookie is invalid, a zero active time too, a condition named
    // "Acked" was acknowledged already; S_FALSE when any is not S_OK.
    HRESULT AckCondition(DWORD dwCount, LPWSTR szAcknowledgerID, LPWSTR szComment,
                         LPWSTR* pszSource, LPWSTR* pszConditionName, FILETIME* pftActiveTime,
                         DWORD* pdwCookie, HRESULT** ppErrors) override {
        begin("AckCondition");
        note([&](Arrived& a) {
            a.scalars = {dwCount};
            a.texts = {text(szAcknowledgerID), text(szComment)};
            a.text_lists = {texts(pszSource, dwCount), texts(pszConditionName, dwCount)};
            a.number_lists = {values(pdwCookie, dwCount)};
            a.times = values(pftActiveTime, dwCount);
        });
        // A missing error array is E_POINTER. The check after it refuses the whole call with
        // E_INVALIDARG, and then no error array is handed out; the comment is not part of it,
        // since an acknowledgement may come without one.
        if (ppErrors == nullptr) {
            return E_POINTER;
        }
        if (dwCount == 0 || szAcknowledgerID == nullptr || pszSource == nullptr ||
            pszConditionName == nullptr || pftActiveTime == nullptr || pdwCookie == nullptr) {
            return E_INVALIDARG;
        }
        std::vector<HRESULT> errors;
        for (DWORD i = 0; i < dwCount; ++i) {
            // The first rule that matches decides: a zero cookie hides a zero time, and a zero
            // time hides the name "Acked". Each acknowledgement is judged by itself, so one bad
            // entry does not affect the others.
            errors.push_back(pdwCookie[i] == 0                                 ? E_INVALIDARG
                             : pftActiveTime[i].is_zero()                      ? OPC_E_INVALIDTIME
                             : std::u16string(pszConditionName[i]) == u"Acked" ? OPC_S_ALREADYACKED
                                                                               : S_OK);
        }
        *ppErrors = task_values(errors);
        // Compares with S_OK itself and does not ask for success: OPC_S_ALREADYACKED is a success
        // code but still makes the call answer S_FALSE, which tells the caller to look at the
        // single results.
        return std::all_of(errors.begin(), errors.end(), [](HRESULT e) { return e == S_OK; })
                   ? S_OK
                   : S_FALSE;
    }
    HRESULT CreateAreaBrowser(REFIID riid, LPUNKNOWN* ppUnk) override {
        begin("CreateAreaBrowser");
        note([&](Arrived& a) { a.iid = riid; });
        // A null out-pointer is tolerated, and a valid one is cleared, so the caller does not keep
        // an old value after the refusal.
        if (ppUnk != nullptr) {
            *ppUnk = nullptr;
        }
        return E_NOTIMPL;
    }

  private:
    // Shared end of the name queries. An empty list is handed out as a count of 0 and a null
    // array, unlike the category query, which hands out an allocated array for a count of 0; the
    // tests thus see both forms cross the connection.
    static HRESULT names(const std::vector<std::u16string>& v, DWORD* pdwCount, LPWSTR** pp) {
        if (pdwCount == nullptr || pp == nullptr) {
            return E_POINTER;
        }
        *pdwCount = static_cast<DWORD>(v.size());
        *pp = v.empty() ? nullptr : task_strings(v);
        return S_OK;
    }
    // Shared body of the four enable and disable methods; the recorded name is what tells them
    // apart. A null list is refused only when the count promises entries, so 0 with null is S_OK.
    HRESULT enable(const char* method, DWORD n, LPWSTR* list) {
        begin(method);
        note([&](Arrived& a) {
            a.scalars = {n};
            a.text_lists = {texts(list, n)};
        });
        return n > 0 && list == nullptr ? E_INVALIDARG : S_OK;
    }

    mutable std::mutex mutex_;  // a leaf
    // The subscription created last; empty until the first successful creation and again after
    // drop_subscription().
    ComPtr<FakeSubscription> subscription_;
};

// ---- Fixture ------------------------------------------------------------------------------------

class OpcAeRemoteTest : public ::testing::Test {
  protected:
    OpcAeRemoteTest() {
        // The interfaces are registered before root() asks for the server's interface. Afterwards
        // server_ is the client's way to the fake, and calls on it reach object_ through the
        // connection.
        register_opcae_interfaces();
        EXPECT_EQ(pair_.root(&server_), S_OK);
    }
    // The destructor body runs before the members are destroyed, so the subscription lets go of
    // its connected sinks while the connection in pair_ still exists.
    ~OpcAeRemoteTest() override { object_->drop_subscription(); }

    // A subscription made through the proxy, as the interface riid.
    template <class I>
    ComPtr<I> subscribe(OPCHANDLE handle = 42) {
        ComPtr<IUnknown> unk;
        DWORD buffer = 0;
        DWORD size = 0;
        // The buffer time of 500 lies above the minimum of 100, so the fake has nothing to revise
        // and plain S_OK is expected.
        EXPECT_EQ(server_->CreateEventSubscription(1, 500, 10, handle, iid_of<I>, unk.put(),
                                                   &buffer, &size),
                  S_OK);
        return ComPtr<I>::attach(static_cast<I*>(unk.detach()));
    }

    // The order of these members matters: pair_ is built from object_, and destruction runs
    // backwards, so the client's reference in server_ goes first, then the connection, then the
    // fake.
    ComPtr<FakeServer> object_ = make_com<FakeServer>();
    rpc_test::ConnectionPair pair_{ComPtr<IUnknown>(static_cast<IOPCEventServer*>(object_.get()))};
    ComPtr<IOPCEventServer> server_;
};

// ---- IOPCEventServer ----------------------------------------------------------------------------

TEST_F(OpcAeRemoteTest, StatusComesBackWhole) {
    OPCEVENTSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server_->GetStatus(&status), S_OK);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->ftStartTime, FILETIME{132000000000000000});
    EXPECT_EQ(status->ftCurrentTime, FILETIME{132000000600000000});
    EXPECT_EQ(status->ftLastUpdateTime, FILETIME{132000000500000000});
    EXPECT_EQ(status->dwServerState, OPCAE_STATUS_SUSPENDED);
    EXPECT_EQ(status->wMajorVersion, 2);
    EXPECT_EQ(status->wMinorVersion, 10);
    EXPECT_EQ(status->wBuildNumber, 317);
    EXPECT_EQ(status->wReserved, 0x1234);
    EXPECT_EQ(text(status->szVendorInfo), Text(u"Vantrel Events \u00b5"));
    // The string is freed before the structure, because its address is stored in the structure.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

// A null out-parameter reaches the object, which answers as it would in-process.
TEST_F(OpcAeRemoteTest, NullOutParametersReachTheObject) {
    ComPtr<IOPCEventSubscriptionMgt> sub = subscribe<IOPCEventSubscriptionMgt>();
    ASSERT_TRUE(sub);
    const ComPtr<FakeSubscription> sub_object = object_->subscription();
    LPWSTR area = const_cast<LPWSTR>(u"Area1");
    FILETIME t{1};
    DWORD cookie = 1;
    struct Case {
        const char* method;
        std::function<HRESULT()> call;
        // The fake that must have recorded the call: the server or the subscription, seen through
        // their common Recorder base.
        const Recorder* object;
        HRESULT hr;
    };
    IOPCEventServer* s = server_.get();
    const Case cases[] = {
        {"GetStatus", [&] { return s->GetStatus(nullptr); }, object_.get(), E_POINTER},
        {"QueryAvailableFilters", [&] { return s->QueryAvailableFilters(nullptr); }, object_.get(),
         E_POINTER},
        {"QueryEventCategories",
         [&] { return s->QueryEventCategories(OPC_ALL_EVENTS, nullptr, nullptr, nullptr); },
         object_.get(), E_POINTER},
        {"QueryConditionNames", [&] { return s->QueryConditionNames(2, nullptr, nullptr); },
         object_.get(), E_POINTER},
        {"GetConditionState", [&] { return s->GetConditionState(area, area, 0, nullptr, nullptr); },
         object_.get(), E_POINTER},
        {"AckCondition",
         [&] { return s->AckCondition(1, area, area, &area, &area, &t, &cookie, nullptr); },
         object_.get(), E_POINTER},
        {"CreateEventSubscription",
         [&] {
             return s->CreateEventSubscription(1, 0, 0, 1, IOPCEventSubscriptionMgt::kIID, nullptr,
                                               nullptr, nullptr);
         },
         object_.get(), E_POINTER},
        {"GetFilter",
         [&] {
             return sub->GetFilter(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
         },
         sub_object.get(), E_POINTER},
        {"GetReturnedAttributes", [&] { return sub->GetReturnedAttributes(1, nullptr, nullptr); },
         sub_object.get(), E_POINTER},
        {"GetState", [&] { return sub->GetState(nullptr, nullptr, nullptr, nullptr); },
         sub_object.get(), E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(c.call(), c.hr);
        // This separates the two places an error could come from. Had the client's side refused
        // the null by itself, the result could be the same E_POINTER, but the fake would not have
        // recorded the method.
        EXPECT_EQ(c.object->last().method, c.method);
    }
}

TEST_F(OpcAeRemoteTest, SubscriptionComesBackAsTheInterfaceAskedFor) {
    ComPtr<IUnknown> unk;
    DWORD buffer = 0;
    DWORD size = 0;
    ASSERT_EQ(server_->CreateEventSubscription(0, 40, 25, 77, IOPCEventSubscriptionMgt::kIID,
                                               unk.put(), &buffer, &size),
              OPC_S_INVALIDBUFFERTIME);
    const Arrived a = object_->last();
    // The record has the 40 that the client asked for, while the revised value below is 100: the
    // raising happens in the object and not on the way to it.
    EXPECT_EQ(a.scalars, (std::vector<DWORD>{0, 40, 25, 77}));
    EXPECT_EQ(a.iid, IOPCEventSubscriptionMgt::kIID);
    EXPECT_EQ(buffer, 100u);
    EXPECT_EQ(size, 25u);
    ASSERT_TRUE(unk);
    // The pointer is the interface asked for: its methods reach the new subscription.
    auto* mgt = static_cast<IOPCEventSubscriptionMgt*>(unk.get());
    BOOL active = 1;
    OPCHANDLE handle = 0;
    EXPECT_EQ(mgt->GetState(&active, &buffer, &size, &handle), S_OK);
    EXPECT_EQ(active, 1);  // the fake starts active whatever was asked
    EXPECT_EQ(buffer, 100u);
    EXPECT_EQ(size, 25u);
    EXPECT_EQ(handle, 77u);
    EXPECT_EQ(object_->subscription()->last().method, "GetState");

    // Asked as its connection-point container, it answers that.
    ComPtr<IConnectionPointContainer> cpc = subscribe<IConnectionPointContainer>();
    ASSERT_TRUE(cpc);
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(cpc->FindConnectionPoint(IOPCEventSink::kIID, cp.put()), S_OK);
    EXPECT_TRUE(cp);

    // An interface the subscription lacks: the object's refusal, and nothing handed out.
    ASSERT_EQ(server_->CreateEventSubscription(1, 500, 0, 1, IOPCEventServer::kIID, unk.put(),
                                               &buffer, &size),
              E_NOINTERFACE);
    EXPECT_FALSE(unk);
}

TEST_F(OpcAeRemoteTest, AvailableFiltersAndEventCategories) {
    DWORD mask = 0;
    ASSERT_EQ(server_->QueryAvailableFilters(&mask), S_OK);
    EXPECT_EQ(mask, OPC_FILTER_BY_EVENT | OPC_FILTER_BY_CATEGORY | OPC_FILTER_BY_SEVERITY |
                        OPC_FILTER_BY_SOURCE);

    // Starts with a value that no answer gives, so a count the call did not write would show.
    DWORD count = 99;
    DWORD* ids = nullptr;
    LPWSTR* descs = nullptr;
    ASSERT_EQ(server_->QueryEventCategories(OPC_ALL_EVENTS, &count, &ids, &descs), S_OK);
    EXPECT_EQ(object_->last().scalars, std::vector<DWORD>{OPC_ALL_EVENTS});
    ASSERT_EQ(count, 3u);
    // Take() returns an optional, so this also demands that an array was handed out at all; a null
    // one would give nullopt and not match.
    EXPECT_EQ(take(ids, count), (std::vector<DWORD>{1, 2, 4}));
    EXPECT_EQ(take_strings(descs, count),
              (std::vector<std::u16string>{u"System message", u"Level", u"Device failure"}));

    ASSERT_EQ(server_->QueryEventCategories(OPC_TRACKING_EVENT, &count, &ids, &descs), S_OK);
    EXPECT_EQ(count, 0u);
    // Here the list is present but empty. The fake allocates an array even for a count of 0, and
    // it must not turn into null on the way back.
    EXPECT_EQ(take(ids, count), std::vector<DWORD>{});
    EXPECT_EQ(take_strings(descs, count), std::vector<std::u16string>{});
}

// The three methods that take one value and hand out a list of names.
TEST_F(OpcAeRemoteTest, NameListsComeBackForTheValueGiven) {
    using Call = std::function<HRESULT(IOPCEventServer&, DWORD*, LPWSTR**)>;
    // Scalars and texts are what the fake should have recorded, names what the client should
    // receive. The refusals are cases too, so the argument is checked even when the call fails.
    struct Case {
        const char* method;
        Call call;
        std::vector<DWORD> scalars;
        std::vector<Text> texts;
        HRESULT hr;
        Texts names;  // nullopt: no array handed out
    };
    LPWSTR level = const_cast<LPWSTR>(u"LevelAlarm");
    LPWSTR tank = const_cast<LPWSTR>(u"Line1.Tank\u00e47");
    LPWSTR idle = const_cast<LPWSTR>(u"Line1.Idle");
    const Case cases[] = {
        {"QueryConditionNames",
         [](IOPCEventServer& s, DWORD* n, LPWSTR** p) { return s.QueryConditionNames(2, n, p); },
         {2},
         {},
         S_OK,
         std::vector<std::u16string>{u"LevelAlarm", u"DeviceFailure"}},
        {"QueryConditionNames",
         [](IOPCEventServer& s, DWORD* n, LPWSTR** p) { return s.QueryConditionNames(9, n, p); },
         {9},
         {},
         E_INVALIDARG,
         std::nullopt},
        {"QuerySubConditionNames",
         [&](IOPCEventServer& s, DWORD* n, LPWSTR** p) {
             return s.QuerySubConditionNames(level, n, p);
         },
         {},
         {Text(u"LevelAlarm")},
         S_OK,
         std::vector<std::u16string>{u"LevelAlarm.HI", u"LevelAlarm.HIHI", u"LevelAlarm.LO"}},
        {"QuerySubConditionNames",
         [](IOPCEventServer& s, DWORD* n, LPWSTR** p) {
             return s.QuerySubConditionNames(nullptr, n, p);
         },
         {},
         {std::nullopt},
         E_INVALIDARG,
         std::nullopt},
        {"QuerySourceConditions",
         [&](IOPCEventServer& s, DWORD* n, LPWSTR** p) {
             return s.QuerySourceConditions(tank, n, p);
         },
         {},
         {Text(tank)},
         S_OK,
         std::vector<std::u16string>{u"Line1.Tank\u00e47/LevelAlarm"}},
        {"QuerySourceConditions",
         [&](IOPCEventServer& s, DWORD* n, LPWSTR** p) {
             return s.QuerySourceConditions(idle, n, p);
         },
         {},
         {Text(idle)},
         S_OK,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << " expecting 0x" << std::hex << c.hr);
        DWORD count = 77;
        // Starts out non-null, so the nullptr expected after a refusal must have been written by
        // the call. The pointer is never followed with this first value: only a successful call
        // leads to take_strings().
        LPWSTR* names = reinterpret_cast<LPWSTR*>(&count);  // overwritten by the call
        EXPECT_EQ(c.call(*server_, &count, &names), c.hr);
        const Arrived a = object_->last();
        EXPECT_EQ(a.method, c.method);
        EXPECT_EQ(a.scalars, c.scalars);
        EXPECT_EQ(a.texts, c.texts);
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(count, c.names ? c.names->size() : 0u);
            // For the idle source the null array becomes nullopt and matches names; an allocated
            // empty array would fail here, although its count is 0 as well.
            EXPECT_EQ(take_strings(names, count), c.names);
        } else {
            EXPECT_EQ(names, nullptr);  // a failed call hands out nothing
        }
    }
}

TEST_F(OpcAeRemoteTest, EventAttributesComeBackAsThreeParallelLists) {
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descs = nullptr;
    VARTYPE* types = nullptr;
    ASSERT_EQ(server_->QueryEventAttributes(4, &count, &ids, &descs, &types), S_OK);
    EXPECT_EQ(object_->last().scalars, std::vector<DWORD>{4});
    ASSERT_EQ(count, 3u);
    // The fake numbers attributes as category times 100 plus 1 to 3, so 401 to 403 show that
    // category 4 arrived. The three arrays have elements of different sizes and are freed one by
    // one.
    EXPECT_EQ(take(ids, count), (std::vector<DWORD>{401, 402, 403}));
    EXPECT_EQ(take_strings(descs, count),
              (std::vector<std::u16string>{u"Value", u"Limit", u"Area"}));
    EXPECT_EQ(take(types, count), (std::vector<VARTYPE>{VT_R8, VT_I4, VT_BSTR}));
}

TEST_F(OpcAeRemoteTest, TranslateToItemIDsAnswersPerAttribute) {
    LPWSTR source = const_cast<LPWSTR>(u"Line1.Tank7");
    LPWSTR condition = const_cast<LPWSTR>(u"LevelAlarm");
    LPWSTR sub = const_cast<LPWSTR>(u"HI");
    struct Case {
        LPWSTR subcondition;
        std::vector<DWORD> ids;
        std::vector<std::u16string> items;
        std::vector<std::u16string> nodes;
        std::vector<CLSID> classes;
    };
    const Case cases[] = {
        {sub,
         {1, 0, 3},
         {u"Line1.Tank7.LevelAlarm.HI#1", u"", u"Line1.Tank7.LevelAlarm.HI#3"},
         {u"plc-node", u"", u"plc-node"},
         {kNodeClass, CLSID{}, kNodeClass}},
        // The sub-condition may be null (the condition itself).
        {nullptr, {2}, {u"Line1.Tank7.LevelAlarm#2"}, {u"plc-node"}, {kNodeClass}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids.size());
        // A copy, because the method takes a pointer to non-const and the case is const. Comparing
        // with c.ids below then uses numbers the call could not have changed.
        std::vector<DWORD> ids = c.ids;
        const DWORD n = static_cast<DWORD>(ids.size());
        LPWSTR* items = nullptr;
        LPWSTR* nodes = nullptr;
        CLSID* classes = nullptr;
        ASSERT_EQ(server_->TranslateToItemIDs(source, 2, condition, c.subcondition, n, ids.data(),
                                              &items, &nodes, &classes),
                  S_OK);
        const Arrived a = object_->last();
        EXPECT_EQ(a.scalars, (std::vector<DWORD>{2, n}));
        EXPECT_EQ(a.texts,
                  (std::vector<Text>{Text(source), Text(condition), text(c.subcondition)}));
        EXPECT_EQ(a.number_lists, std::vector<Numbers>{c.ids});
        // The method hands out no count; all three arrays have as many entries as IDs were asked
        // for, so n is the length for reading and freeing them.
        EXPECT_EQ(take_strings(items, n), c.items);
        EXPECT_EQ(take_strings(nodes, n), c.nodes);
        EXPECT_EQ(take(classes, n), c.classes);
    }
}

// The caller's own free of everything a condition state holds.
void free_state(OPCCONDITIONSTATE* s) {
    // Any of these may be null, like the acknowledger of a condition never acknowledged;
    // CoTaskMemFree accepts that.
    for (LPWSTR p : {s->szActiveSubCondition, s->szASCDefinition, s->szASCDescription,
                     s->szAcknowledgerID, s->szComment}) {
        CoTaskMemFree(p);
    }
    (void)take_strings(s->pszSCNames, s->dwNumSCs);
    (void)take_strings(s->pszSCDefinitions, s->dwNumSCs);
    (void)take_strings(s->pszSCDescriptions, s->dwNumSCs);
    // The sub-condition arrays are read by dwNumSCs and the attributes by dwNumEventAttrs, so the
    // structure with these counts has to be freed after all of them.
    CoTaskMemFree(s->pdwSCSeverities);
    // Each VARIANT is cleared before its array is freed, since a text value owns a string outside
    // the array that would otherwise be lost. The null test covers a state without attributes.
    for (DWORD i = 0; s->pEventAttributes != nullptr && i < s->dwNumEventAttrs; ++i) {
        (void)VariantClear(&s->pEventAttributes[i]);
    }
    CoTaskMemFree(s->pEventAttributes);
    CoTaskMemFree(s->pErrors);
    CoTaskMemFree(s);
}

TEST_F(OpcAeRemoteTest, ConditionStateComesBackWithItsArraysAndAttributes) {
    LPWSTR source = const_cast<LPWSTR>(u"Line1.Tank7");
    LPWSTR condition = const_cast<LPWSTR>(u"LevelAlarm");
    // Neither sorted nor complete: the unknown 55 stands between known IDs, so values or errors
    // shifted by one position would not match the expected lists.
    DWORD ids[] = {2, 1, 55, 3};
    OPCCONDITIONSTATE* s = nullptr;
    ASSERT_EQ(server_->GetConditionState(source, condition, 4, ids, &s), S_FALSE);
    const Arrived a = object_->last();
    EXPECT_EQ(a.scalars, std::vector<DWORD>{4});
    EXPECT_EQ(a.texts, (std::vector<Text>{Text(source), Text(condition)}));
    EXPECT_EQ(a.number_lists, (std::vector<Numbers>{std::vector<DWORD>{2, 1, 55, 3}}));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->wState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);
    EXPECT_EQ(s->wReserved1, 0x0101);
    EXPECT_EQ(text(s->szActiveSubCondition), Text(u"HI"));
    EXPECT_EQ(text(s->szASCDefinition), Text(u"Level > 80"));
    EXPECT_EQ(s->dwASCSeverity, 700u);
    EXPECT_EQ(text(s->szASCDescription), Text(u"Level high"));
    EXPECT_EQ(s->wQuality, 0xC0);
    EXPECT_EQ(s->wReserved2, 0x0202);
    EXPECT_EQ(s->ftLastAckTime, FILETIME{132000000000000010});
    EXPECT_EQ(s->ftSubCondLastActive, FILETIME{132000000000000011});
    EXPECT_EQ(s->ftCondLastActive, FILETIME{132000000000000012});
    EXPECT_EQ(s->ftCondLastInactive, FILETIME{132000000000000013});
    EXPECT_EQ(s->szAcknowledgerID, nullptr);
    EXPECT_EQ(text(s->szComment), Text(u""));
    ASSERT_EQ(s->dwNumSCs, 2u);
    EXPECT_EQ(texts(s->pszSCNames, 2), (std::vector<std::u16string>{u"HI", u"HIHI"}));
    EXPECT_EQ(texts(s->pszSCDefinitions, 2),
              (std::vector<std::u16string>{u"Level > 80", u"Level > 95"}));
    EXPECT_EQ(values(s->pdwSCSeverities, 2), (std::vector<DWORD>{700, 900}));
    EXPECT_EQ(texts(s->pszSCDescriptions, 2),
              (std::vector<std::u16string>{u"Level high", u"Level very high"}));
    ASSERT_EQ(s->dwNumEventAttrs, 4u);
    EXPECT_EQ(
        variants(s->pEventAttributes, 4),
        (std::vector<Variant>{Variant(u"Tank 7"), Variant(83.25), Variant(), Variant(false)}));
    EXPECT_EQ(values(s->pErrors, 4), (std::vector<HRESULT>{S_OK, S_OK, OPC_E_INVALIDHANDLE, S_OK}));
    free_state(s);

    // No attributes asked for: the list travels as null and the state carries none.
    ASSERT_EQ(server_->GetConditionState(source, condition, 0, nullptr, &s), S_OK);
    // Null stays null: the fake must have received no list at all, where an empty one would have
    // been recorded as a present list of length 0.
    EXPECT_EQ(object_->last().number_lists, std::vector<Numbers>{std::nullopt});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->dwNumEventAttrs, 0u);
    EXPECT_EQ(s->pEventAttributes, nullptr);
    EXPECT_EQ(s->pErrors, nullptr);
    EXPECT_EQ(s->dwNumSCs, 2u);
    free_state(s);

    // The object's refusal of a null name, with nothing handed out.
    s = reinterpret_cast<OPCCONDITIONSTATE*>(ids);
    EXPECT_EQ(server_->GetConditionState(nullptr, condition, 0, nullptr, &s), E_INVALIDARG);
    EXPECT_EQ(object_->last().texts, (std::vector<Text>{std::nullopt, Text(condition)}));
    EXPECT_EQ(s, nullptr);
}

TEST_F(OpcAeRemoteTest, EnableAndDisableTakeTheirListsAsGiven) {
    LPWSTR two[] = {const_cast<LPWSTR>(u"Area1"), const_cast<LPWSTR>(u"Area1/Line\u00e42")};
    using Call = HRESULT (IOPCEventServer::*)(DWORD, LPWSTR*);
    struct Case {
        const char* method;
        Call call;
        DWORD count;
        LPWSTR* list;
        HRESULT hr;
    };
    const Case cases[] = {
        {"EnableConditionByArea", &IOPCEventServer::EnableConditionByArea, 2, two, S_OK},
        {"EnableConditionBySource", &IOPCEventServer::EnableConditionBySource, 1, two, S_OK},
        {"DisableConditionByArea", &IOPCEventServer::DisableConditionByArea, 2, two, S_OK},
        {"DisableConditionBySource", &IOPCEventServer::DisableConditionBySource, 0, nullptr, S_OK},
        {"EnableConditionBySource", &IOPCEventServer::EnableConditionBySource, 3, nullptr,
         E_INVALIDARG},
    };
    // The cases pair counts and lists in different ways. A count of 1 with the list of two must
    // deliver only the first name, 0 with null is accepted, and 3 with null must reach the object
    // as null and be refused there, not read on the way.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << " of " << c.count);
        EXPECT_EQ(((*server_).*c.call)(c.count, c.list), c.hr);
        const Arrived a = object_->last();
        EXPECT_EQ(a.method, c.method);
        EXPECT_EQ(a.scalars, std::vector<DWORD>{c.count});
        EXPECT_EQ(a.text_lists, std::vector<Texts>{texts(c.list, c.count)});
    }
}

TEST_F(OpcAeRemoteTest, AckConditionAnswersEachWithItsError) {
    LPWSTR sources[] = {const_cast<LPWSTR>(u"Line1.Tank7"), const_cast<LPWSTR>(u"Line1.Pump3"),
                        const_cast<LPWSTR>(u"Line2.Tank1"), const_cast<LPWSTR>(u"Line2.Tank2")};
    LPWSTR conditions[] = {const_cast<LPWSTR>(u"LevelAlarm"), const_cast<LPWSTR>(u"Acked"),
                           const_cast<LPWSTR>(u"LevelAlarm"), const_cast<LPWSTR>(u"LevelAlarm")};
    FILETIME times[] = {FILETIME{132000000000000100}, FILETIME{132000000000000200}, FILETIME{},
                        FILETIME{132000000000000400}};
    // Together with the arrays above, each position meets another rule of the fake: the first is
    // in order, the second is named "Acked", the third has a zero time and the fourth a zero
    // cookie.
    DWORD cookies[] = {11, 12, 13, 0};
    HRESULT* errors = nullptr;
    // The comment is null here and has to arrive as null, while the acknowledger arrives as text.
    ASSERT_EQ(server_->AckCondition(4, const_cast<LPWSTR>(u"operator\u00df"), nullptr, sources,
                                    conditions, times, cookies, &errors),
              S_FALSE);
    const Arrived a = object_->last();
    EXPECT_EQ(a.scalars, std::vector<DWORD>{4});
    EXPECT_EQ(a.texts, (std::vector<Text>{Text(u"operator\u00df"), std::nullopt}));
    EXPECT_EQ(a.text_lists, (std::vector<Texts>{texts(sources, 4), texts(conditions, 4)}));
    EXPECT_EQ(a.number_lists, (std::vector<Numbers>{std::vector<DWORD>{11, 12, 13, 0}}));
    EXPECT_EQ(a.times, (std::vector<FILETIME>(times, times + 4)));
    EXPECT_EQ(take(errors, 4),
              (std::vector<HRESULT>{S_OK, OPC_S_ALREADYACKED, OPC_E_INVALIDTIME, E_INVALIDARG}));

    // The same arrays with a count of 1: only the first, valid entry counts, so the call as a
    // whole is S_OK. The error array is a new one, since the first was freed by take().
    ASSERT_EQ(server_->AckCondition(1, const_cast<LPWSTR>(u"op"), const_cast<LPWSTR>(u"seen"),
                                    sources, conditions, times, cookies, &errors),
              S_OK);
    EXPECT_EQ(object_->last().texts, (std::vector<Text>{Text(u"op"), Text(u"seen")}));
    EXPECT_EQ(take(errors, 1), std::vector<HRESULT>{S_OK});
}

TEST_F(OpcAeRemoteTest, AreaBrowserIsNotOffered) {
    ComPtr<IUnknown> unk;
    EXPECT_EQ(server_->CreateAreaBrowser(IID_IOPCEventAreaBrowser, unk.put()), E_NOTIMPL);
    EXPECT_FALSE(unk);
    EXPECT_EQ(object_->last().method, "CreateAreaBrowser");
    EXPECT_EQ(object_->last().iid, IID_IOPCEventAreaBrowser);
}

// ---- IOPCEventSubscriptionMgt -------------------------------------------------------------------

TEST_F(OpcAeRemoteTest, FilterArrivesAndComesBack) {
    ComPtr<IOPCEventSubscriptionMgt> sub = subscribe<IOPCEventSubscriptionMgt>();
    ASSERT_TRUE(sub);
    const ComPtr<FakeSubscription> object = object_->subscription();
    // The arrays are longer than the counts used with them below, 2 of 3 categories and 1 of 2
    // areas, so a transfer that took more than the count would show.
    DWORD categories[] = {1, 2, 4};
    LPWSTR areas[] = {const_cast<LPWSTR>(u"Area1"), const_cast<LPWSTR>(u"Area1/*")};
    LPWSTR sources[] = {const_cast<LPWSTR>(u"Line1.Tank\u00e47"), const_cast<LPWSTR>(u"Line2.*"),
                        const_cast<LPWSTR>(u"")};
    struct Case {
        const char* name;
        DWORD type;
        DWORD num_categories;
        DWORD* categories;
        DWORD low;
        DWORD high;
        DWORD num_areas;
        LPWSTR* areas;
        DWORD num_sources;
        LPWSTR* sources;
    };
    const Case cases[] = {
        // Lists of three different lengths, so one sized by another's count shows.
        {"every list", OPC_CONDITION_EVENT | OPC_SIMPLE_EVENT, 2, categories, 100, 900, 1, areas, 3,
         sources},
        {"no lists", OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr},
    };
    // The second case also checks that null lists replace the earlier ones: GetFilter must then
    // return nothing of the first filter.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sub->SetFilter(c.type, c.num_categories, c.categories, c.low, c.high, c.num_areas,
                                 c.areas, c.num_sources, c.sources),
                  S_OK);
        const Arrived a = object->last();
        EXPECT_EQ(a.scalars, (std::vector<DWORD>{c.type, c.num_categories, c.low, c.high,
                                                 c.num_areas, c.num_sources}));
        EXPECT_EQ(a.number_lists, std::vector<Numbers>{values(c.categories, c.num_categories)});
        EXPECT_EQ(a.text_lists, (std::vector<Texts>{texts(c.areas, c.num_areas),
                                                    texts(c.sources, c.num_sources)}));

        // The counts start at 99 and the lists at null, so an output that the call did not write
        // is caught by the comparisons below.
        DWORD type = 0;
        DWORD num_categories = 99;
        DWORD* got_categories = nullptr;
        DWORD low = 0;
        DWORD high = 0;
        DWORD num_areas = 99;
        LPWSTR* got_areas = nullptr;
        DWORD num_sources = 99;
        LPWSTR* got_sources = nullptr;
        ASSERT_EQ(sub->GetFilter(&type, &num_categories, &got_categories, &low, &high, &num_areas,
                                 &got_areas, &num_sources, &got_sources),
                  S_OK);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
        EXPECT_EQ(num_categories, c.num_categories);
        EXPECT_EQ(num_areas, c.num_areas);
        EXPECT_EQ(num_sources, c.num_sources);
        EXPECT_EQ(take(got_categories, num_categories), values(c.categories, c.num_categories));
        EXPECT_EQ(take_strings(got_areas, num_areas), texts(c.areas, c.num_areas));
        EXPECT_EQ(take_strings(got_sources, num_sources), texts(c.sources, c.num_sources));
    }
    // A filter the object refuses leaves the last one.
    EXPECT_EQ(sub->SetFilter(OPC_ALL_EVENTS, 0, nullptr, 900, 100, 0, nullptr, 0, nullptr),
              E_INVALIDARG);
    // The refused arguments were recorded all the same, with the severities in the reversed order
    // in which the client gave them.
    EXPECT_EQ(object->last().scalars, (std::vector<DWORD>{OPC_ALL_EVENTS, 0, 900, 100, 0, 0}));
}

TEST_F(OpcAeRemoteTest, ReturnedAttributesArriveAndComeBack) {
    ComPtr<IOPCEventSubscriptionMgt> sub = subscribe<IOPCEventSubscriptionMgt>();
    ASSERT_TRUE(sub);
    const ComPtr<FakeSubscription> object = object_->subscription();
    DWORD ids[] = {401, 403, 7};
    ASSERT_EQ(sub->SelectReturnedAttributes(4, 3, ids), S_OK);
    EXPECT_EQ(object->last().scalars, (std::vector<DWORD>{4, 3}));
    EXPECT_EQ(object->last().number_lists, (std::vector<Numbers>{std::vector<DWORD>{401, 403, 7}}));
    // Selecting nothing with a null list still makes category 2 known, which the second case below
    // depends on.
    ASSERT_EQ(sub->SelectReturnedAttributes(2, 0, nullptr), S_OK);
    EXPECT_EQ(object->last().number_lists, std::vector<Numbers>{std::nullopt});
    EXPECT_EQ(sub->SelectReturnedAttributes(0, 1, ids), E_INVALIDARG);

    struct Case {
        DWORD category;
        HRESULT hr;
        Numbers ids;
    };
    // Category 4 has a selection, 2 was selected with none and 3 was never selected. The last two
    // both end without an array, but with S_OK in one case and E_INVALIDARG in the other.
    const Case cases[] = {{4, S_OK, std::vector<DWORD>{401, 403, 7}},
                          {2, S_OK, std::nullopt},
                          {3, E_INVALIDARG, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.category);
        DWORD count = 99;
        DWORD* got = nullptr;
        EXPECT_EQ(sub->GetReturnedAttributes(c.category, &count, &got), c.hr);
        EXPECT_EQ(object->last().scalars, std::vector<DWORD>{c.category});
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(count, c.ids ? c.ids->size() : 0u);
        }
        // Also fine after a refusal, when count may hold any value: got is null then, and take()
        // does not look at the count of a null array.
        EXPECT_EQ(take(got, count), c.ids);
    }
}

// SetState's three settings may each be null (left as they are).
TEST_F(OpcAeRemoteTest, StateSettingsMayEachBeNull) {
    ComPtr<IOPCEventSubscriptionMgt> sub = subscribe<IOPCEventSubscriptionMgt>(42);
    ASSERT_TRUE(sub);
    const ComPtr<FakeSubscription> object = object_->subscription();
    struct Case {
        std::optional<BOOL> active;
        std::optional<DWORD> buffer;
        std::optional<DWORD> max_size;
        OPCHANDLE handle;
        HRESULT hr;
        BOOL active_after;
        DWORD buffer_after;
        DWORD max_after;
    };
    const Case cases[] = {
        {0, 2000, 50, 7, S_OK, 0, 2000, 50},
        {std::nullopt, std::nullopt, std::nullopt, 8, S_OK, 0, 2000, 50},
        {1, std::nullopt, 5, 9, S_OK, 1, 2000, 5},
        {std::nullopt, 20, std::nullopt, 10, OPC_S_INVALIDBUFFERTIME, 1, 100, 5},
    };
    // The cases build on each other and must run in this order, all on one subscription. The
    // second changes only the handle and keeps 0, 2000 and 50; the third sets active to 1 and the
    // size to 5; the fourth asks for 20 and gets 100.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        // The fallback values here and below are not sent: for an absent setting the call passes
        // null, not the address of the variable.
        BOOL active = c.active.value_or(-1);
        DWORD buffer = c.buffer.value_or(0);
        DWORD max_size = c.max_size.value_or(0);
        DWORD revised_buffer = 0;
        DWORD revised_max = 0;
        EXPECT_EQ(sub->SetState(c.active ? &active : nullptr, c.buffer ? &buffer : nullptr,
                                c.max_size ? &max_size : nullptr, c.handle, &revised_buffer,
                                &revised_max),
                  c.hr);
        const Arrived a = object->last();
        EXPECT_EQ(a.scalars, std::vector<DWORD>{c.handle});
        // Turns an optional setting into the form that the fake records: nullopt for null,
        // otherwise a list with one number. It is generic because the flag is a BOOL and the other
        // two are DWORDs.
        auto one = [](auto v) {
            return v ? Numbers(std::vector<DWORD>{static_cast<DWORD>(*v)}) : Numbers();
        };
        EXPECT_EQ(a.number_lists,
                  (std::vector<Numbers>{one(c.active), one(c.buffer), one(c.max_size)}));
        EXPECT_EQ(revised_buffer, c.buffer_after);
        EXPECT_EQ(revised_max, c.max_after);
        // The in-values are the caller's and stay as given.
        EXPECT_EQ(buffer, c.buffer.value_or(0));

        // Starts at a value that is neither 0 nor 1, so a flag the call did not write cannot be
        // taken for a right answer.
        BOOL got_active = -5;
        DWORD got_buffer = 0;
        DWORD got_max = 0;
        OPCHANDLE got_handle = 0;
        ASSERT_EQ(sub->GetState(&got_active, &got_buffer, &got_max, &got_handle), S_OK);
        EXPECT_EQ(got_active, c.active_after);
        EXPECT_EQ(got_buffer, c.buffer_after);
        EXPECT_EQ(got_max, c.max_after);
        EXPECT_EQ(got_handle, c.handle);
    }
}

// ---- The sink -----------------------------------------------------------------------------------

TEST_F(OpcAeRemoteTest, EventsReachTheClientsSinkWithEverything) {
    ComPtr<IOPCEventSubscriptionMgt> sub = subscribe<IOPCEventSubscriptionMgt>(42);
    ASSERT_TRUE(sub);
    const ComPtr<FakeSubscription> object = object_->subscription();
    ComPtr<IConnectionPointContainer> cpc;
    // Asks the subscription for its second interface, so the connection point reached below
    // belongs to the same object that was created above.
    ASSERT_EQ(sub.as(&cpc), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(cpc->FindConnectionPoint(IOPCEventSink::kIID, point.put()), S_OK);
    ComPtr<ClientSink> sink = make_com<ClientSink>();
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IOPCEventSink*>(sink.get()), &cookie), S_OK);
    // The cookie has to be non-zero for more than this check: the fake refuses a refresh for
    // connection 0.
    EXPECT_NE(cookie, 0u);

    const SampleEvents sample;
    // Fired directly on the fake, so the events travel from the server's side to the client's
    // sink. OnEvent has answered by the time fire() returns, so the delivery can be read without
    // waiting. The answer 1 is the number of sinks called.
    ASSERT_EQ(object->fire(sample.events, 0, 0), 1);
    const std::vector<EventCopy> expected = sample.copies();
    std::vector<Delivery> got = sink->deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].handle, 42u);
    EXPECT_EQ(got[0].refresh, 0);
    EXPECT_EQ(got[0].last_refresh, 0);
    ASSERT_EQ(got[0].events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // Decides for the whole event but can only report true or false on a failure. The three
        // checks after it repeat single fields so that a failure also names the one that differs.
        EXPECT_TRUE(got[0].events[i] == expected[i]);
        EXPECT_EQ(got[0].events[i].attrs, expected[i].attrs);
        EXPECT_EQ(got[0].events[i].source, expected[i].source);
        EXPECT_EQ(got[0].events[i].actor, expected[i].actor);
    }

    // A refresh the client asks for is delivered inside its call, flagged as a refresh.
    ASSERT_EQ(sub->Refresh(cookie), S_OK);
    EXPECT_EQ(object->last().scalars, std::vector<DWORD>{cookie});
    got = sink->deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].refresh, 1);
    EXPECT_EQ(got[1].last_refresh, 1);
    // The refresh makes its own SampleEvents, with the same content as the one here, so the
    // expected copies serve for both deliveries.
    EXPECT_TRUE(got[1].events == expected);
    EXPECT_EQ(sub->CancelRefresh(cookie), E_FAIL);
    EXPECT_EQ(object->last().scalars, std::vector<DWORD>{cookie});

    // Once unadvised, the sink hears nothing more.
    ASSERT_EQ(point->Unadvise(cookie), S_OK);
    // The answer 0 shows that the server's side has dropped the sink; the unchanged number of
    // deliveries below shows the same from the client's side.
    EXPECT_EQ(object->fire(sample.events, 0, 0), 0);
    EXPECT_EQ(sink->deliveries().size(), 2u);
}

// No events at all travels as an empty, null list (the last call of a refresh with nothing).
TEST_F(OpcAeRemoteTest, AnEmptyDeliveryArrives) {
    ComPtr<IConnectionPointContainer> cpc = subscribe<IConnectionPointContainer>(5);
    ASSERT_TRUE(cpc);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(cpc->FindConnectionPoint(IOPCEventSink::kIID, point.put()), S_OK);
    ComPtr<ClientSink> sink = make_com<ClientSink>();
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IOPCEventSink*>(sink.get()), &cookie), S_OK);
    // The sink is called although there are no events: the answer is 1 and the refresh flags still
    // arrive, which is how a client can learn that a refresh is over.
    ASSERT_EQ(object_->subscription()->fire({}, 1, 1), 1);
    const std::vector<Delivery> got = sink->deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].handle, 5u);
    EXPECT_EQ(got[0].refresh, 1);
    EXPECT_EQ(got[0].last_refresh, 1);
    EXPECT_TRUE(got[0].events.empty());
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

}  // namespace
