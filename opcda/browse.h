// Browsing the address space as an OPC DA client sees it: the filter-text pattern match, the
// browse position of one server object, the iterators over a branch's children, the item-ID
// enumerator (IEnumString) and the operations of IOPCBrowseServerAddressSpace as plain C++
// methods, which the server object forwards to. Also the engineering units of a leaf, which the
// server's items ask for when they are made.
//
// Locks: a server object's browse lock (BrowsePosition::lock_), then a branch's child-map lock
// (taken inside branches(), leaves(), find_branch(), resolve_branch()). An enumerator's lock,
// then a branch's child-map lock. The browse lock and an enumerator's lock are never held
// together: an enumerator is made from a snapshot of the position and used without it.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "common/object_count.h"
#include "common/types.h"
#include "config/node_tree.h"
#include "opcda/opcda.h"
#include "platform/com/connection.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

class CounterStore;

// The counters of the item-ID enumerator's IEnumString operations.
inline constexpr DWORD kCounterEnumItemIDNext = 86;
inline constexpr DWORD kCounterEnumItemIDSkip = 87;
inline constexpr DWORD kCounterEnumItemIDReset = 88;
inline constexpr DWORD kCounterEnumItemIDClone = 89;

// A filter text that selects the leaves carrying an alarm definition; the rest of the text is
// the pattern.
inline constexpr std::u16string_view kAlarmFilterPrefix = u"$$ALARM:";

// The OPC DA MatchPattern rules: "*" any run of characters (none included), "?" one character,
// "#" one digit, "[list]" one character of the list, "[!list]" one character not in it; a list
// holds characters and ranges "a-z" (a "-" first or last in the list stands for itself). Any
// other character stands for itself. An empty pattern matches every text. Without case, both
// sides fold to lower case as the name comparison does (ranges too). A pattern with an
// unclosed "[" matches nothing.
bool match_pattern(std::u16string_view text, std::u16string_view pattern, bool case_sensitive);

// The branch children of one branch, in child-map order, hidden ones left out. Takes the list
// when made, so that children published meanwhile do not disturb a walk.
class COPCBranchPos : public Counted<COPCBranchPos> {
  public:
    static constexpr const char* kCountName = "COPCBranchPos";

    // Throws std::bad_alloc when the list cannot be copied.
    explicit COPCBranchPos(ComPtr<COPCMemoryBranch> parent);

    const ComPtr<COPCMemoryBranch>& parent() const { return parent_; }
    // The next browsable branch, or null at the end.
    ComPtr<COPCMemoryBranch> next();
    void reset() { next_ = 0; }

  private:
    ComPtr<COPCMemoryBranch> parent_;
    std::vector<ComPtr<COPCMemoryBranch>> children_;
    std::size_t next_ = 0;
};

// The leaf children of one branch, in child-map order, hidden ones left out.
class COPCLeafPos : public Counted<COPCLeafPos> {
  public:
    static constexpr const char* kCountName = "COPCLeafPos";

    // Throws std::bad_alloc when the list cannot be copied.
    explicit COPCLeafPos(ComPtr<COPCMemoryBranch> parent);

    const ComPtr<COPCMemoryBranch>& parent() const { return parent_; }
    // The next browsable leaf, or null at the end.
    ComPtr<COPCMemoryLeaf> next();
    void reset() { next_ = 0; }

  private:
    ComPtr<COPCMemoryBranch> parent_;
    std::vector<ComPtr<COPCMemoryLeaf>> children_;
    std::size_t next_ = 0;
};

// What an enumeration lists (the arguments of BrowseOPCItemIDs).
struct ItemIdFilter {
    OPCBROWSETYPE type = OPC_LEAF;
    std::u16string text;  // the pattern; "$$ALARM:" first selects alarm leaves
    VARTYPE data_type = VT_EMPTY;
    DWORD access_rights = 0;
};

// The item-ID enumerator: branch names (OPC_BRANCH, the filter text not applied), leaf names
// (OPC_LEAF) or the item IDs of every leaf below the position (OPC_FLAT: a branch's own leaves
// first, then each child branch's, depth first), in child-map order. Hidden nodes and their
// subtrees are left out. For a flat organisation the type is always OPC_LEAF, and the leaves
// of a flat space are every leaf, named by its item ID.
//
// The strings are made as the client asks for them, from the iterators above; the iterators
// hold their branches, so an enumerator stays valid whatever happens to the position, and its
// item IDs are those of the tree as it was when it was made.
class COPCEnumItemID final : public ComObject<IEnumString> {
  public:
    // An enumerator over `position`. An invalid filter type is refused as SetBrowseFilterType
    // refuses it (the type stays OPC_LEAF). `counters` (may be null: no counting) must outlive
    // the enumerator. Throws std::bad_alloc; use create() at an interface.
    COPCEnumItemID(ComPtr<COPCMemoryBranch> position, const ItemIdFilter& filter,
                   bool flat_organisation, CounterStore* counters);
    COPCEnumItemID(const COPCEnumItemID& other);
    // What keeps `counters` alive while a client holds the enumerator (its clones too).
    void keep_alive(ComPtr<IUnknown> owner) { owner_ = std::move(owner); }

    // E_INVALIDARG for a null out or position, E_OUTOFMEMORY.
    CALVEX_NODISCARD static HRESULT create(ComPtr<COPCMemoryBranch> position,
                                           const ItemIdFilter& filter, bool flat_organisation,
                                           CounterStore* counters, ComPtr<COPCEnumItemID>* out);

    // IEnumString. Next: E_INVALIDARG for a null array, or a null fetched with celt other than
    // 1; S_FALSE when fewer than celt were left. Each string is task memory the caller frees;
    // on E_OUTOFMEMORY none is handed out (the enumeration has moved past the ones that were
    // made). Skip: S_FALSE when fewer than celt were left. Clone: the copy stands where this
    // one stands; E_INVALIDARG for a null out. Each call counts (86 to 89).
    CALVEX_NODISCARD HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* fetched) override;
    CALVEX_NODISCARD HRESULT Skip(ULONG celt) override;
    CALVEX_NODISCARD HRESULT Reset() override;
    CALVEX_NODISCARD HRESULT Clone(IEnumString** ppenum) override;

    // OPC_BRANCH, OPC_LEAF or OPC_FLAT, and starts over. Any other value leaves the type as it
    // was, writes "COPCEnumItemID::SetBrowseFilterType: invalid BrowseFilterType (%d)" to the
    // trace and answers E_INVALIDARG. With a flat organisation the type stays OPC_LEAF (S_OK).
    CALVEX_NODISCARD HRESULT SetBrowseFilterType(OPCBROWSETYPE type);
    OPCBROWSETYPE browse_filter_type() const;

    // Without counting (the server's own look ahead): whether the next Next would give a
    // string, then back to the start. E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT peek_any(bool* any);

  private:
    // The filter and where the walk stands: the branches (OPC_BRANCH) or leaves of the
    // position, or for a walk over every leaf below it the branches entered (the position's
    // at the bottom) and the leaves of the branch entered last. The iterators are made at the
    // first string after a start or Reset.
    struct Walk {
        OPCBROWSETYPE type = OPC_LEAF;
        std::u16string pattern;
        bool alarms_only = false;
        VARTYPE data_type = VT_EMPTY;
        DWORD access_rights = 0;
        bool started = false;
        std::optional<COPCBranchPos> branches;
        std::optional<COPCLeafPos> leaves;
        std::vector<COPCBranchPos> flat_stack;
    };

    Walk copy_walk() const;
    // The next string, or nothing at the end. Throws std::bad_alloc. Under lock_.
    std::optional<std::u16string> next_string_locked();
    // The next leaf of a walk over every leaf below the position. Under lock_.
    ComPtr<COPCMemoryLeaf> next_flat_leaf_locked();
    // A leaf's item ID in a walk over every leaf below the position: the position's item ID as
    // it was when the enumerator was made, then the names walked.
    std::u16string flat_item_id_locked(const COPCMemoryLeaf& leaf) const;
    bool accepts_locked(const COPCMemoryLeaf& leaf, std::u16string_view text) const;
    // Whether leaves are listed by item ID, every leaf below the position.
    bool lists_flat_locked() const;
    CALVEX_NODISCARD HRESULT set_type_locked(OPCBROWSETYPE type);
    void count(DWORD id) const;

    const ComPtr<COPCMemoryBranch> position_;
    const bool flat_organisation_;
    const std::u16string position_id_;
    const bool case_sensitive_;
    CounterStore* const counters_;
    ComPtr<IUnknown> owner_;

    // Guards walk_. A leaf but for the branches' child-map locks taken under it.
    mutable std::mutex lock_;
    Walk walk_;
};

// The browse position of one server object: a stack of branches, the root at the bottom, the
// current position on top. Popped branches stay referenced (each once) until the position goes
// away, as the server object's earlier enumerators expect.
class BrowsePosition {
  public:
    // At the root (not null). `flat_organisation`: the rules of a server that reports
    // OPC_NS_FLAT (no moving at all). Throws std::bad_alloc.
    explicit BrowsePosition(ComPtr<COPCMemoryBranch> root, bool flat_organisation = false);
    BrowsePosition(const BrowsePosition&) = delete;
    BrowsePosition& operator=(const BrowsePosition&) = delete;

    bool flat_organisation() const { return flat_organisation_; }

    // OPC_BROWSE_UP: pops the top; E_FAIL at the root. OPC_BROWSE_DOWN (name): enters the
    // branch child of that name (a hidden one too); E_INVALIDARG for a null or unknown name or
    // a leaf. OPC_BROWSE_TO (item ID): "" goes to the root, otherwise the branch of that item
    // ID (a hidden one too); E_INVALIDARG for null, an ID that does not resolve or that names a
    // leaf. Another direction: E_INVALIDARG. A flat organisation: E_FAIL. The position stays
    // on any failure; E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT change(OPCBROWSEDIRECTION direction, const char16_t* text);

    // The current position (the top of the stack).
    ComPtr<COPCMemoryBranch> current() const;
    // Branches on the stack, the root included.
    std::size_t depth() const;
    // Branches kept after being popped.
    std::size_t popped_count() const;

  private:
    // Moves everything above the root to the popped list. Throws std::bad_alloc (and leaves
    // the stack as it was).
    void pop_to_root_locked();
    void keep_popped_locked(const ComPtr<COPCMemoryBranch>& branch);

    const bool flat_organisation_;
    // The server object's browse lock. Lock order: this, then a branch's child-map lock.
    mutable std::mutex lock_;
    std::vector<ComPtr<COPCMemoryBranch>> stack_;
    std::map<const COPCMemoryBranch*, ComPtr<COPCMemoryBranch>> popped_;
};

// The operations of IOPCBrowseServerAddressSpace for one server object, its browse position
// inside. Every method answers an HRESULT and lets no exception out.
class AddressSpaceBrowser {
  public:
    // `root`: the address space's root (not null). `counters` (may be null) counts the
    // enumerators' calls and must outlive them. Throws std::bad_alloc.
    AddressSpaceBrowser(ComPtr<COPCMemoryBranch> root, CounterStore* counters,
                        bool flat_organisation = false);

    // OPC_NS_HIERARCHIAL (OPC_NS_FLAT with the flat option). E_INVALIDARG for a null out.
    CALVEX_NODISCARD HRESULT QueryOrganization(OPCNAMESPACETYPE* type) const;
    CALVEX_NODISCARD HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction,
                                                  const char16_t* text);
    // An enumerator over the current position (a null filter text is an empty one): S_OK when
    // it holds a string, S_FALSE when it is empty (the enumerator is handed out either way).
    // E_INVALIDARG for a null out; E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT BrowseOPCItemIDs(OPCBROWSETYPE type, const char16_t* filter,
                                              VARTYPE data_type, DWORD access_rights,
                                              IEnumString** out);
    // The item ID of a child (branch or leaf, hidden or not) of the current position, in the
    // spelling of the tree; "" gives the current position's own item ID (the root's is ""). An
    // unknown name: E_INVALIDARG. With the flat option the name itself. The text is task
    // memory the caller frees. E_INVALIDARG for a null name or out; E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT GetItemID(const char16_t* name, char16_t** item_id);

    BrowsePosition& position() { return position_; }
    // What keeps the counters alive while a client holds an enumerator made here.
    void set_owner(ComPtr<IUnknown> owner) { owner_ = std::move(owner); }

  private:
    BrowsePosition position_;
    CounterStore* const counters_;
    ComPtr<IUnknown> owner_;
};

// The engineering units of a leaf: a data item with UseConversion set and a conversion gives
// OPC_ANALOG and [EuLow, EuHigh] (VT_ARRAY | VT_R8, bounds 0 to 1); any other leaf OPC_NOENUM
// and VT_EMPTY (no leaf of the model holds limits or enumeration texts of its own).
// E_INVALIDARG for a null out; E_OUTOFMEMORY.
CALVEX_NODISCARD HRESULT leaf_eu_info(const COPCMemoryLeaf& leaf, OPCEUTYPE* type, Variant* info);
