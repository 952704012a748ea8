// A configuration of 100,000 data items across 10 ports, written at run time; and the reader's
// memory, which must not grow with the file.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>

#include "config/configuration_database.h"
#include "config_test_support.h"
#include "large_config.h"

using namespace config_test;

namespace {

TEST(LargeConfig, HundredThousandItemsAcrossTenPortsLoad) {
    TempDir dir;
    const LargeConfigShape shape;
    ASSERT_EQ(shape.items(), 100000);
    const std::string path = dir.file("large.txt");
    ASSERT_TRUE(write_large_config(path, shape));

    ConfigurationDatabase db;
    ASSERT_EQ(db.load(u16(path)), S_OK) << db.detail();
    EXPECT_TRUE(db.warnings().empty()) << format_warning(db.warnings().front());
    const auto rows = [&](TableId t) { return db.report().rows[static_cast<std::size_t>(t)]; };
    EXPECT_EQ(rows(TableId::Ports), 10u);
    EXPECT_EQ(rows(TableId::Devices), 100u);
    EXPECT_EQ(rows(TableId::Folders), 1000u);
    EXPECT_EQ(rows(TableId::DataItems), 100000u);
    EXPECT_EQ(db.exchange().node_count(TableId::DataItems), 100000u);
    EXPECT_EQ(db.root()->branches().size(), 10u);

    ComPtr<COPCMemoryLeaf> leaf;
    ASSERT_EQ(db.address_space().resolve_leaf(u"Line10.Station100.Folder1000.Item100000", &leaf),
              S_OK);
    auto item = node_cast<DataItemNode>(leaf);
    EXPECT_EQ(item->item_text(), u"Item, text");
    EXPECT_EQ(item->canonical_data_type(), VT_I2);
    // Every device shows the template.
    ASSERT_EQ(db.address_space().resolve_leaf(u"Line3.Station27.T5", &leaf), S_OK);
    EXPECT_EQ(node_cast<DataItemNode>(leaf)->register_address(), 905);
}

// Heap in use, in bytes (0 where the allocator does not say, as under a sanitizer).
std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

// The most heap the reader holds at any row while it goes through the data items of `path`,
// above what was in use before it was made.
std::size_t reader_peak(const std::string& path, std::size_t* rows) {
    const std::size_t before = heap_in_use();
    std::size_t peak = 0;
    *rows = 0;
    {
        TextTableReader reader;
        EXPECT_EQ(reader.open(u"DataItems", u16(path)), S_OK);
        while (reader.move_next() == S_OK) {
            SafeArray fields;
            EXPECT_EQ(reader.get_fields(&fields), S_OK);
            ++*rows;
            const std::size_t now = heap_in_use();
            peak = std::max(peak, now > before ? now - before : 0);
        }
    }
    return peak;
}

TEST(LargeConfig, ReaderMemoryDoesNotGrowWithTheFile) {
    if (heap_in_use() == 0) {
        GTEST_SKIP() << "the allocator reports no heap use here (a sanitizer build)";
    }
    TempDir dir;
    LargeConfigShape small;
    small.ports = 1;
    small.devices_per_port = 1;
    small.folders_per_device = 1;
    small.items_per_folder = 10;
    const LargeConfigShape large;  // 100,000 items, some 12 MB
    ASSERT_TRUE(write_large_config(dir.file("small.txt"), small));
    ASSERT_TRUE(write_large_config(dir.file("large.txt"), large));

    std::size_t small_rows = 0;
    std::size_t large_rows = 0;
    const std::size_t small_peak = reader_peak(dir.file("small.txt"), &small_rows);
    const std::size_t large_peak = reader_peak(dir.file("large.txt"), &large_rows);
    EXPECT_EQ(small_rows, 10u);
    EXPECT_EQ(large_rows, 100000u);
    // The same few kilobytes for ten rows and for a hundred thousand (a fields array and its
    // texts, the split buffer).
    EXPECT_LE(large_peak, small_peak + 4096) << small_peak << " vs " << large_peak;
    EXPECT_LT(large_peak, 64u * 1024u);
}

}  // namespace
