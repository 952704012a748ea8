// Read and write operations: the per-item results, the parts of the value, write results,
// write tracking and the cache after a write.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "engine/operations.h"
#include "engine/scanner.h"
#include "engine_test_support.h"

using namespace engine_test;

namespace {

// A tag whose device answers what the test says and records what was written to it.
class ScriptedTag : public COPCTag {
  public:
    // What the device reports on a read. Tests set these fields directly before they start the
    // operation.
    Quality quality = OPC_QUALITY_GOOD;
    Variant value{std::int16_t{7}};
    HRESULT read_result = S_OK;
    HRESULT write_result = S_OK;
    // Holds what arrived at the device, in order. An empty list tells a write stopped on the way
    // from one that the device refused.
    std::vector<Variant> written;
    // Atomic because channel scans register on scheduler threads while the test reads the count.
    std::atomic<int> registrations{0};

    // Counts how often the tag is entered into a read operation, which lets the channel test tell
    // a rebuilt operation from a reused one.
    HRESULT register_for_read(COPCReadOperation*, DWORD, const DWORD*) override {
        ++registrations;
        return S_OK;
    }

    // Fills in time, quality and value even when read_result is a failure, so tests can check that
    // the operation drops them. Properties other than the value are refused, so a read of the
    // quality or the time stamp succeeds only if the operation takes it from a read of the value.
    HRESULT device_read(COPCOperation*, DWORD property_id, FILETIME* timestamp, Quality* q,
                        Variant* v, LCID) override {
        if (property_id != kPropertyValue) {
            return OPC_E_INVALID_PID;
        }
        *timestamp = FILETIME{};
        *q = quality;
        (void)v->copy_from(value.get());
        return read_result;
    }
    // The value is recorded before write_result is returned, so a write the device refuses still
    // counts as one that arrived.
    HRESULT device_write(COPCOperation*, DWORD, FILETIME, Quality, const VARIANT& v) override {
        Variant copy;
        (void)copy.copy_from(v);
        written.push_back(std::move(copy));
        return write_result;
    }
};

// Replaces the hook that makes tags, so tags found through this scanner are ScriptedTag objects.
// OperationsTest::scripted depends on that.
class ScriptedScanner : public COPCScanner {
  protected:
    HRESULT create_tag(ComPtr<COPCTag>* tag) override {
        *tag = make_com<ScriptedTag>();
        return S_OK;
    }
};

// Both kinds of event go into one list with a flag, which keeps their order relative to each
// other.
class RecordingSink : public IEngineEventSink {
  public:
    struct Record {
        bool tracking;
        EngineEvent event;
    };
    void tracking_event(const EngineEvent& e) override { events.push_back({true, e}); }
    void simple_event(const EngineEvent& e) override { events.push_back({false, e}); }
    std::vector<Record> events;
};

class OperationsTest : public ::testing::Test {
  protected:
    // Item A can be read and written. RO differs only in its AccessMode, with which a write is
    // refused with OPC_E_BADRIGHTS.
    OperationsTest() {
        plant.item(u"A");
        DataItemRecord ro = word_item();
        ro.AccessMode = 1;
        plant.item(u"RO", ro);
    }
    // The cast is unchecked, so it may be used only on tags from a scanner made by harness(); a
    // harness built directly on the plant makes tags of another type.
    ScriptedTag* scripted(const ComPtr<COPCTag>& tag) {
        return static_cast<ScriptedTag*>(tag.get());
    }
    // The harness is built straight in the caller's variable, so no temporary exists whose
    // destructor would shut the scanner down early.
    ScannerHarness harness(ScannerSettings settings = {}) {
        return ScannerHarness(plant, settings, &sink, make_com<ScriptedScanner>());
    }

    // Declared first, so the manual clock is in place before the plant is built and is removed
    // only after the plant is gone.
    ClockGuard clock_guard;
    ManualClock& clock = clock_guard.clock;
    Plant plant;
    RecordingSink sink;
};

// One tag is read four times with different property ids: 0 and 2 give the value, 3 the quality as
// a 16-bit integer and 4 the time stamp as a date.
TEST_F(OperationsTest, ReadFillsItemsAndTheCacheOncePerProperty) {
    ScannerHarness h = harness();
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    RecordingSubscriber sub;
    ASSERT_EQ(tag->add_request(&sub, 0, 1000, false), S_OK);
    // The request's channel scans at once; stopped, it adds nothing to the reads' updates.
    ASSERT_TRUE(tag->poll_channel());
    tag->poll_channel()->stop();
    // The first scan may or may not have delivered before the channel stopped, so later checks
    // count from this number and not from 0.
    const int scanned = sub.count();
    COPCTag* tags[] = {tag.get(), tag.get(), tag.get(), tag.get()};
    const DWORD ids[] = {0, 2, 3, 4};
    Variant values[4];
    Quality qualities[4] = {};
    FILETIME times[4] = {};
    // Starting as failures, entries the operation did not write cannot pass for S_OK.
    HRESULT errors[4] = {E_FAIL, E_FAIL, E_FAIL, E_FAIL};
    ASSERT_EQ(h.scanner->read_tags(4, tags, ids, values, qualities, times, errors), S_OK);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(errors[i], S_OK) << i;
        EXPECT_EQ(qualities[i], OPC_QUALITY_GOOD) << i;
        EXPECT_EQ(times[i], clock.now()) << i;  // a zero device timestamp becomes now
    }
    EXPECT_EQ(values[0], Variant(std::int16_t{7}));
    EXPECT_EQ(values[1], Variant(std::int16_t{7}));
    EXPECT_EQ(values[2], Variant(std::int16_t{OPC_QUALITY_GOOD}));
    EXPECT_EQ(values[3], Variant::date(clock.now()));
    // Properties 2, 3 and 4 are the value: one device read of it per distinct property,
    // and the cache keeps the value, not the quality or the time.
    EXPECT_EQ(sub.count(), scanned + 4);
    Variant cached;
    tag->read_cache(0, nullptr, nullptr, nullptr, &cached, nullptr);
    EXPECT_EQ(cached, Variant(std::int16_t{7}));

    // A count that is not the item count reads nothing.
    ComPtr<COPCReadOperation> op;
    ASSERT_EQ(h.scanner->create_read_operation(&op), S_OK);
    ASSERT_EQ(op->set_items(4, tags, ids), S_OK);
    EXPECT_EQ(op->execute(3, values, qualities, times, errors), E_FAIL);
    EXPECT_EQ(sub.count(), scanned + 4);
    // The tag was given the address of a local, so the request is withdrawn before sub goes out of
    // scope.
    ASSERT_EQ(tag->remove_request(&sub, 0), S_OK);
}

// Last-known belongs to the bad qualities, yet its value is still delivered, as with an uncertain
// one; a communication failure and plain bad come back empty. The read returns S_OK in these
// cases, since a poor quality is not an error of the item.
TEST_F(OperationsTest, BadQualityKeepsItsValueOnlyAsLastKnown) {
    ScannerHarness h = harness();
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    struct Case {
        Quality quality;
        bool keeps_value;
    };
    for (const Case c : {Case{OPC_QUALITY_LAST_KNOWN, true}, Case{OPC_QUALITY_COMM_FAILURE, false},
                         Case{OPC_QUALITY_BAD, false}, Case{OPC_QUALITY_UNCERTAIN, true}}) {
        scripted(tag)->quality = c.quality;
        COPCTag* tags[] = {tag.get()};
        const DWORD ids[] = {0};
        Variant value;
        Quality quality = 0;
        FILETIME time{};
        HRESULT error = E_FAIL;
        ASSERT_EQ(h.scanner->read_tags(1, tags, ids, &value, &quality, &time, &error), S_OK);
        EXPECT_EQ(quality, c.quality);
        EXPECT_EQ(value.is_empty(), !c.keeps_value) << c.quality;
    }
    // A failing device read: the item gets quality 0 and no value, the cache is not touched.
    scripted(tag)->quality = OPC_QUALITY_GOOD;
    // The device still claims good quality and offers a value, and the caller's variable starts as
    // good (0xC0), so the bad quality checked below can only have been set because the read
    // failed.
    scripted(tag)->read_result = E_FAIL;
    COPCTag* tags[] = {tag.get()};
    const DWORD ids[] = {0};
    Variant value;
    Quality quality = 0xC0;
    FILETIME time{};
    HRESULT error = S_OK;
    // S_FALSE says that the batch ran but an item failed; the reason is in that item's own error.
    EXPECT_EQ(h.scanner->read_tags(1, tags, ids, &value, &quality, &time, &error), S_FALSE);
    EXPECT_EQ(error, E_FAIL);
    EXPECT_EQ(quality, OPC_QUALITY_BAD);
    EXPECT_TRUE(value.is_empty());
}

TEST_F(OperationsTest, RequestedTypesAndIncomingErrors) {
    ScannerHarness h = harness();
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    ComPtr<COPCReadOperation> op;
    ASSERT_EQ(h.scanner->create_read_operation(&op), S_OK);
    COPCTag* tags[] = {tag.get(), tag.get(), tag.get()};
    const DWORD ids[] = {0, 0, 0};
    // Comes first because it fixes the number of items: the type and error arrays set afterwards
    // are passed without a length and need one entry per item.
    ASSERT_EQ(op->set_items(3, tags, ids), S_OK);
    // VT_EMPTY asks for no conversion, so item 1 keeps its 16-bit 7, while VT_BSTR turns the same
    // value into the text "7".
    const VARTYPE types[] = {VT_BSTR, VT_EMPTY, VT_DATE};
    ASSERT_EQ(op->set_requested_types(types), S_OK);
    // Item 1 comes in as failed. Its error survives the read, its value is filled in all the same,
    // and the batch still returns S_OK, because only failures met during the read itself count
    // against it.
    const HRESULT incoming[] = {S_OK, OPC_E_BADTYPE, S_OK};
    ASSERT_EQ(op->set_item_errors(incoming), S_OK);
    Variant values[3];
    Quality qualities[3] = {};
    FILETIME times[3] = {};
    HRESULT errors[3] = {};
    EXPECT_EQ(op->execute(3, values, qualities, times, errors), S_OK);
    EXPECT_EQ(values[0], Variant(u"7"));
    EXPECT_EQ(values[1], Variant(std::int16_t{7}));
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_BADTYPE);  // kept: it was a failure already
    EXPECT_EQ(values[2].vt(), VT_DATE);
}

// One write and what has to come of it. device_result is what the device would answer and expected
// is what the caller gets; they differ where the write is decided before the device is asked.
struct WriteCase {
    const char* what;
    const char16_t* item;
    Variant value;
    bool has_quality;
    Quality quality;
    HRESULT error_field;
    HRESULT device_result;
    HRESULT expected;
    const char16_t* text;
    int device_writes;
};

// The rows separate the places where a write can end. The text "x" cannot become a 16-bit integer,
// so it fails with no device write. The uncertain row scripts a device failure and still expects
// S_OK, because such a value does not go to the device.
TEST_F(OperationsTest, WriteResultsAndTheirTexts) {
    const std::vector<WriteCase> cases = {
        {"accepted", u"P.D.A", Variant(std::int16_t{3}), false, 0, S_OK, S_OK, S_OK,
         kWriteSucceeded, 1},
        {"refused", u"P.D.A", Variant(std::int16_t{3}), false, 0, S_OK, E_FAIL, E_FAIL,
         kWriteFailed, 1},
        {"other success", u"P.D.A", Variant(std::int16_t{3}), false, 0, S_OK, S_FALSE, S_FALSE,
         kWriteSucceeded, 1},
        {"not writeable", u"P.D.RO", Variant(std::int16_t{3}), false, 0, S_OK, S_OK,
         OPC_E_BADRIGHTS, kWriteNotWriteable, 0},
        {"canonical type", u"P.D.A", Variant(u"x"), false, 0, S_OK, S_OK, DISP_E_TYPEMISMATCH,
         kWriteCanonicalTypeFailed, 0},
        {"empty", u"P.D.A", Variant(), false, 0, S_OK, S_OK, OPC_E_BADTYPE, kWriteIncorrectEmpty,
         0},
        {"error field", u"P.D.A", Variant(std::int16_t{3}), false, 0, E_ABORT, S_OK, E_ABORT,
         kWriteErrorField, 0},
        {"uncertain", u"P.D.A", Variant(std::int16_t{3}), true, OPC_QUALITY_UNCERTAIN, S_OK, E_FAIL,
         S_OK, kWriteSucceeded, 0},
    };
    ScannerSettings settings;
    // Mode 2 sends the simple event alone, so a write leaves exactly one record to check.
    settings.TrackingWrites = 2;
    ScannerHarness h = harness(settings);
    for (const WriteCase& c : cases) {
        ComPtr<COPCTag> tag = h.tag(c.item);
        scripted(tag)->write_result = c.device_result;
        // The item recurs from row to row, so what an earlier row may have left in the record is
        // dropped first.
        scripted(tag)->written.clear();
        sink.events.clear();
        COPCTag* tags[] = {tag.get()};
        const DWORD ids[] = {0};
        WriteValue in;
        in.value = &c.value.get();
        in.has_quality = c.has_quality;
        in.quality = c.quality;
        in.error = c.error_field;
        // A value that no row expects, so a result left unwritten is noticed.
        HRESULT error = 0x12345;
        const HRESULT batch = h.scanner->write_tags(1, tags, ids, &in, &error);
        // Only a failure code turns the batch into S_FALSE. When the device answers S_FALSE, the
        // item's error is S_FALSE, which is a success, and the batch stays S_OK.
        EXPECT_EQ(batch, FAILED(c.expected) ? S_FALSE : S_OK) << c.what;
        EXPECT_EQ(error, c.expected) << c.what;
        EXPECT_EQ(static_cast<int>(scripted(tag)->written.size()), c.device_writes) << c.what;
        ASSERT_EQ(sink.events.size(), 1u) << c.what;
        EXPECT_EQ(sink.events[0].event.message, c.text) << c.what;
        EXPECT_EQ(sink.events[0].event.source, tag->item_id()) << c.what;
        h.scanner->release_tag(tag.get());
    }
}

// The mode works as bits: 1 sends the tracking event, 2 the simple event, 3 both in that order,
// and 4 sets neither bit and sends nothing. Severity follows the write's result: 100 for S_OK, 200
// for another success, 500 for a failure.
TEST_F(OperationsTest, TrackingModesAndSeverities) {
    struct Case {
        DWORD mode;
        HRESULT result;
        std::vector<std::pair<bool, DWORD>> expected;  // (tracking, category)
        DWORD severity;
    };
    const std::vector<Case> cases = {
        {0, S_OK, {}, 0},
        {1, S_OK, {{true, kCategoryAdvancedControl}}, 100},
        {2, S_OK, {{false, kCategorySystemMessage}}, 100},
        {3, S_OK, {{true, kCategoryAdvancedControl}, {false, kCategorySystemMessage}}, 100},
        {4, S_OK, {}, 0},
        {2, S_FALSE, {{false, kCategorySystemMessage}}, 200},
        {2, E_FAIL, {{false, kCategorySystemMessage}}, 500},
    };
    for (const Case& c : cases) {
        ScannerSettings settings;
        settings.TrackingWrites = c.mode;
        // Built anew for each case, because the tracking mode reaches the scanner through Init.
        ScannerHarness h = harness(settings);
        ComPtr<COPCTag> tag = h.tag(u"P.D.A");
        scripted(tag)->write_result = c.result;
        sink.events.clear();
        COPCTag* tags[] = {tag.get()};
        const DWORD ids[] = {0};
        const Variant v(std::int16_t{1});
        WriteValue in;
        in.value = &v.get();
        HRESULT error = S_OK;
        (void)h.scanner->write_tags(1, tags, ids, &in, &error);
        // Stops on a wrong number of events, since the loop below uses one index for both lists.
        ASSERT_EQ(sink.events.size(), c.expected.size()) << c.mode;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(sink.events[i].tracking, c.expected[i].first);
            EXPECT_EQ(sink.events[i].event.category, c.expected[i].second);
            EXPECT_EQ(sink.events[i].event.severity, c.severity);
            EXPECT_EQ(sink.events[i].event.time, clock.now());
            EXPECT_TRUE(sink.events[i].event.actor_id.empty());
        }
        h.scanner->release_tag(tag.get());
    }
}

// With auto-update 0 the device gets 12 while the cache keeps 1; with 1 the cache takes 12 as part
// of the write.
TEST_F(OperationsTest, TheCacheAfterAWrite) {
    for (DWORD auto_update : {0u, 1u}) {
        ScannerSettings settings;
        settings.WriteAutoUpdateCache = auto_update;
        ScannerHarness h = harness(settings);
        ComPtr<COPCTag> tag = h.tag(u"P.D.A");
        const Variant old_value(std::int16_t{1});
        // Puts a known 1 into the cache, so an untouched cache can be told from one that took the
        // written value.
        tag->update_cache(0, clock.now(), clock.now(), OPC_QUALITY_GOOD, old_value.get(), S_OK);
        COPCTag* tags[] = {tag.get()};
        const DWORD ids[] = {0};
        const Variant v(12.0);  // changed to the canonical VT_I2 on the way
        WriteValue in;
        in.value = &v.get();
        HRESULT error = E_FAIL;
        ASSERT_EQ(h.scanner->write_tags(1, tags, ids, &in, &error), S_OK);
        ASSERT_EQ(scripted(tag)->written.size(), 1u);
        EXPECT_EQ(scripted(tag)->written[0], Variant(std::int16_t{12}));
        Variant cached;
        tag->read_cache(0, nullptr, nullptr, nullptr, &cached, nullptr);
        EXPECT_EQ(cached, auto_update ? Variant(std::int16_t{12}) : old_value) << auto_update;

        // A value with uncertain quality reaches the cache only, auto-update or not.
        const Variant manual(std::int16_t{99});
        in.value = &manual.get();
        in.has_quality = true;
        in.quality = OPC_QUALITY_UNCERTAIN;
        ASSERT_EQ(h.scanner->write_tags(1, tags, ids, &in, &error), S_OK);
        // Still the single write from before, so the uncertain value went past the device.
        EXPECT_EQ(scripted(tag)->written.size(), 1u);
        Quality q = 0;
        tag->read_cache(0, nullptr, nullptr, &q, &cached, nullptr);
        EXPECT_EQ(cached, manual);
        EXPECT_EQ(q, OPC_QUALITY_UNCERTAIN);
        h.scanner->release_tag(tag.get());
    }
}

// A write whose transfer to the device fails, in the whole or for one tag.
class TransferringWrite : public COPCWriteOperation {
  public:
    using COPCWriteOperation::COPCWriteOperation;
    // transfer_result answers for the batch as a whole and outcome for one tag, so a test can let
    // the exchange succeed and still have a tag refused.
    HRESULT transfer_result = S_OK;
    HRESULT outcome = S_OK;
    int transfers = 0;

  protected:
    // The count lets the test see one transfer for a batch that sent something to the device and
    // none for a batch that did not.
    HRESULT transfer() override {
        ++transfers;
        return transfer_result;
    }
    HRESULT device_outcome(COPCTag*, DWORD) override { return outcome; }
};

// A value reaches the cache and is reported as written only once the device took it; a value
// that never got there is the item's failure.
TEST_F(OperationsTest, AWriteThatDoesNotReachTheDeviceFails) {
    struct Case {
        HRESULT transfer_result;
        HRESULT outcome;
        HRESULT expected;
    };
    // The scripted tag accepts the value with S_OK in all three cases, so a failure can come only
    // from the transfer or from the tag's outcome after it.
    for (const Case& c : {Case{S_OK, S_OK, S_OK}, Case{S_OK, E_FAIL, E_FAIL},
                          Case{E_OUTOFMEMORY, S_OK, E_OUTOFMEMORY}}) {
        ScannerSettings settings;
        settings.TrackingWrites = 2;
        ScannerHarness h = harness(settings);
        ComPtr<COPCTag> tag = h.tag(u"P.D.A");
        const Variant old_value(std::int16_t{1});
        tag->update_cache(0, clock.now(), clock.now(), OPC_QUALITY_GOOD, old_value.get(), S_OK);
        sink.events.clear();
        // Made directly and not by the scanner, so the sink, tracking mode 2 and the cache update
        // are passed as arguments here.
        auto op = make_com<TransferringWrite>(&sink, 2, true);
        op->transfer_result = c.transfer_result;
        op->outcome = c.outcome;
        COPCTag* tags[] = {tag.get()};
        const DWORD ids[] = {0};
        ASSERT_EQ(op->set_items(1, tags, ids), S_OK);
        const Variant v(std::int16_t{12});
        WriteValue in;
        in.value = &v.get();
        HRESULT error = S_OK;
        EXPECT_EQ(op->execute(1, &in, &error), c.expected == S_OK ? S_OK : S_FALSE);
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(op->transfers, 1);
        ASSERT_EQ(sink.events.size(), 1u);
        EXPECT_EQ(sink.events[0].event.message,
                  c.expected == S_OK ? kWriteSucceeded : kWriteFailed);
        Variant cached;
        tag->read_cache(0, nullptr, nullptr, nullptr, &cached, nullptr);
        // After a failed write the cache must still hold the 1 put there above, or readers would
        // see a value that the device does not have.
        EXPECT_EQ(cached, c.expected == S_OK ? v : old_value);

        // A batch that sent nothing to the device has no transfer.
        in.has_quality = true;
        in.quality = OPC_QUALITY_UNCERTAIN;
        // In the last case transfer_result is still E_OUTOFMEMORY, yet this returns S_OK, because
        // the transfer is not called at all.
        EXPECT_EQ(op->execute(1, &in, &error), S_OK);
        EXPECT_EQ(op->transfers, 1);
        h.scanner->release_tag(tag.get());
    }
}

// A read whose device exchange fails reads nothing: every item gets the failure and the cache
// keeps what it had.
TEST_F(OperationsTest, AReadWhoseTransferFailsReadsNothing) {
    class FailingRead : public COPCReadOperation {
      protected:
        HRESULT transfer() override { return E_OUTOFMEMORY; }
    };
    ScannerHarness h = harness();
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    const Variant old_value(std::int16_t{1});
    tag->update_cache(0, clock.now(), clock.now(), OPC_QUALITY_GOOD, old_value.get(), S_OK);
    auto op = make_com<FailingRead>();
    COPCTag* tags[] = {tag.get(), tag.get()};
    const DWORD ids[] = {0, 0};
    ASSERT_EQ(op->set_items(2, tags, ids), S_OK);
    HRESULT errors[2] = {S_OK, S_OK};
    // Only the errors are asked for; the other output arrays are null. A failed transfer is
    // returned as the result itself and given to both items, unlike the failure of a single item,
    // which turns the batch into S_FALSE.
    EXPECT_EQ(op->execute(2, nullptr, nullptr, nullptr, errors), E_OUTOFMEMORY);
    EXPECT_EQ(errors[0], E_OUTOFMEMORY);
    EXPECT_EQ(errors[1], E_OUTOFMEMORY);
    Variant cached;
    tag->read_cache(0, nullptr, nullptr, nullptr, &cached, nullptr);
    EXPECT_EQ(cached, old_value);
    h.scanner->release_tag(tag.get());
}

TEST_F(OperationsTest, AStaticValueIsReplacedByAWrite) {
    plant.static_item(u"S", u"5");
    // Uses the scanner's own tags and not scripted ones, since the tag's handling of a static
    // value is what is tested. The configured text "5" gives way to the written 8, which then
    // reads back with good quality.
    ScannerHarness h(plant);
    ComPtr<COPCTag> tag = h.tag(u"P.D.S");
    COPCTag* tags[] = {tag.get()};
    const DWORD ids[] = {0};
    const Variant v(std::int16_t{8});
    WriteValue in;
    in.value = &v.get();
    HRESULT error = E_FAIL;
    ASSERT_EQ(h.scanner->write_tags(1, tags, ids, &in, &error), S_OK);
    EXPECT_EQ(error, S_OK);
    Variant value;
    Quality q = 0;
    FILETIME t{};
    ASSERT_EQ(h.scanner->read_tags(1, tags, ids, &value, &q, &t, &error), S_OK);
    EXPECT_EQ(value, v);
    EXPECT_EQ(q, OPC_QUALITY_GOOD);
}

}  // namespace

namespace {

TEST_F(OperationsTest, ConversionsOnTheWayInAndOut) {
    // Linear maps 0..4095 raw to 0..100 EU, so a read gives raw * 100 / 4095. A read divides by
    // the raw span and a write by the EU span, which is why each flat record breaks one direction
    // only.
    ConversionRecord linear;
    linear.ID = 1;
    linear.ConversionKind = Conversion::kLinear;
    linear.RawLow = 0;
    linear.RawHigh = 4095;
    linear.EuLow = 0;
    linear.EuHigh = 100;
    ConversionRecord flat_raw = linear;  // raw high = raw low: no value can be read
    flat_raw.ID = 2;
    flat_raw.RawHigh = 0;
    ConversionRecord flat_eu = linear;  // EU high = EU low: nothing can be written
    flat_eu.ID = 3;
    flat_eu.EuHigh = 0;
    for (const ConversionRecord& r : {linear, flat_raw, flat_eu}) {
        ASSERT_EQ(plant.params.conversions.apply(r), S_OK);
    }
    // The device side is an unsigned 16-bit number, but with a conversion the tag's canonical type
    // becomes VT_R8, which the read loop checks for each item.
    const auto scaled = [&](const char16_t* name, LONG conversion) {
        DataItemRecord r = word_item(0, kDataTypeUnsigned16);
        r.UseConversion = true;
        r.ConversionID = conversion;
        plant.item(name, r);
    };
    scaled(u"Linear", 1);
    scaled(u"FlatRaw", 2);
    scaled(u"FlatEu", 3);
    ScannerSettings tracking;
    tracking.TrackingWrites = 2;
    ScannerHarness h = harness(tracking);
    struct Case {
        const char16_t* item;
        Variant raw;
        Quality quality;
        Variant value;
    };
    // A raw true counts as 1 and gives 100 / 4095. The flat raw range yields no value and a
    // configuration-error quality, while the item's error stays S_OK: the trouble is reported
    // through the quality.
    const Case cases[] = {
        {u"P.D.Linear", Variant(std::uint16_t{4095}), OPC_QUALITY_GOOD, Variant(100.0)},
        {u"P.D.Linear", Variant(true), OPC_QUALITY_GOOD, Variant(100.0 / 4095)},
        {u"P.D.FlatRaw", Variant(std::uint16_t{5}), OPC_QUALITY_CONFIG_ERROR, Variant()},
    };
    for (const Case& c : cases) {
        ComPtr<COPCTag> tag = h.tag(c.item);
        EXPECT_EQ(tag->canonical_type(), VT_R8);
        scripted(tag)->value = c.raw;
        COPCTag* tags[] = {tag.get()};
        const DWORD ids[] = {0};
        Variant value;
        Quality quality = 0;
        FILETIME time{};
        HRESULT error = E_FAIL;
        ASSERT_EQ(h.scanner->read_tags(1, tags, ids, &value, &quality, &time, &error), S_OK);
        EXPECT_EQ(error, S_OK);
        EXPECT_EQ(quality, c.quality);
        EXPECT_EQ(value, c.value);
        // Cached like any read.
        Quality cached_quality = 0;
        HRESULT cached_result = E_FAIL;
        tag->read_cache(0, nullptr, nullptr, &cached_quality, nullptr, &cached_result);
        EXPECT_EQ(cached_quality, c.quality);
        EXPECT_EQ(cached_result, S_OK);
        h.scanner->release_tag(tag.get());
    }

    // Writes: 50.0 EU is 2047.5 raw, changed to the device's VT_UI2; through a flat EU range
    // nothing is written.
    ComPtr<COPCTag> linear_tag = h.tag(u"P.D.Linear");
    ComPtr<COPCTag> flat_tag = h.tag(u"P.D.FlatEu");
    COPCTag* tags[] = {linear_tag.get(), flat_tag.get()};
    const DWORD ids[] = {0, 0};
    const Variant fifty(50.0);
    WriteValue in[2];
    in[0].value = &fifty.get();
    in[1].value = &fifty.get();
    HRESULT errors[2] = {};
    // One item succeeds and the other fails, so the batch is S_FALSE and the errors tell the two
    // apart.
    EXPECT_EQ(h.scanner->write_tags(2, tags, ids, in, errors), S_FALSE);
    EXPECT_EQ(errors[0], S_OK);
    ASSERT_EQ(scripted(linear_tag)->written.size(), 1u);
    // 2047.5 lies halfway between two integers. The expected value goes through change_type as
    // well, so the test does not fix which way it is rounded.
    Variant expected(2047.5);
    ASSERT_EQ(expected.change_type(VT_UI2), S_OK);
    EXPECT_EQ(scripted(linear_tag)->written[0], expected);
    EXPECT_EQ(errors[1], E_FAIL);
    EXPECT_TRUE(scripted(flat_tag)->written.empty());
    ASSERT_EQ(sink.events.size(), 2u);
    // Events are matched by source, because their order within the batch is not part of what is
    // tested.
    for (const RecordingSink::Record& r : sink.events) {
        const bool linear_one = r.event.source == linear_tag->item_id();
        EXPECT_EQ(r.event.message,
                  std::u16string(linear_one ? kWriteSucceeded : kWriteDeviceTypeFailed));
        EXPECT_EQ(r.event.severity, linear_one ? kSeverityWriteOk : kSeverityWriteFailed);
    }

    // The quality and the time stamp of a value are not written.
    const DWORD quality_id[] = {3};
    HRESULT error = S_OK;
    EXPECT_EQ(h.scanner->write_tags(1, tags, quality_id, in, &error), S_FALSE);
    EXPECT_EQ(error, OPC_E_BADRIGHTS);
    EXPECT_EQ(sink.events.back().event.message, kWriteNotWriteable);
}

}  // namespace

namespace {

// A channel enters its members into a read operation once and reuses it for later scans. The tag's
// registrations make this visible: 1 after the first scan, still 1 after more scans, and 2 after a
// forced read.
TEST_F(OperationsTest, AChannelRebuildsItsReadOnlyForNewMembersOrAForcedRead) {
    ScannerHarness h = harness();
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    // The subscriber, the request and the clock steps all use 100 ms, so an advance of one step
    // makes the next scan due.
    RecordingSubscriber sub(100);
    ASSERT_EQ(tag->add_request(&sub, 0, 100, false), S_OK);
    ComPtr<COPCChannel> channel = tag->poll_channel();
    ASSERT_TRUE(channel);
    // The first scan does not wait for the interval, so the clock need not move here.
    ASSERT_TRUE(wait_until([&] { return sub.count() >= 1; }));
    EXPECT_EQ(scripted(tag)->registrations.load(), 1);
    ASSERT_TRUE(advance_until(clock, 100, [&] { return sub.count() >= 3; }));
    EXPECT_EQ(scripted(tag)->registrations.load(), 1);  // the same members: no rebuild

    channel->force_read();
    ASSERT_TRUE(advance_until(clock, 100, [&] { return scripted(tag)->registrations >= 2; }));
    // Further scans may have run while the clock was moved on; an exact 2 shows that the forced
    // read caused one rebuild and that reuse went on after it.
    EXPECT_EQ(scripted(tag)->registrations.load(), 2);

    // A held gate holds every scan; opening it lets them go on.
    h.scanner->gate().reset();
    // A scan that passed the gate before it closed still delivers: wait until the count rests
    // (no other scan is due while the clock stands).
    int held = sub.count();
    // Ends when two counts taken 300 ms apart agree. before starts at -1, which no count can
    // equal, so at least one wait takes place.
    for (int before = -1; before != held;) {
        before = held;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        held = sub.count();
    }
    // Two intervals pass with the gate closed, enough for scans to fall due, and the count must
    // still rest at held.
    clock.advance(100);
    ASSERT_TRUE(clock.await_seen());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock.advance(100);
    ASSERT_TRUE(clock.await_seen());
    EXPECT_EQ(sub.count(), held);
    h.scanner->gate().set();
    ASSERT_TRUE(advance_until(clock, 100, [&] { return sub.count() > held; }));
    ASSERT_EQ(tag->remove_request(&sub, 0), S_OK);
}

// The scanner's batch read and write take the locale and requested types to their operation:
// text is read and written in the locale given, not in the process default (English).
TEST_F(OperationsTest, BatchReadAndWriteUseTheLocaleAndRequestedTypesGiven) {
    plant.item(u"F", word_item(0, kDataTypeFloat32));
    ScannerHarness h = harness();
    ComPtr<COPCTag> tag = h.tag(u"P.D.F");
    scripted(tag)->value = Variant(1.5f);
    COPCTag* tags[] = {tag.get()};
    const DWORD ids[] = {0};
    // Asking for text is what makes the locale show: as a number, 1.5 is the same in all of them.
    const VARTYPE text[] = {VT_BSTR};
    struct Case {
        LCID locale;
        const char16_t* read;     // 1.5 as text
        const char16_t* written;  // the text written
        float device;             // what the device gets
    };
    // 0x0407 is German, with a decimal comma, and 0x0409 is US English, where a comma groups
    // digits. The same text "2,5" therefore reaches the device as 2.5 in the first case and as 25
    // in the second, so a locale lost on the way would fail a case.
    for (const Case c : {Case{0x0407, u"1,5", u"2,5", 2.5f}, Case{0x0409, u"1.5", u"2,5", 25.0f},
                         Case{LOCALE_USER_DEFAULT, u"1.5", u"2.5", 2.5f}}) {
        SCOPED_TRACE(c.locale);
        Variant value;
        Quality quality = 0;
        FILETIME time{};
        HRESULT error = E_FAIL;
        ASSERT_EQ(
            h.scanner->read_tags(1, tags, ids, &value, &quality, &time, &error, text, c.locale),
            S_OK);
        EXPECT_EQ(value, Variant(c.read));
        const Variant in_text(c.written);
        WriteValue in;
        in.value = &in_text.get();
        ASSERT_EQ(h.scanner->write_tags(1, tags, ids, &in, &error, c.locale), S_OK);
        // back() on an empty vector is undefined, so the test stops here if nothing arrived.
        ASSERT_FALSE(scripted(tag)->written.empty());
        // The tag is held across the cases and its record keeps growing; the last entry belongs to
        // the current case.
        EXPECT_EQ(scripted(tag)->written.back(), Variant(c.device));
    }
    h.scanner->release_tag(tag.get());
}

}  // namespace
