/*
 * Links one tag to the registers of its item. initialise finds the device and read_layout stores
 * where the item lies and whether it can be served; both are kept under layout_lock_ and copied
 * out before use. Registration passes those registers to an operation, device_read decodes them
 * from a finished transfer, and device_write encodes a value into frames still to be sent. Port
 * settings, simulated or static values and unserved items never reach the line.
 */
#include "driver/link_tag.h"

#include <algorithm>
#include <array>
#include <span>

#include "common/allocation.h"
#include "common/strings.h"
#include "config/port_settings.h"
#include "driver/areas.h"
#include "platform/sync/clock.h"

HRESULT LinkTag::initialise(COPCScanner* scanner, const ComPtr<COPCMemoryLeaf>& leaf,
                            const std::vector<ComPtr<COPCMemoryNode>>& path) {
    HRESULT hr = COPCTag::initialise(scanner, leaf, path);
    if (FAILED(hr)) {
        return hr;
    }
    // device_ stays null on this path, which makes is_device_item false; device_read recognises
    // the tag by setting_ instead.
    if (leaf->kind() == NodeKind::PortSetting) {
        setting_ = leaf;  // its port's setting: no device, no registers
        return S_OK;
    }
    if (data_source().data_item() == nullptr) {
        return S_OK;  // a leaf the server publishes itself (the counters): a base tag
    }
    // The device is expected at path[1], so a shorter path is refused before indexing.
    if (path.size() < 3) {
        return E_FAIL;
    }
    device_ = ComPtr<DeviceNode>(dynamic_cast<DeviceNode*>(path[1].get()));
    if (!device_ || data_source().data_item() == nullptr) {
        return E_FAIL;
    }
    return read_layout();
}

HRESULT LinkTag::read_layout() {
    const DataItemNode* item = data_source().data_item();
    if (item == nullptr || !device_) {
        return E_FAIL;
    }
    // Worked out before locking, so other threads wait only for the copy. The limit is inclusive:
    // address 65530 with 6 registers gives 65536 and is served, with 7 it is not. An unserved item
    // is no error here; the call still succeeds.
    const ItemLayout layout = item_layout(*item, *device_);
    // Registers past 65535 would wrap round to 0 and read or write another item's.
    const bool served = unservable_reason(layout) == nullptr &&
                        is_area_admitted(layout.area, static_cast<WORD>(device_->plc_type())) &&
                        DWORD{layout.address} + layout.register_count <= 0x10000;
    // Layout and served flag change under one lock, so a reader that takes both together cannot
    // pair a new layout with an old flag.
    std::lock_guard<std::mutex> guard(layout_lock_);
    layout_ = layout;
    served_ = served;
    return S_OK;
}

HRESULT LinkTag::reconfigure() {
    const HRESULT hr = read_layout();
    // The notification comes after the new layout is stored and the lock released, so a listener
    // may call layout() without blocking itself. After a failure the old layout stays and nobody
    // is told.
    if (SUCCEEDED(hr)) {
        notify_state_change();
    }
    return hr;
}

ItemLayout LinkTag::layout() const {
    std::lock_guard<std::mutex> guard(layout_lock_);
    return layout_;
}

bool LinkTag::is_served() const {
    std::lock_guard<std::mutex> guard(layout_lock_);
    return served_;
}

bool LinkTag::is_device_item() const {
    // Registration, reading, writing and the write outcome all ask this one test, so they agree on
    // which tags use the line.
    return device_ && !is_simulated() && !has_static_value();
}

std::u16string LinkTag::poll_channel_key(DWORD rate) const {
    if (!device_) {
        return COPCTag::poll_channel_key(rate);
    }
    // Tags of one device at one rate get the same key: device "D1" at rate 500 gives "D1@500".
    return device_->name() + u"@" + utf8_to_utf16(std::to_string(rate));
}

HRESULT LinkTag::register_value(LinkRegistration* registration, DWORD count,
                                const DWORD* property_ids) {
    if (registration == nullptr || !is_device_item()) {
        return S_OK;  // simulated, static, or a port setting: nothing on the line
    }
    ItemLayout layout;
    {
        // The lock covers just the copy and is free again before add_registers calls into the
        // operation.
        std::lock_guard<std::mutex> guard(layout_lock_);
        if (!served_) {
            return S_OK;  // answers quality 0x04 without traffic
        }
        layout = layout_;
    }
    for (DWORD i = 0; i < count; ++i) {
        if (property_ids[i] == kPropertyValue) {
            const HRESULT hr = registration->add_registers(device_, layout.area, layout.address,
                                                           layout.register_count);
            // S_FALSE for an area that is not admitted also becomes S_OK; only real failures go
            // back to the engine.
            return FAILED(hr) ? hr : S_OK;  // the same registers once are enough
        }
    }
    return S_OK;
}

HRESULT LinkTag::register_for_read(COPCReadOperation* operation, DWORD count,
                                   const DWORD* property_ids) {
    // The cast goes across to the second base class. An operation without that base gives null,
    // and register_value then succeeds without registering anything.
    return register_value(dynamic_cast<LinkRegistration*>(operation), count, property_ids);
}

HRESULT LinkTag::register_for_write(COPCWriteOperation* operation, DWORD count,
                                    const DWORD* property_ids) {
    return register_value(dynamic_cast<LinkRegistration*>(operation), count, property_ids);
}

HRESULT LinkTag::device_read(COPCOperation* operation, DWORD property_id, FILETIME* timestamp,
                             Quality* quality, Variant* value, LCID locale) {
    HRESULT hr = COPCTag::device_read(operation, property_id, timestamp, quality, value, locale);
    // The base class answers first. Only its OPC_E_INVALID_PID for the value property leads on to
    // the driver's part; any other result is final.
    if (hr != OPC_E_INVALID_PID || property_id != kPropertyValue) {
        return hr;
    }
    if (setting_) {
        *timestamp = current_clock().now();
        *quality = OPC_QUALITY_GOOD;
        const auto* setting = dynamic_cast<const PortSettingLeaf*>(setting_.get());
        return setting != nullptr ? setting->read_value(value) : E_FAIL;
    }
    if (!is_device_item()) {
        // hr is still OPC_E_INVALID_PID: neither the base class nor the line has this value.
        return hr;
    }
    ItemLayout layout;
    bool served = false;
    {
        std::lock_guard<std::mutex> guard(layout_lock_);
        layout = layout_;
        served = served_;
    }
    // The read succeeds with a configuration error as quality and an empty value, so the item's
    // state is visible without an operation failing.
    if (!served) {
        *timestamp = current_clock().now();
        *quality = OPC_QUALITY_CONFIG_ERROR;
        value->clear();
        return S_OK;
    }
    auto* read = dynamic_cast<LinkReadOperation*>(operation);
    if (read == nullptr) {
        return E_FAIL;  // only the driver's operations carry registers
    }
    if (is_bit_area(layout.area)) {
        std::array<bool, 256> bits{};
        std::span<bool> span(bits.data(), layout.register_count);
        hr = read->get_bits(*device_, layout.area, layout.address, span, timestamp, quality);
        // Registers of a failed block are 0 and would decode into a believable value, so decoding
        // needs good quality.
        if (SUCCEEDED(hr) && *quality == OPC_QUALITY_GOOD) {
            hr = decode_bits(layout, span, value);
        }
    } else {
        std::array<WORD, 256> words{};
        std::span<WORD> span(words.data(), layout.register_count);
        hr = read->get_words(*device_, layout.area, layout.address, span, timestamp, quality);
        if (SUCCEEDED(hr) && *quality == OPC_QUALITY_GOOD) {
            hr = decode_words(layout, span, value);
        }
    }
    if (hr == HRESULT_INVALID_DATA) {
        // A reply whose data does not fit its request is no valid reply: the failure must
        // reach the subscribers, not leave the last value standing.
        *quality = OPC_QUALITY_COMM_FAILURE;
        hr = S_OK;
    }
    // This must follow the conversion above: data that did not decode now has S_OK with bad
    // quality, and its value is emptied here too.
    if (SUCCEEDED(hr) && *quality != OPC_QUALITY_GOOD) {
        value->clear();  // a failed block carries no information
    }
    return hr;
}

HRESULT LinkTag::device_write(COPCOperation* operation, DWORD property_id, FILETIME timestamp,
                              Quality quality, const VARIANT& value) {
    HRESULT hr = COPCTag::device_write(operation, property_id, timestamp, quality, value);
    // Success further down means that the value is in the frame, not in the PLC; device_outcome
    // tells that after the transfer.
    if (hr != OPC_E_INVALID_PID || property_id != kPropertyValue || !is_device_item()) {
        return hr;
    }
    ItemLayout layout;
    {
        std::lock_guard<std::mutex> guard(layout_lock_);
        // Unlike a read, which answers with a quality, a write to an unserved item fails outright.
        if (!served_) {
            return E_FAIL;
        }
        layout = layout_;
    }
    auto* write = dynamic_cast<LinkWriteOperation*>(operation);
    if (write == nullptr) {
        return E_FAIL;
    }
    return guard_allocation([&]() -> HRESULT {
        if (is_bit_area(layout.area)) {
            std::vector<bool> bits;
            HRESULT encoded = encode_bits(layout, value, &bits);
            if (FAILED(encoded)) {
                return encoded;
            }
            // std::vector<bool> packs its bits and has no bool array for a span to point to, hence
            // the copy into plain flags. More than 256 bits are refused before copying.
            std::array<bool, 256> flags{};
            if (bits.size() > flags.size()) {
                return E_FAIL;
            }
            std::copy(bits.begin(), bits.end(), flags.begin());
            return write->put_bits(*device_, layout.area, layout.address,
                                   std::span<const bool>(flags.data(), bits.size()));
        }
        std::vector<WORD> words;
        const HRESULT encoded = encode_words(layout, value, &words);
        if (FAILED(encoded)) {
            return encoded;
        }
        // A vector of WORD is contiguous and converts to a span directly, so no copy is needed.
        return write->put_words(*device_, layout.area, layout.address, words);
    });
}
