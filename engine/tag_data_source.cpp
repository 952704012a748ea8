/*
 * Answers rights, types and property values from one configured leaf, without touching a device.
 * The constructor settles the leaf, its data-item view and its rights once, and the queries only
 * read them. Both property queries pass the same membership test first, so an ID it does not list
 * ends as OPC_E_INVALID_PID.
 */
#include "engine/tag_data_source.h"

#include "common/allocation.h"

// The later initialisers read leaf_, not the parameter, which the move has emptied; this relies on
// leaf_ being declared first in the class.
TagDataSource::TagDataSource(ComPtr<COPCMemoryLeaf> leaf)
    : leaf_(std::move(leaf)),
      item_(dynamic_cast<const DataItemNode*>(leaf_.get())),
      rights_(leaf_ ? leaf_->access_rights() : 0) {}

VARTYPE TagDataSource::data_type(int kind) const {
    if (!leaf_) {
        return VT_EMPTY;
    }
    if (kind == 0) {
        return leaf_->canonical_data_type();
    }
    if (kind == 1) {
        return item_ != nullptr ? item_->device_data_type() : leaf_->canonical_data_type();
    }
    return VT_EMPTY;
}

namespace {
bool has_property(const TagDataSource& source, DWORD property_id) {
    switch (property_id) {
        case kPropertyItemValue:
        case kPropertyItemQuality:
        case kPropertyItemTimestamp:
        case kPropertyCanonicalType:
        case kPropertyAccessRights:
            return source.leaf() != nullptr;
        case kPropertyDescription:
            return source.data_item() != nullptr;
        default:
            return false;
    }
}
}  // namespace

HRESULT TagDataSource::property_rights(DWORD property_id, DWORD* rights) const {
    if (rights == nullptr) {
        return E_POINTER;
    }
    if (property_id == kPropertyValue) {
        *rights = this->rights();
        return S_OK;
    }
    if (!has_property(*this, property_id)) {
        return OPC_E_INVALID_PID;
    }
    // The item value is as writeable as the value; its quality and time stamp only read.
    *rights = property_id == kPropertyItemValue ? rights_ : OPC_READABLE;
    return S_OK;
}

HRESULT TagDataSource::property_value(DWORD property_id, Variant* value) const {
    if (value == nullptr) {
        return E_POINTER;
    }
    // IDs 2 to 4 pass the membership test on a leaf, so the mapping to 0 is what refuses them: 3
    // becomes 0 and is rejected, 5 stays 5 and goes on.
    if (!has_property(*this, property_id) || ValuePropertyId(property_id) == kPropertyValue) {
        return OPC_E_INVALID_PID;  // the value's parts come from the tag's cache
    }
    return guard_allocation([&] {
        switch (property_id) {
            case kPropertyCanonicalType:
                *value = Variant(static_cast<std::int16_t>(data_type(0)));
                break;
            case kPropertyAccessRights:
                *value = Variant(static_cast<std::int32_t>(rights()));
                break;
            // Only 101 gets here, and has_property admits it only with a data item, so item_ is
            // not null. An ID added there needs its own case here.
            default:
                *value = Variant(item_->item_text());
                break;
        }
        return S_OK;
    });
}
