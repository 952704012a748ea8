// The driver inside the tag engine, end to end: configured items read and written through the
// scanner, its tags and operations, over pseudo-terminals to calvex-plcsim.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/strings.h"
#include "driver/link_operations.h"
#include "driver/link_scanner.h"
#include "driver/link_tag.h"
#include "engine/counter_leaves.h"
#include "engine/task_scheduler.h"
#include "fake_line.h"
#include "frame_test_support.h"
#include "link_plant.h"
#include "platform/com/safearray.h"
#include "plcsim_support.h"

using link_test::DeviceRow;
using link_test::ItemRow;
using link_test::PlantFile;
using plcsim_test::Simulator;

namespace {

struct ReadResult {
    Variant value;
    Quality quality = 0;
    FILETIME timestamp{};
    HRESULT error = E_FAIL;
};

// The server's side: the loaded configuration and a LinkScanner on started schedulers.
class Server {
  public:
    explicit Server(PlantFile& plant, DWORD general_threads = 2, ScannerSettings settings = {},
                    IEngineEventSink* events = nullptr, ComPtr<COPCScanner> made = nullptr) {
        EXPECT_EQ(plant.load(db_, "link-plant"), S_OK) << db_.diagnostic();
        EXPECT_EQ(TaskScheduler::Create(general_threads, &general), S_OK);
        EXPECT_EQ(TaskScheduler::Create(2, &data_access), S_OK);
        EXPECT_EQ(general->Start(), S_OK);
        EXPECT_EQ(data_access->Start(), S_OK);
        scanner = made ? std::move(made) : make_link_scanner();
        ScannerContext context;
        context.address_space = &db_.address_space();
        context.general = general.get();
        context.data_access = data_access.get();
        context.events = events;
        EXPECT_EQ(scanner->Init(settings, context), S_OK);
    }
    ~Server() {
        for (auto& t : tags_) {
            scanner->release_tag(t.get());
        }
        scanner->Shutdown();
        (void)general->Stop();
        (void)data_access->Stop();
    }

    ComPtr<COPCTag> tag(const std::string& id) {
        ComPtr<COPCTag> t;
        EXPECT_EQ(scanner->find_tag(utf8_to_utf16(id), true, &t), S_OK) << id;
        if (t) {
            tags_.push_back(t);
        }
        return t;
    }

    // Device reads of the items' values in one operation.
    std::vector<ReadResult> read(const std::vector<std::string>& ids) {
        std::vector<COPCTag*> tags;
        for (const std::string& id : ids) {
            tags.push_back(tag(id).get());
        }
        const std::vector<DWORD> properties(ids.size(), 0);
        std::vector<Variant> values(ids.size());
        std::vector<Quality> qualities(ids.size());
        std::vector<FILETIME> times(ids.size());
        std::vector<HRESULT> errors(ids.size());
        (void)scanner->read_tags(static_cast<DWORD>(ids.size()), tags.data(), properties.data(),
                                 values.data(), qualities.data(), times.data(), errors.data());
        std::vector<ReadResult> out(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            out[i] = {values[i], qualities[i], times[i], errors[i]};
        }
        return out;
    }
    ReadResult read(const std::string& id) { return read(std::vector<std::string>{id})[0]; }

    // Writes in one operation; answers the items' results.
    std::vector<HRESULT> write(const std::vector<std::pair<std::string, Variant>>& items,
                               Quality quality = OPC_QUALITY_GOOD) {
        std::vector<COPCTag*> tags;
        std::vector<WriteValue> values;
        for (const auto& [id, value] : items) {
            tags.push_back(tag(id).get());
            WriteValue w;
            w.value = &value.get();
            w.has_quality = quality != OPC_QUALITY_GOOD;
            w.quality = quality;
            values.push_back(w);
        }
        const std::vector<DWORD> properties(items.size(), 0);
        std::vector<HRESULT> errors(items.size(), E_FAIL);
        (void)scanner->write_tags(static_cast<DWORD>(items.size()), tags.data(), properties.data(),
                                  values.data(), errors.data());
        return errors;
    }

    AddressSpace& space() { return db_.address_space(); }

    std::unique_ptr<TaskScheduler> general;
    std::unique_ptr<TaskScheduler> data_access;
    ComPtr<COPCScanner> scanner;

  private:
    ConfigurationDatabase db_;
    std::vector<ComPtr<COPCTag>> tags_;
};

std::vector<std::string> write_frames(Simulator& sim) {
    std::vector<std::string> out;
    for (const auto& f : sim.requests()) {
        if (f.bytes.find("DW") != std::string::npos) {
            out.push_back(f.bytes.substr(0, f.bytes.find('&')));
        }
    }
    return out;
}

Variant i2_array(const std::vector<std::int16_t>& elements) {
    SafeArray a(VT_I2, static_cast<ULONG>(elements.size()), 0);
    SafeArrayAccess<std::int16_t> access(a.get());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        access[i] = elements[i];
    }
    return Variant(std::move(a));
}

// Write tracking's texts, in order.
class TextSink final : public IEngineEventSink {
  public:
    void tracking_event(const EngineEvent&) override {}
    void simple_event(const EngineEvent& e) override {
        std::lock_guard<std::mutex> guard(lock_);
        texts_.push_back(e.message);
    }
    std::vector<std::u16string> texts() const {
        std::lock_guard<std::mutex> guard(lock_);
        return texts_;
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::u16string> texts_;
};

ItemRow item(const std::string& name, int address, int type) {
    ItemRow r;
    r.name = name;
    r.address = address;
    r.data_type = type;
    return r;
}

}  // namespace

// The values of the read table, as the device read gives them and as a client sees them in
// the item's canonical type.
TEST(LinkValues, TheReadTableEndToEnd) {
    Simulator sim;
    sim.ok("set 1 D 100 1 2 FFFF FFFF F0 100 4142 4344 4500");
    PlantFile plant;
    const int port = plant.port("Line1", sim.path());
    plant.parameters(5, 32, true, false);  // not 2: DeviceParametersID 0 names 2
    const int plain = plant.device(port, {.name = "Plc1"});
    plant.item(plain, item("S32", 100, 4));
    plant.item(plain, item("U32", 102, 8));
    ItemRow field = item("Field", 104, 7);
    field.bit_field = true;
    field.bit_start = 4;
    field.bit_width = 3;
    plant.item(plain, field);
    plant.item(plain, item("Flag", 105, 1));
    ItemRow text = item("Text", 106, 16);
    text.string_length = 5;
    plant.item(plain, text);
    const int swapped = plant.device(port, {.name = "Plc2", .parameters_id = 5});
    plant.item(swapped, item("S32", 100, 4));
    Server server(plant);

    const auto r = server.read({"Line1.Plc1.S32", "Line1.Plc2.S32", "Line1.Plc1.U32",
                                "Line1.Plc1.Field", "Line1.Plc1.Flag", "Line1.Plc1.Text"});
    for (const ReadResult& x : r) {
        EXPECT_EQ(x.error, S_OK);
        EXPECT_EQ(x.quality, OPC_QUALITY_GOOD);
    }
    EXPECT_EQ(r[0].value, Variant(std::int32_t{131073}));
    EXPECT_EQ(r[1].value, Variant(std::int32_t{65538}));
    EXPECT_EQ(r[2].value, Variant(std::uint32_t{4294967295u}));  // canonical VT_UI4
    EXPECT_EQ(r[3].value, Variant(std::uint16_t{7}));
    EXPECT_EQ(r[4].value, Variant(true));
    EXPECT_EQ(r[5].value, Variant(u"ABCDE"));

    // The device side of Unsigned32 is VT_R8, before the tag's change to the canonical type.
    ComPtr<COPCTag> u32 = server.tag("Line1.Plc1.U32");
    ComPtr<COPCReadOperation> op;
    ASSERT_EQ(server.scanner->create_read_operation(&op), S_OK);
    COPCTag* tags[] = {u32.get()};
    const DWORD ids[] = {0};
    ASSERT_EQ(op->set_items(1, tags, ids), S_OK);
    ASSERT_EQ(op->execute(1, nullptr, nullptr, nullptr, nullptr), S_OK);
    FILETIME t{};
    Quality q = 0;
    Variant device;
    ASSERT_EQ(u32->device_read(op.get(), 0, &t, &q, &device, 0), S_OK);
    EXPECT_EQ(device, Variant(4294967295.0));
    // Another property never asks the operation.
    Variant rights;
    EXPECT_EQ(u32->device_read(nullptr, 5, &t, &q, &rights, 0), S_OK);
    EXPECT_EQ(rights, Variant(std::int32_t{OPC_READABLE | OPC_WRITEABLE}));
}

// ReverseBits turns the words of reads around, never those of writes; a Boolean written to a
// word area is FFFF.
TEST(LinkValues, ReverseBitsAndBooleanWrites) {
    Simulator sim;
    sim.ok("set 1 D 10 1");
    PlantFile plant;
    const int port = plant.port("Line1", sim.path());
    plant.parameters(3, 32, false, true);
    const int device = plant.device(port, {.name = "Plc1", .parameters_id = 3});
    plant.item(device, item("Word", 10, 7));
    plant.item(device, item("Flag", 11, 1));
    Server server(plant);

    EXPECT_EQ(server.read("Line1.Plc1.Word").value, Variant(std::uint16_t{0x8000}));
    EXPECT_EQ(server.write({{"Line1.Plc1.Word", Variant(std::uint16_t{1})},
                            {"Line1.Plc1.Flag", Variant(true)}}),
              (std::vector<HRESULT>{S_OK, S_OK}));
    EXPECT_EQ(write_frames(sim), (std::vector<std::string>{"(A01DWD0010,2,0001,FFFF"}));
}

// A block that timed out gives its registers quality 0x18 and that block's request time; an
// item over two blocks takes the later time and the lower quality.
TEST(LinkValues, TimedOutBlocksAndItemsOverTwoBlocks) {
    Simulator sim;
    sim.ok("set 1 D 0 1 2 3 4");
    PlantFile plant;
    const int port = plant.port("Line1", sim.path());
    plant.parameters(4, 2, false, false);  // two registers a block
    const int device =
        plant.device(port, {.name = "Plc1", .parameters_id = 4, .read_timeout = 200});
    ItemRow array = item("Array", 0, 3);
    array.is_array = true;
    array.element_count = 4;
    plant.item(device, array);
    Server server(plant);

    const ReadResult good = server.read("Line1.Plc1.Array");
    EXPECT_EQ(good.quality, OPC_QUALITY_GOOD);
    ASSERT_EQ(good.value.vt(), VT_ARRAY | VT_I2);

    // The first block gets no reply, the second does.
    sim.ok("fault 1 noreply on");
    sim.ok("fault 1 for 1");
    ComPtr<COPCTag> tag = server.tag("Line1.Plc1.Array");
    ComPtr<COPCReadOperation> op;
    ASSERT_EQ(server.scanner->create_read_operation(&op), S_OK);
    COPCTag* tags[] = {tag.get()};
    const DWORD ids[] = {0};
    ASSERT_EQ(op->set_items(1, tags, ids), S_OK);
    Variant value;
    Quality quality = 0;
    FILETIME time{};
    HRESULT error = E_FAIL;
    ASSERT_EQ(op->execute(1, &value, &quality, &time, &error), S_OK);
    EXPECT_EQ(error, S_OK);
    EXPECT_EQ(quality, OPC_QUALITY_COMM_FAILURE);
    EXPECT_TRUE(value.is_empty());
    // The later request time is the second block's, after the first one's time-out.
    const auto* link = dynamic_cast<LinkReadOperation*>(op.get());
    ASSERT_NE(link, nullptr);
    std::array<WORD, 2> words{};
    FILETIME first{};
    FILETIME second{};
    Quality q1 = 0;
    Quality q2 = 0;
    const ComPtr<DeviceNode>& d = dynamic_cast<LinkTag*>(tag.get())->device();
    ASSERT_EQ(link->get_words(*d, kAreaD, 0, words, &first, &q1), S_OK);
    ASSERT_EQ(link->get_words(*d, kAreaD, 2, words, &second, &q2), S_OK);
    EXPECT_EQ(q1, OPC_QUALITY_COMM_FAILURE);
    EXPECT_EQ(q2, OPC_QUALITY_GOOD);
    EXPECT_EQ(words, (std::array<WORD, 2>{3, 4}));
    EXPECT_GT(second.ticks, first.ticks);
    EXPECT_EQ(time, second);
}

// Only what reached the write table goes on the line: a value with another quality, a value
// out of its item's range and a read-only item put nothing, also beside an item that is written
// in the same block; a write to a silent station fails for its items.
TEST(LinkWrites, OnlyWrittenRegistersGoOnTheLine) {
    Simulator sim;
    PlantFile plant;
    const int port = plant.port("Line1", sim.path());
    const int device = plant.device(port, {.name = "Plc1"});
    const int silent = plant.device(port, {.name = "Plc9", .station = 9, .read_timeout = 200});
    plant.item(device, item("A", 20, 3));
    plant.item(device, item("Big", 21, 8));  // registers 21 and 22
    ItemRow ro = item("RO", 23, 3);
    ro.access_mode = 1;
    plant.item(device, ro);
    plant.item(device, item("B", 24, 3));
    plant.item(silent, item("Far", 0, 3));
    Server server(plant);

    EXPECT_EQ(server.write({{"Line1.Plc1.A", Variant(std::int16_t{5})}}, OPC_QUALITY_UNCERTAIN),
              (std::vector<HRESULT>{S_OK}));
    EXPECT_TRUE(write_frames(sim).empty());

    const auto results = server.write({{"Line1.Plc1.A", Variant(std::int16_t{5})},
                                       {"Line1.Plc1.Big", Variant(-1.0)},
                                       {"Line1.Plc1.RO", Variant(std::int16_t{6})},
                                       {"Line1.Plc1.B", Variant(std::int16_t{7})}});
    EXPECT_EQ(results[0], S_OK);
    EXPECT_TRUE(FAILED(results[1]));
    EXPECT_EQ(results[2], OPC_E_BADRIGHTS);
    EXPECT_EQ(results[3], S_OK);
    EXPECT_EQ(write_frames(sim),
              (std::vector<std::string>{"(A01DWD0020,1,0005", "(A01DWD0024,1,0007"}));
    EXPECT_EQ(sim.ok("get 1 D 20 5"), "ok 0005 0000 0000 0000 0007");

    // A station that does not answer: the write fails, and the cache keeps its old value.
    ComPtr<COPCTag> far = server.tag("Line1.Plc9.Far");
    const auto failed = server.write(
        {{"Line1.Plc9.Far", Variant(std::int16_t{1})}, {"Line1.Plc1.A", Variant(std::int16_t{8})}});
    EXPECT_TRUE(FAILED(failed[0]));
    EXPECT_EQ(failed[1], S_OK);
    Variant cached;
    far->read_cache(0, nullptr, nullptr, nullptr, &cached, nullptr);
    EXPECT_TRUE(cached.is_empty());
}

// Arrays are written element by element; an array of the wrong length, and items the value
// tables cannot serve, put nothing on the line. An item over two write blocks whose second
// block fails is a failed write, reported as such.
TEST(LinkWrites, ArraysItemsTheTablesCannotServeAndFailedBlocks) {
    Simulator sim;
    PlantFile plant;
    const int port = plant.port("Line1", sim.path());
    plant.parameters(6, 32, false, false, 2);  // write blocks of two registers
    const int device = plant.device(port, {.name = "Plc1", .parameters_id = 6});
    ItemRow array = item("Array", 30, 3);
    array.is_array = true;
    array.element_count = 3;
    plant.item(device, array);
    ItemRow flags = item("Flags", 40, 1);  // a Boolean array: not served
    flags.is_array = true;
    flags.element_count = 2;
    plant.item(device, flags);
    plant.item(device, item("Edge", 65535, 4));  // would wrap round to D0
    ScannerSettings settings;
    settings.TrackingWrites = 2;
    TextSink sink;
    Server server(plant, 2, settings, &sink);

    EXPECT_EQ(server.write({{"Line1.Plc1.Array", i2_array({1, 2, -1})}})[0], S_OK);
    EXPECT_EQ(write_frames(sim),
              (std::vector<std::string>{"(A01DWD0030,2,0001,0002", "(A01DWD0032,1,FFFF"}));
    EXPECT_EQ(server.write({{"Line1.Plc1.Array", i2_array({1, 2})}})[0], E_INVALIDARG);
    EXPECT_EQ(server.write({{"Line1.Plc1.Edge", Variant(std::int32_t{1})}})[0], E_FAIL);
    EXPECT_EQ(write_frames(sim).size(), 2u);
    for (const char* id : {"Line1.Plc1.Flags", "Line1.Plc1.Edge"}) {
        const ReadResult r = server.read(id);
        EXPECT_EQ(r.error, S_OK) << id;
        EXPECT_EQ(r.quality, OPC_QUALITY_CONFIG_ERROR) << id;
        EXPECT_TRUE(r.value.is_empty()) << id;
    }
    EXPECT_EQ(sim.requests().size(), 2u);  // the two write frames, no read

    // The second block of the array fails: the write fails and says so.
    sim.ok("fault 1 noreply on");
    sim.ok("fault 1 for 1");
    const std::size_t before = sink.texts().size();
    ComPtr<COPCTag> tag = server.tag("Line1.Plc1.Array");
    EXPECT_EQ(server.write({{"Line1.Plc1.Array", i2_array({4, 5, 6})}})[0], E_FAIL);
    const auto texts = sink.texts();
    ASSERT_EQ(texts.size(), before + 1);
    EXPECT_EQ(texts.back(), kWriteFailed);
    Variant cached;
    tag->read_cache(0, nullptr, nullptr, nullptr, &cached, nullptr);
    EXPECT_EQ(cached, i2_array({1, 2, -1}));  // the value written before, not the failed one
}

// An operation executed again sends only what that execute puts.
TEST(LinkWrites, AWriteOperationExecutedAgain) {
    Simulator sim;
    PlantFile plant;
    const int port = plant.port("Line1", sim.path());
    const int device = plant.device(port, {.name = "Plc1"});
    plant.item(device, item("A", 0, 3));
    plant.item(device, item("B", 1, 3));
    Server server(plant);
    std::vector<COPCTag*> tags = {server.tag("Line1.Plc1.A").get(),
                                  server.tag("Line1.Plc1.B").get()};
    ComPtr<COPCWriteOperation> op;
    ASSERT_EQ(server.scanner->create_write_operation(&op), S_OK);
    const DWORD ids[] = {0, 0};
    ASSERT_EQ(op->set_items(2, tags.data(), ids), S_OK);
    const Variant a(std::int16_t{1});
    const Variant b(std::int16_t{2});
    WriteValue values[2];
    values[0].value = &a.get();
    values[1].value = &b.get();
    HRESULT errors[2] = {E_FAIL, E_FAIL};
    ASSERT_EQ(op->execute(2, values, errors), S_OK);
    values[1].has_quality = true;
    values[1].quality = OPC_QUALITY_UNCERTAIN;  // the cache only
    ASSERT_EQ(op->execute(2, values, errors), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], S_OK);
    EXPECT_EQ(write_frames(sim),
              (std::vector<std::string>{"(A01DWD0000,2,0001,0002", "(A01DWD0000,1,0001"}));
}

// Simulated items and static values never reach the line; the same item twice in one read is
// one set of registers; a port-setting leaf reads its port record.
TEST(LinkTags, WhatNeverReachesTheLine) {
    Simulator sim;
    sim.ok("set 1 D 0 2A");
    PlantFile plant;
    const int port = plant.port("Line1", sim.path());
    const int device = plant.device(port, {.name = "Plc1"});
    plant.signal(1);
    ItemRow simulated = item("Sim", 50, 4);
    simulated.simulate = true;
    simulated.signal = 1;
    plant.item(device, simulated);
    ItemRow fixed = item("Fixed", 51, 3);
    fixed.use_static = true;
    fixed.static_value = "12";
    plant.item(device, fixed);
    plant.item(device, item("Real", 0, 3));
    Server server(plant);

    const auto r =
        server.read({"Line1.Plc1.Sim", "Line1.Plc1.Fixed", "Line1.Plc1.Real", "Line1.Plc1.Real"});
    for (const ReadResult& x : r) {
        EXPECT_EQ(x.error, S_OK);
        EXPECT_EQ(x.quality, OPC_QUALITY_GOOD);
    }
    EXPECT_EQ(r[1].value, Variant(std::int16_t{12}));
    EXPECT_EQ(r[2].value, Variant(std::int16_t{42}));
    EXPECT_EQ(r[3].value, Variant(std::int16_t{42}));
    const auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes.substr(0, requests[0].bytes.find('&')), "(A01DRD0000,01");

    const ReadResult baud = server.read("Line1.BaudRate");
    EXPECT_EQ(baud.error, S_OK);
    EXPECT_EQ(baud.quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(baud.value, Variant(std::int32_t{9600}));
}

// A reply whose data does not fit its request is no valid reply: the item reads bad quality
// instead of keeping its last value.
TEST(LinkTags, AReplyThatDoesNotFitItsRequestReadsBad) {
    PlantFile plant;
    const int port = plant.port("Line1", "/dev/null");
    const int device = plant.device(port, {.name = "Plc1"});
    plant.item(device, item("A", 0, 4));
    const ComPtr<fake_line::FakeLine> line = make_com<fake_line::FakeLine>(u"COM9:");
    line->script({test_support::framed("(A01DRD0000,02"), test_support::framed("(A01DR00010002")});
    line->script({test_support::framed("(A01DRD0000,02"), test_support::framed("(A01DR0003")});
    Server server(plant, 2, {}, nullptr,
                  ComPtr<COPCScanner>(make_com<LinkScanner>(fake_line::opener_of(line))));
    const ReadResult good = server.read("Line1.Plc1.A");
    EXPECT_EQ(good.quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(good.value, Variant(std::int32_t{0x00020001}));
    const ReadResult bad = server.read("Line1.Plc1.A");
    EXPECT_EQ(bad.error, S_OK);
    EXPECT_EQ(bad.quality, OPC_QUALITY_COMM_FAILURE);
    EXPECT_TRUE(bad.value.is_empty());
    EXPECT_TRUE(line->unexpected().empty());
}

// A tag needs its device: a path of fewer than three names is no device tag.
TEST(LinkTags, APathShorterThanThreeNamesFails) {
    PlantFile plant;
    const int port = plant.port("Line1", "/dev/null");
    const int device = plant.device(port, {.name = "Plc1"});
    plant.item(device, item("A", 0, 3));
    ConfigurationDatabase db;
    ASSERT_EQ(plant.load(db, "short-path"), S_OK) << db.diagnostic();
    ComPtr<COPCMemoryLeaf> leaf;
    std::vector<ComPtr<COPCMemoryNode>> path;
    ASSERT_EQ(db.address_space().resolve_leaf(u"Line1.Plc1.A", &leaf, &path), S_OK);
    ASSERT_EQ(path.size(), 3u);
    auto tag = make_com<LinkTag>();
    EXPECT_EQ(tag->initialise(nullptr, leaf, {path[0], path[2]}), E_FAIL);
    auto whole = make_com<LinkTag>();
    EXPECT_EQ(whole->initialise(nullptr, leaf, path), S_OK);
    EXPECT_EQ(whole->device().get(), path[1].get());
    EXPECT_EQ(whole->poll_channel_key(500), u"Plc1@500");
}

// A leaf the server publishes itself (a counter) lies under no device: its tag is served as the
// base tag serves it, from the cache only, with nothing on the line.
TEST(LinkTags, CounterLeavesNeedNoDevice) {
    PlantFile plant;
    const int port = plant.port("Line1", "/dev/null");
    const int device = plant.device(port, {.name = "Plc1"});
    plant.item(device, item("A", 0, 3));
    CounterStore store;  // outlives the tags that read it
    Server server(plant);
    ASSERT_EQ(build_counter_branch(server.space(), store, false), S_OK);
    store.add(kCounterItemAddTotal, 3);

    const ComPtr<COPCTag> tag = server.tag("__Counters.Internal_counters.ItemAdd(Total)");
    ASSERT_TRUE(tag);
    const auto* link = dynamic_cast<LinkTag*>(tag.get());
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->device());
    EXPECT_FALSE(link->is_device_item());
    EXPECT_EQ(tag->poll_channel_key(500), u"$$Default@500");
    Quality quality = 0;
    Variant value;
    HRESULT result = E_UNEXPECTED;
    tag->read_cache(kPropertyValue, nullptr, nullptr, &quality, &value, &result);
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(value, Variant(std::int32_t{3}));
    EXPECT_EQ(server.read("__Counters.Internal_counters.ItemAdd(Total)").error, E_FAIL);

    EXPECT_EQ(server.write({{"__Counters._ClearCounters", Variant(std::int32_t{1})}})[0], S_OK);
    DWORD count = 1;
    ASSERT_EQ(store.read(kCounterItemAddTotal, &count), S_OK);
    EXPECT_EQ(count, 0u);
    // The port settings are as they were.
    EXPECT_EQ(server.read("Line1.BaudRate").value, Variant(std::int32_t{9600}));
}

// Several ports of one read run at once on the general scheduler; one port runs in the caller's
// thread.
TEST(LinkPorts, ThreePortsRunAtOnce) {
    Simulator a;
    Simulator b;
    Simulator c;
    PlantFile plant;
    int n = 0;
    for (Simulator* sim : {&a, &b, &c}) {
        sim->ok("fault 1 late 1500");
        const std::string name = "Line" + std::to_string(++n);
        const int port = plant.port(name, sim->path());
        const int device = plant.device(port, {.name = "Plc", .read_timeout = 5000});
        plant.item(device, item("A", 0, 3));
    }
    Server server(plant, 3);
    std::vector<COPCTag*> tags;
    for (const char* id : {"Line1.Plc.A", "Line2.Plc.A", "Line3.Plc.A"}) {
        tags.push_back(server.tag(id).get());
    }
    ComPtr<COPCReadOperation> op;
    ASSERT_EQ(server.scanner->create_read_operation(&op), S_OK);
    const DWORD ids[] = {0, 0, 0};
    ASSERT_EQ(op->set_items(3, tags.data(), ids), S_OK);
    const ULONGLONG tasks_before = server.general->Counts().completed;
    std::vector<Quality> qualities(3);
    std::vector<FILETIME> times(3);
    ASSERT_EQ(op->execute(3, nullptr, qualities.data(), times.data(), nullptr), S_OK);
    EXPECT_EQ(server.general->Counts().completed - tasks_before, 3u);
    // Every request went out before any reply came back: the request times lie closer
    // together than one reply's delay.
    for (const Quality q : qualities) {
        EXPECT_EQ(q, OPC_QUALITY_GOOD);
    }
    const auto [lo, hi] = std::minmax_element(times.begin(), times.end(),
                                              [](auto x, auto y) { return x.ticks < y.ticks; });
    EXPECT_LT(hi->ticks - lo->ticks, 1500ull * 10000);

    // One port: no task on the general scheduler.
    ComPtr<COPCReadOperation> one;
    ASSERT_EQ(server.scanner->create_read_operation(&one), S_OK);
    ASSERT_EQ(one->set_items(1, tags.data(), ids), S_OK);
    const ULONGLONG before = server.general->Counts().completed;
    ASSERT_EQ(one->execute(1, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(server.general->Counts().completed, before);
}

namespace {

// Keeps every update of its items: the value and quality, by item.
class PlantWatcher final : public TagSubscriber {
  public:
    void tag_updated(COPCTag* tag, DWORD, const TagUpdate& update) override {
        std::lock_guard<std::mutex> guard(lock_);
        Variant v;
        (void)v.copy_from(*update.value);
        seen_.push_back({tag, update.quality, std::move(v)});
    }
    DWORD requested_rate() const override { return 500; }
    bool is_foreground() const override { return true; }
    bool is_background() const override { return false; }

    // Whether an update of `tag` with that quality (and value, when given) has come.
    bool saw(COPCTag* tag, Quality quality, const Variant* value = nullptr) const {
        std::lock_guard<std::mutex> guard(lock_);
        return std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) {
            return s.tag == tag && s.quality == quality && (value == nullptr || s.value == *value);
        });
    }

  private:
    struct Seen {
        COPCTag* tag;
        Quality quality;
        Variant value;
    };
    mutable std::mutex lock_;
    std::vector<Seen> seen_;
};

bool wait_for(const std::function<bool()>& pred, int limit_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// A plant of several devices on two lines, subscribed at 500 ms for a minute: values set in the
// PLCs show up, a silent station goes bad and comes back, and the lines carry nothing but reads
// of the subscribed blocks.
TEST(LinkPlant, SubscribedForAMinute) {
    Simulator one({"--station", "1", "--station", "2"});
    Simulator two({"--station", "3"});
    PlantFile plant;
    std::vector<std::string> ids;
    const int p1 = plant.port("Line1", one.path());
    const int p2 = plant.port("Line2", two.path());
    for (const auto& [port, name, station] :
         {std::tuple{p1, "Plc1", 1}, std::tuple{p1, "Plc2", 2}, std::tuple{p2, "Plc3", 3}}) {
        const int device =
            plant.device(port, {.name = name, .station = station, .read_timeout = 200});
        for (int a = 0; a < 3; ++a) {
            plant.item(device, item("W" + std::to_string(a), 10 * a, 3));
            ids.push_back(std::string(port == p1 ? "Line1." : "Line2.") + name + ".W" +
                          std::to_string(a));
        }
    }
    Server server(plant);
    PlantWatcher watcher;
    std::vector<ComPtr<COPCTag>> tags;
    for (const std::string& id : ids) {
        tags.push_back(server.tag(id));
        ASSERT_EQ(tags.back()->add_request(&watcher, 0, 500, false), S_OK);
    }
    ASSERT_EQ(server.scanner->activate(), S_OK);
    const auto start = std::chrono::steady_clock::now();

    const Variant v1(std::int16_t{0x123});
    one.ok("set 2 D 10 123");
    EXPECT_TRUE(wait_for([&] { return watcher.saw(tags[4].get(), OPC_QUALITY_GOOD, &v1); }));
    const Variant v2(std::int16_t{0x456});
    two.ok("set 3 D 20 456");
    EXPECT_TRUE(wait_for([&] { return watcher.saw(tags[8].get(), OPC_QUALITY_GOOD, &v2); }));

    one.ok("fault 1 noreply on");
    EXPECT_TRUE(wait_for([&] { return watcher.saw(tags[0].get(), OPC_QUALITY_COMM_FAILURE); }));
    one.ok("fault 1 none");
    const Variant v3(std::int16_t{0x789});
    one.ok("set 1 D 0 789");
    EXPECT_TRUE(wait_for([&] { return watcher.saw(tags[0].get(), OPC_QUALITY_GOOD, &v3); }));

    // The rest of the minute: the plant keeps running.
    std::this_thread::sleep_until(start + std::chrono::seconds(60));
    for (ComPtr<COPCTag>& t : tags) {
        ASSERT_EQ(t->remove_request(&watcher, 0), S_OK);
    }
    ASSERT_EQ(server.scanner->deactivate(), S_OK);

    for (Simulator* sim : {&one, &two}) {
        const auto requests = sim->requests();
        EXPECT_GT(requests.size(), 100u);
        for (const auto& f : requests) {
            const std::string body = f.bytes.substr(0, f.bytes.find('&'));
            EXPECT_TRUE(body.size() > 6 && body.substr(4, 3) == "DRD" &&
                        (body.substr(7) == "0000,01" || body.substr(7) == "0010,01" ||
                         body.substr(7) == "0020,01"))
                << f.bytes;
        }
    }
}

// A line that does not open gives its items bad quality (communication failure) rather than
// leaving their last value standing; a reconfigured tag tells its subscribers.
TEST(LinkTags, ALineThatDoesNotOpenReadsBadAndReconfigureTellsTheSubscribers) {
    PlantFile plant;
    const int port = plant.port("Line1", "/nonexistent/calvex-line");
    const int device = plant.device(port, {.name = "Plc1"});
    plant.item(device, item("A", 0, 3));
    Server server(plant);
    const ReadResult r = server.read("Line1.Plc1.A");
    EXPECT_EQ(r.error, S_OK);
    EXPECT_EQ(r.quality, OPC_QUALITY_COMM_FAILURE);
    EXPECT_TRUE(r.value.is_empty());

    struct StateWatcher final : TagSubscriber {
        void tag_updated(COPCTag*, DWORD, const TagUpdate&) override {}
        void tag_state_changed(COPCTag*) override { ++changes; }
        DWORD requested_rate() const override { return 60000; }
        bool is_foreground() const override { return true; }
        bool is_background() const override { return false; }
        std::atomic<int> changes{0};
    } watcher;
    ComPtr<COPCTag> tag = server.tag("Line1.Plc1.A");
    ASSERT_EQ(tag->add_request(&watcher, 0, 60000, false), S_OK);
    auto* link = dynamic_cast<LinkTag*>(tag.get());
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->reconfigure(), S_OK);
    EXPECT_EQ(watcher.changes.load(), 1);
    ASSERT_EQ(tag->remove_request(&watcher, 0), S_OK);
}
