// Block building, block parameters, block results and device states, without a line.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "driver/blocks.h"
#include "driver/device_state.h"
#include "driver/port_table.h"
#include "driver/transaction.h"
#include "platform/sync/clock.h"
#include "tests/driver/blocks_test_support.h"
#include "tests/support/blocked_wait_probe.h"
#include "tests/support/oracles.h"

namespace {

using blocks_test::blocks_of;
using blocks_test::BlockText;
using blocks_test::DeviceRow;
using blocks_test::parameters_record;
using blocks_test::requests_of;
using blocks_test::TestPort;

// ---------------------------------------------------------------------------------------------
// Block parameters.

struct ParametersCase {
    // Also becomes the test's name, with characters other than letters and digits turned into
    // underscores, so two rows must differ in more than their punctuation or spacing.
    const char* what;
    LONG plc_type;
    bool with_record;  // a DeviceParameters record with the limits below, named by ID 0
    // A LONG of which just the low 16 bits count, so a row can carry a value that looks large or
    // negative and still ends up as a small or capped limit.
    LONG limit;        // the record's value for all four limits
    OperationKind kind;
    DWORD area;
    // The most numbers one block may span: bits for the bit areas, registers for the word areas
    // and for the timer and counter areas.
    DWORD largest;
    // Expected to be the row's bit gap or word gap for reads, depending on the area, and 0 for
    // writes, since bridging a gap in a write would send values for numbers that were not asked
    // for.
    DWORD gap;
};

class BlockParametersTest : public ::testing::TestWithParam<ParametersCase> {};

// The record, where there is one, is stored before the device is added, and the limits are then
// asked from the device itself. No addresses or plan are involved, so a failing row points at the
// choice of limits and not at the grouping of addresses.
TEST_P(BlockParametersTest, LargestBlockAndGap) {
    const ParametersCase& c = GetParam();
    TestPort line;
    if (c.with_record) {
        ASSERT_EQ(line.parameters().device_parameters.apply(
                      parameters_record(2, c.limit, c.limit, c.limit, c.limit)),
                  S_OK);
    }
    DeviceRow row;
    row.plc_type = c.plc_type;
    // The two gaps differ on purpose: an answer of 7 shows that the bit gap was taken and 3 that
    // the word gap was, so a mix-up of the two cannot pass unnoticed.
    row.read_bit_gap = 7;
    row.read_word_gap = 3;
    const ComPtr<DeviceNode> device = line.add_device(row);
    BlockParameters p;
    ASSERT_EQ(block_parameters(*device, c.kind, c.area, &p), S_OK);
    EXPECT_EQ(p.largest, c.largest);
    EXPECT_EQ(p.gap, c.gap);
}

// Short names to keep the table rows readable; the plain tests further down use them too.
constexpr auto R = OperationKind::Read;
constexpr auto W = OperationKind::Write;

// A record's limit is cut to its low 16 bits, a 0 is taken as 1, and the cap comes on top. So
// 0x10004 gives 4, 0x20000 gives 0 and therefore 1, and -1 gives 65535, which the cap for read
// bits lowers to 512. The rows show caps of 512 bits for reads, 32 bits for writes and 32
// registers, while writes to timer and counter areas get a single register whatever the set says.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockParametersTest,
    ::testing::Values(
        // Built-in sets: type 0 (key 8 set) 64 bits / 32 words; type 1 512 bits; type 3 254
        // words capped to 32.
        ParametersCase{"type 0 read bits", 0, false, 0, R, kAreaX, 64, 7},
        ParametersCase{"type 0 read words", 0, false, 0, R, kAreaD, 32, 3},
        ParametersCase{"type 1 read bits", 1, false, 0, R, kAreaY, 512, 7},
        ParametersCase{"type 3 read words capped", 3, false, 0, R, kAreaD, 32, 3},
        ParametersCase{"type 4 read bits capped", 4, false, 0, R, kAreaL, 512, 7},
        ParametersCase{"type 2 write bits capped", 2, false, 0, W, kAreaR, 32, 0},
        ParametersCase{"type 2 write words", 2, false, 0, W, kAreaD, 32, 0},
        ParametersCase{"T status write one register", 2, false, 0, W, kAreaTStatus, 1, 0},
        ParametersCase{"C value write one register", 2, false, 0, W, kAreaCValue, 1, 0},
        ParametersCase{"T value read counts registers", 2, false, 0, R, kAreaTValue, 32, 3},
        ParametersCase{"T status read counts registers", 2, false, 0, R, kAreaTStatus, 32, 3},
        // A record replaces the whole set; the caps still apply to it.
        ParametersCase{"record read words", 2, true, 4, R, kAreaD, 4, 3},
        ParametersCase{"record 0 taken as 1", 2, true, 0, R, kAreaD, 1, 3},
        ParametersCase{"record above the cap", 2, true, 1000, R, kAreaXW, 32, 3},
        ParametersCase{"record low 16 bits", 2, true, 0x10004, R, kAreaD, 4, 3},
        ParametersCase{"record low 16 bits zero", 2, true, 0x20000, W, kAreaD, 1, 0},
        ParametersCase{"record negative is large", 2, true, -1, R, kAreaX, 512, 7}),
    [](const auto& info) {
        // Test names may hold just letters, digits and underscores, so the spaces of the
        // description have to go.
        std::string name = info.param.what;
        for (char& c : name) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char can have.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// 22 is the first number past the end and 0xFFFFFFFF the largest a DWORD can hold, so both ends of
// the refused range are tried, one with a read and one with a write.
TEST(BlockParameters, AreaAbove21IsRefused) {
    TestPort line;
    const ComPtr<DeviceNode> device = line.add_device({});
    BlockParameters p;
    EXPECT_EQ(block_parameters(*device, R, 22, &p), E_INVALIDARG);
    EXPECT_EQ(block_parameters(*device, W, 0xFFFFFFFF, &p), E_INVALIDARG);
}

// A parameters ID that names no record keeps the built-in set of the PlcType and the flags off;
// ID 0 names the record with ID 2.
TEST(BlockParameters, ParametersIdNamingNoRecordKeepsTheBuiltInSet) {
    TestPort line;
    // The record's read limits are 16 bits and 4 words, well below the 64 and 32 built in for type
    // 0, so the block lengths further down tell which of the two sets a device used.
    ASSERT_EQ(line.parameters().device_parameters.apply(
                  parameters_record(2, 16, 4, 8, 2, /*swap=*/true, /*reverse=*/true)),
              S_OK);
    DeviceRow missing;
    missing.plc_type = 0;
    missing.parameters_id = 99;
    DeviceRow named;
    named.plc_type = 0;
    named.parameters_id = 0;
    const ComPtr<DeviceNode> a = line.add_device(missing);
    const ComPtr<DeviceNode> b = line.add_device(named);

    EXPECT_FALSE(a->swap_words());
    EXPECT_FALSE(a->reverse_bits());
    EXPECT_TRUE(b->swap_words());
    EXPECT_TRUE(b->reverse_bits());

    // Both devices go into the same sets and the same plan, which also shows that the limits are
    // looked up per device and not once for the whole plan.
    AddressSets sets;
    for (const auto& d : {a, b}) {
        ASSERT_EQ(sets.add(d, kAreaD, 0, 10), S_OK);
        ASSERT_EQ(sets.add(d, kAreaX, 0, 100), S_OK);
    }
    BlockPlan plan;
    ASSERT_EQ(plan.build(sets, R), S_OK);
    // With the built-in 64 bits, the 100 bits split into 64 and 36, and the 10 words fit in one
    // block of at most 32.
    EXPECT_EQ(blocks_of(plan, *a), (std::vector<BlockText>{{0, 0, 64}, {0, 64, 36}, {7, 0, 10}}));
    // With the record's limits, the 100 bits make six blocks of 16 and a last one of 4, and the 10
    // words split into 4, 4 and 2.
    EXPECT_EQ(blocks_of(plan, *b), (std::vector<BlockText>{{0, 0, 16},
                                                           {0, 16, 16},
                                                           {0, 32, 16},
                                                           {0, 48, 16},
                                                           {0, 64, 16},
                                                           {0, 80, 16},
                                                           {0, 96, 4},
                                                           {7, 0, 4},
                                                           {7, 4, 4},
                                                           {7, 8, 2}}));
}

// ---------------------------------------------------------------------------------------------
// Address sets.

TEST(AddressSets, RegistersEveryNumberOnceIn16BitArithmetic) {
    TestPort line;
    const ComPtr<DeviceNode> device = line.add_device({});
    AddressSets sets;
    EXPECT_EQ(sets.add(device, kAreaD, 100, 3), S_OK);
    EXPECT_EQ(sets.add(device, kAreaD, 101, 3), S_OK);  // 101, 102 again, 103 new
    // The second number is 65535 + 1, which wraps to 0 instead of being refused. As the set is
    // ordered, that 0 comes first in the expected list although it was added last.
    EXPECT_EQ(sets.add(device, kAreaD, 65535, 2), S_OK);
    // One entry per device and area: the three calls for the same device merge into it, they do
    // not append new ones.
    ASSERT_EQ(sets.area(kAreaD).size(), 1u);
    const std::set<WORD> expected = {0, 100, 101, 102, 103, 65535};
    EXPECT_EQ(sets.area(kAreaD)[0].addresses, expected);
    EXPECT_TRUE(sets.area(kAreaX).empty());
}

// S_FALSE is a success code, so a caller that only tests for failure will not notice that nothing
// was registered. The two types are chosen to differ both ways: type 0 takes ZW but not S, type 1
// takes S but not ZW.
TEST(AddressSets, AreasNotAdmittedForThePlcTypeAreNotRegistered) {
    TestPort line;
    DeviceRow type0;
    type0.plc_type = 0;
    DeviceRow type1;
    type1.plc_type = 1;
    const ComPtr<DeviceNode> d0 = line.add_device(type0);
    const ComPtr<DeviceNode> d1 = line.add_device(type1);
    AddressSets sets;
    EXPECT_EQ(sets.add(d0, kAreaS, 0, 1), S_FALSE);
    EXPECT_EQ(sets.add(d0, kAreaF, 0, 1), S_FALSE);
    EXPECT_EQ(sets.add(d0, kAreaZW, 0, 1), S_OK);
    EXPECT_EQ(sets.add(d1, kAreaZW, 0, 1), S_FALSE);
    EXPECT_EQ(sets.add(d1, kAreaS, 0, 1), S_OK);
    EXPECT_EQ(sets.add(d1, kAreaD, 0, 0), S_FALSE);  // nothing to register
    EXPECT_EQ(sets.add(d1, 22, 0, 1), E_INVALIDARG);
    EXPECT_EQ(sets.add(nullptr, kAreaD, 0, 1), E_INVALIDARG);
    // The size test comes first so that the index is not evaluated on an empty list. The one entry
    // must belong to d1, because the attempt for d0 was turned down.
    EXPECT_TRUE(sets.area(kAreaS).size() == 1 && sets.area(kAreaS)[0].device.get() == d1.get());
    EXPECT_TRUE(sets.area(kAreaF).empty());
    // Neither the count of 0 nor the null device may leave an entry behind, not even one with an
    // empty address set.
    EXPECT_TRUE(sets.area(kAreaD).empty());
}

// ---------------------------------------------------------------------------------------------
// Building blocks.

struct BuildCase {
    const char* what;
    LONG plc_type;
    // The most unasked numbers a read block may run over to reach the next wanted one. From 102 to
    // 110 there are seven of them, 103 to 109, so a gap of 7 joins the two into one block of 11
    // registers starting at 100, and a gap of 6 leaves two blocks.
    WORD word_gap;
    // Counts bits in the same way: from 3 to 20 there are 16 unasked bits, which a gap of 20
    // bridges, but from 20 to 50 there are 29, which it does not.
    WORD bit_gap;
    OperationKind kind;
    DWORD area;
    std::vector<WORD> addresses;
    // Written as area, first number and count, in the order the plan must hold them. Blocks follow
    // ascending numbers and do not join across the wrap: 65535 and 0 give two blocks, with 0
    // first.
    std::vector<BlockText> blocks;
    // Bit areas are read in whole 16-bit words, so the counts differ from those in the blocks.
    // Bits 64 to 99 lie in words 4, 5 and 6, hence "XW0004,03" for a block of 36 bits. Bits 3 to
    // 20 touch words 0 and 1, hence a count of 02.
    std::vector<std::string> requests;  // up to "&"; empty: not checked
};

class BuildBlocksTest : public ::testing::TestWithParam<BuildCase> {};

// The limit on the block length also holds where the gap would allow more: with a gap of 100, the
// registers 0, 31 and 32 still split after 31, because 0 to 31 already fills the 32 allowed.
TEST_P(BuildBlocksTest, GroupsTheAddresses) {
    const BuildCase& c = GetParam();
    TestPort line;
    DeviceRow row;
    row.plc_type = c.plc_type;
    row.read_word_gap = c.word_gap;
    row.read_bit_gap = c.bit_gap;
    const ComPtr<DeviceNode> device = line.add_device(row);
    AddressSets sets;
    for (const WORD a : c.addresses) {
        // Numbers are added one at a time, so the grouping seen below comes from the plan alone
        // and not from the ranges passed in.
        ASSERT_EQ(sets.add(device, c.area, a, 1), S_OK);
    }
    BlockPlan plan;
    ASSERT_EQ(plan.build(sets, c.kind), S_OK);
    EXPECT_EQ(plan.kind(), c.kind);
    EXPECT_EQ(blocks_of(plan, *device), c.blocks);
    if (!c.requests.empty()) {
        EXPECT_EQ(requests_of(plan, *device), c.requests);
    }
}

std::vector<WORD> range(WORD first, WORD count) {
    std::vector<WORD> out;
    for (WORD i = 0; i < count; ++i) {
        // The sum of two WORDs is an int; the cast brings it back to 16 bits, so a range running
        // past 65535 would go on at 0.
        out.push_back(static_cast<WORD>(first + i));
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuildBlocksTest,
    ::testing::Values(
        BuildCase{"gap 10 bridges to 110",
                  2,
                  10,
                  0,
                  R,
                  kAreaD,
                  {100, 101, 102, 110},
                  {{7, 100, 11}},
                  {"(A01DRD0100,11&"}},
        BuildCase{"gap 5 does not",
                  2,
                  5,
                  0,
                  R,
                  kAreaD,
                  {100, 101, 102, 110},
                  {{7, 100, 3}, {7, 110, 1}},
                  {"(A01DRD0100,03&", "(A01DRD0110,01&"}},
        BuildCase{"gap 7 is exactly enough",
                  2,
                  7,
                  0,
                  R,
                  kAreaD,
                  {100, 101, 102, 110},
                  {{7, 100, 11}},
                  {}},
        BuildCase{"gap 6 is one short",
                  2,
                  6,
                  0,
                  R,
                  kAreaD,
                  {100, 101, 102, 110},
                  {{7, 100, 3}, {7, 110, 1}},
                  {}},
        BuildCase{"largest block cuts before the gap",
                  2,
                  100,
                  0,
                  R,
                  kAreaD,
                  {0, 31, 32},
                  {{7, 0, 32}, {7, 32, 1}},
                  {}},
        BuildCase{"X bits type 0",
                  0,
                  0,
                  0,
                  R,
                  kAreaX,
                  range(0, 100),
                  {{0, 0, 64}, {0, 64, 36}},
                  {"(A01DRXW0000,04&", "(A01DRXW0004,03&"}},
        BuildCase{"X bits type 1",
                  1,
                  0,
                  0,
                  R,
                  kAreaX,
                  range(0, 100),
                  {{0, 0, 100}},
                  {"(A01DRXW0000,07&"}},
        BuildCase{"bit gap",
                  2,
                  0,
                  20,
                  R,
                  kAreaY,
                  {3, 20, 50},
                  {{1, 3, 18}, {1, 50, 1}},
                  {"(A01DRYW0000,02&", "(A01DRYW0003,01&"}},
        BuildCase{"T value write one register each",
                  2,
                  0,
                  0,
                  W,
                  kAreaTValue,
                  {5, 6, 7},
                  {{5, 5, 1}, {5, 6, 1}, {5, 7, 1}},
                  {"(A01DWT0005,1,0000,00&", "(A01DWT0006,1,0000,00&", "(A01DWT0007,1,0000,00&"}},
        BuildCase{"C status write one register each",
                  2,
                  0,
                  0,
                  W,
                  kAreaCStatus,
                  {1, 2},
                  {{4, 1, 1}, {4, 2, 1}},
                  {"(A01DWC0001,1,0000&", "(A01DWC0002,1,0000&"}},
        BuildCase{"write ignores the read gap",
                  2,
                  10,
                  0,
                  W,
                  kAreaD,
                  {100, 101, 103},
                  {{7, 100, 2}, {7, 103, 1}},
                  {"(A01DWD0100,2,0000,0000&", "(A01DWD0103,1,0000&"}},
        BuildCase{"write bits at most 32",
                  2,
                  0,
                  0,
                  W,
                  kAreaR,
                  range(10, 40),
                  {{2, 10, 32}, {2, 42, 8}},
                  {}},
        BuildCase{"area 14 type 0 reads ZW",
                  0,
                  0,
                  0,
                  R,
                  kAreaZW,
                  {1},
                  {{14, 1, 1}},
                  {"(A01DRZW0001,01&"}},
        BuildCase{
            "area 14 type 2 reads W", 2, 0, 0, R, kAreaZW, {1}, {{14, 1, 1}}, {"(A01DRW0001,01&"}},
        BuildCase{"wrapped numbers start at 0",
                  2,
                  0,
                  0,
                  R,
                  kAreaD,
                  {65535, 0},
                  {{7, 0, 1}, {7, 65535, 1}},
                  {}}),
    [](const auto& info) {
        // The names have to be unique within this table as well, or the suite cannot be
        // registered.
        std::string name = info.param.what;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(BuildBlocks, ReadMaxWords4CutsTenRegistersIntoThree) {
    TestPort line;
    // The limit of 4 applies to read words. The others are set far higher so that a mix-up of the
    // limits would leave the ten registers in a single block.
    ASSERT_EQ(line.parameters().device_parameters.apply(parameters_record(2, 800, 4, 800, 100)),
              S_OK);
    const ComPtr<DeviceNode> device = line.add_device({});
    AddressSets sets;
    ASSERT_EQ(sets.add(device, kAreaD, 100, 10), S_OK);
    BlockPlan plan;
    ASSERT_EQ(plan.build(sets, R), S_OK);
    // Registers 100 to 109 are cut from the low end, so the short block of 2 comes last.
    EXPECT_EQ(blocks_of(plan, *device),
              (std::vector<BlockText>{{7, 100, 4}, {7, 104, 4}, {7, 108, 2}}));
}

TEST(BuildBlocks, AreasInTheFixedOrderDevicesAndPortsInOrderOfFirstUse) {
    TestPort one("/dev/null", 9600, u"One");
    TestPort two("/dev/null", 9600, u"Two");
    // Devices a and c share port One, and b, created between them, sits on port Two, so a plan
    // that merely listed devices in sequence would not group them correctly.
    const ComPtr<DeviceNode> a = one.add_device({});
    const ComPtr<DeviceNode> b = two.add_device({});
    const ComPtr<DeviceNode> c = one.add_device({});
    AddressSets sets;
    // Registration order is not block order.
    for (const DWORD area : {kAreaF, kAreaD, kAreaTValue, kAreaTStatus, kAreaS, kAreaX, kAreaXW,
                             kAreaL, kAreaZW, kAreaRW}) {
        // One register in each of ten areas, all for the same device, so that this device alone
        // shows the complete order of these areas.
        ASSERT_EQ(sets.add(a, area, 0, 1), S_OK);
    }
    ASSERT_EQ(sets.add(b, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(sets.add(c, kAreaX, 0, 1), S_OK);
    BlockPlan plan;
    ASSERT_EQ(plan.build(sets, R), S_OK);
    // Ten blocks for a and one each for b and c; no block is shared between devices, even for the
    // same area and number.
    EXPECT_EQ(plan.block_count(), 12u);
    std::vector<DWORD> areas;
    for (const BlockText& t : blocks_of(plan, *a)) {
        areas.push_back(t.area);
    }
    // X comes first and RW last although F was registered first. The order belongs to the plan and
    // does not simply follow the area numbers, as 11 stands before 3.
    EXPECT_EQ(areas, (std::vector<DWORD>{0, 11, 3, 19, 8, 10, 5, 7, 14, 21}));
    // X of c comes first: port One (a, c) before port Two (b).
    ASSERT_EQ(plan.ports().size(), 2u);
    EXPECT_EQ(plan.ports()[0].port.get(), one.port().get());
    // Devices are kept below their port, so a and c end up in one entry even though b was
    // registered before c.
    ASSERT_EQ(plan.ports()[0].devices.size(), 2u);
    EXPECT_EQ(plan.ports()[0].devices[0].device.get(), a.get());
    EXPECT_EQ(plan.ports()[0].devices[1].device.get(), c.get());
    EXPECT_EQ(plan.ports()[1].port.get(), two.port().get());
}

TEST(BuildBlocks, AFrameThatCannotBeBuiltDiscardsTheWholePlan) {
    TestPort line;
    const ComPtr<DeviceNode> device = line.add_device({});
    AddressSets sets;
    ASSERT_EQ(sets.add(device, kAreaX, 0, 1), S_OK);
    ASSERT_EQ(sets.add(device, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(sets.add(device, kAreaD, 100, 1), S_OK);
    BlockPlan plan;
    // A good plan is built first so that the failing build has something to replace: after it the
    // plan must be empty, not still hold these three blocks.
    ASSERT_EQ(plan.build(sets, R), S_OK);
    ASSERT_EQ(plan.block_count(), 3u);

    for (const HRESULT failure : {E_FAIL, E_OUTOFMEMORY}) {
        int built = 0;
        const auto builder = [&](RegisterBlock& block, const StationAddress& station) {
            // The first two frames are really built and the third one fails, so the plan has
            // finished work to throw away. The builder's own error code must come back unchanged,
            // which is why two different codes are tried.
            return ++built == 3 ? failure : build_block_frame(block, station);
        };
        EXPECT_EQ(plan.build(sets, R, builder), failure);
        EXPECT_EQ(built, 3);
        EXPECT_TRUE(plan.empty());
        EXPECT_EQ(plan.block_count(), 0u);
    }
}

TEST(BuildBlocks, ADeviceBelowNoPortFailsThePlan) {
    DeviceRecord r;
    r.Name = u"Loose";
    r.PlcType = 2;
    const ComPtr<DeviceNode> loose = make_com<DeviceNode>(u"Loose");
    // The node is made directly and never added below a port, while the record itself is applied
    // without error.
    ASSERT_EQ(loose->apply(r, ConfigContext{}), S_OK);
    AddressSets sets;
    // Registering addresses does not need a port. The lack of one shows up only when the plan is
    // built, so callers must check the result of build and not rely on add.
    ASSERT_EQ(sets.add(loose, kAreaD, 0, 1), S_OK);
    BlockPlan plan;
    EXPECT_EQ(plan.build(sets, R), E_FAIL);
    EXPECT_TRUE(plan.empty());
}

TEST(BuildBlocks, PutWordsAndBitsWalkTheWriteBlocks) {
    TestPort line;
    // The last two limits hold for writes. At 2 they make each run of three spread over two
    // blocks, so the puts below have to cross a block boundary.
    ASSERT_EQ(line.parameters().device_parameters.apply(parameters_record(2, 800, 32, 2, 2)), S_OK);
    const ComPtr<DeviceNode> device = line.add_device({});
    AddressSets sets;
    ASSERT_EQ(sets.add(device, kAreaD, 100, 3), S_OK);
    ASSERT_EQ(sets.add(device, kAreaY, 18, 3), S_OK);
    BlockPlan plan;
    ASSERT_EQ(plan.build(sets, W), S_OK);
    // Y precedes D here although D was registered first, and the texts expected further down come
    // in this same order.
    ASSERT_EQ(blocks_of(plan, *device),
              (std::vector<BlockText>{{1, 18, 2}, {1, 20, 1}, {7, 100, 2}, {7, 102, 1}}));

    const std::array<WORD, 3> words = {0x1234, 0xABCD, 0x0005};
    // One call fills two blocks: 0x1234 and 0xABCD go to the block at 100, and 0x0005 goes to the
    // block at 102.
    ASSERT_EQ(plan.put_words(*device, kAreaD, 100, words), S_OK);
    const std::array<bool, 3> bits = {true, false, true};
    ASSERT_EQ(plan.put_bits(*device, kAreaY, 18, bits), S_OK);
    const std::vector<std::string> texts = requests_of(plan, *device);
    // Y numbers are written in hexadecimal, so 18 and 20 appear as 0012 and 0014, while D numbers
    // stay decimal. A bit takes a field of four digits just as a register does.
    EXPECT_EQ(texts, (std::vector<std::string>{"(A01DWY0012,2,0001,0000&", "(A01DWY0014,1,0001&",
                                               "(A01DWD0100,2,1234,ABCD&", "(A01DWD0102,1,0005&"}));
    // The sum checks were refreshed.
    for (const RegisterBlock& b : plan.find_device(*device)->blocks) {
        const std::string_view t = b.request.text();
        // The sum covers the text up to and including the "&", and its two digits follow directly
        // after. A put that changed the values but kept the old sum would fail here.
        const std::size_t sum_at = t.find('&') + 1;
        EXPECT_EQ(t.substr(sum_at, 2), test_support::sum_text(t.substr(0, sum_at))) << t;
    }

    // 102 is in the plan but 103 is not, and in the next call 99 lies just before the first block.
    // A range has to be covered by write blocks from end to end.
    EXPECT_EQ(plan.put_words(*device, kAreaD, 102, std::array<WORD, 2>{1, 2}), E_FAIL);
    EXPECT_EQ(plan.put_words(*device, kAreaD, 99, std::array<WORD, 1>{1}), E_FAIL);
    // A bit area given to put_words and a plan built for reading are both E_INVALIDARG, which
    // separates a wrong kind of call from numbers that are simply not in the plan.
    EXPECT_EQ(plan.put_words(*device, kAreaY, 18, std::array<WORD, 1>{1}), E_INVALIDARG);
    BlockPlan read;
    ASSERT_EQ(read.build(sets, R), S_OK);
    EXPECT_EQ(read.put_words(*device, kAreaD, 100, words), E_INVALIDARG);
}

// Only what was put is sent: blocks are cut to their runs of put registers (bits), a block
// without any is dropped, and so is a device (and a port) left without blocks.
TEST(BuildBlocks, KeepPutSendsOnlyTheRegistersThatReceivedValues) {
    TestPort line;
    const ComPtr<DeviceNode> device = line.add_device({});
    const ComPtr<DeviceNode> idle = line.add_device({});
    AddressSets sets;
    ASSERT_EQ(sets.add(device, kAreaD, 100, 6), S_OK);  // one block of six
    ASSERT_EQ(sets.add(device, kAreaD, 200, 2), S_OK);  // nothing put: dropped
    ASSERT_EQ(sets.add(device, kAreaY, 16, 4), S_OK);   // bits 16 to 19
    ASSERT_EQ(sets.add(idle, kAreaD, 0, 1), S_OK);      // nothing put: its device goes
    BlockPlan plan;
    ASSERT_EQ(plan.build(sets, W), S_OK);
    // Together with the next put this leaves 102, 103 and 105 without values. The block of six
    // must then become two, 100 to 101 and 104 alone, because sending it whole would overwrite
    // registers nobody set.
    ASSERT_EQ(plan.put_words(*device, kAreaD, 100, std::array<WORD, 2>{0x1111, 0x2222}), S_OK);
    ASSERT_EQ(plan.put_words(*device, kAreaD, 104, std::array<WORD, 1>{0x5555}), S_OK);
    // Bit 18 is put as false, and that counts as a value: it must be sent as 0000, unlike bits 16
    // and 19, which received nothing and are cut off.
    ASSERT_EQ(plan.put_bits(*device, kAreaY, 17, std::array<bool, 2>{true, false}), S_OK);

    ASSERT_EQ(plan.keep_put(), S_OK);
    // The lookup returns null once the device has gone, so code that keeps using a plan after
    // keep_put has to check for it.
    EXPECT_EQ(plan.find_device(*idle), nullptr);
    EXPECT_EQ(requests_of(plan, *device),
              (std::vector<std::string>{"(A01DWY0011,2,0001,0000&", "(A01DWD0100,2,1111,2222&",
                                        "(A01DWD0104,1,5555&"}));
    // Cutting a block changes its first number, its count and its values, so the sum check must
    // match the new text.
    for (const RegisterBlock& b : plan.find_device(*device)->blocks) {
        const std::string_view t = b.request.text();
        const std::size_t sum_at = t.find('&') + 1;
        EXPECT_EQ(t.substr(sum_at, 2), test_support::sum_text(t.substr(0, sum_at))) << t;
    }

    // A plan where nothing was put sends nothing at all.
    BlockPlan none;
    ASSERT_EQ(none.build(sets, W), S_OK);
    // Having nothing to send is a success, not an error; the caller learns of it from the empty
    // plan.
    ASSERT_EQ(none.keep_put(), S_OK);
    EXPECT_TRUE(none.empty());
    BlockPlan read;
    ASSERT_EQ(read.build(sets, R), S_OK);
    EXPECT_EQ(read.keep_put(), E_INVALIDARG);
}

// ---------------------------------------------------------------------------------------------
// Block results.

BlockResult result_of(DWORD area, WORD first, WORD count, BlockState state, std::string_view data,
                      std::uint64_t time) {
    BlockResult r;
    r.area = area;
    r.first = first;
    r.count = count;
    r.state = state;
    r.request_time = FILETIME{time};
    // EXPECT and not ASSERT, because ASSERT leaves the function with a bare return, which does not
    // compile in a function that returns a value. The data is the reply's text with four
    // hexadecimal digits per register.
    EXPECT_EQ(r.reply.assign(as_bytes(data)), S_OK);
    return r;
}

TEST(BlockResults, QualityFollowsTheState) {
    BlockResult r;
    // Success is the one state that gives 0xC0; the three ways to fail share 0x18, so the quality
    // alone does not tell them apart.
    const std::pair<BlockState, Quality> table[] = {{BlockState::Success, 0xC0},
                                                    {BlockState::Offline, 0x18},
                                                    {BlockState::SystemError, 0x18},
                                                    {BlockState::NoReply, 0x18}};
    for (const auto& [state, quality] : table) {
        r.state = state;
        EXPECT_EQ(r.quality(), quality);
    }
}

TEST(BlockResults, FindsTheFirstResultHoldingAnAddress) {
    TestPort line;
    const ComPtr<DeviceNode> device = line.add_device({});
    const ComPtr<DeviceNode> other = line.add_device({});
    std::vector<BlockResult> list;
    // This result holds 100 to 103 and the next one 102 to 105, so 102 and 103 are in both and the
    // order of the list decides which is found.
    list.push_back(result_of(kAreaD, 100, 4, BlockState::Success, "0001000200030004", 10));
    list.push_back(result_of(kAreaD, 102, 4, BlockState::NoReply, "", 20));  // overlaps
    list.push_back(result_of(kAreaXW, 100, 1, BlockState::Success, "00FF", 30));
    BlockResults results;
    ASSERT_EQ(results.append(device, std::move(list)), S_OK);

    const BlockResult* r = nullptr;
    WORD left = 0;
    // The count left includes the number asked for: 103 is the last of 100 to 103, so 1 is left. A
    // caller can take that many values before it has to search again.
    ASSERT_EQ(results.find(*device, kAreaD, 103, &r, &left), S_OK);
    EXPECT_EQ(r->first, 100);
    EXPECT_EQ(left, 1);
    // The result found here is one without a reply. Finding a result says nothing about its
    // success, so the caller has to look at its state before using the data.
    ASSERT_EQ(results.find(*device, kAreaD, 105, &r, &left), S_OK);
    EXPECT_EQ(r->first, 102);
    EXPECT_EQ(left, 1);
    ASSERT_EQ(results.find(*device, kAreaXW, 100, &r, &left), S_OK);
    EXPECT_EQ(r->area, kAreaXW);
    // The four misses differ in their cause: a number just past the last result, one just before
    // the first, an area without results, and a device that was never appended.
    EXPECT_EQ(results.find(*device, kAreaD, 106, &r, &left), E_FAIL);
    EXPECT_EQ(results.find(*device, kAreaD, 99, &r, &left), E_FAIL);
    EXPECT_EQ(results.find(*device, kAreaYW, 100, &r, &left), E_FAIL);
    EXPECT_EQ(results.find(*other, kAreaD, 100, &r, &left), E_FAIL);
}

TEST(BlockResults, WordsAcrossTwoResultsTakeTheLaterTimeAndTheLowerQuality) {
    TestPort line;
    const ComPtr<DeviceNode> device = line.add_device({});
    std::vector<BlockResult> list;
    // The times fall from 50 to 30 along the list, so taking the time of the last result touched
    // would give a wrong answer where the latest is expected.
    list.push_back(result_of(kAreaD, 100, 2, BlockState::Success, "00010002", 50));
    list.push_back(result_of(kAreaD, 102, 2, BlockState::Success, "00030004", 40));
    list.push_back(result_of(kAreaD, 104, 2, BlockState::Offline, "", 30));
    BlockResults results;
    ASSERT_EQ(results.append(device, std::move(list)), S_OK);

    std::array<WORD, 3> words{};
    FILETIME t{};
    Quality q = 0;
    // 101 comes from the first result and 102 and 103 from the second. The later of their times is
    // 50, and both have quality 0xC0.
    ASSERT_EQ(results.get_words(*device, kAreaD, 101, words, &t, &q), S_OK);
    EXPECT_EQ(words, (std::array<WORD, 3>{2, 3, 4}));
    EXPECT_EQ(t.ticks, 50u);
    EXPECT_EQ(q, 0xC0);

    // Filled with 7 beforehand to make visible which elements are written. Register 103 delivers
    // 4; 104 belongs to the offline block, so its element keeps the 7.
    std::array<WORD, 2> failed = {7, 7};
    // The call succeeds even though part of the range failed to read; the quality of 0x18 is the
    // sign of it. The time is the later of 40 and 30.
    ASSERT_EQ(results.get_words(*device, kAreaD, 103, failed, &t, &q), S_OK);
    EXPECT_EQ(failed, (std::array<WORD, 2>{4, 7}));  // nothing taken from the failed block
    EXPECT_EQ(t.ticks, 40u);
    EXPECT_EQ(q, 0x18);

    std::array<WORD, 3> beyond{};
    // 104 and 105 are held but 106 is not, and a number without any result fails the call, unlike
    // one whose result is a failed read.
    EXPECT_EQ(results.get_words(*device, kAreaD, 104, beyond, &t, &q), E_FAIL);
    std::array<bool, 1> bits{};
    EXPECT_EQ(results.get_bits(*device, kAreaD, 100, bits, &t, &q), E_INVALIDARG);
}

// ---------------------------------------------------------------------------------------------
// Device states.

class DeviceStateTest : public ::testing::Test {
  protected:
    // Must stay declared before scoped_: members are destroyed in reverse order, so the clock
    // outlives the object that refers to it.
    ManualClock clock_;
    ScopedClock scoped_{clock_};
};

TEST_F(DeviceStateTest, TheFailureLimitTakesTheDeviceOfflineForTheOfflineTime) {
    const ComPtr<DeviceState> state = make_com<DeviceState>(3, 5000);
    // The second round shows that a device coming back gets its full allowance of three failures
    // again and is not taken offline by the first new one.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(state->available());
        state->report_failure();
        state->report_failure();
        EXPECT_EQ(state->failure_count(), 2);
        EXPECT_TRUE(state->available());
        state->report_failure();
        EXPECT_TRUE(state->offline());
        EXPECT_EQ(state->retry_time(), filetime_add_ms(clock_.now(), 5000));
        EXPECT_FALSE(state->available());
        // One millisecond short of the 5000, the device is still offline. After the next one,
        // exactly at the retry time, it is available, so the retry time itself counts as reached.
        clock_.advance(4999);
        EXPECT_FALSE(state->available());
        clock_.advance(1);
        EXPECT_TRUE(state->available());  // the retry time has come: back on the line
        EXPECT_FALSE(state->offline());
        EXPECT_EQ(state->failure_count(), 0);
    }
}

TEST_F(DeviceStateTest, ASuccessStartsTheCountAgain) {
    const ComPtr<DeviceState> state = make_com<DeviceState>(3, 5000);
    state->report_failure();
    state->report_failure();
    // Without the reset, the two failures before and the two after would add up to four, above the
    // limit of 3.
    state->report_success();
    EXPECT_EQ(state->failure_count(), 0);
    state->report_failure();
    state->report_failure();
    EXPECT_TRUE(state->available());
}

TEST_F(DeviceStateTest, OfflineTimeZeroNeverGoesOffline) {
    for (const LONG limit : {0, 1, 3}) {
        const ComPtr<DeviceState> state = make_com<DeviceState>(limit, 0);
        for (int i = 0; i < 10; ++i) {
            state->report_failure();
            EXPECT_TRUE(state->available());
        }
        // Failures are not even counted while the offline time is 0, whatever the limit; otherwise
        // ten of them would show here.
        EXPECT_EQ(state->failure_count(), 0);
    }
}

TEST_F(DeviceStateTest, FailureLimitZeroGoesOfflineAtTheFirstFailure) {
    // A limit of 0 does not switch the feature off; it acts like a limit of 1. The offline time is
    // what turns it off.
    const ComPtr<DeviceState> state = make_com<DeviceState>(0, 100);
    state->report_failure();
    EXPECT_FALSE(state->available());
}

TEST_F(DeviceStateTest, ASetBackClockDoesNotBringTheDeviceBackEarly) {
    const ComPtr<DeviceState> state = make_com<DeviceState>(1, 1000);
    state->report_failure();
    // The clock now stands 61 seconds before the retry time. Being earlier than the moment of the
    // failure must not be mistaken for the wait being over.
    clock_.set_now(filetime_add_ms(clock_.now(), -60000));
    EXPECT_FALSE(state->available());
}

TEST_F(DeviceStateTest, TheDeviceLockIsTakenByOneAtATime) {
    const ComPtr<DeviceState> state = make_com<DeviceState>(0, 0);
    // A lock of the table waits through the clock, where the probe below sees the second taker.
    ASSERT_TRUE(state->uses_counted_lock());
    ASSERT_EQ(state->lock(), S_OK);
    // Installed over the fixture's manual clock, to which it hands every call.
    test_support::BlockedWaitProbe probe;
    // Atomic because one thread sets it while the other reads it.
    std::atomic<bool> second{false};
    std::thread other([&] {
        EXPECT_EQ(state->lock(), S_OK);
        second = true;
        state->unlock();
    });
    // The other thread found the lock taken and waits for it.
    EXPECT_TRUE(probe.await_blocked(other.get_id())) << "the second taker did not wait";
    // This check means something only after the probe has seen the thread blocked; before that,
    // the flag could be false simply because the thread had not started.
    EXPECT_FALSE(second.load());
    // The lock has to be given back before the join, or the other thread would wait for it forever
    // and the test would hang.
    state->unlock();
    other.join();
    EXPECT_TRUE(second.load());
}

TEST_F(DeviceStateTest, StatesMadeFromTheDeviceRecord) {
    TestPort line;
    DeviceRow row;
    row.failure_limit = 4;
    row.offline_time = 2500;
    const ComPtr<DeviceNode> device = line.add_device(row);
    DeviceStateTable table;
    ComPtr<DeviceState> a;
    ComPtr<DeviceState> b;
    ASSERT_EQ(table.get(device, &a), S_OK);
    ASSERT_EQ(table.get(device, &b), S_OK);
    // The same object and not an equal copy: the failure count and the device lock work only if
    // all users of a device share one state.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->failure_limit(), 4);
    EXPECT_EQ(a->offline_time(), 2500);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.remove(*device), S_OK);
    EXPECT_EQ(table.remove(*device), S_FALSE);
    ASSERT_EQ(table.get(device, &b), S_OK);
    // The comparison is reliable because a still holds the old state, so its address cannot have
    // been reused for the new one. It also shows that removal from the table does not destroy a
    // state that is in use.
    EXPECT_NE(a.get(), b.get());
}

// ---------------------------------------------------------------------------------------------
// Ports whose device is gone.

TEST(PortTable, DiscardDropsOnlyThePortTheTableStillHolds) {
    TestPort line;
    // The table gets its lines from this function, so the test needs no real device and receives a
    // new object for each one the table has to create.
    PortTable table([](const PortNode&, ComPtr<ISerialLine>* serial) {
        *serial = make_com<SerialPort>();
        return S_OK;
    });
    ComPtr<ISerialLine> first;
    ASSERT_EQ(table.get(line.port(), &first), S_OK);
    // A line for the same port that the table did not hand out. Matching by port alone would drop
    // the good entry, so discard has to compare the line object too.
    const ComPtr<SerialPort> stranger = make_com<SerialPort>();
    EXPECT_EQ(table.discard(*line.port(), *stranger), S_FALSE);
    EXPECT_EQ(table.size(), 1u);

    EXPECT_EQ(table.discard(*line.port(), *first), S_OK);
    EXPECT_EQ(table.size(), 0u);
    ComPtr<ISerialLine> second;
    ASSERT_EQ(table.get(line.port(), &second), S_OK);
    // The variable first keeps the discarded line alive, so the new one cannot land at its address
    // and make the two look equal.
    EXPECT_NE(second.get(), first.get());
    // A late transaction on the old port does not drop the port opened since.
    EXPECT_EQ(table.discard(*line.port(), *first), S_FALSE);
    EXPECT_EQ(table.size(), 1u);
    // The port lock was given back.
    EXPECT_EQ(first->lock(), S_OK);
    EXPECT_EQ(first->unlock(), S_OK);
}

TEST(PortTable, DeviceGoneErrors) {
    // Errors a port reports when its hardware has disappeared, for example when a USB adapter is
    // pulled out.
    for (const DWORD e : {EIO, ENODEV, ENXIO}) {
        EXPECT_TRUE(is_device_gone_error(e)) << e;
    }
    // These include no error at all and conditions such as EAGAIN or ETIMEDOUT, which a port that
    // is still present can report too.
    for (const DWORD e : {0, EBADF, EAGAIN, ETIMEDOUT, EBUSY, ENOENT}) {
        EXPECT_FALSE(is_device_gone_error(e)) << e;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(InterFrameDelay, Table) {
    struct Case {
        std::size_t length;
        DWORD baud;
        DWORD ms;
    };
    // The rows sit on both sides of the limits. From 19200 baud the delay is 5 ms for lengths
    // below 10 and 10 ms from 10 on; up to 9600 baud it is 10 and 15 ms; between the two speeds it
    // is 10 ms for either length. So at 9600 a length of 9 gives 10 and a length of 10 gives 15,
    // while 9601 gives 10 for both 9 and 19.
    const Case table[] = {
        {9, 19200, 5},  {9, 9600, 10},    {10, 9600, 15},  {19, 1200, 15},
        {9, 9601, 10},  {19, 9601, 10},   {19, 19199, 10}, {10, 19200, 10},
        {9, 115200, 5}, {40, 115200, 10}, {0, 0, 10},
    };
    for (const Case& c : table) {
        EXPECT_EQ(inter_frame_delay_ms(c.length, c.baud), c.ms) << c.length << " @ " << c.baud;
    }
}

}  // namespace
