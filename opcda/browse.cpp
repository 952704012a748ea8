/*
 * Answers an OPC DA client's browse calls over a tree of branches and leaves. A browser object
 * holds the current position, a locked stack of branches, and makes each enumerator from the
 * branch on top. The enumerator builds its iterators only at the first string after a start, pulls
 * nodes from them one by one, and passes leaves through the access, type, alarm and pattern
 * filters. Its walk state has a lock of its own, so moving the position later does not disturb it.
 * Work that can run out of memory runs inside guard_allocation, so that callers get an HRESULT.
 */
#include "opcda/browse.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/allocation.h"
#include "common/process_settings.h"
#include "common/strings.h"
#include "config/config_nodes.h"
#include "engine/counter_store.h"
#include "platform/com/safearray.h"
#include "platform/com/task_memory.h"
#include "platform/trace/trace.h"

namespace {

// Node flag bit 0: a node that browsing neither enters nor lists among the alarm leaves. No node
// of this model sets it; the checks keep a node class that does out of the way.
constexpr DWORD kNodeFlagNotBrowsed = 0x01;

// ---------------------------------------------------------------------------------------------
// Pattern matching.

struct PatternElement {
    enum class Kind { Literal, AnyOne, Digit, Star, List, Nothing };
    Kind kind = Kind::Literal;
    char16_t c = 0;            // Literal
    bool negate = false;       // List
    std::u16string_view list;  // List: the text between "[" (or "[!") and "]"
    std::size_t end = 0;       // where the next element starts
};

bool same_char(char16_t a, char16_t b, bool case_sensitive) {
    return a == b || (!case_sensitive && fold_lower(a) == fold_lower(b));
}

// The plain comparison comes first because folding can turn a range around: "Z-a" holds "_" as
// written, yet folds to "z-a", which holds nothing. The folded comparison then adds the other
// case, so without case "B" is in "a-c" and "a-Z" covers the letters. A range written backwards,
// such as "c-a", matches nothing.
bool in_range(char16_t c, char16_t low, char16_t high, bool case_sensitive) {
    if (low <= c && c <= high) {
        return true;
    }
    if (case_sensitive) {
        return false;
    }
    const char16_t f = fold_lower(c);
    return fold_lower(low) <= f && f <= fold_lower(high);
}

// Reads the list from left to right, three characters for a range and one otherwise. In "a-c-e"
// the range "a-c" is taken first; the second "-" has only one character after it, so it and "e"
// are compared as themselves.
bool in_list(char16_t c, std::u16string_view list, bool case_sensitive) {
    std::size_t i = 0;
    while (i < list.size()) {
        // "x-y" is a range; a "-" first or last stands for itself.
        if (i + 2 < list.size() && list[i + 1] == u'-') {
            if (in_range(c, list[i], list[i + 2], case_sensitive)) {
                return true;
            }
            i += 3;
        } else {
            if (same_char(c, list[i], case_sensitive)) {
                return true;
            }
            ++i;
        }
    }
    return false;
}

bool element_matches(const PatternElement& e, char16_t c, bool case_sensitive) {
    switch (e.kind) {
        case PatternElement::Kind::Literal:
            return same_char(c, e.c, case_sensitive);
        case PatternElement::Kind::AnyOne:
            return true;
        case PatternElement::Kind::Digit:
            // Only the ASCII digits count, whatever the case setting.
            return c >= u'0' && c <= u'9';
        case PatternElement::Kind::List:
            // For a list without "!" negate is false and the result stands; with "!" the
            // comparison turns it round.
            return in_list(c, e.list, case_sensitive) != e.negate;
        case PatternElement::Kind::Star:
        // These two take no character, so match_pattern deals with them before it calls this
        // function. The false here is only a fallback.
        case PatternElement::Kind::Nothing:
            break;
    }
    return false;
}

// Whether every "[" has its "]".
bool lists_closed(std::u16string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == u'[') {
            // The search jumps to the first "]", so a "[" inside a list is an ordinary member:
            // "[[]" is closed. A "]" outside a list needs no partner and is matched as a literal.
            i = pattern.find(u']', i + 1);
            if (i == std::u16string_view::npos) {
                return false;
            }
        }
    }
    return true;
}

// The element that starts at `at` of a pattern whose lists are closed. An empty list "[]"
// matches the empty text (as in the Like operator of Visual Basic, where these rules come from).
PatternElement element_at(std::u16string_view pattern, std::size_t at) {
    // `at` must lie inside the pattern. The lists must be closed because find() would otherwise
    // give npos, and both the list text and `end` are computed from it.
    PatternElement e;
    e.end = at + 1;
    switch (pattern[at]) {
        case u'*':
            e.kind = PatternElement::Kind::Star;
            break;
        case u'?':
            e.kind = PatternElement::Kind::AnyOne;
            break;
        case u'#':
            e.kind = PatternElement::Kind::Digit;
            break;
        case u'[': {
            // For "[!a-c]x" at 0, close is 5, the list text is "!a-c" and end is 6, the position
            // of "x". Removing the "!" leaves "a-c" with negate set. The list is a view into the
            // pattern, so the element must not outlive the pattern's text.
            const std::size_t close = pattern.find(u']', at + 1);
            std::u16string_view list = pattern.substr(at + 1, close - at - 1);
            e.end = close + 1;
            if (list.empty()) {
                e.kind = PatternElement::Kind::Nothing;
                break;
            }
            e.kind = PatternElement::Kind::List;
            if (list.front() == u'!') {
                e.negate = true;
                list.remove_prefix(1);
            }
            e.list = list;
            break;
        }
        default:
            e.c = pattern[at];
            break;
    }
    return e;
}

// ---------------------------------------------------------------------------------------------

// A copy of `text` in task memory, zero-terminated; nullptr when memory runs out.
void trace_invalid_filter_type(OPCBROWSETYPE type) {
    char text[96];
    const int n = std::snprintf(
        text, sizeof text, "COPCEnumItemID::SetBrowseFilterType: invalid BrowseFilterType (%d)",
        static_cast<int>(type));
    // snprintf returns the length the whole message would have had, which may exceed the buffer.
    // The length passed on is therefore capped at 95, the 96 bytes less the terminator. A negative
    // result means formatting failed, and nothing is traced.
    if (n > 0) {
        save_trace_msg(text, std::min(n, static_cast<int>(sizeof text) - 1));
    }
}

// What an interface answers: an E_OUTOFMEMORY is noted for the server status first.
HRESULT noted(HRESULT hr) {
    if (hr == E_OUTOFMEMORY) {
        note_out_of_memory();
    }
    return hr;
}

bool valid_filter_type(OPCBROWSETYPE type) {
    return type == OPC_BRANCH || type == OPC_LEAF || type == OPC_FLAT;
}

}  // namespace

// The whole text must match, not just a part of it: "b" does not match "abc", but "*b*" does. An
// unclosed list is refused up front because element_at relies on closed lists. In the worst case
// the work grows with the text length times the pattern length.
bool match_pattern(std::u16string_view text, std::u16string_view pattern, bool case_sensitive) {
    if (pattern.empty()) {
        return true;
    }
    if (!lists_closed(pattern)) {
        return false;
    }
    // Every element but "*" (and "[]") takes one character: a "*" is retried with one more
    // character each time what follows it fails (the latest "*" only; earlier ones need no
    // retry). Nothing is allocated: the elements are read from the pattern as they are reached.
    constexpr std::size_t npos = std::u16string_view::npos;
    std::size_t t = 0;
    std::size_t p = 0;
    std::size_t after_star = npos;
    std::size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            const PatternElement e = element_at(pattern, p);
            if (e.kind == PatternElement::Kind::Star) {
                // Records the place after the star and the text position where its run begins,
                // empty at first. Overwriting an earlier star is what limits retries to the latest
                // one.
                after_star = p = e.end;
                star_text = t;
                continue;
            }
            if (e.kind == PatternElement::Kind::Nothing) {
                p = e.end;
                continue;
            }
            if (element_matches(e, text[t], case_sensitive)) {
                p = e.end;
                ++t;
                continue;
            }
        }
        // Reached on a mismatch, and also when the pattern is used up while text remains. Without
        // a star to stretch, neither can be mended.
        if (after_star == npos) {
            return false;
        }
        // Matching "*b" against "abcb": "a" fails, so the star takes it; "b" at 1 matches but ends
        // the pattern with text left, so the star takes that too; "c" fails in the same way, and
        // "b" at 3 then ends text and pattern together.
        p = after_star;
        t = ++star_text;
    }
    // The text is used up, so whatever is left of the pattern must be able to match nothing. "ab*"
    // passes for "ab", while "ab?" does not.
    while (p < pattern.size()) {
        const PatternElement e = element_at(pattern, p);
        if (e.kind != PatternElement::Kind::Star && e.kind != PatternElement::Kind::Nothing) {
            return false;
        }
        p = e.end;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Positions.

COPCBranchPos::COPCBranchPos(ComPtr<COPCMemoryBranch> parent)
    : parent_(std::move(parent)), children_(parent_->branches()) {}

// The index moves on before the child is tested, so a hidden child is passed once and not looked
// at again. At the end the index stays at the size of the list, and further calls keep returning
// null until reset().
ComPtr<COPCMemoryBranch> COPCBranchPos::next() {
    while (next_ < children_.size()) {
        const ComPtr<COPCMemoryBranch>& child = children_[next_++];
        if (child->browsable()) {
            return child;
        }
    }
    return nullptr;
}

COPCLeafPos::COPCLeafPos(ComPtr<COPCMemoryBranch> parent)
    : parent_(std::move(parent)), children_(parent_->leaves()) {}

ComPtr<COPCMemoryLeaf> COPCLeafPos::next() {
    while (next_ < children_.size()) {
        const ComPtr<COPCMemoryLeaf>& child = children_[next_++];
        // Hidden leaves are dropped here, before the enumerator's filters see them or an item ID
        // is built for them.
        if (child->browsable()) {
            return child;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The item-ID enumerator.

COPCEnumItemID::COPCEnumItemID(ComPtr<COPCMemoryBranch> position, const ItemIdFilter& filter,
                               bool flat_organisation, CounterStore* counters)
    : position_(std::move(position)),
      flat_organisation_(flat_organisation),
      position_id_(position_->item_id()),
      case_sensitive_(names_case_sensitive()),
      counters_(counters) {
    std::u16string_view text = filter.text;
    // substr shortens itself to the text's length, so a text shorter than the prefix simply
    // compares unequal. "$$ALARM:Temp*" gives alarms_only with the pattern "Temp*"; the prefix
    // alone leaves an empty pattern, which lets every alarm leaf through. The prefix is compared
    // exactly, even when names ignore case.
    if (text.substr(0, kAlarmFilterPrefix.size()) == kAlarmFilterPrefix) {
        walk_.alarms_only = true;
        text.remove_prefix(kAlarmFilterPrefix.size());
    }
    // Copies the characters into the walk's own string, since the view points into the caller's
    // filter.
    walk_.pattern = text;
    walk_.data_type = filter.data_type;
    walk_.access_rights = filter.access_rights;
    // An invalid type is traced and leaves the type at OPC_LEAF, as SetBrowseFilterType does.
    (void)set_type_locked(filter.type);
}

// Used by Clone. The base is constructed afresh and the clone has its own mutex. The other members
// taken over directly are not changed by the walk, but walk_ may be advancing on another thread
// and so comes through copy_walk().
COPCEnumItemID::COPCEnumItemID(const COPCEnumItemID& other)
    : ComObject(),
      position_(other.position_),
      flat_organisation_(other.flat_organisation_),
      position_id_(other.position_id_),
      case_sensitive_(other.case_sensitive_),
      counters_(other.counters_),
      owner_(other.owner_),
      walk_(other.copy_walk()) {}

COPCEnumItemID::Walk COPCEnumItemID::copy_walk() const {
    std::lock_guard<std::mutex> guard(lock_);
    // The returned copy is made before the guard is destroyed, so it is taken wholly under the
    // lock. It includes the iterators with their indexes, which is why a clone resumes at the same
    // string and then moves independently.
    return walk_;
}

HRESULT COPCEnumItemID::create(ComPtr<COPCMemoryBranch> position, const ItemIdFilter& filter,
                               bool flat_organisation, CounterStore* counters,
                               ComPtr<COPCEnumItemID>* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    // The out pointer is cleared before the position is checked, so it holds no earlier enumerator
    // after any failure past this point.
    out->reset();
    if (!position) {
        return E_INVALIDARG;
    }
    return guard_allocation([&]() -> HRESULT {
        *out = make_com<COPCEnumItemID>(std::move(position), filter, flat_organisation, counters);
        return *out ? S_OK : E_OUTOFMEMORY;
    });
}

void COPCEnumItemID::count(DWORD id) const {
    if (counters_ != nullptr) {
        counters_->increment(id);
    }
}

// Callers hold lock_, except the constructor, whose object no other thread can see yet. The type
// is checked before the flat organisation is considered, so an invalid value is refused there too.
// Clearing `started` is enough to restart, because next_string_locked() then discards the old
// iterators.
HRESULT COPCEnumItemID::set_type_locked(OPCBROWSETYPE type) {
    if (!valid_filter_type(type)) {
        trace_invalid_filter_type(type);
        return E_INVALIDARG;
    }
    walk_.type = flat_organisation_ ? OPC_LEAF : type;
    walk_.started = false;
    return S_OK;
}

HRESULT COPCEnumItemID::SetBrowseFilterType(OPCBROWSETYPE type) {
    std::lock_guard<std::mutex> guard(lock_);
    return set_type_locked(type);
}

OPCBROWSETYPE COPCEnumItemID::browse_filter_type() const {
    std::lock_guard<std::mutex> guard(lock_);
    return walk_.type;
}

// Both conditions are needed: with a flat organisation the stored type is OPC_LEAF, yet the walk
// must still go through the whole subtree and produce item IDs.
bool COPCEnumItemID::lists_flat_locked() const {
    return walk_.type == OPC_FLAT || flat_organisation_;
}

bool COPCEnumItemID::accepts_locked(const COPCMemoryLeaf& leaf, std::u16string_view text) const {
    // Every requested right must be present, not just one of them: a request of 3 against a leaf
    // with 1 gives 1, which is not 3, so the leaf is rejected. A request of 0 skips the test.
    if (walk_.access_rights != 0 &&
        (leaf.access_rights() & walk_.access_rights) != walk_.access_rights) {
        return false;
    }
    if (walk_.data_type != VT_EMPTY && leaf.canonical_data_type() != walk_.data_type) {
        return false;
    }
    if (walk_.alarms_only) {
        const DWORD flags = leaf.flags();
        if ((flags & kNodeFlagAlarm) == 0 || (flags & kNodeFlagNotBrowsed) != 0) {
            return false;
        }
    }
    // In a flat walk the text is the full item ID, so the pattern has to cover the branch names as
    // well as the leaf's name.
    return match_pattern(text, walk_.pattern, case_sensitive_);
}

// Walks depth first without recursion. Each stack entry remembers how far its branch's children
// have been visited, and walk_.leaves belongs to the entry on top. With leaf a and branch B under
// the position, and leaf b and branch C under B, the order is a, b, then the leaves of C. Once the
// stack is empty and the leaves are gone, each further call returns null again.
ComPtr<COPCMemoryLeaf> COPCEnumItemID::next_flat_leaf_locked() {
    for (;;) {
        if (walk_.leaves) {
            if (ComPtr<COPCMemoryLeaf> leaf = walk_.leaves->next()) {
                return leaf;
            }
            walk_.leaves.reset();
        }
        if (walk_.flat_stack.empty()) {
            return nullptr;
        }
        // The child is taken out before the stack grows, since emplace_back may move the entries
        // and invalidate a reference to the top one. A null child means this branch is finished,
        // and the loop goes on with its parent's next child.
        ComPtr<COPCMemoryBranch> branch = walk_.flat_stack.back().next();
        if (!branch) {
            walk_.flat_stack.pop_back();
            continue;
        }
        // A branch's own leaves come before those of its branches.
        walk_.flat_stack.emplace_back(branch);
        // The stack entry must be pushed along with these leaves: flat_item_id_locked() takes a
        // leaf's path from the stack, so the top has to be the leaf's own branch for as long as
        // its leaves are being listed.
        walk_.leaves.emplace(std::move(branch));
    }
}

std::u16string COPCEnumItemID::flat_item_id_locked(const COPCMemoryLeaf& leaf) const {
    std::u16string id = position_id_;
    const auto append = [&id](std::u16string_view name) {
        if (!id.empty()) {
            id.push_back(kItemIdSeparator);
        }
        id.append(name);
    };
    // The branches entered below the position, then the leaf.
    for (std::size_t i = 1; i < walk_.flat_stack.size(); ++i) {
        append(walk_.flat_stack[i].parent()->name());
    }
    append(leaf.name());
    return id;
}

std::optional<std::u16string> COPCEnumItemID::next_string_locked() {
    const bool branches = walk_.type == OPC_BRANCH && !flat_organisation_;
    const bool flat = lists_flat_locked();
    // Old iterators are dropped and new ones made here, so each restart reads the child lists of
    // the position again. In a flat walk the position goes on the stack and its own leaves are
    // opened at once, the same state next_flat_leaf_locked() sets up for each branch it enters.
    if (!walk_.started) {
        walk_.branches.reset();
        walk_.leaves.reset();
        walk_.flat_stack.clear();
        if (branches) {
            walk_.branches.emplace(position_);
        } else {
            if (flat) {
                walk_.flat_stack.emplace_back(position_);
            }
            walk_.leaves.emplace(position_);
        }
        walk_.started = true;
    }
    if (branches) {
        // The filter text does not apply to branches.
        if (ComPtr<COPCMemoryBranch> branch = walk_.branches->next()) {
            return branch->name();
        }
        return std::nullopt;
    }
    // Loops past rejected leaves, so an empty result means the end of the walk and not merely a
    // leaf that failed the filter.
    for (;;) {
        ComPtr<COPCMemoryLeaf> leaf =
            flat ? next_flat_leaf_locked() : (walk_.leaves ? walk_.leaves->next() : nullptr);
        if (!leaf) {
            return std::nullopt;
        }
        std::u16string text = flat ? flat_item_id_locked(*leaf) : leaf->name();
        if (accepts_locked(*leaf, text)) {
            return text;
        }
    }
}

HRESULT COPCEnumItemID::Next(ULONG celt, LPOLESTR* rgelt, ULONG* fetched) {
    count(kCounterEnumItemIDNext);
    if (rgelt == nullptr || (fetched == nullptr && celt != 1)) {
        return E_INVALIDARG;
    }
    if (fetched != nullptr) {
        *fetched = 0;
    }
    // The strings are collected first and copied to task memory after the lock is released. The
    // vector grows only with strings actually found, so a very large celt reserves nothing in
    // advance.
    std::vector<std::u16string> strings;
    const HRESULT hr = guard_allocation([&] {
        std::lock_guard<std::mutex> guard(lock_);
        while (strings.size() < celt) {
            std::optional<std::u16string> s = next_string_locked();
            if (!s) {
                break;
            }
            strings.push_back(std::move(*s));
        }
    });
    if (FAILED(hr)) {
        return noted(hr);
    }
    for (std::size_t i = 0; i < strings.size(); ++i) {
        rgelt[i] = co_task_string(strings[i]);
        if (rgelt[i] == nullptr) {
            // Takes back the strings already copied, so the caller has nothing to free. The
            // fetched count is still 0 from the start of the call.
            for (std::size_t j = 0; j < i; ++j) {
                CoTaskMemFree(rgelt[j]);
                rgelt[j] = nullptr;
            }
            return noted(E_OUTOFMEMORY);
        }
    }
    if (fetched != nullptr) {
        *fetched = static_cast<ULONG>(strings.size());
    }
    // A celt of 0 gives S_OK, even at the end of the walk.
    return strings.size() == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumItemID::Skip(ULONG celt) {
    count(kCounterEnumItemIDSkip);
    ULONG skipped = 0;
    const HRESULT hr = guard_allocation([&] {
        std::lock_guard<std::mutex> guard(lock_);
        // The count is tested first; the other way round, one string too many would be consumed.
        // Strings are built and thrown away, so only those that pass the filter count as skipped.
        while (skipped < celt && next_string_locked()) {
            ++skipped;
        }
    });
    if (FAILED(hr)) {
        return noted(hr);
    }
    return skipped == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumItemID::Reset() {
    count(kCounterEnumItemIDReset);
    std::lock_guard<std::mutex> guard(lock_);
    // The iterators stay as they are until the next string is asked for, which then replaces them.
    walk_.started = false;
    return S_OK;
}

HRESULT COPCEnumItemID::Clone(IEnumString** ppenum) {
    count(kCounterEnumItemIDClone);
    if (ppenum == nullptr) {
        return E_INVALIDARG;
    }
    *ppenum = nullptr;
    return noted(guard_allocation([&]() -> HRESULT {
        // The copy constructor does the work, taking this enumerator's lock only while the walk is
        // copied. The reference held here passes to the caller through detach().
        ComPtr<IEnumString> copy(make_com<COPCEnumItemID>(*this));
        if (!copy) {
            return E_OUTOFMEMORY;
        }
        *ppenum = copy.detach();
        return S_OK;
    }));
}

HRESULT COPCEnumItemID::peek_any(bool* any) {
    if (any == nullptr) {
        return E_INVALIDARG;
    }
    *any = false;
    return guard_allocation([&] {
        std::lock_guard<std::mutex> guard(lock_);
        // Rewinds before looking, so the answer is about the whole enumeration and not what is
        // left of it. The second rewind gives the string just consumed back to the client.
        walk_.started = false;
        *any = next_string_locked().has_value();
        walk_.started = false;
    });
}

// ---------------------------------------------------------------------------------------------
// The browse position.

BrowsePosition::BrowsePosition(ComPtr<COPCMemoryBranch> root, bool flat_organisation)
    : flat_organisation_(flat_organisation) {
    // The root is entry 0 from here on and is never removed: going up stops at one entry,
    // pop_to_root_locked() keeps one, and OPC_BROWSE_TO starts its new stack with it. That is what
    // makes the unchecked back() and front() calls valid.
    stack_.push_back(std::move(root));
}

ComPtr<COPCMemoryBranch> BrowsePosition::current() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stack_.back();
}

std::size_t BrowsePosition::depth() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stack_.size();
}

std::size_t BrowsePosition::popped_count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return popped_.size();
}

// The key is the branch's address. The reference stored beside it keeps the branch alive, so the
// address cannot come to mean another branch while it is in the map.
void BrowsePosition::keep_popped_locked(const ComPtr<COPCMemoryBranch>& branch) {
    // Each branch once: a client that goes up and down for hours keeps no more than the
    // branches it has visited.
    popped_.try_emplace(branch.get(), branch);
}

// All references are stored before the stack shrinks, because adding to the map can throw and the
// position must then be unchanged.
void BrowsePosition::pop_to_root_locked() {
    for (std::size_t i = 1; i < stack_.size(); ++i) {
        keep_popped_locked(stack_[i]);
    }
    stack_.resize(1);
}

HRESULT BrowsePosition::change(OPCBROWSEDIRECTION direction, const char16_t* text) {
    if (flat_organisation_) {
        return E_FAIL;
    }
    return noted(guard_allocation([&]() -> HRESULT {
        std::lock_guard<std::mutex> guard(lock_);
        switch (direction) {
            case OPC_BROWSE_UP:
                if (stack_.size() <= 1) {
                    return E_FAIL;
                }
                // Kept before it is popped: if the map cannot grow, the client is still at the old
                // position.
                keep_popped_locked(stack_.back());
                stack_.pop_back();
                return S_OK;
            case OPC_BROWSE_DOWN: {
                if (text == nullptr) {
                    return E_INVALIDARG;
                }
                ComPtr<COPCMemoryBranch> child = stack_.back()->find_branch(text);
                if (!child || (child->flags() & kNodeFlagNotBrowsed) != 0) {
                    return E_INVALIDARG;
                }
                stack_.push_back(std::move(child));
                return S_OK;
            }
            case OPC_BROWSE_TO: {
                if (text == nullptr) {
                    return E_INVALIDARG;
                }
                if (*text == u'\0') {
                    pop_to_root_locked();
                    return S_OK;
                }
                ComPtr<COPCMemoryBranch> target;
                std::vector<ComPtr<COPCMemoryNode>> path;
                // The ID is resolved from the root, not from the current position, so the result
                // does not depend on where the client stands.
                const HRESULT hr = stack_.front()->resolve_branch(text, &target, &path);
                if (FAILED(hr)) {
                    return hr == E_OUTOFMEMORY ? hr : E_INVALIDARG;
                }
                // The new stack is built on the side, so a failure at any node of the path leaves
                // the position where it was.
                std::vector<ComPtr<COPCMemoryBranch>> stack;
                stack.reserve(path.size() + 1);
                stack.push_back(stack_.front());
                for (const ComPtr<COPCMemoryNode>& node : path) {
                    ComPtr<COPCMemoryBranch> branch = node_cast<COPCMemoryBranch>(node);
                    if (!branch || (branch->flags() & kNodeFlagNotBrowsed) != 0) {
                        return E_INVALIDARG;
                    }
                    stack.push_back(std::move(branch));
                }
                // The last step that can throw; the swap after it cannot. Going from root, A, B to
                // C under A keeps A and B as popped, and then installs root, A, C. A is thus both
                // popped and on the stack, which only means one more reference to it.
                pop_to_root_locked();
                stack_.swap(stack);
                return S_OK;
            }
        }
        return E_INVALIDARG;
    }));
}

// ---------------------------------------------------------------------------------------------
// The browse operations.

AddressSpaceBrowser::AddressSpaceBrowser(ComPtr<COPCMemoryBranch> root, CounterStore* counters,
                                         bool flat_organisation)
    : position_(std::move(root), flat_organisation), counters_(counters) {}

HRESULT AddressSpaceBrowser::QueryOrganization(OPCNAMESPACETYPE* type) const {
    if (type == nullptr) {
        return E_INVALIDARG;
    }
    *type = position_.flat_organisation() ? OPC_NS_FLAT : OPC_NS_HIERARCHIAL;
    return S_OK;
}

HRESULT AddressSpaceBrowser::ChangeBrowsePosition(OPCBROWSEDIRECTION direction,
                                                  const char16_t* text) {
    return position_.change(direction, text);
}

HRESULT AddressSpaceBrowser::BrowseOPCItemIDs(OPCBROWSETYPE type, const char16_t* filter,
                                              VARTYPE data_type, DWORD access_rights,
                                              IEnumString** out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    return noted(guard_allocation([&]() -> HRESULT {
        ItemIdFilter f;
        f.type = type;
        f.text = filter == nullptr ? u"" : filter;
        f.data_type = data_type;
        f.access_rights = access_rights;
        ComPtr<COPCEnumItemID> e;
        // current() returns its own reference and releases the browse lock before the enumerator
        // exists, which keeps the two locks apart. An unknown browse type does not fail here: the
        // enumerator is made and lists leaves.
        HRESULT hr = COPCEnumItemID::create(position_.current(), f, position_.flat_organisation(),
                                            counters_, &e);
        if (FAILED(hr)) {
            return hr;
        }
        // Set before the enumerator is handed out, because the client may keep it after releasing
        // the server object, and it goes on using the counters.
        e->keep_alive(owner_);
        bool any = false;
        hr = e->peek_any(&any);
        if (FAILED(hr)) {
            return hr;
        }
        *out = ComPtr<IEnumString>(std::move(e)).detach();
        return any ? S_OK : S_FALSE;
    }));
}

HRESULT AddressSpaceBrowser::GetItemID(const char16_t* name, char16_t** item_id) {
    if (name == nullptr || item_id == nullptr) {
        return E_INVALIDARG;
    }
    *item_id = nullptr;
    return noted(guard_allocation([&]() -> HRESULT {
        std::u16string id;
        if (position_.flat_organisation()) {
            // The name is returned as given, without checking that such an item exists.
            id = name;
        } else {
            const ComPtr<COPCMemoryBranch> at = position_.current();
            const std::u16string_view n(name);
            if (n.empty()) {
                id = at->item_id();
            } else {
                // Branches are searched first, so if a branch and a leaf share a name, the
                // branch's ID is returned.
                ComPtr<COPCMemoryNode> child = at->find_branch(n);
                if (!child) {
                    child = at->find_leaf(n);
                }
                if (!child) {
                    return E_INVALIDARG;
                }
                id = child->item_id();
            }
        }
        *item_id = co_task_string(id);
        return *item_id != nullptr ? S_OK : E_OUTOFMEMORY;
    }));
}

// ---------------------------------------------------------------------------------------------
// Engineering units.

HRESULT leaf_eu_info(const COPCMemoryLeaf& leaf, OPCEUTYPE* type, Variant* info) {
    if (type == nullptr || info == nullptr) {
        return E_INVALIDARG;
    }
    *type = OPC_NOENUM;
    // Both outputs are set to "no units" before any early return, and the real values are stored
    // only once the array is filled, so a failure never leaves a half-made result.
    info->clear();
    const auto* item = dynamic_cast<const DataItemNode*>(&leaf);
    if (item == nullptr || !item->use_conversion()) {
        return S_OK;
    }
    const ComPtr<Conversion> conversion = item->conversion();
    if (!conversion) {
        return S_OK;
    }
    SafeArray range;
    HRESULT hr = SafeArray::create(VT_R8, 2, 0, &range);
    if (FAILED(hr)) {
        return hr;
    }
    {
        // The inner block ends this access before the array is moved into the variant. Element 0
        // is the low limit and element 1 the high one, so a conversion from 0 to 150 gives [0,
        // 150].
        SafeArrayAccess<double> data(range.get());
        hr = data.hr();
        if (FAILED(hr)) {
            return hr;
        }
        data[0] = conversion->eu_low();
        data[1] = conversion->eu_high();
    }
    *info = Variant(std::move(range));
    *type = OPC_ANALOG;
    return S_OK;
}
