// The Alarms and Events declarations against the published values, written out a second time
// here: interface identifiers, the constants a client filters and reads events by, and a call
// through the event sink's table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opcae/opcae.h"

namespace {

// The identifiers are compared as text, so the expected side is spelled independently of the
// binary layout in the declarations. A digit or a field in the wrong place gives another string.
// Three of the four are taken from the interface's own kIID, the one that QueryInterface is asked
// with. The area browser is checked through a free constant.
TEST(OpcAeDeclarations, InterfaceIdentifiers) {
    struct Case {
        IID iid;
        const char* text;
    };
    const Case cases[] = {
        {IOPCEventServer::kIID, "{65168851-5783-11D1-84A0-00608CB8A7E9}"},
        {IOPCEventSubscriptionMgt::kIID, "{65168855-5783-11D1-84A0-00608CB8A7E9}"},
        {IID_IOPCEventAreaBrowser, "{65168857-5783-11D1-84A0-00608CB8A7E9}"},
        {IOPCEventSink::kIID, "{6516885F-5783-11D1-84A0-00608CB8A7E9}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guid_format(c.iid), c.text);
}

// The event types and the change, condition and filter flags are single bits, so a client can
// combine them. OPC_ALL_EVENTS is the union of the three types: 1 | 2 | 4 = 7. The status, browse
// and area constants are plain numbers.
TEST(OpcAeDeclarations, ConstantValues) {
    struct Case {
        DWORD value;
        DWORD expected;
        const char* name;
    };
    const Case cases[] = {
        {OPC_SIMPLE_EVENT, 1, "OPC_SIMPLE_EVENT"},
        {OPC_TRACKING_EVENT, 2, "OPC_TRACKING_EVENT"},
        {OPC_CONDITION_EVENT, 4, "OPC_CONDITION_EVENT"},
        {OPC_ALL_EVENTS, 7, "OPC_ALL_EVENTS"},
        {OPC_CHANGE_ACTIVE_STATE, 0x01, "OPC_CHANGE_ACTIVE_STATE"},
        {OPC_CHANGE_ACK_STATE, 0x02, "OPC_CHANGE_ACK_STATE"},
        {OPC_CHANGE_ENABLE_STATE, 0x04, "OPC_CHANGE_ENABLE_STATE"},
        {OPC_CHANGE_QUALITY, 0x08, "OPC_CHANGE_QUALITY"},
        {OPC_CHANGE_SEVERITY, 0x10, "OPC_CHANGE_SEVERITY"},
        {OPC_CHANGE_SUBCONDITION, 0x20, "OPC_CHANGE_SUBCONDITION"},
        {OPC_CHANGE_MESSAGE, 0x40, "OPC_CHANGE_MESSAGE"},
        {OPC_CHANGE_ATTRIBUTE, 0x80, "OPC_CHANGE_ATTRIBUTE"},
        {OPC_CONDITION_ENABLED, 1, "OPC_CONDITION_ENABLED"},
        {OPC_CONDITION_ACTIVE, 2, "OPC_CONDITION_ACTIVE"},
        {OPC_CONDITION_ACKED, 4, "OPC_CONDITION_ACKED"},
        {OPC_FILTER_BY_EVENT, 0x01, "OPC_FILTER_BY_EVENT"},
        {OPC_FILTER_BY_CATEGORY, 0x02, "OPC_FILTER_BY_CATEGORY"},
        {OPC_FILTER_BY_SEVERITY, 0x04, "OPC_FILTER_BY_SEVERITY"},
        {OPC_FILTER_BY_AREA, 0x08, "OPC_FILTER_BY_AREA"},
        {OPC_FILTER_BY_SOURCE, 0x10, "OPC_FILTER_BY_SOURCE"},
        {OPCAE_STATUS_RUNNING, 1, "OPCAE_STATUS_RUNNING"},
        {OPCAE_STATUS_NOCONFIG, 3, "OPCAE_STATUS_NOCONFIG"},
        {OPCAE_STATUS_COMM_FAULT, 6, "OPCAE_STATUS_COMM_FAULT"},
        {OPCAE_BROWSE_UP, 1, "OPCAE_BROWSE_UP"},
        {OPCAE_BROWSE_TO, 3, "OPCAE_BROWSE_TO"},
        {OPC_AREA, 1, "OPC_AREA"},
        {OPC_SOURCE, 2, "OPC_SOURCE"},
    };
    // One EXPECT serves the whole table, so the name is streamed to tell which constant differs.
    // The loop goes on after a failure.
    for (const auto& c : cases)
        EXPECT_EQ(c.value, c.expected) << c.name;
}

// An event reaches a sink through the interface's table with every field where it was put.
class RecordingSink final : public ComObject<IOPCEventSink> {
  public:
    // The source texts are copied because the event array belongs to the caller. An event without
    // a source would break the string construction, so szSource must not be null here.
    HRESULT OnEvent(OPCHANDLE handle, BOOL refresh, BOOL last, DWORD count,
                    ONEVENTSTRUCT* events) override {
        calls.push_back({handle, refresh, last, count});
        for (DWORD i = 0; i < count; ++i)
            sources.emplace_back(events[i].szSource);
        return S_OK;
    }
    // The members follow the order of OnEvent's parameters, because OnEvent fills this by
    // position.
    struct Call {
        OPCHANDLE handle;
        BOOL refresh;
        BOOL last;
        DWORD count;
    };
    std::vector<Call> calls;
    std::vector<std::u16string> sources;
};

TEST(OpcAeDeclarations, SinkCallCarriesItsEvents) {
    auto sink = make_com<RecordingSink>();
    ASSERT_TRUE(sink);
    ComPtr<IOPCEventSink> as_sink;
    ASSERT_EQ(sink->QueryInterface(IOPCEventSink::kIID, as_sink.put_void()), S_OK);
    std::u16string a = u"Line1.Level", b = u"Line1.Pump";
    // The empty braces null the pointers and zero the fields that the test leaves alone.
    ONEVENTSTRUCT events[2]{};
    events[0].szSource = a.data();
    events[1].szSource = b.data();
    // The call goes through the interface pointer, while the results are read from the concrete
    // object behind it.
    EXPECT_EQ(as_sink->OnEvent(7, 1, 0, 2, events), S_OK);
    ASSERT_EQ(sink->calls.size(), 1u);
    EXPECT_EQ(sink->calls[0].handle, 7u);
    EXPECT_EQ(sink->calls[0].refresh, 1);
    EXPECT_EQ(sink->calls[0].last, 0);
    EXPECT_EQ(sink->calls[0].count, 2u);
    EXPECT_EQ(sink->sources, (std::vector<std::u16string>{a, b}));
}

}  // namespace
