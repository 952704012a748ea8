// Browsing the address space: pattern matching, the browse position, the item-ID enumerator,
// the browse operations and the engineering units of a leaf.
#include "opcda/browse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/object_count.h"
#include "common/process_settings.h"
#include "common/strings.h"
#include "config/configuration_database.h"
#include "config/data_types.h"
#include "config/nodes.h"
#include "engine/counter_store.h"
#include "engine/tag_data_source.h"
#include "platform/com/safearray.h"
#include "platform/trace/trace.h"

namespace {

namespace fs = std::filesystem;

// The process setting for the life of a test; the tree's maps take it when they are made, so
// set it before building.
class CaseSetting {
  public:
    // The destructor sets false, the setting the other tests here run under, and not the value
    // found on entry. So two of these must not be nested: the inner one would switch case
    // sensitivity off for the rest of the outer one's life.
    explicit CaseSetting(bool on) { set_names_case_sensitive(on); }
    ~CaseSetting() { set_names_case_sensitive(false); }
};

// The defaults give a plain signed 16-bit item that the filter tests see as VT_I2, readable and
// writeable. Alarm is the one item built with area 3, and it is the one that filtering for
// OPC_WRITEABLE leaves out.
DataItemRecord item_record(LONG area = 7, DWORD type = kDataTypeSigned16) {
    DataItemRecord r;
    r.AreaCode = area;
    r.DataType = static_cast<LONG>(type);
    return r;
}

// Root
//   Line1 (port)
//     Plc1 (device): Alarm (digital alarm, read-only), Level (I2, read-write),
//                    Temp (conversion 5 in use: R8), Raw (conversion 5 named, not in use),
//                    Sub (folder): Flow (I4)
//     Plc2 (device): branches b, A, c (folders), leaves b, A, c
//   __Counters (hidden): Hits (UI4, read-only)
class Tree {
  public:
    // Parameters come first and nodes after them, because items name a conversion or an alarm by
    // ID and apply() is given the context that points to those tables. A constructor cannot use
    // ASSERT_ macros, so a step that fails is recorded and building goes on; look at the first
    // failure reported.
    Tree() {
        context.parameters = &params;
        ConversionRecord conv;
        conv.ID = 5;
        conv.ConversionKind = 1;
        // The engineering range -10 to 90 is what leaf_eu_info must return for Temp. The raw range
        // 0 to 1000 is kept different, so that mixing up the two would show.
        conv.EuLow = -10.0;
        conv.EuHigh = 90.0;
        conv.RawLow = 0.0;
        conv.RawHigh = 1000.0;
        EXPECT_EQ(params.conversions.apply(conv), S_OK);
        DigitalAlarmRecord alarm;
        alarm.ID = 3;
        EXPECT_EQ(params.digital_alarms.apply(alarm), S_OK);

        auto line = make_com<PortNode>(u"Line1");
        PortRecord p;
        p.Name = u"Line1";
        EXPECT_EQ(line->apply(p, context), S_OK);
        add(space.root(), line);
        plc1 = device(line, u"Plc1");
        DataItemRecord a = item_record(3);
        // This flag and the alarm ID are what set Alarm apart from its siblings; the $$ALARM:
        // filters must find this item and no other in the tree.
        a.UseAlarms = true;
        a.DigitalAlarmID = 3;
        item(plc1, u"Alarm", a);
        item(plc1, u"Level", item_record());
        DataItemRecord t = item_record();
        // With the conversion in use, Temp is browsed as VT_R8 although its record says signed
        // 16-bit. Raw, below, carries the same ConversionID without the flag and stays VT_I2,
        // which shows that the ID alone changes nothing.
        t.UseConversion = true;
        t.ConversionID = 5;
        temp = item(plc1, u"Temp", t);
        DataItemRecord r = item_record();
        r.ConversionID = 5;
        raw = item(plc1, u"Raw", r);
        auto sub = folder(plc1, u"Sub");
        item(sub, u"Flow", item_record(7, kDataTypeSigned32));

        auto plc2 = device(line, u"Plc2");
        // The names go in out of order, so a listing that merely kept insertion order would give
        // b, A, c and fail. Each name is used for a folder and for an item, which shows that a
        // branch and a leaf of one name can share a parent.
        for (const char16_t* n : {u"b", u"A", u"c"}) {
            folder(plc2, n);
            item(plc2, n, item_record());
        }

        // The false makes the branch hidden: it stays out of branch and flat listings, yet it can
        // be reached by name.
        counters = make_com<PublishedBranch>(u"__Counters", false);
        add(space.root(), counters);
        add(counters, make_com<PublishedLeaf>(u"Hits", VT_UI4, 1));
    }
    // The body runs before any member is destroyed, so the tree is taken apart while the parameter
    // tables and the context still exist.
    ~Tree() { space.clear(); }

    static void add(const ComPtr<COPCMemoryBranch>& parent, const ComPtr<COPCMemoryNode>& child) {
        EXPECT_EQ(parent->add_child(child), S_OK);
    }
    ComPtr<COPCMemoryBranch> device(const ComPtr<COPCMemoryBranch>& parent, std::u16string name) {
        auto d = make_com<DeviceNode>(name);
        DeviceRecord r;
        r.Name = name;
        EXPECT_EQ(d->apply(r, context), S_OK);
        add(parent, d);
        return d;
    }
    ComPtr<COPCMemoryBranch> folder(const ComPtr<COPCMemoryBranch>& parent, std::u16string name) {
        auto f = make_com<FolderNode>(name);
        FolderRecord r;
        r.Name = name;
        EXPECT_EQ(f->apply(r, context), S_OK);
        add(parent, f);
        return f;
    }
    // The record is taken by value because its Name is filled in here. By then the name argument
    // has been moved into the node, so the text is read back from the node.
    ComPtr<DataItemNode> item(const ComPtr<COPCMemoryBranch>& parent, std::u16string name,
                              DataItemRecord r) {
        auto i = DataItemNode::make(ConfigTable::DataItems, std::move(name));
        r.Name = i->name();
        EXPECT_EQ(i->apply(r, context), S_OK);
        add(parent, i);
        return i;
    }

    // Members are destroyed in reverse order, so the node pointers and the space go before the
    // context and the tables it points to. Keep params and context declared ahead of the rest. The
    // context holds the address of this object's own params, so a copied Tree would still use the
    // tables of the first.
    ParameterTables params;
    ConfigContext context;
    AddressSpace space;
    ComPtr<COPCMemoryBranch> plc1;
    ComPtr<COPCMemoryBranch> counters;
    ComPtr<DataItemNode> temp;
    ComPtr<DataItemNode> raw;
};

// Every string left in an enumerator, by Next(1).
std::vector<std::u16string> drain(IEnumString* e) {
    // Reading n strings costs n + 1 calls of Next, the last one being the S_FALSE that ends the
    // loop; the tests that check call counters depend on this. A failure code also ends the loop,
    // after being recorded, so a broken enumerator cannot make it run for ever.
    std::vector<std::u16string> out;
    for (;;) {
        LPOLESTR s = nullptr;
        // Starts at a value Next(1) cannot report, so the check for 0 at the end proves that Next
        // wrote it.
        ULONG fetched = 7;
        const HRESULT hr = e->Next(1, &s, &fetched);
        if (hr != S_OK) {
            EXPECT_EQ(hr, S_FALSE);
            EXPECT_EQ(fetched, 0u);
            return out;
        }
        EXPECT_EQ(fetched, 1u);
        // The string is copied before it is freed: Next hands over memory that the caller must
        // release with CoTaskMemFree.
        out.emplace_back(s);
        CoTaskMemFree(s);
    }
}

std::vector<std::u16string> browse(AddressSpaceBrowser& b, OPCBROWSETYPE type,
                                   const char16_t* filter = u"", VARTYPE vt = VT_EMPTY,
                                   DWORD rights = 0, HRESULT expected = S_OK) {
    ComPtr<IEnumString> e;
    EXPECT_EQ(b.BrowseOPCItemIDs(type, filter, vt, rights, e.put()), expected);
    // An empty result arrives as S_FALSE with a real enumerator, which is drained like any other.
    // The null case covers a call that failed and handed out nothing; the result code has been
    // checked by then.
    return e ? drain(e.get()) : std::vector<std::u16string>{};
}

std::u16string item_id_of(AddressSpaceBrowser& b, const char16_t* name, HRESULT expected = S_OK) {
    char16_t* id = nullptr;
    EXPECT_EQ(b.GetItemID(name, &id), expected);
    // The root's item ID is an empty string, so a null pointer needs a text of its own to be told
    // apart from it. CoTaskMemFree accepts null, so the refused calls need no special path.
    std::u16string out = id == nullptr ? u"<null>" : id;
    CoTaskMemFree(id);
    return out;
}

using Strings = std::vector<std::u16string>;

// ---------------------------------------------------------------------------------------------

TEST(MatchPattern, FollowsTheOpcRules) {
    struct Case {
        const char16_t* text;
        const char16_t* pattern;
        bool case_sensitive;
        bool match;
    };
    // The rows fix these rules: an empty pattern matches any text, * takes any run including none,
    // ? takes one character, # one digit, and brackets one character of a set. Inside brackets *,
    // ? and # stand for themselves. A leading ! negates, but in [!] it is the character itself. An
    // empty [] matches no character at all, so Le[]vel fits Level, while an unclosed [ makes the
    // match fail. For *ab on abab the star must first try nothing, find text left over after the
    // first ab, and then grow to take it.
    const Case cases[] = {
        {u"Level", u"", true, true},
        {u"", u"", true, true},
        {u"", u"*", true, true},
        {u"", u"?", true, false},
        {u"Level", u"Level", true, true},
        {u"Level", u"level", true, false},
        {u"Level", u"level", false, true},
        {u"Level", u"L*", true, true},
        {u"Level", u"*el", true, true},
        {u"Level", u"*e*e*", true, true},
        {u"Level", u"*x*", true, false},
        {u"Level", u"Lev", true, false},
        {u"Level", u"L?vel", true, true},
        {u"Level", u"L??el", true, true},
        {u"Level", u"L?el", true, false},
        {u"Tank12", u"Tank##", true, true},
        {u"Tank1A", u"Tank##", true, false},
        {u"Tank1", u"Tank##", true, false},
        {u"Pump3", u"Pump[123]", true, true},
        {u"Pump4", u"Pump[123]", true, false},
        {u"Pump4", u"Pump[!123]", true, true},
        {u"Pump3", u"Pump[!123]", true, false},
        {u"Valve", u"[a-z]alve", true, false},
        {u"Valve", u"[a-z]alve", false, true},
        {u"valve", u"[A-Z]alve", false, true},
        {u"Valve", u"[A-Z]alve", true, true},
        {u"Valve", u"[!A-Z]alve", true, false},
        {u"x-1", u"x[-]1", true, true},
        {u"x-1", u"x[a-]1", true, true},
        {u"x*1", u"x[*]1", true, true},
        {u"xy1", u"x[*]1", true, false},
        {u"a#b", u"a[#]b", true, true},
        {u"a?b", u"a[?]b", true, true},
        {u"aXb", u"a[?]b", true, false},
        {u"Level", u"Lev[", true, false},
        {u"Level", u"Le[]vel", true, true},
        {u"", u"[]", true, true},
        {u"a", u"[]", true, false},
        {u"ab", u"a*[]", true, true},
        {u"", u"*[", true, false},
        {u"Pump!", u"Pump[!]", true, true},
        {u"Pump!", u"Pump[a!]", true, true},
        {u"Line1.Plc1.Level", u"*.Level", true, true},
        {u"Line1.Plc1.Level", u"Line#.*", true, true},
        {u"aaab", u"*a*b", true, true},
        {u"abab", u"*ab", true, true},
        {u"abac", u"*ab", true, false},
    };
    for (const Case& c : cases) {
        // The 16-bit texts are narrowed character by character for the message, which is good
        // enough because the table holds plain ASCII. The case flag is printed too, since some
        // pairs of text and pattern occur with both settings.
        EXPECT_EQ(match_pattern(c.text, c.pattern, c.case_sensitive), c.match)
            << std::string(c.pattern, c.pattern + std::u16string_view(c.pattern).size()) << " on "
            << std::string(c.text, c.text + std::u16string_view(c.text).size()) << " case "
            << c.case_sensitive;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(Browse, ChildrenComeInNameOrder) {
    Tree tree;
    AddressSpaceBrowser b(tree.space.root(), nullptr);
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"Line1.Plc2"), S_OK);
    // Nodes were added as b, A, c. Branches and leaves are sorted separately, each list by name.
    EXPECT_EQ(browse(b, OPC_BRANCH), (Strings{u"A", u"b", u"c"}));
    EXPECT_EQ(browse(b, OPC_LEAF), (Strings{u"A", u"b", u"c"}));
}

TEST(Browse, NamesResolveWithoutCaseByDefault) {
    Tree tree;
    AddressSpaceBrowser b(tree.space.root(), nullptr);
    EXPECT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"LINE1.plc1"), S_OK);
    // Item IDs come back in the spelling of the tree, not in the one the client typed to get
    // there.
    EXPECT_EQ(item_id_of(b, u""), u"Line1.Plc1");
    EXPECT_EQ(item_id_of(b, u"level"), u"Line1.Plc1.Level");
    EXPECT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_DOWN, u"SUB"), S_OK);
    EXPECT_EQ(item_id_of(b, u""), u"Line1.Plc1.Sub");
}

TEST(Browse, NamesResolveOnlyAsSpelledWhenCaseSensitive) {
    // Being declared ahead of the tree, this is also destroyed after it, so the setting holds
    // while the tree is taken down.
    CaseSetting on(true);
    Tree tree;
    AddressSpaceBrowser b(tree.space.root(), nullptr);
    EXPECT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"LINE1.plc1"), E_INVALIDARG);
    EXPECT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"Line1.Plc1"), S_OK);
    EXPECT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_DOWN, u"sub"), E_INVALIDARG);
    EXPECT_EQ(item_id_of(b, u"level", E_INVALIDARG), u"<null>");
    EXPECT_EQ(item_id_of(b, u"Level"), u"Line1.Plc1.Level");
    // Filter texts take the same rule.
    EXPECT_EQ(browse(b, OPC_LEAF, u"level", VT_EMPTY, 0, S_FALSE), Strings{});
    EXPECT_EQ(browse(b, OPC_LEAF, u"Level"), Strings{u"Level"});
}

TEST(Browse, FlatAtTheRootListsEveryVisibleLeafByItemId) {
    Tree tree;
    AddressSpaceBrowser b(tree.space.root(), nullptr);
    // The leaves of a branch come before those of its child branches: Sub.Flow follows Temp
    // although S sorts before T. The folders in Plc2 are empty and add nothing, and the hidden
    // __Counters.Hits is missing, which leaves eight.
    EXPECT_EQ(
        browse(b, OPC_FLAT),
        (Strings{u"Line1.Plc1.Alarm", u"Line1.Plc1.Level", u"Line1.Plc1.Raw", u"Line1.Plc1.Temp",
                 u"Line1.Plc1.Sub.Flow", u"Line1.Plc2.A", u"Line1.Plc2.b", u"Line1.Plc2.c"}));
    // Below the position only, and the pattern applies to the item ID.
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"Line1.Plc1"), S_OK);
    EXPECT_EQ(browse(b, OPC_FLAT, u"*.Sub.*"), Strings{u"Line1.Plc1.Sub.Flow"});
}

TEST(Browse, FiltersSelectLeaves) {
    Tree tree;
    AddressSpaceBrowser b(tree.space.root(), nullptr);
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"Line1.Plc1"), S_OK);
    struct Case {
        const char16_t* filter;
        VARTYPE vt;
        DWORD rights;
        Strings expected;
    };
    // VT_EMPTY and rights 0 switch their filters off. Rights must all be present: asking for
    // readable and writeable drops Alarm, which has just the first. VT_I4 finds nothing because
    // Flow lies one level down, and a leaf browse looks at the position alone. Text after $$ALARM:
    // is an ordinary pattern, so L* finds nothing there even though Level would fit it without the
    // prefix. The prefix itself must be in capitals, although names here compare without case.
    const Case cases[] = {
        {u"", VT_EMPTY, 0, {u"Alarm", u"Level", u"Raw", u"Temp"}},
        {nullptr, VT_EMPTY, 0, {u"Alarm", u"Level", u"Raw", u"Temp"}},
        {u"*e*", VT_EMPTY, 0, {u"Level", u"Temp"}},
        {u"[a-l]*", VT_EMPTY, 0, {u"Alarm", u"Level"}},
        {u"", VT_R8, 0, {u"Temp"}},
        {u"", VT_I2, 0, {u"Level", u"Raw"}},
        {u"", VT_I4, 0, {}},
        {u"", VT_EMPTY, OPC_WRITEABLE, {u"Level", u"Raw", u"Temp"}},
        {u"", VT_EMPTY, OPC_READABLE | OPC_WRITEABLE, {u"Level", u"Raw", u"Temp"}},
        {u"", VT_EMPTY, OPC_READABLE, {u"Alarm", u"Level", u"Raw", u"Temp"}},
        {u"R*", VT_I2, OPC_WRITEABLE, {u"Raw"}},
        {u"$$ALARM:", VT_EMPTY, 0, {u"Alarm"}},
        {u"$$ALARM:L*", VT_EMPTY, 0, {}},
        {u"$$ALARM:A*", VT_EMPTY, OPC_READABLE, {u"Alarm"}},
        {u"$$alarm:", VT_EMPTY, 0, {}},
    };
    for (const Case& c : cases) {
        // A browse that finds nothing answers S_FALSE, so the expected result code follows from
        // the expected list.
        EXPECT_EQ(
            browse(b, OPC_LEAF, c.filter, c.vt, c.rights, c.expected.empty() ? S_FALSE : S_OK),
            c.expected)
            << (c.filter == nullptr ? "null" : std::to_string(std::u16string_view(c.filter).size()))
            << " vt " << c.vt << " rights " << c.rights;
    }
    // Branches ignore the filter text and the leaf filters.
    EXPECT_EQ(browse(b, OPC_BRANCH, u"x*", VT_R8, OPC_WRITEABLE), Strings{u"Sub"});
    // Alarm leaves over a whole subtree.
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u""), S_OK);
    EXPECT_EQ(browse(b, OPC_FLAT, u"$$ALARM:"), Strings{u"Line1.Plc1.Alarm"});
}

TEST(Browse, ChangePositionFailuresLeaveThePosition) {
    Tree tree;
    AddressSpaceBrowser b(tree.space.root(), nullptr);
    EXPECT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_UP, nullptr), E_FAIL);
    // The depth counts the root itself: 1 at the root, 3 at Line1.Plc1, 4 at Line1.Plc1.Sub.
    // Moving up from the root is E_FAIL, whereas a bad direction or name is E_INVALIDARG.
    EXPECT_EQ(b.position().depth(), 1u);
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Line1"), S_OK);
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Plc1"), S_OK);
    struct Case {
        OPCBROWSEDIRECTION direction;
        const char16_t* text;
    };
    // The directions 0 and 4 at the end lie just outside the valid range of 1 to 3. Up is not
    // listed, because it ignores its text and would succeed from here.
    const Case refused[] = {
        {OPC_BROWSE_DOWN, u"Level"},           // a leaf
        {OPC_BROWSE_DOWN, u"Nothing"},         // no such child
        {OPC_BROWSE_DOWN, u""},                //
        {OPC_BROWSE_DOWN, u"Sub.Flow"},        // names, not item IDs
        {OPC_BROWSE_DOWN, nullptr},            //
        {OPC_BROWSE_TO, nullptr},              //
        {OPC_BROWSE_TO, u"Line1.Plc1.Level"},  // a leaf
        {OPC_BROWSE_TO, u"Line1.Nothing"},     // does not resolve
        {OPC_BROWSE_TO, u"Line1..Plc1"},       //
        {OPC_BROWSE_TO, u"Line1.Pl%c1"},       // outside the name set
        {static_cast<OPCBROWSEDIRECTION>(0), u"Line1"},
        {static_cast<OPCBROWSEDIRECTION>(4), u"Line1"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(b.ChangeBrowsePosition(c.direction, c.text), E_INVALIDARG) << c.direction;
        // Checked after each refusal, since a move could fail halfway: Line1.Nothing has a first
        // part that resolves, and the position must not be left at Line1.
        EXPECT_EQ(item_id_of(b, u""), u"Line1.Plc1");
    }
    EXPECT_EQ(b.position().depth(), 3u);

    EXPECT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"Line1.Plc1.Sub"), S_OK);
    EXPECT_EQ(b.position().depth(), 4u);
    // The jump by item ID has to put the parents on the path as well, or there would be nothing
    // for this step up to return to.
    EXPECT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_UP, u"ignored"), S_OK);
    EXPECT_EQ(item_id_of(b, u""), u"Line1.Plc1");
    EXPECT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u""), S_OK);
    EXPECT_EQ(b.position().depth(), 1u);
    EXPECT_EQ(item_id_of(b, u""), u"");
    EXPECT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_UP, nullptr), E_FAIL);
}

TEST(Browse, HiddenBranchIsNotListedButResolves) {
    Tree tree;
    AddressSpaceBrowser b(tree.space.root(), nullptr);
    EXPECT_EQ(browse(b, OPC_BRANCH), Strings{u"Line1"});
    const Strings flat = browse(b, OPC_FLAT);
    // Searching the flat list for the full item ID covers the case where the branch is skipped by
    // name but its leaves are still walked.
    EXPECT_EQ(std::count(flat.begin(), flat.end(), u"__Counters.Hits"), 0);
    EXPECT_EQ(item_id_of(b, u"__Counters"), u"__Counters");
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"__counters"), S_OK);
    EXPECT_EQ(browse(b, OPC_LEAF), Strings{u"Hits"});
    EXPECT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_UP, nullptr), S_OK);
    EXPECT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_DOWN, u"__Counters"), S_OK);
    EXPECT_EQ(item_id_of(b, u"Hits"), u"__Counters.Hits");
}

TEST(Browse, GetItemIdJoinsTheNameToThePosition) {
    Tree tree;
    AddressSpaceBrowser b(tree.space.root(), nullptr);
    // At the root the item ID is the bare name, with no separator in front. GetItemID looks among
    // the direct children of the position, so Plc1 is refused here and Sub.Flow is refused from
    // Plc1.
    EXPECT_EQ(item_id_of(b, u"Line1"), u"Line1");
    EXPECT_EQ(item_id_of(b, u"Plc1", E_INVALIDARG), u"<null>");
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"Line1.Plc1"), S_OK);
    EXPECT_EQ(item_id_of(b, u"Level"), u"Line1.Plc1.Level");
    EXPECT_EQ(item_id_of(b, u"Sub"), u"Line1.Plc1.Sub");
    EXPECT_EQ(item_id_of(b, u"Nothing", E_INVALIDARG), u"<null>");
    EXPECT_EQ(item_id_of(b, u"Sub.Flow", E_INVALIDARG), u"<null>");
    char16_t* id = reinterpret_cast<char16_t*>(1);
    EXPECT_EQ(b.GetItemID(nullptr, &id), E_INVALIDARG);
    EXPECT_EQ(b.GetItemID(u"Level", nullptr), E_INVALIDARG);

    // Starts as the other answer, so the check below fails if the call leaves it untouched.
    OPCNAMESPACETYPE type = OPC_NS_FLAT;
    EXPECT_EQ(b.QueryOrganization(&type), S_OK);
    EXPECT_EQ(type, OPC_NS_HIERARCHIAL);
    EXPECT_EQ(b.QueryOrganization(nullptr), E_INVALIDARG);
}

TEST(Browse, FlatOrganisationKeepsItsOwnRules) {
    Tree tree;
    AddressSpaceBrowser b(tree.space.root(), nullptr, true);
    OPCNAMESPACETYPE type = OPC_NS_HIERARCHIAL;
    EXPECT_EQ(b.QueryOrganization(&type), S_OK);
    EXPECT_EQ(type, OPC_NS_FLAT);
    EXPECT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Line1"), E_FAIL);
    EXPECT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u""), E_FAIL);
    // Nothing in the tree has this name: in a flat organisation the text is handed back as it is,
    // without being looked up.
    EXPECT_EQ(item_id_of(b, u"Any.Thing"), u"Any.Thing");
    // Whatever the type asked for, the leaves of a flat space: every leaf by its item ID.
    for (OPCBROWSETYPE t : {OPC_BRANCH, OPC_LEAF, OPC_FLAT}) {
        // The pattern is applied to whole item IDs, and its ? fits the one-letter names of Plc2.
        // The branches of the same names would show up as duplicates if the type asked for were
        // obeyed.
        EXPECT_EQ(browse(b, t, u"*.Plc2.?"),
                  (Strings{u"Line1.Plc2.A", u"Line1.Plc2.b", u"Line1.Plc2.c"}));
    }
}

TEST(Browse, BrowseResultSaysWhetherTheEnumeratorIsEmpty) {
    Tree tree;
    CounterStore counters;
    AddressSpaceBrowser b(tree.space.root(), &counters);
    ComPtr<IEnumString> e;
    EXPECT_EQ(b.BrowseOPCItemIDs(OPC_LEAF, u"", VT_EMPTY, 0, nullptr), E_INVALIDARG);
    // Nothing at the root but branches: an empty enumerator is still handed out.
    EXPECT_EQ(b.BrowseOPCItemIDs(OPC_LEAF, u"", VT_EMPTY, 0, e.put()), S_FALSE);
    // S_FALSE is a success code, so the client may use the pointer without testing for null.
    ASSERT_TRUE(e);
    EXPECT_EQ(drain(e.get()), Strings{});
    // The look ahead is the server's own: it is not counted, and the client starts at the top.
    EXPECT_EQ(b.BrowseOPCItemIDs(OPC_BRANCH, u"", VT_EMPTY, 0, e.put()), S_OK);
    DWORD next = 1;
    DWORD reset = 1;
    ASSERT_EQ(counters.read(kCounterEnumItemIDNext, &next), S_OK);
    ASSERT_EQ(counters.read(kCounterEnumItemIDReset, &reset), S_OK);
    EXPECT_EQ(next, 1u);  // the one Next of the first drain
    EXPECT_EQ(reset, 0u);
    EXPECT_EQ(drain(e.get()), Strings{u"Line1"});
}

TEST(Browse, EnumeratorFollowsComRulesAndCountsItsCalls) {
    Tree tree;
    CounterStore counters;
    AddressSpaceBrowser b(tree.space.root(), &counters);
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"Line1.Plc1"), S_OK);
    ComPtr<IEnumString> e;
    ASSERT_EQ(b.BrowseOPCItemIDs(OPC_LEAF, u"", VT_EMPTY, 0, e.put()), S_OK);

    LPOLESTR s[4] = {};
    ULONG fetched = 9;
    // The fetched count may be left out when one string is asked for; with two the caller could
    // not tell how many arrived. The refused calls here are counted as calls all the same.
    EXPECT_EQ(e->Next(2, s, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_INVALIDARG);
    EXPECT_EQ(e->Next(0, s, &fetched), S_OK);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Skip(1), S_OK);  // Alarm
    ASSERT_EQ(e->Next(2, s, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(std::u16string(s[0]), u"Level");
    EXPECT_EQ(std::u16string(s[1]), u"Raw");
    CoTaskMemFree(s[0]);
    CoTaskMemFree(s[1]);

    ComPtr<IEnumString> clone;
    EXPECT_EQ(e->Clone(nullptr), E_INVALIDARG);
    ASSERT_EQ(e->Clone(clone.put()), S_OK);
    // The clone starts where the original stands, after Alarm, Level and Raw. Draining it does not
    // move the original, which still returns Temp below.
    EXPECT_EQ(drain(clone.get()), Strings{u"Temp"});

    // A short read is S_FALSE and not an error: the strings that did arrive are valid and still
    // have to be freed.
    ASSERT_EQ(e->Next(4, s, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(std::u16string(s[0]), u"Temp");
    CoTaskMemFree(s[0]);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(5), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(drain(e.get()), (Strings{u"Alarm", u"Level", u"Raw", u"Temp"}));

    DWORD n[4] = {};
    for (DWORD id = 0; id < 4; ++id) {
        // The four counters have consecutive IDs, beginning with that of Next.
        ASSERT_EQ(counters.read(kCounterEnumItemIDNext + id, &n[id]), S_OK);
    }
    EXPECT_EQ(n[0], 5u + 2u + 5u);  // 5 above, 2 by the clone's drain, 5 by the last drain
    // Skip was called three times, with 1, 1 and 5, and is counted once per call, not per string
    // passed over. The twos below include the Clone that was refused for its null pointer.
    EXPECT_EQ(n[1], 3u);
    EXPECT_EQ(n[2], 2u);
    EXPECT_EQ(n[3], 2u);
}

TEST(Browse, EarlierEnumeratorOutlivesThePosition) {
    Tree tree;
    // Taken after the tree is built, so that whatever building it created is part of the baseline
    // and the differences below come from browsing.
    const std::int64_t branch_pos = COPCBranchPos::object_counter().live();
    const std::int64_t leaf_pos = COPCLeafPos::object_counter().live();
    ComPtr<IEnumString> leaves;
    ComPtr<IEnumString> flat;
    {
        // The browser lives in this inner scope so that the enumerators have to keep what they
        // need alive by themselves once it is gone.
        AddressSpaceBrowser b(tree.space.root(), nullptr);
        ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"Line1.Plc1"), S_OK);
        ASSERT_EQ(b.BrowseOPCItemIDs(OPC_LEAF, u"", VT_EMPTY, 0, leaves.put()), S_OK);
        ASSERT_EQ(b.BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, flat.put()), S_OK);
        LPOLESTR s = nullptr;
        ASSERT_EQ(flat->Next(1, &s, nullptr), S_OK);  // the walk has begun
        CoTaskMemFree(s);
        ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_UP, nullptr), S_OK);
        ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Plc1"), S_OK);
        ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"Line1.Plc2"), S_OK);
        // Popped branches are kept, each once: Plc1 (twice popped) and Line1.
        EXPECT_EQ(b.position().popped_count(), 2u);
        // The branch the enumerators walk leaves the tree, and the position goes away.
        ASSERT_EQ(tree.space.root()->find_branch(u"Line1")->remove_child(tree.plc1), S_OK);
    }
    // The browser no longer exists here, so position objects beyond the baseline are being held by
    // the two enumerators.
    EXPECT_GT(COPCLeafPos::object_counter().live(), leaf_pos);
    EXPECT_GT(COPCBranchPos::object_counter().live(), branch_pos);
    EXPECT_EQ(drain(leaves.get()), (Strings{u"Alarm", u"Level", u"Raw", u"Temp"}));
    // Item IDs as the tree was when the enumerator was made.
    EXPECT_EQ(drain(flat.get()), (Strings{u"Line1.Plc1.Level", u"Line1.Plc1.Raw",
                                          u"Line1.Plc1.Temp", u"Line1.Plc1.Sub.Flow"}));
    // Both enumerators must go before the counts are compared, because they keep position objects
    // alive.
    leaves.reset();
    flat.reset();
    // Plc1 was removed from the tree, so clearing the address space in the destructor no longer
    // reaches it, and it has to be emptied by hand.
    tree.plc1->clear();
    EXPECT_EQ(COPCLeafPos::object_counter().live(), leaf_pos);
    EXPECT_EQ(COPCBranchPos::object_counter().live(), branch_pos);
    EXPECT_STREQ(find_object_counter("COPCLeafPos")->name(), "COPCLeafPos");
    EXPECT_STREQ(find_object_counter("COPCBranchPos")->name(), "COPCBranchPos");
}

TEST(Browse, LoadedConfigurationShowsTemplatesBelowTheirLinks) {
    ConfigurationDatabase db;
    ASSERT_EQ(db.load(utf8_to_utf16(std::string(CALVEX_CONFIG_FIXTURES) + "/plant.txt")), S_OK)
        << db.detail();
    AddressSpaceBrowser b(db.address_space().root(), nullptr);
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"line1.station4"), S_OK);
    EXPECT_EQ(browse(b, OPC_BRANCH), Strings{u"Motor"});
    EXPECT_EQ(browse(b, OPC_FLAT),
              (Strings{u"Line1.Station4.Running", u"Line1.Station4.Motor.Speed"}));
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Motor"), S_OK);
    // The item ID follows the path through the link, Line1.Station4, by which the client reached
    // the leaf.
    EXPECT_EQ(item_id_of(b, u"Speed"), u"Line1.Station4.Motor.Speed");
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u""), S_OK);
    EXPECT_EQ(browse(b, OPC_FLAT, u"*.Volume"), Strings{u"Line1.Station3.Volume"});
    EXPECT_EQ(browse(b, OPC_FLAT, u"$$ALARM:"),
              (Strings{u"Line1.Station3.Level", u"Line1.Station3.Pump"}));

    ComPtr<COPCMemoryLeaf> level;
    ASSERT_EQ(db.address_space().resolve_leaf(u"Line1.Station3.Level", &level), S_OK);
    OPCEUTYPE type = OPC_NOENUM;
    Variant info;
    ASSERT_EQ(leaf_eu_info(*level, &type, &info), S_OK);
    EXPECT_EQ(type, OPC_ANALOG);
    SafeArray range;
    // The variant keeps its own array and range gets a copy. Element 1 is the upper end of the
    // engineering range, element 0 the lower.
    ASSERT_EQ(range.copy_from(info.get().parray), S_OK);
    Variant high;
    ASSERT_EQ(range.get(1, &high), S_OK);
    EXPECT_EQ(high, Variant(100.0));
}

TEST(Browse, ThreadsShareAnEnumeratorAndAPosition) {
    Tree tree;
    AddressSpaceBrowser b(tree.space.root(), nullptr);
    ComPtr<IEnumString> e;
    ASSERT_EQ(b.BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, e.put()), S_OK);
    const Strings all = drain(e.get());
    ASSERT_EQ(all.size(), 8u);
    for (int round = 0; round < 50; ++round) {
        // Done before the threads start, so that the two share one pass over the list and neither
        // rewinds it under the other.
        ASSERT_EQ(e->Reset(), S_OK);
        Strings got[2];
        std::thread threads[2];
        for (int t = 0; t < 2; ++t) {
            // The index is captured by value, because the loop changes t while the thread runs;
            // everything else is shared on purpose. Each thread writes to its own element of got,
            // so the results need no lock. The outcome of the moves is ignored: the other thread
            // may have put the position at the root, where moving up fails.
            threads[t] = std::thread([&, t] {
                got[t] = drain(e.get());
                // The position moves meanwhile; enumerators already made do not notice.
                for (int i = 0; i < 20; ++i) {
                    (void)b.ChangeBrowsePosition(OPC_BROWSE_TO, t == 0 ? u"Line1.Plc1.Sub" : u"");
                    (void)b.ChangeBrowsePosition(OPC_BROWSE_UP, nullptr);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        // How the strings are split between the threads varies from run to run, so the two lists
        // are joined and sorted before comparing. A string delivered twice or lost makes the
        // sorted lists differ.
        Strings merged = got[0];
        merged.insert(merged.end(), got[1].begin(), got[1].end());
        std::sort(merged.begin(), merged.end());
        Strings expected = all;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(merged, expected);  // each string once
    }
}

class TraceDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process ID keeps test processes running side by side out of each other's directory,
        // and removing it first clears what an earlier process with the same ID may have left.
        dir_ = fs::temp_directory_path() / ("calvex-browse-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
    }
    // The variable is unset before the directory is removed, so it never names a directory that is
    // gone.
    void TearDown() override {
        ::unsetenv("CALVEX_TRACE_DIR");
        fs::remove_all(dir_);
    }
    std::string trace() const {
        // The file is opened afresh and read whole on each call, so a later check sees lines
        // written since. If it does not exist, the result is an empty string and the search for
        // the message fails.
        std::ifstream in(trace_file_path());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

TEST_F(TraceDir, InvalidFilterTypeIsTracedAndIgnored) {
    Tree tree;
    AddressSpaceBrowser b(tree.space.root(), nullptr);
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"Line1.Plc2"), S_OK);
    // The type stays the enumerator's first one: leaves.
    EXPECT_EQ(browse(b, static_cast<OPCBROWSETYPE>(7)), (Strings{u"A", u"b", u"c"}));
    EXPECT_NE(trace().find("COPCEnumItemID::SetBrowseFilterType: invalid BrowseFilterType (7)"),
              std::string::npos)
        << trace();

    ComPtr<COPCEnumItemID> e;
    // Made directly, without a browser, so that the result of SetBrowseFilterType itself can be
    // seen. Starting with OPC_BRANCH shows that a refused value keeps the type in force, and does
    // not fall back to leaves.
    ASSERT_EQ(COPCEnumItemID::create(tree.plc1, ItemIdFilter{OPC_BRANCH, u"", VT_EMPTY, 0}, false,
                                     nullptr, &e),
              S_OK);
    EXPECT_EQ(e->SetBrowseFilterType(static_cast<OPCBROWSETYPE>(-1)), E_INVALIDARG);
    EXPECT_EQ(e->browse_filter_type(), OPC_BRANCH);
    EXPECT_NE(trace().find("invalid BrowseFilterType (-1)"), std::string::npos);
    EXPECT_EQ(e->SetBrowseFilterType(OPC_FLAT), S_OK);
    // The accepted change takes effect on this enumerator: the four leaves of Plc1 and Sub.Flow
    // make five.
    EXPECT_EQ(drain(e.get()).size(), 5u);
}

// ---------------------------------------------------------------------------------------------

TEST(EuInfo, ConvertedItemIsAnalogWithTheEngineeringRange) {
    Tree tree;
    OPCEUTYPE type = OPC_ENUMERATED;
    // Both outputs start with values that are wrong for Temp, so each check shows that the call
    // wrote its result.
    Variant info(1.0);
    ASSERT_EQ(leaf_eu_info(*tree.temp, &type, &info), S_OK);
    EXPECT_EQ(type, OPC_ANALOG);
    // The range is an array of two doubles with lower bound 0, low end first; the shape is checked
    // before the data is read through a plain pointer.
    ASSERT_EQ(info.vt(), VT_ARRAY | VT_R8);
    const SAFEARRAY* a = info.get().parray;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rgsabound[0].lLbound, 0);
    ASSERT_EQ(a->rgsabound[0].cElements, 2u);
    const auto* v = static_cast<const double*>(a->pvData);
    EXPECT_EQ(v[0], -10.0);
    EXPECT_EQ(v[1], 90.0);

    // Named but not in use, a plain item, a published leaf: no units.
    const ComPtr<COPCMemoryLeaf> hits = tree.counters->find_leaf(u"Hits");
    ASSERT_TRUE(hits);
    // The casts give both pointers the type of the common base, without which the braced list has
    // no single element type.
    for (const COPCMemoryLeaf* leaf : {static_cast<const COPCMemoryLeaf*>(tree.raw.get()),
                                       static_cast<const COPCMemoryLeaf*>(hits.get())}) {
        // Set again for each leaf, so that the second one cannot pass on what the first one left
        // behind.
        type = OPC_ANALOG;
        info = Variant(1.0);
        ASSERT_EQ(leaf_eu_info(*leaf, &type, &info), S_OK);
        EXPECT_EQ(type, OPC_NOENUM);
        EXPECT_TRUE(info.is_empty());
    }
    EXPECT_EQ(leaf_eu_info(*tree.temp, nullptr, &info), E_INVALIDARG);
    EXPECT_EQ(leaf_eu_info(*tree.temp, &type, nullptr), E_INVALIDARG);
}

}  // namespace
