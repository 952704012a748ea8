// The node tree: names, item IDs, simulated ancestors, template links and presented templates,
// device parameter sets, absolute addresses and port settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/process_settings.h"
#include "common/strings.h"
#include "config/nodes.h"
#include "small_stack.h"

namespace {

// Takes any container of node pointers, so own_leaves, leaves and branches can each be compared
// with a plain list. The order is kept, because most callers check the order as well as the names.
std::vector<std::u16string> names_of(const auto& nodes) {
    std::vector<std::u16string> out;
    for (const auto& n : nodes) {
        out.push_back(n->name());
    }
    return out;
}

// Restores NamesCaseSensitive after a test that changes it.
class CaseSetting {
  public:
    // The setting belongs to the whole process, so the old value is read before the new one is
    // set. Declare this object ahead of the nodes it is meant for: their child maps take the
    // setting when they are made.
    explicit CaseSetting(bool on) : before_(names_case_sensitive()) {
        set_names_case_sensitive(on);
    }
    // Runs also when an ASSERT leaves the test early, since that is an ordinary return; later
    // tests in the process then still compare names as they expect.
    ~CaseSetting() { set_names_case_sensitive(before_); }

  private:
    bool before_;
};

// An address space with the parameter tables and the template registry a loader keeps.
class Tree : public testing::Test {
  protected:
    // The port settings template has to be registered before a port's row is applied, or the port
    // finds nothing to link. The checks are EXPECT because gtest's ASSERT macros return from the
    // function, which a constructor does not allow.
    Tree() {
        EXPECT_EQ(templates.register_port_settings_template(), S_OK);
        context.parameters = &params;
        context.templates = &templates;
    }

    // Makes the port, applies its row and then hangs it below the root. The record takes its name
    // from the node because `name` has been moved away by then. PortShowsItsSettings reads these
    // same values back, so changing one here changes what it must expect.
    ComPtr<PortNode> port(std::u16string name, bool simulate = false) {
        auto p = make_com<PortNode>(std::move(name));
        PortRecord r;
        r.Name = p->name();
        r.Simulate = simulate;
        r.FileName = u"COM1";
        r.BaudRate = 9600;
        r.ByteSize = 8;
        r.StopBits = 2;
        r.RtsControl = 1;
        r.ParityChecking = true;
        EXPECT_EQ(p->apply(r, context), S_OK);
        EXPECT_EQ(space.root()->add_child(p), S_OK);
        return p;
    }

    // The record is a copy, so a test can alter one record and pass it again for the next device.
    // Its Name is overwritten with the node's; the other fields reach apply as the test set them.
    ComPtr<DeviceNode> device(const ComPtr<PortNode>& parent, std::u16string name,
                              DeviceRecord r = {}) {
        auto d = make_com<DeviceNode>(std::move(name));
        r.Name = d->name();
        EXPECT_EQ(d->apply(r, context), S_OK);
        EXPECT_EQ(parent->add_child(d), S_OK);
        return d;
    }

    // The parent is any branch, so the same helper places a folder below a device or inside
    // another folder.
    ComPtr<FolderNode> folder(const ComPtr<COPCMemoryBranch>& parent, std::u16string name,
                              FolderRecord r = {}) {
        auto f = make_com<FolderNode>(std::move(name));
        r.Name = f->name();
        EXPECT_EQ(f->apply(r, context), S_OK);
        EXPECT_EQ(parent->add_child(f), S_OK);
        return f;
    }

    // `table` decides what kind of item is made, which matters for access rights and for template
    // items.
    ComPtr<DataItemNode> item(const ComPtr<COPCMemoryBranch>& parent, std::u16string name,
                              DataItemRecord r = {}, ConfigTable table = ConfigTable::DataItems) {
        auto i = DataItemNode::make(table, std::move(name));
        r.Name = i->name();
        EXPECT_EQ(i->apply(r, context), S_OK);
        // A null parent leaves the item outside any tree, for tests that look at the item alone or
        // attach it themselves.
        if (parent) {
            EXPECT_EQ(parent->add_child(i), S_OK);
        }
        return i;
    }

    // The usual row of these tests: type 3 reads as VT_I2 and type 4 as VT_I4, which takes two
    // registers. Address and type are what most tests vary; the other fields keep the record's
    // defaults.
    static DataItemRecord word_item(WORD address, DWORD type = 3) {
        DataItemRecord r;
        r.AreaCode = 7;
        r.RegisterAddress = address;
        r.DataType = static_cast<LONG>(type);
        return r;
    }

    // The registry finds a root by its table's name together with its ID, so ID 1 can exist once
    // for Template1 and once for Template2, as in the Templates fixture.
    ComPtr<TemplateRootNode> template_root(ConfigTable table, LONG id, std::u16string name) {
        auto root = make_com<TemplateRootNode>(std::u16string(config_table_name(table)), id,
                                               std::move(name));
        TemplateRootRecord r;
        r.ID = id;
        EXPECT_EQ(root->apply(r), S_OK);
        EXPECT_EQ(templates.register_root(root), S_OK);
        return root;
    }

    // Unlike device and folder rows, a template folder's row is applied without the context.
    ComPtr<TemplateFolderNode> template_folder(const ComPtr<COPCMemoryBranch>& parent,
                                               std::u16string name, bool simulate = false) {
        auto f = make_com<TemplateFolderNode>(std::move(name));
        TemplateFolderRecord r;
        r.Simulate = simulate;
        EXPECT_EQ(f->apply(r), S_OK);
        EXPECT_EQ(parent->add_child(f), S_OK);
        return f;
    }

    ComPtr<COPCMemoryLeaf> resolve(std::u16string_view id) {
        ComPtr<COPCMemoryLeaf> leaf;
        (void)space.resolve_leaf(id, &leaf);  // a failure leaves it null, which tests check
        return leaf;
    }

    // Members are destroyed in reverse order: the context and the address space go before the
    // template registry and the parameter tables they refer to. Keep the declarations in this
    // order.
    ParameterTables params;
    TemplateRegistry templates;
    AddressSpace space;
    ConfigContext context;
};

// ---------------------------------------------------------------------------------------------
// Names.

TEST(NodeNames, CharacterSet) {
    const std::u16string_view good = u"abcxyzABCXYZ _-()0189";
    for (char16_t c : good) {
        EXPECT_TRUE(is_name_char(c)) << static_cast<int>(c);
    }
    const std::u16string_view bad = u".,;:/\\#$%&*+=[]{}<>\"'!?@^~`|\t\u00e4\u00b0";
    for (char16_t c : bad) {
        EXPECT_FALSE(is_name_char(c)) << static_cast<int>(c);
    }
    // An empty string has no forbidden character and passes. "Tank.1" fails on the dot, which
    // separates the parts of an item ID.
    EXPECT_TRUE(is_valid_name(u""));
    EXPECT_TRUE(is_valid_name(u"Tank (1) - level_2"));
    EXPECT_FALSE(is_valid_name(u"Tank.1"));
}

TEST(NodeNames, SplitAtTheSeparator) {
    // Two separators give three parts and empty parts are kept, so "" is one empty part and ".x."
    // has one at each end. If they were dropped, "Line1..Tank.Level" would look like
    // "Line1.Tank.Level".
    EXPECT_EQ(split_item_id(u"a.b.c"), (std::vector<std::u16string_view>{u"a", u"b", u"c"}));
    EXPECT_EQ(split_item_id(u""), (std::vector<std::u16string_view>{u""}));
    EXPECT_EQ(split_item_id(u".x."), (std::vector<std::u16string_view>{u"", u"x", u""}));
}

TEST(NodeNames, ComparisonFoldsToLowerCaseUnlessCaseSensitive) {
    EXPECT_EQ(compare_names(u"ABC", u"abc", false), 0);
    EXPECT_LT(compare_names(u"A", u"b", false), 0);
    // Folding to lower case puts "_" (0x5F) before letters; upper-case folding would not.
    EXPECT_LT(compare_names(u"A_", u"Aa", false), 0);
    EXPECT_NE(compare_names(u"ABC", u"abc", true), 0);
    // With case kept, the code units decide: "B" is 0x42 and "a" is 0x61, so "B" comes first, the
    // reverse of the case-blind order.
    EXPECT_LT(compare_names(u"B", u"a", true), 0);
    // When one name is the beginning of the other, the shorter one sorts first.
    EXPECT_LT(compare_names(u"ab", u"abc", false), 0);
}

// The comparison of ASCII letters takes a shortcut; names beyond ASCII, and names that differ
// in case before they differ otherwise, answer as the general case-blind comparison does.
TEST(NodeNames, CaseBlindComparisonAgreesWithTheGeneralFolding) {
    const std::u16string_view names[] = {u"",       u"a",    u"A",   u"ab", u"aB_",   u"Tag10",
                                         u"tag9",   u"TAG9", u"Z",   u"_",  u"Ärger", u"ärger",
                                         u"Ä",      u"aÄx",  u"Aäy", u"aİ", u"Aı",    u"Item(1)",
                                         u"item-1", u"Ž",    u"ž"};
    // Each name meets each name, itself included, in both orders: 21 names give 441 comparisons.
    // An answer that is right for a/b but wrong for b/a therefore shows up too.
    for (const auto a : names) {
        for (const auto b : names) {
            const int expected = compare_no_case(a, b);
            // compare_names is held to exactly -1, 0 or 1, so the general comparison's result is
            // reduced to its sign first.
            EXPECT_EQ(compare_names(a, b, false), expected < 0 ? -1 : (expected > 0 ? 1 : 0))
                << utf16_to_utf8(a) << " / " << utf16_to_utf8(b);
        }
    }
}

// Children that come in name order go in at the end of the map, others by a search: either
// way the map keeps the name order, and a duplicate is refused whether it would sort last or
// somewhere inside.
TEST_F(Tree, ChildrenInAndOutOfOrderKeepTheNameOrder) {
    auto p = port(u"P");
    // Tag2 and Tag3 arrive in order; Tag10 then belongs before Tag2, since "1" sorts before "2";
    // tag4 goes last again, Tag1 goes to the very front, and TAG5 ends the list. Both ways of
    // inserting are used, in mixed case.
    for (const char16_t* name : {u"Tag2", u"Tag3", u"Tag10", u"tag4", u"Tag1", u"TAG5"}) {
        EXPECT_EQ(p->add_child(make_com<PublishedLeaf>(name, VT_I4, 1)), S_OK);
    }
    // "tag5" equals the last name, TAG5, and "TAG10" equals one in the middle, so the duplicate
    // check is needed on both insertion paths.
    EXPECT_EQ(p->add_child(make_com<PublishedLeaf>(u"tag5", VT_I4, 1)), OPC_E_DUPLICATENAME);
    EXPECT_EQ(p->add_child(make_com<PublishedLeaf>(u"TAG10", VT_I4, 1)), OPC_E_DUPLICATENAME);
    std::vector<std::u16string> order;
    // own_leaves leaves out what a linked template shows. leaves() would also list the port's
    // settings, such as BaudRate.
    for (const auto& leaf : p->own_leaves()) {
        order.push_back(leaf->name());
    }
    EXPECT_EQ(order,
              (std::vector<std::u16string>{u"Tag1", u"Tag10", u"Tag2", u"Tag3", u"tag4", u"TAG5"}));
}

TEST_F(Tree, AddChildRefusesBadNamesDuplicatesAndCycles) {
    auto p = port(u"P");
    auto d = make_com<DeviceNode>(u"Dev.1");
    // The name is checked when the node is given to a parent, not when it is made: make_com
    // accepts "Dev.1" and add_child refuses it.
    EXPECT_EQ(p->add_child(d), E_INVALIDARG);
    // Only "." is refused: other characters outside the item-ID set make loadable names.
    EXPECT_EQ(p->add_child(make_com<DeviceNode>(u"D\u00e4")), S_OK);
    EXPECT_EQ(p->add_child(nullptr), E_INVALIDARG);

    auto dev = device(p, u"Dev");
    EXPECT_EQ(p->add_child(make_com<DeviceNode>(u"DEV")), OPC_E_DUPLICATENAME);
    // A branch and a leaf may share a name: they live in different maps.
    EXPECT_EQ(p->add_child(make_com<PublishedLeaf>(u"Dev", VT_I4, 1)), S_OK);
    // A node has one parent; a branch cannot go below itself or its descendants.
    EXPECT_EQ(space.root()->add_child(dev), E_INVALIDARG);
    auto f = folder(dev, u"F");
    // dev is taken out first so that it has no parent. Otherwise the refusal below could come from
    // the one-parent rule, which gives the same E_INVALIDARG, and would prove nothing about
    // cycles.
    EXPECT_EQ(p->remove_child(dev), S_OK);
    EXPECT_EQ(f->add_child(dev), E_INVALIDARG);
    // Removing a child that is not there is no error, but S_FALSE tells the caller that nothing
    // was removed.
    EXPECT_EQ(p->remove_child(dev), S_FALSE);
    // dev and F hold references to each other, parent to child and child to parent, so without
    // clear() neither would ever be destroyed.
    dev->clear();  // a removed branch keeps its children until it is cleared
}

TEST_F(Tree, DeepChainsAreBuiltClearedAndDestroyedWithoutRecursion) {
    // 100,000 folders each inside the one before, on a small stack: adding a child does not
    // walk its ancestors, clear() and the release of the last reference to the deepest node
    // (its chain of parents goes with it) do not recurse.
    constexpr int kDepth = 100000;
    const auto live = [] { return COPCMemoryNode::object_counter().live(); };
    // The counter covers every node in the process, the fixture's own included, so the test
    // compares with this starting value and not with zero.
    const auto before = live();
    ASSERT_TRUE(config_test::run_on_small_stack([&] {
        auto p = port(u"P");
        auto d = device(p, u"D");
        ComPtr<COPCMemoryBranch> at = d;
        for (int i = 0; i < kDepth; ++i) {
            auto f = make_com<FolderNode>(u"F");
            ASSERT_EQ(at->add_child(f), S_OK);
            at = f;
        }
        ComPtr<COPCMemoryLeaf> leaf = item(at, u"Leaf");
        // The path counts P, D, the 100,000 folders and the leaf: 100,003 nodes. The root is not
        // part of it.
        EXPECT_EQ(leaf->path().size(), std::size_t{kDepth} + 3);
        // A branch that has children still cannot go below its own descendants.
        ASSERT_EQ(p->remove_child(d), S_OK);
        // d has no parent at this point, so a refusal can come only from finding that `at`,
        // 100,000 levels down, lies below d. Afterwards d goes back, so that space.clear() reaches
        // the whole chain.
        EXPECT_EQ(at->add_child(d), E_INVALIDARG);
        ASSERT_EQ(p->add_child(d), S_OK);

        // Clearing cuts the links from parent to child. Those from child to parent stay, which is
        // why the leaf can still give its full item ID below.
        space.clear();
        EXPECT_FALSE(d->has_children());
        EXPECT_EQ(leaf->item_id().size(), 3u + 2u * kDepth + 5u);  // "P.D", ".F" each, ".Leaf"
        // With the local references gone, the leaf alone keeps the chain alive: P, D, 100,000
        // folders and the leaf itself, hence kDepth + 3 nodes above the starting count.
        at.reset();
        d.reset();
        p.reset();
        EXPECT_GE(live(), before + kDepth + 3);
        leaf.reset();  // the whole chain goes
    }));
    EXPECT_LE(live(), before);
}

TEST_F(Tree, DeepTemplatesArePresentedWithoutRecursion) {
    // A template of 100,000 nested folders, presented below a device and dropped again, on a
    // small stack.
    constexpr int kDepth = 100000;
    ASSERT_TRUE(config_test::run_on_small_stack([&] {
        auto root = template_root(ConfigTable::Template2FoldersRoot, 5, u"Deep");
        ComPtr<COPCMemoryBranch> at = root;
        // Grows with each folder, so at the end it is the full item ID: "P.D", then ".F" 100,000
        // times, then ".Leaf".
        std::u16string id = u"P.D";
        for (int i = 0; i < kDepth; ++i) {
            auto f = make_com<TemplateFolderNode>(u"F");
            ASSERT_EQ(f->apply(TemplateFolderRecord{}), S_OK);
            ASSERT_EQ(at->add_child(f), S_OK);
            at = f;
            id += u".F";
        }
        item(at, u"Leaf", word_item(7), ConfigTable::Template2DataItems);
        id += u".Leaf";
        DeviceRecord r;
        r.UseTemplate2 = true;
        r.Template2ID = 5;
        r.BaseAddress = 100;
        // The device is made once the template is complete, so its link covers the full depth.
        auto d = device(port(u"P"), u"D", r);
        auto leaf = node_cast<DataItemNode>(resolve(id));
        ASSERT_TRUE(leaf);
        EXPECT_TRUE(leaf->is_presented());
        // The template's item has address 7 and the device's base is 100, giving 107.
        EXPECT_EQ(leaf->register_address(), 107);
        EXPECT_EQ(leaf->device().get(), d.get());
        EXPECT_EQ(leaf->item_id(), id);
        // The leaf is still held while the link is dropped: the device has to lose its children at
        // once, although the leaf's chain lives on.
        d->unlink_template();  // the presented chain stays with the leaf still held
        EXPECT_FALSE(d->has_children());
        // Cleared inside the small-stack function, so that taking the deep tree and the deep
        // template apart is tested there too and is not left to the fixture's destructor.
        space.clear();
        templates.clear();
    }));
}

TEST_F(Tree, CaseSensitiveNamesAreDistinctChildren) {
    // Must come before p is made, as p's map takes the setting then. The fixture's root was made
    // earlier and stays case-blind, which does no harm with a single port below it.
    CaseSetting on(true);
    auto p = make_com<PortNode>(u"P");
    ASSERT_EQ(space.root()->add_child(p), S_OK);
    EXPECT_EQ(p->add_child(make_com<DeviceNode>(u"dev")), S_OK);
    EXPECT_EQ(p->add_child(make_com<DeviceNode>(u"DEV")), S_OK);
    // Capitals have the lower code units, so "DEV" is listed before "dev".
    EXPECT_EQ(names_of(p->branches()), (std::vector<std::u16string>{u"DEV", u"dev"}));
}

TEST_F(Tree, ChildrenBrowseInNameOrder) {
    auto p = port(u"P");
    auto d = device(p, u"D");
    auto f = folder(d, u"F");
    // Added as b, A, c and expected as A, b, c: browsing follows the names, not the order in which
    // rows were loaded.
    item(f, u"b");
    item(f, u"A");
    item(f, u"c");
    EXPECT_EQ(names_of(f->leaves()), (std::vector<std::u16string>{u"A", u"b", u"c"}));
}

// ---------------------------------------------------------------------------------------------
// Item IDs.

TEST_F(Tree, ItemIdsResolveToLeaves) {
    auto p = port(u"Line1");
    auto d = device(p, u"Station3");
    auto f = folder(d, u"Tank");
    auto level = item(f, u"Level");
    auto flow = item(d, u"Flow");

    EXPECT_EQ(level->item_id(), u"Line1.Station3.Tank.Level");
    EXPECT_EQ(flow->item_id(), u"Line1.Station3.Flow");

    ComPtr<COPCMemoryLeaf> leaf;
    std::vector<ComPtr<COPCMemoryNode>> path;
    ASSERT_EQ(space.resolve_leaf(u"Line1.Station3.Tank.Level", &leaf, &path), S_OK);
    EXPECT_EQ(leaf.get(), level.get());
    // One node for each part of the ID, from the port to the leaf; the root, which has no name in
    // an ID, is left out.
    ASSERT_EQ(path.size(), 4u);
    EXPECT_EQ(path[0].get(), p.get());
    EXPECT_EQ(path[1].get(), d.get());
    EXPECT_EQ(level->device().get(), d.get());
    EXPECT_EQ(level->port().get(), p.get());
    EXPECT_EQ(level->path().size(), 4u);

    struct Case {
        std::u16string_view id;
        HRESULT hr;
    };
    const Case cases[] = {
        {u"line1.STATION3.tank.level", S_OK},           // case-insensitive by default
        {u"Line1.Station3.Tank", OPC_E_UNKNOWNITEMID},  // a branch, not a leaf
        {u"Line1.Station3.Tank.Nope", OPC_E_UNKNOWNITEMID},
        {u"Line1.Station3.Tank.Level.x", OPC_E_UNKNOWNITEMID},
        {u"Line1..Tank.Level", OPC_E_UNKNOWNITEMID},
        {u"", OPC_E_UNKNOWNITEMID},
        {u"Line1.Station3/Tank.Level", OPC_E_INVALIDITEMID},
        {u"Line1.Station3.Tank.Level\u00e4", OPC_E_INVALIDITEMID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf16_to_utf8(c.id));
        EXPECT_EQ(space.resolve_leaf(c.id, &leaf), c.hr);
        // `leaf` is reused and may still hold the result of the case before, so this also checks
        // that a failed call sets it to null.
        EXPECT_EQ(leaf.get() != nullptr, c.hr == S_OK);
    }

    ComPtr<COPCMemoryBranch> branch;
    ASSERT_EQ(space.root()->resolve_branch(u"line1.station3.TANK", &branch, &path), S_OK);
    EXPECT_EQ(branch.get(), f.get());
    EXPECT_EQ(path.size(), 3u);
    // The empty ID names the branch it is asked of. `path` still has three entries from the call
    // before, so the check that it is empty shows that it is reset.
    ASSERT_EQ(space.root()->resolve_branch(u"", &branch, &path), S_OK);
    EXPECT_EQ(branch.get(), space.root().get());
    EXPECT_TRUE(path.empty());
    // The counterpart of resolving "Line1.Station3.Tank" as a leaf: here a leaf's ID does not pass
    // for a branch.
    EXPECT_EQ(space.root()->resolve_branch(u"Line1.Station3.Flow", &branch), OPC_E_UNKNOWNITEMID);
}

TEST_F(Tree, CaseSensitiveResolutionNeedsTheExactSpelling) {
    CaseSetting on(true);
    AddressSpace sensitive;  // maps take the setting when they are made
    // Built by hand because port() and device() would attach the nodes to the fixture's own space,
    // whose root was made while names were still case-blind.
    auto p = make_com<PortNode>(u"Line1");
    ASSERT_EQ(p->apply(PortRecord{}, context), S_OK);
    ASSERT_EQ(sensitive.root()->add_child(p), S_OK);
    auto d = make_com<DeviceNode>(u"Dev");
    ASSERT_EQ(p->add_child(d), S_OK);
    // A null parent makes the helper return a free item, which can then be attached in this tree.
    ASSERT_EQ(d->add_child(item(nullptr, u"Level")), S_OK);
    ComPtr<COPCMemoryLeaf> leaf;
    EXPECT_EQ(sensitive.resolve_leaf(u"Line1.Dev.Level", &leaf), S_OK);
    EXPECT_EQ(sensitive.resolve_leaf(u"line1.dev.level", &leaf), OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(sensitive.resolve_leaf(u"Line1.Dev.LEVEL", &leaf), OPC_E_UNKNOWNITEMID);
}

// ---------------------------------------------------------------------------------------------
// Simulated by ancestor.

TEST_F(Tree, SimulatedByAnyAncestor) {
    auto p = port(u"P");
    auto d = device(p, u"D");
    FolderRecord sim;
    sim.Simulate = true;
    auto f = folder(d, u"Sim", sim);
    auto sub = folder(f, u"Sub");
    auto inside = item(sub, u"Inside");
    auto elsewhere = item(d, u"Elsewhere");
    DataItemRecord own = word_item(0);
    own.Simulate = true;
    auto self = item(d, u"Self", own);
    // simulated() looks through the ancestors: Inside lies in Sub, which lies in Sim, and Sim has
    // the flag. simulate_flag() is the item's own setting and stays false.
    EXPECT_TRUE(inside->simulated());
    EXPECT_FALSE(inside->simulate_flag());
    // The flag works downwards only: Elsewhere is a sibling of the folder Sim and is not affected.
    EXPECT_FALSE(elsewhere->simulated());
    EXPECT_TRUE(self->simulated());

    // The same rule from higher up: a flag on the port reaches an item two levels down, and below,
    // a flag on a device reaches an item inside a plain folder.
    auto sp = port(u"SimPort", true);
    auto sd = device(sp, u"D");
    EXPECT_TRUE(item(sd, u"X")->simulated());

    DeviceRecord dev_sim;
    dev_sim.Simulate = true;
    auto dd = device(p, u"SimDev", dev_sim);
    EXPECT_TRUE(item(folder(dd, u"F"), u"X")->simulated());
}

// ---------------------------------------------------------------------------------------------
// Data items.

TEST_F(Tree, CanonicalTypesWithArraysAndConversions) {
    ConversionRecord conv;
    conv.ID = 4;
    conv.ConversionKind = 1;
    conv.EuHigh = 100;
    conv.RawHigh = 4095;
    // Loaded before the items are made, because an item looks for its conversion by ID when its
    // row is applied.
    ASSERT_EQ(params.conversions.apply(conv), S_OK);
    auto d = device(port(u"P"), u"D");

    struct Case {
        const char* what;
        LONG data_type;
        bool is_array;
        bool use_conversion;
        LONG conversion_id;
        VARTYPE device;
        VARTYPE canonical;
        bool conversion_held;
    };
    // A conversion that is switched on and found turns the element type into VT_R8 and keeps the
    // array bit: an array of type 7 is VT_ARRAY | VT_UI2 on the device and VT_ARRAY | VT_R8 for
    // clients. With ID 99, which is not loaded, the device's type stays. Type 2 stays VT_EMPTY
    // even though the conversion is held, since there is no type to convert.
    const Case cases[] = {
        {"Signed16", 3, false, false, 0, VT_I2, VT_I2, false},
        {"Unsigned32", 8, false, false, 0, VT_UI4, VT_UI4, false},
        {"array of Float32", 10, true, false, 0, VT_ARRAY | VT_R4, VT_ARRAY | VT_R4, false},
        {"conversion", 3, false, true, 4, VT_I2, VT_R8, true},
        {"array with conversion", 7, true, true, 4, VT_ARRAY | VT_UI2, VT_ARRAY | VT_R8, true},
        {"conversion named, not used", 3, false, false, 4, VT_I2, VT_I2, false},
        {"conversion not loaded", 3, false, true, 99, VT_I2, VT_I2, false},
        {"DataType 2", 2, false, false, 0, VT_EMPTY, VT_EMPTY, false},
        {"DataType 2 with conversion", 2, false, true, 4, VT_EMPTY, VT_EMPTY, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DataItemRecord r = word_item(10);
        r.DataType = c.data_type;
        r.IsArray = c.is_array;
        r.ElementCount = 4;
        r.UseConversion = c.use_conversion;
        r.ConversionID = c.conversion_id;
        // The counter gives the items different names, I0 to I8; the device would refuse a second
        // item of the same name.
        auto i = item(d, u"I" + utf8_to_utf16(std::to_string(n++)), r);
        EXPECT_EQ(i->device_data_type(), c.device);
        EXPECT_EQ(i->canonical_data_type(), c.canonical);
        EXPECT_EQ(i->conversion().get() != nullptr, c.conversion_held);
        EXPECT_EQ(i->has_data_type(), c.device != VT_EMPTY);
    }
}

TEST_F(Tree, ItemResolvesItsParameterObjects) {
    SimulationSignalRecord sig;
    sig.ID = 0;  // an ID of 0 is "none" even when a row has it
    sig.SignalType = 4;
    ASSERT_EQ(params.signals.apply(sig), S_OK);
    sig.ID = 2;
    ASSERT_EQ(params.signals.apply(sig), S_OK);
    LimitAlarmRecord lim;
    lim.ID = 6;
    ASSERT_EQ(params.limit_alarms.apply(lim), S_OK);
    DigitalAlarmRecord dig;
    dig.ID = 8;
    ASSERT_EQ(params.digital_alarms.apply(dig), S_OK);
    auto d = device(port(u"P"), u"D");

    DataItemRecord r = word_item(0);
    r.SimulationSignalID = 2;
    r.LimitAlarmID = 6;
    r.DigitalAlarmID = 8;
    r.UseAlarms = false;
    r.ItemText = u"Tank level";
    auto a = item(d, u"A", r);
    EXPECT_EQ(a->simulation_signal().get(), params.signals.find(2).get());
    EXPECT_EQ(a->limit_alarm().get(), params.limit_alarms.find(6).get());
    EXPECT_EQ(a->digital_alarm().get(), params.digital_alarms.find(8).get());
    // The switch and the flag are independent. use_alarms gives the row's setting as S_OK or
    // S_FALSE, while kNodeFlagAlarm says that an alarm object was found. Item A has both alarms
    // and the switch off, so S_FALSE with the flag; item B below has the switch on and no alarm,
    // so S_OK without it.
    EXPECT_EQ(a->use_alarms(), S_FALSE);
    EXPECT_EQ(a->flags() & kNodeFlagAlarm, kNodeFlagAlarm);
    EXPECT_EQ(a->item_text(), u"Tank level");
    // The table and the item share the object.
    EXPECT_EQ(params.limit_alarms.find(6)->ref_count(), 3u);  // table, item, the temporary

    r.SimulationSignalID = 0;
    r.LimitAlarmID = 60;  // not loaded: none, not an error
    r.DigitalAlarmID = 0;
    r.UseAlarms = true;
    auto b = item(d, u"B", r);
    EXPECT_EQ(b->simulation_signal(), nullptr);
    EXPECT_EQ(b->limit_alarm(), nullptr);
    EXPECT_EQ(b->use_alarms(), S_OK);
    EXPECT_EQ(b->flags() & kNodeFlagAlarm, 0u);
}

TEST_F(Tree, StaticValueOfAnItem) {
    auto d = device(port(u"P"), u"D");
    DataItemRecord r = word_item(0);
    r.IsArray = true;
    r.ArrayLowerBound = 1;
    r.ElementCount = 3;
    r.UseStaticValue = true;
    // Four elements where ElementCount says 3: the surplus is no error, and the result is S_OK
    // with an array of the item's own type.
    r.StaticValue = u"[5;6;7;8]";
    r.AreaCode = 7;
    r.BitFieldEnabled = true;
    auto a = item(d, u"A", r);
    EXPECT_EQ(a->static_value_result(), S_OK);
    EXPECT_EQ(a->access_rights(), 3u);  // read-only by area, writeable by the static value
    Variant v;
    ASSERT_EQ(a->static_value(&v), S_OK);
    EXPECT_EQ(v.vt(), VT_ARRAY | VT_I2);

    r.StaticValue = u"[5;x]";
    auto b = item(d, u"B", r);
    // The parse error is kept in static_value_result, while static_value itself succeeds and gives
    // an empty value. v still held the array from item A, so it has to be overwritten and not
    // merely left alone.
    EXPECT_EQ(b->static_value_result(), DISP_E_TYPEMISMATCH);
    ASSERT_EQ(b->static_value(&v), S_OK);
    EXPECT_TRUE(v.is_empty());

    r = word_item(0);
    auto c = item(d, u"C", r);
    // Without a static value the result is S_OK too, so S_OK alone does not tell that the item has
    // one; an empty value does not tell it either, as item B shows.
    EXPECT_EQ(c->static_value_result(), S_OK);
    ASSERT_EQ(c->static_value(&v), S_OK);
    EXPECT_TRUE(v.is_empty());
}

TEST_F(Tree, RightsDependOnTheItemsTable) {
    DataItemRecord r = word_item(0);
    r.AreaCode = 15;
    r.DataType = 1;
    // The same row goes into three tables. The rights are OPC's bits, 1 for readable and 2 for
    // writeable: the ordinary item and the Template1 item get 1, and the Template2 item gets 3. No
    // parent is needed, so the items stay outside the tree.
    auto ordinary = item(nullptr, u"A", r, ConfigTable::DataItems);
    auto t1 = item(nullptr, u"B", r, ConfigTable::Template1DataItemsRoot);
    auto t2 = item(nullptr, u"C", r, ConfigTable::Template2DataItems);
    EXPECT_EQ(ordinary->access_rights(), 1u);
    EXPECT_EQ(t1->access_rights(), 1u);
    EXPECT_EQ(t2->access_rights(), 3u);
    EXPECT_EQ(ordinary->kind(), NodeKind::DataItem);
    EXPECT_EQ(t2->kind(), NodeKind::TemplateDataItem);
}

TEST_F(Tree, RefillingAnItemTakesTheNewRow) {
    auto d = device(port(u"P"), u"D");
    auto a = item(d, u"A", word_item(10, 3));
    DataItemRecord r = word_item(20, 4);
    r.Name = u"A";
    // Applied a second time to a node that is already in the tree: nothing of the first row may
    // remain. Address 10 becomes 20, and type 4 is VT_I4, which fills two 16-bit registers.
    ASSERT_EQ(a->apply(r, context), S_OK);
    EXPECT_EQ(a->register_address(), 20);
    EXPECT_EQ(a->register_count(), 2);
    EXPECT_EQ(a->canonical_data_type(), VT_I4);
}

TEST_F(Tree, AnItemTakesTheRowsTextsAndKeepsItsNameOnce) {
    auto d = device(port(u"P"), u"D");
    auto a = DataItemNode::make(ConfigTable::DataItems, u"Level of tank 12");
    DataItemRecord r = word_item(10);
    r.Name = u"LEVEL OF TANK 12";  // a later row of the same ID spells it otherwise
    r.ItemText = u"Level in the north tank, in millimetres";
    ASSERT_EQ(a->apply(std::move(r), context), S_OK);
    // The texts moved over; the name stayed with the caller, and the node keeps its own.
    EXPECT_EQ(r.Name, u"LEVEL OF TANK 12");
    EXPECT_EQ(a->item_text(), u"Level in the north tank, in millimetres");
    EXPECT_EQ(a->name(), u"Level of tank 12");
    // The record's own Name is left empty, so the text exists once, in the node. Code that needs
    // an item's name must ask name(), not the record.
    EXPECT_TRUE(a->record().Name.empty());
    ASSERT_EQ(d->add_child(a), S_OK);
    // Found with a third spelling, because the lookup ignores case and goes by the node's name.
    EXPECT_EQ(resolve(u"P.D.level of tank 12").get(), a.get());
}

TEST_F(Tree, MapsKeyOnTheNamesOfTheChildrenTheyHold) {
    // The child maps key on views of the children's own names: a child moved to another
    // branch, the first branch gone, still orders and resolves by its name there.
    auto p = port(u"P");
    auto from = device(p, u"From");
    for (const char16_t* name :
         {u"Item 3", u"item 10", u"ITEM 2", u"A long name past any short store"}) {
        item(from, name);
    }
    auto to = device(p, u"To");
    // Moves all four leaves at once; afterwards they must be sorted in the new branch as if they
    // had been added there.
    ASSERT_EQ(from->move_children_to(*to), S_OK);
    ASSERT_EQ(p->remove_child(from), S_OK);
    // The first branch is emptied and released before the lookups, so a key that still pointed
    // into it would now refer to freed memory.
    from->clear();
    from.reset();
    EXPECT_EQ(names_of(to->leaves()),
              (std::vector<std::u16string>{u"A long name past any short store", u"item 10",
                                           u"ITEM 2", u"Item 3"}));
    EXPECT_TRUE(resolve(u"P.To.a long name past any short store"));
    EXPECT_TRUE(resolve(u"P.To.item 2"));
    EXPECT_EQ(resolve(u"P.From.Item 3"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Devices: parameter sets and block parameters.

TEST_F(Tree, DeviceParameterSetSelection) {
    DeviceParametersRecord two;
    two.ID = 2;
    // Index 0 of SetValues is the read limit in bits and index 2 the one in words. The two records
    // set different fields and different flags, so the figures show which of them a device took.
    two.SetValues[0] = 111;
    two.ReverseBits = true;
    ASSERT_EQ(params.device_parameters.apply(two), S_OK);
    DeviceParametersRecord five;
    five.ID = 5;
    five.SetValues[2] = 200;
    five.SwapWords = true;
    ASSERT_EQ(params.device_parameters.apply(five), S_OK);
    auto p = port(u"P");

    struct Case {
        const char* what;
        LONG plc_type;
        LONG parameters_id;
        LONG read_bits, read_words;
        bool swap, reverse;
        LONG record_id;  // 0: built-in
    };
    // ID 0 stands for record 2, whatever the PlcType: 111 bits, and 0 words because that field was
    // not set. An ID without a record does not fall back to record 2 but to the built-in set of
    // the PlcType: 800 and 100 for type 1, 64 and 32 for type 0.
    const Case cases[] = {
        {"0 names record 2", 1, 0, 111, 0, false, true, 2},
        {"record by ID", 0, 5, 0, 200, true, false, 5},
        {"ID naming no record", 1, 7, 800, 100, false, false, 0},
        {"ID naming no record, PlcType 0", 0, 9, 64, 32, false, false, 0},
        {"ID 2 itself", 3, 2, 111, 0, false, true, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRecord r;
        r.PlcType = c.plc_type;
        r.DeviceParametersID = c.parameters_id;
        auto d = device(p, u"D" + utf8_to_utf16(std::to_string(n++)), r);
        EXPECT_EQ(d->read_max_bits(), c.read_bits);
        EXPECT_EQ(d->read_max_words(), c.read_words);
        EXPECT_EQ(d->swap_words(), c.swap);
        EXPECT_EQ(d->reverse_bits(), c.reverse);
        // A device on a built-in set has no record to show, which the table writes as 0.
        EXPECT_EQ(d->parameters_record() ? d->parameters_record()->id() : 0, c.record_id);
    }

    // Without a record with ID 2, ID 0 keeps the built-in set of the PlcType.
    params.device_parameters.clear();
    DeviceRecord r;
    r.PlcType = 3;
    auto d = device(p, u"Builtin", r);
    EXPECT_EQ(d->read_max_bits(), 512);
    EXPECT_EQ(d->read_max_words(), 254);
    EXPECT_EQ(d->write_max_bits(), 800);
    EXPECT_EQ(d->write_max_words(), 60);
    EXPECT_EQ(d->parameters_record(), nullptr);
}

TEST_F(Tree, BlockParametersApplyTheCaps) {
    DeviceParametersRecord rec;
    rec.ID = 9;
    rec.SetValues[0] = 1000;     // ReadMaxBits
    rec.SetValues[2] = 0x10010;  // ReadMaxWords: low 16 bits 16
    rec.SetValues[8] = 0;        // WriteMaxBits 0 counts as 1
    rec.SetValues[9] = 100;      // WriteMaxWords
    ASSERT_EQ(params.device_parameters.apply(rec), S_OK);
    DeviceRecord r;
    r.DeviceParametersID = 9;
    r.ReadBitGap = 4;
    r.ReadWordGap = 10;
    auto d = device(port(u"P"), u"D", r);
    EXPECT_EQ(d->read_max_words(), 0x10010);  // the set itself is not capped

    struct Case {
        bool write;
        DWORD area;
        LONG largest, gap;
    };
    // Traced from the record: 1000 bits are capped to 512 for reading, 0x10010 words keep their
    // low 16 bits and give 16, 0 bits for writing become 1, and 100 words for writing are capped
    // to 32. The gap is 4 for bits and 10 for words when reading, and 0 when writing, where no
    // unrequested register may be included.
    const Case cases[] = {
        {false, 0, 512, 4}, {false, 19, 512, 4}, {false, 3, 16, 10},
        {false, 7, 16, 10}, {true, 1, 1, 0},     {true, 4, 1, 0},
        {true, 6, 1, 0},    {true, 7, 32, 0},    {true, 21, 32, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.write << " " << c.area);
        // Starts at -1, which no case expects, so an output that the call does not set is noticed.
        LONG largest = -1;
        LONG gap = -1;
        LONG boundary = -1;
        const HRESULT hr = c.write ? d->write_block_parameters(c.area, &largest, &gap, &boundary)
                                   : d->read_block_parameters(c.area, &largest, &gap, &boundary);
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(largest, c.largest);
        EXPECT_EQ(gap, c.gap);
        EXPECT_EQ(boundary, 0);
    }
    LONG a = 0;
    LONG b = 0;
    LONG c = 0;
    // Area 21 is accepted in the table above; 22 is refused for reading and for writing.
    EXPECT_EQ(d->read_block_parameters(22, &a, &b, &c), E_INVALIDARG);
    EXPECT_EQ(d->write_block_parameters(22, &a, &b, &c), E_INVALIDARG);
}

// ---------------------------------------------------------------------------------------------
// Templates.

class Templates : public Tree {
  protected:
    // Builds two templates that both have ID 1 and differ by table. Pump holds Run at 1 and
    // Motor/Speed at 5; Valve holds Position at 5 and Limits/Open at 0xFFF0, where Limits is
    // simulated. The high address of Open is there for the 16-bit wrap, once a base is added.
    Templates() {
        t1 = template_root(ConfigTable::Template1FoldersRoot, 1, u"Pump");
        t1_folder = template_folder(t1, u"Motor");
        t1_item = item(t1_folder, u"Speed", word_item(5), ConfigTable::Template1DataItems);
        item(t1, u"Run", word_item(1), ConfigTable::Template1DataItemsRoot);
        t2 = template_root(ConfigTable::Template2FoldersRoot, 1, u"Valve");
        DataItemRecord pos = word_item(5);
        pos.DataType = 4;
        item(t2, u"Position", pos, ConfigTable::Template2DataItemsRoot);
        auto f = template_folder(t2, u"Limits", true);
        item(f, u"Open", word_item(0xFFF0), ConfigTable::Template2DataItems);
    }

    ComPtr<TemplateRootNode> t1, t2;
    ComPtr<TemplateFolderNode> t1_folder;
    ComPtr<DataItemNode> t1_item;
};

TEST_F(Templates, LinkChoice) {
    struct Case {
        const char* what;
        bool use1;
        LONG id1;
        bool use2;
        LONG id2;
        const char* linked;  // name of the root, or nullptr
        WORD base;
    };
    // Template1 counts when its flag is on and its ID is not 0, and it then decides alone: with ID
    // 9, which is not loaded, nothing is linked although Template2's root exists. With ID 0 the
    // flag is ignored and Template2 gets its turn.
    const Case cases[] = {
        {"both set: Template1 wins", true, 1, true, 1, "Pump", 0},
        {"Template2 takes BaseAddress", false, 0, true, 1, "Valve", 200},
        {"Template1 flag without ID", true, 0, true, 1, "Valve", 200},
        {"Template2 ID without flag", false, 0, false, 1, nullptr, 0},
        {"unknown Template2 root", false, 0, true, 9, nullptr, 0},
        {"unknown Template1 root", true, 9, true, 1, nullptr, 0},
        {"ID 0", false, 0, true, 0, nullptr, 0},
    };
    auto p = port(u"P");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRecord r;
        r.UseTemplate1 = c.use1;
        r.Template1ID = c.id1;
        r.UseTemplate2 = c.use2;
        r.Template2ID = c.id2;
        // Every row carries 200, so a base of 0 in the table shows that the value was not used: it
        // applies only when a Template2 root is really linked.
        r.BaseAddress = 200;
        auto d = device(p, u"D" + utf8_to_utf16(std::to_string(n)), r);
        FolderRecord fr;
        fr.UseTemplate1 = c.use1;
        fr.Template1ID = c.id1;
        fr.UseTemplate2 = c.use2;
        fr.Template2ID = c.id2;
        fr.BaseAddress = 200;
        ++n;
        // The folder gets the same settings as the device above it, and one loop checks both,
        // since the choice has to be the same for either kind of node.
        auto f = folder(d, u"F", fr);
        for (COPCMemoryBranch* node :
             {static_cast<COPCMemoryBranch*>(d.get()), static_cast<COPCMemoryBranch*>(f.get())}) {
            const ComPtr<TemplateRootNode> root = node->linked_template();
            if (c.linked == nullptr) {
                EXPECT_EQ(root, nullptr);
            } else {
                ASSERT_TRUE(root);
                EXPECT_EQ(root->name(), utf8_to_utf16(c.linked));
            }
            EXPECT_EQ(node->base_address(), c.base);
        }
    }
}

TEST_F(Templates, TemplateShowsBelowEveryLinkingNodeWithItsOwnAddress) {
    auto p = port(u"P");
    DeviceRecord r;
    r.UseTemplate2 = true;
    r.Template2ID = 1;
    r.BaseAddress = 200;
    auto d1 = device(p, u"V1", r);
    r.BaseAddress = 0x20;
    auto d2 = device(p, u"V2", r);
    // A folder of a third device links it too, with its own base.
    auto d3 = device(p, u"V3", r);
    FolderRecord fr;
    fr.UseTemplate2 = true;
    fr.Template2ID = 1;
    fr.BaseAddress = 1000;
    auto f3 = folder(d3, u"Sub", fr);
    // A plain folder between the linking folder's template and the device does not count.
    auto plain = folder(d1, u"Plain");

    struct Case {
        std::u16string_view id;
        WORD address;
    };
    // The base of the nearest linking node is added to the item's address. Sub lies below V3,
    // whose base is 32, yet its Position is 1000 + 5 and not 1037. Sums wrap at 65536: 65520 + 200
    // gives 184, 0xFFF0 + 0x20 gives 0x10, and 65520 + 1000 gives 984.
    const Case cases[] = {
        {u"P.V1.Position", 205},
        {u"P.V2.Position", 0x25},
        {u"P.V3.Position", 0x25},
        {u"P.V3.Sub.Position", 1005},
        {u"P.V1.Limits.Open", static_cast<WORD>(0xFFF0 + 200)},  // 16-bit wrap
        {u"P.V2.Limits.Open", 0x10},
        {u"P.V3.Sub.Limits.Open", static_cast<WORD>(0xFFF0 + 1000)},
    };
    std::vector<COPCMemoryLeaf*> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(utf16_to_utf8(c.id));
        auto leaf = node_cast<DataItemNode>(resolve(c.id));
        ASSERT_TRUE(leaf);
        EXPECT_EQ(leaf->register_address(), c.address);
        EXPECT_EQ(leaf->item_id(), c.id);
        EXPECT_TRUE(leaf->is_presented());
        EXPECT_EQ(leaf->kind(), NodeKind::TemplateDataItem);
        EXPECT_EQ(std::string(node_kind_text(leaf->kind())), "item");
        for (COPCMemoryLeaf* other : seen) {
            EXPECT_NE(other, leaf.get());  // one node per linking node
        }
        seen.push_back(leaf.get());
    }
    // Template folder flags and the linking node's ancestors both count for simulation.
    EXPECT_TRUE(resolve(u"P.V1.Limits.Open")->simulated());
    EXPECT_FALSE(resolve(u"P.V1.Position")->simulated());
    // The device of a presented item is the device that shows it.
    EXPECT_EQ(resolve(u"P.V3.Sub.Position")->device().get(), d3.get());
    // The template's own item, outside any linking node, keeps its own address.
    auto original = node_cast<DataItemNode>(t2->find_leaf(u"Position"));
    EXPECT_EQ(original->register_address(), 5);
    EXPECT_FALSE(original->is_presented());
    // The template's children appear directly below the linking node V1, not again in an ordinary
    // folder inside it.
    EXPECT_EQ(resolve(u"P.V1.Plain.Position"), nullptr);
    (void)d2;
    (void)f3;
    (void)plain;
}

TEST_F(Templates, Template1ItemsUseTheLinkingNodesZeroBase) {
    auto p = port(u"P");
    DeviceRecord r;
    r.UseTemplate2 = true;
    r.Template2ID = 1;
    r.BaseAddress = 300;
    auto d = device(p, u"D", r);
    FolderRecord fr;
    fr.UseTemplate1 = true;
    fr.Template1ID = 1;
    folder(d, u"Pump", fr);
    // Speed lies below two linking nodes. The folder is the nearer one and, with a Template1 link,
    // has base 0, so the address stays 5 and the device's 300 is not added; Position, shown by the
    // device itself, becomes 305.
    auto speed = node_cast<DataItemNode>(resolve(u"P.D.Pump.Motor.Speed"));
    ASSERT_TRUE(speed);
    EXPECT_EQ(speed->register_address(), 5);
    auto position = node_cast<DataItemNode>(resolve(u"P.D.Position"));
    ASSERT_TRUE(position);
    EXPECT_EQ(position->register_address(), 305);
}

TEST_F(Templates, MergedWithOwnChildrenOwnWinningAClash) {
    auto p = port(u"P");
    DeviceRecord r;
    r.UseTemplate1 = true;
    r.Template1ID = 1;
    auto d = device(p, u"D", r);
    // Differs from the template's Run in case alone, which is still a clash, as "motor" is with
    // Motor. The device's own node must be the one found and listed, and the template's must not
    // appear beside it.
    auto own_run = item(d, u"RUN", word_item(77));
    item(d, u"Alpha");
    auto own_motor = folder(d, u"motor");
    folder(d, u"Zeta");

    EXPECT_EQ(names_of(d->leaves()), (std::vector<std::u16string>{u"Alpha", u"RUN"}));
    EXPECT_EQ(names_of(d->branches()), (std::vector<std::u16string>{u"motor", u"Zeta"}));
    EXPECT_EQ(d->find_leaf(u"Run").get(), own_run.get());
    EXPECT_EQ(d->find_branch(u"MOTOR").get(), own_motor.get());
    EXPECT_EQ(resolve(u"P.D.Run").get(), own_run.get());
    // The template's speed is hidden with its folder.
    EXPECT_EQ(resolve(u"P.D.Motor.Speed"), nullptr);
    // No change from leaves() here, because the template's only leaf is hidden.
    EXPECT_EQ(names_of(d->own_leaves()), (std::vector<std::u16string>{u"Alpha", u"RUN"}));

    // Without the clash the template's children stand in the same name order.
    auto d2 = device(p, u"D2", r);
    item(d2, u"Alpha");
    item(d2, u"Stop");
    EXPECT_EQ(names_of(d2->leaves()), (std::vector<std::u16string>{u"Alpha", u"Run", u"Stop"}));
    EXPECT_EQ(names_of(d2->branches()), (std::vector<std::u16string>{u"Motor"}));
    auto speed = resolve(u"P.D2.Motor.Speed");
    ASSERT_TRUE(speed);
    // A presented node is a separate object; origin() leads back to the template's item it was
    // made from.
    EXPECT_EQ(speed->origin().get(), t1_item.get());
}

TEST_F(Templates, RelinkingReplacesThePresentedChildren) {
    auto p = port(u"P");
    DeviceRecord r;
    r.UseTemplate1 = true;
    r.Template1ID = 1;
    auto d = device(p, u"D", r);
    ASSERT_TRUE(resolve(u"P.D.Run"));
    // The same record is turned over to the other template and applied to a device already in the
    // tree. Run must go and Position must come, at 10 + 5 = 15.
    r.UseTemplate1 = false;
    r.UseTemplate2 = true;
    r.Template2ID = 1;
    r.BaseAddress = 10;
    r.Name = u"D";
    ASSERT_EQ(d->apply(r, context), S_OK);
    EXPECT_EQ(resolve(u"P.D.Run"), nullptr);
    ASSERT_TRUE(resolve(u"P.D.Position"));
    EXPECT_EQ(node_cast<DataItemNode>(resolve(u"P.D.Position"))->register_address(), 15);
    r.UseTemplate2 = false;
    ASSERT_EQ(d->apply(r, context), S_OK);
    EXPECT_FALSE(d->has_children());
    // The row still says 10, but with no template linked the base goes back to 0.
    EXPECT_EQ(d->base_address(), 0);
}

TEST_F(Templates, RenamedNodeTakesTheChildren) {
    auto p = port(u"P");
    auto old_dev = device(p, u"Old");
    item(old_dev, u"A");
    folder(old_dev, u"F");
    auto renamed = make_com<DeviceNode>(u"New");
    ASSERT_EQ(renamed->apply(DeviceRecord{}, context), S_OK);
    // A rename is a new node that takes over the children. They move while the new node is still
    // outside the tree, and then it takes the old one's place.
    ASSERT_EQ(old_dev->move_children_to(*renamed), S_OK);
    ASSERT_EQ(p->remove_child(old_dev), S_OK);
    ASSERT_EQ(p->add_child(renamed), S_OK);
    EXPECT_FALSE(old_dev->has_children());
    EXPECT_TRUE(resolve(u"P.New.A"));
    // The move has to change each child's parent as well; item IDs are built through it.
    EXPECT_EQ(resolve(u"P.New.A")->parent().get(), renamed.get());
    EXPECT_EQ(resolve(u"P.Old.A"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Ports.

TEST_F(Tree, PortShowsItsSettings) {
    auto p = port(u"Line1");
    // The row said "COM1"; the port adds the colon, and the FileName setting shows the same
    // completed form.
    EXPECT_EQ(p->file_name(), u"COM1:");
    // The settings reach the port through its linked template, so they are listed in name order
    // and not in the order of the row's fields.
    EXPECT_EQ(names_of(p->leaves()),
              (std::vector<std::u16string>{u"BaudRate", u"ByteSize", u"FileName", u"OutxCtsFlow",
                                           u"ParityChecking", u"ParityScheme", u"RtsControl",
                                           u"StopBits"}));
    struct Case {
        std::u16string_view id;
        Variant value;
    };
    const Case cases[] = {
        {u"Line1.FileName", Variant(u"COM1:")},
        {u"Line1.BaudRate", Variant(std::int32_t{9600})},
        {u"Line1.ByteSize", Variant(std::int16_t{8})},
        {u"Line1.StopBits", Variant(std::int16_t{2})},
        {u"Line1.RtsControl", Variant(std::int16_t{1})},
        {u"Line1.ParityChecking", Variant(true)},
        {u"Line1.OutxCtsFlow", Variant(false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf16_to_utf8(c.id));
        auto leaf = node_cast<PortSettingLeaf>(resolve(c.id));
        ASSERT_TRUE(leaf);
        EXPECT_EQ(std::string(node_kind_text(leaf->kind())), "setting");
        EXPECT_EQ(leaf->access_rights(), 1u);
        // The announced type has to match the value that is read: 32 bits for the baud rate, 16
        // bits for the other numbers, and a boolean for the flags.
        EXPECT_EQ(leaf->canonical_data_type(), c.value.vt());
        Variant v;
        ASSERT_EQ(leaf->read_value(&v), S_OK);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(leaf->device(), nullptr);  // a port setting is not below a device
    }
    // Each port has leaves of its own.
    port(u"Line2");
    EXPECT_NE(resolve(u"Line1.StopBits").get(), resolve(u"Line2.StopBits").get());
    // The template itself stands below no port.
    auto original = node_cast<PortSettingLeaf>(
        templates.find(u"", kPortSettingsTemplateId)->find_leaf(u"StopBits"));
    Variant v;
    // The template's own leaf has no port to take a value from, so reading it fails instead of
    // giving a default.
    EXPECT_EQ(original->read_value(&v), E_FAIL);
}

TEST_F(Tree, PortWithoutTheSettingsTemplateHasNoSettings) {
    // Undoes what the fixture's constructor registered. The port's row must still apply and the
    // port still join the tree; port() checks both.
    templates.clear();
    auto p = port(u"P");
    EXPECT_TRUE(p->leaves().empty());
    EXPECT_EQ(p->linked_template(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Lifetime.

TEST(NodeLifetime, ClearingFreesTheTreeAndHeldLeavesKeepTheirIds) {
    const std::int64_t before = COPCMemoryNode::object_counter().live();
    // Declared outside the block so that it outlives the tables, the registry and the address
    // space made inside.
    ComPtr<COPCMemoryLeaf> held;
    {
        ParameterTables params;
        TemplateRegistry templates;
        ASSERT_EQ(templates.register_port_settings_template(), S_OK);
        auto root = make_com<TemplateRootNode>(u"Template1FoldersRoot", 1, u"T");
        ASSERT_EQ(templates.register_root(root), S_OK);
        auto tf = make_com<TemplateFolderNode>(u"TF");
        ASSERT_EQ(root->add_child(tf), S_OK);
        auto ti = DataItemNode::make(ConfigTable::Template1DataItems, u"TI");
        ASSERT_EQ(tf->add_child(ti), S_OK);
        ConfigContext context{&params, &templates};
        AddressSpace space;
        auto p = make_com<PortNode>(u"P");
        ASSERT_EQ(p->apply(PortRecord{}, context), S_OK);
        ASSERT_EQ(space.root()->add_child(p), S_OK);
        auto d = make_com<DeviceNode>(u"D");
        DeviceRecord r;
        r.UseTemplate1 = true;
        r.Template1ID = 1;
        // Applied before the device has a parent, so the link is made here and its children appear
        // with add_child on the next line.
        ASSERT_EQ(d->apply(r, context), S_OK);
        ASSERT_EQ(p->add_child(d), S_OK);
        ASSERT_EQ(space.resolve_leaf(u"P.D.TF.TI", &held), S_OK);
        EXPECT_GT(COPCMemoryNode::object_counter().live(), before);
    }
    // The address space and registry went; the held leaf keeps its chain.
    ASSERT_TRUE(held);
    // The ID is put together from the parents, which are alive only because the leaf holds them.
    EXPECT_EQ(held->item_id(), u"P.D.TF.TI");
    held.reset();
    // Equality, not a bound: a single node left behind, by a cycle for instance, fails the test.
    EXPECT_EQ(COPCMemoryNode::object_counter().live(), before);
}

TEST_F(Tree, LinkedNodeShowsItsTemplateOnlyInATree) {
    const std::int64_t before = COPCMemoryNode::object_counter().live();
    {
        // A port that its parent refuses holds nothing that holds it.
        auto refused = make_com<PortNode>(u"Line1");
        ASSERT_EQ(refused->apply(PortRecord{}, context), S_OK);
        // apply finds and stores the template but shows no children while the port has no parent.
        // Presented children would hold the port and the port them, and a refused port would then
        // never be freed; the count after the block checks that.
        EXPECT_TRUE(refused->linked_template());
        EXPECT_FALSE(refused->has_children());
        EXPECT_EQ(space.root()->add_child(make_com<PortNode>(u"Line1.x")), E_INVALIDARG);
    }
    EXPECT_EQ(COPCMemoryNode::object_counter().live(), before);

    auto p = make_com<PortNode>(u"P");
    ASSERT_EQ(p->apply(PortRecord{}, context), S_OK);
    ASSERT_EQ(space.root()->add_child(p), S_OK);
    EXPECT_EQ(p->leaves().size(), kPortSettingCount);
    ASSERT_EQ(space.root()->remove_child(p), S_OK);
    // Taking the port out removes the presented children but keeps the link, so adding it again
    // shows them without a new apply.
    EXPECT_FALSE(p->has_children());
    EXPECT_TRUE(p->linked_template());
    ASSERT_EQ(space.root()->add_child(p), S_OK);
    EXPECT_TRUE(resolve(u"P.BaudRate"));
}

TEST(NodeLifetime, TemplateRegistryReplacesAndFinds) {
    TemplateRegistry templates;
    auto a = make_com<TemplateRootNode>(u"Template2FoldersRoot", 4, u"A");
    auto b = make_com<TemplateRootNode>(u"Template2FoldersRoot", 4, u"B");
    ASSERT_EQ(templates.register_root(a), S_OK);
    EXPECT_EQ(templates.find(u"Template2FoldersRoot", 4).get(), a.get());
    // The same ID under the other table's name is a different entry.
    EXPECT_EQ(templates.find(u"Template1FoldersRoot", 4), nullptr);
    // Table and ID are those of root A, so B takes its place: the size stays 1 and find gives B.
    ASSERT_EQ(templates.register_root(b), S_OK);
    EXPECT_EQ(templates.find(u"Template2FoldersRoot", 4).get(), b.get());
    EXPECT_EQ(templates.size(), 1u);
    EXPECT_EQ(templates.register_root(nullptr), E_INVALIDARG);
    templates.remove(u"Template2FoldersRoot", 4);
    EXPECT_EQ(templates.size(), 0u);
}

}  // namespace
