#include "opcda/item.h"

#include <cmath>

#include "opcda/group.h"
#include "platform/com/safearray.h"

COPCItem::COPCItem(COPCGroup* group, OPCHANDLE server_handle, ComPtr<COPCTag> tag,
                   std::u16string id, const Options& options)
    : group_(group),
      server_handle_(server_handle),
      tag_(std::move(tag)),
      item_id_(std::move(id)),
      options_(options) {}

COPCItem::~COPCItem() = default;

DWORD COPCItem::access_rights() const {
    DWORD rights = 0;
    (void)tag_->get_access_rights(kPropertyValue, &rights);  // a failure leaves no rights
    return rights;
}

void COPCItem::set_eu(OPCEUTYPE type, Variant info) {
    eu_type_ = type;
    eu_info_ = std::move(info);
    // The deadband applies only to an analog item with a two-element range.
    if (eu_type_ == OPC_ANALOG && eu_info_.vt() == (VT_ARRAY | VT_R8)) {
        const SAFEARRAY* a = eu_info_.get().parray;
        LONG lower = 0;
        LONG upper = -1;
        double low = 0;
        double high = 0;
        if (SafeArrayGetDim(a) == 1 && SUCCEEDED(SafeArrayGetLBound(a, 1, &lower)) &&
            SUCCEEDED(SafeArrayGetUBound(a, 1, &upper)) && upper - lower == 1 &&
            SUCCEEDED(SafeArrayGetElement(a, &lower, &low)) &&
            SUCCEEDED(SafeArrayGetElement(a, &upper, &high))) {
            eu_low_ = low;
            eu_high_ = high;
            return;
        }
    }
    if (eu_type_ == OPC_ANALOG) {
        eu_type_ = OPC_NOENUM;  // no usable range: compared as any other item
    }
}

HRESULT COPCItem::subscribe() {
    if (subscribed_) {
        return S_OK;
    }
    const HRESULT hr = tag_->add_request(this, kPropertyValue, group_->revised_rate(), true);
    if (SUCCEEDED(hr)) {
        subscribed_ = true;
    }
    return hr;
}

void COPCItem::unsubscribe() {
    if (!subscribed_) {
        return;
    }
    (void)tag_->remove_request(this, kPropertyValue);  // S_FALSE only when already gone
    subscribed_ = false;
    std::lock_guard<std::mutex> guard(lock_);
    pending_ = false;  // an inactive item delivers nothing
    // Active again, the item hands its client the current value at the next update, also
    // when it equals what was recorded before.
    recorded_ = false;
}

HRESULT COPCItem::change_rate(DWORD rate) {
    if (!subscribed_) {
        return S_OK;
    }
    const HRESULT hr = tag_->change_rate(this, kPropertyValue, rate);
    return FAILED(hr) ? hr : S_OK;
}

DWORD COPCItem::requested_rate() const {
    return group_->revised_rate();
}

bool COPCItem::is_change(const Variant& value, Quality quality, HRESULT error) const {
    if (options_.always_force_update || !recorded_ || error != error_ || quality != quality_) {
        return true;
    }
    // The same error and quality: a bad value is no change, a good or uncertain one is when
    // the value moved (by more than the deadband for an analog item).
    if (FAILED(error) || (quality & 0xFF) < 64) {
        return false;
    }
    if (eu_type_ == OPC_ANALOG) {
        double now = 0;
        double before = 0;
        if (SUCCEEDED(value.to_double(&now)) &&
            (value_.is_empty() || SUCCEEDED(value_.to_double(&before)))) {
            const double band =
                static_cast<double>(group_->percent_deadband()) * 0.01 * (eu_high_ - eu_low_);
            return std::fabs(now - before) > band;
        }
    }
    return !(value == value_);
}

void COPCItem::tag_updated(COPCTag*, DWORD property_id, const TagUpdate& update) {
    if (property_id != kPropertyValue) {
        return;
    }
    Variant value;
    HRESULT error = update.result;
    Quality quality = update.quality;
    if (FAILED(value.copy_from(*update.value))) {
        error = E_OUTOFMEMORY;
        quality = OPC_QUALITY_BAD;
    }
    const VARTYPE requested = requested_type();
    if (SUCCEEDED(error) && requested != VT_EMPTY && value.vt() != requested) {
        const HRESULT hr = value.change_type(requested, group_->locale());
        if (FAILED(hr)) {
            error = hr;
            quality = OPC_QUALITY_BAD;
        }
    }
    if (FAILED(error)) {
        // Recorded as quality 0 and no value, and compared as recorded: the same failure
        // again is no change.
        quality = OPC_QUALITY_BAD;
        value.clear();
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (options_.always_update_timestamp) {
        timestamp_ = update.timestamp;
        update_time_ = update.update_time;
    }
    if (!is_change(value, quality, error)) {
        return;
    }
    timestamp_ = update.timestamp;
    update_time_ = update.update_time;
    error_ = error;
    recorded_ = true;
    quality_ = quality;
    value_ = std::move(value);
    pending_ = true;
}

bool COPCItem::take_change(ItemChange* change) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!pending_) {
        return false;
    }
    if (FAILED(change->value.copy_from(value_.get()))) {
        return false;  // stays pending: the next update tries again
    }
    pending_ = false;
    change->client_handle = client_handle();
    change->quality = quality_;
    change->timestamp = timestamp_;
    change->error = error_;
    return true;
}

FILETIME COPCItem::update_time() const {
    const FILETIME delivered = group_->last_update_time();
    std::lock_guard<std::mutex> guard(lock_);
    return delivered.ticks > update_time_.ticks ? delivered : update_time_;
}

Variant COPCItem::recorded_value() const {
    std::lock_guard<std::mutex> guard(lock_);
    return value_;
}
