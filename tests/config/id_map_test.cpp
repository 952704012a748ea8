#include "config/id_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/node_tree.h"

namespace {

LONG id_at(LONG first, LONG stride, int i) {
    return static_cast<LONG>(std::int64_t{first} + std::int64_t{stride} * i);
}

ComPtr<COPCMemoryNode> node(int i) {
    return ComPtr<COPCMemoryNode>(
        make_com<PublishedBranch>(u"N" + std::u16string(1, u'a' + i % 26)));
}

struct IdPattern {
    const char* what;
    LONG first;
    LONG stride;
    int count;
    std::size_t reserved;
};

// Every ID is found with its own node, IDs not entered are not, whatever the pattern of the IDs
// and whether the map was sized first or grew as they came.
TEST(IdMapTest, FindsEveryIdOfThePattern) {
    const IdPattern patterns[] = {
        {"consecutive, sized", 1, 1, 5000, 5000},
        {"consecutive, growing", 1, 1, 5000, 0},
        {"consecutive from a million", 1000000, 1, 5000, 5000},
        {"stride 1024 (one per run of 64)", 0, 1024, 3000, 3000},
        {"stride 64, growing", 7, 64, 3000, 0},
        {"negative, descending", -1, -3, 2000, 100},
        {"wide apart", -2000000000, 1333333, 1500, 0},
    };
    for (const IdPattern& p : patterns) {
        SCOPED_TRACE(p.what);
        IdMap<COPCMemoryNode> map;
        map.reserve(p.reserved);
        std::vector<ComPtr<COPCMemoryNode>> nodes;
        for (int i = 0; i < p.count; ++i) {
            const LONG id = id_at(p.first, p.stride, i);
            ASSERT_EQ(map.find(id), nullptr);
            nodes.push_back(node(i));
            map.insert(id, nodes.back());
        }
        EXPECT_EQ(map.size(), static_cast<std::size_t>(p.count));
        for (int i = 0; i < p.count; ++i) {
            const ComPtr<COPCMemoryNode>* found = map.find(id_at(p.first, p.stride, i));
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->get(), nodes[static_cast<std::size_t>(i)].get());
        }
        // Between the entered IDs (a stride of 1 has no gaps: past the end instead).
        const LONG gap = p.stride == 1 ? p.count + 1 : p.first + p.stride / 2;
        EXPECT_EQ(map.find(gap), nullptr);
    }
}

TEST(IdMapTest, AnEntryCanBeReplacedAndTheMapCleared) {
    IdMap<COPCMemoryNode> map;
    EXPECT_EQ(map.find(1), nullptr);  // an empty map has no slots at all
    const ComPtr<COPCMemoryNode> a = node(0);
    const ComPtr<COPCMemoryNode> b = node(1);
    map.insert(1, a);
    *map.find(1) = b;  // a row that renames the node of its ID
    EXPECT_EQ(map.find(1)->get(), b.get());
    EXPECT_EQ(map.size(), 1u);
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.find(1), nullptr);
    map.insert(1, a);
    EXPECT_EQ(map.find(1)->get(), a.get());
}

}  // namespace
