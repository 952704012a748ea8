// TagDataSource: the configured leaf behind a tag. Rights, data types and the values of the
// properties other than the value come from here.
#pragma once

#include "common/hresult.h"
#include "common/types.h"
#include "config/nodes.h"
#include "platform/com/variant.h"

// OPC item properties.
inline constexpr DWORD kPropertyValue = 0;  // the value, quality and timestamp together
inline constexpr DWORD kPropertyCanonicalType = 1;
inline constexpr DWORD kPropertyItemValue = 2;
inline constexpr DWORD kPropertyItemQuality = 3;
inline constexpr DWORD kPropertyItemTimestamp = 4;
inline constexpr DWORD kPropertyAccessRights = 5;
inline constexpr DWORD kPropertyDescription = 101;
// The server's own properties.
inline constexpr DWORD kPropertyClientCount = 5002;
inline constexpr DWORD kPropertyBackgroundPoll1 = 5006;
inline constexpr DWORD kPropertyBackgroundPoll2 = 5007;
inline constexpr DWORD kPropertyExpired = 5008;

// OPC access rights.
inline constexpr DWORD OPC_READABLE = 1;
inline constexpr DWORD OPC_WRITEABLE = 2;

// Properties 2, 3 and 4 are parts of the value: they map to property 0.
constexpr DWORD ValuePropertyId(DWORD property_id) {
    return property_id >= kPropertyItemValue && property_id <= kPropertyItemTimestamp
               ? kPropertyValue
               : property_id;
}

// A leaf whose value the server computes on each read instead of reading a device (the
// diagnostics counters, engine/counter_leaves.h). Its tag answers the value as a static value
// that is made when read: good quality, the current time, and a refused device read.
class ComputedValueLeaf {
  public:
    // The current value, in the leaf's canonical type. Called without any lock of the tag
    // held: computing it may take the locks of whatever keeps it (the core's, a scanner's).
    CALVEX_NODISCARD virtual HRESULT computed_value(Variant* value) const = 0;
    // What a write of `value` (in the canonical type) does.
    CALVEX_NODISCARD virtual HRESULT computed_write(const VARIANT& value) const = 0;

  protected:
    ~ComputedValueLeaf() = default;
};

class TagDataSource {
  public:
    TagDataSource() = default;
    explicit TagDataSource(ComPtr<COPCMemoryLeaf> leaf);

    const ComPtr<COPCMemoryLeaf>& leaf() const { return leaf_; }
    // The data item behind the leaf, or null (a port setting, a published leaf).
    const DataItemNode* data_item() const { return item_; }
    // The leaf as one whose value is computed, or null. Asked when needed rather than kept:
    // only tags of such leaves ask, and a pointer more would cost every tag of a plant.
    const ComputedValueLeaf* computed() const {
        return dynamic_cast<const ComputedValueLeaf*>(leaf_.get());
    }

    // Rights of the value (0 without a leaf). Kept when the source is made: the tree is
    // read-only once loaded, and a scan asks for every tag's rights.
    DWORD rights() const { return rights_; }
    // Kind 0: canonical type, kind 1: device type (the canonical type for a leaf that is not
    // a data item). VT_EMPTY without a leaf or for another kind.
    VARTYPE data_type(int kind) const;

    // Rights of another property: for 2 the value's, readable for the other properties the
    // leaf has (3, 4, 1, 5 and, for a data item, 101), OPC_E_INVALID_PID for the others.
    // Property 0 answers the value's.
    CALVEX_NODISCARD HRESULT property_rights(DWORD property_id, DWORD* rights) const;
    // The value of a property the leaf has (1 as VT_I2, 5 as VT_I4, 101 as VT_BSTR);
    // OPC_E_INVALID_PID for the others, 5006 and 5007 included (the background poller then
    // uses its defaults); E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT property_value(DWORD property_id, Variant* value) const;

  private:
    ComPtr<COPCMemoryLeaf> leaf_;
    const DataItemNode* item_ = nullptr;  // leaf_ as a data item, kept with it
    DWORD rights_ = 0;
};
