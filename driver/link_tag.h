// LinkTag: the tag of one configured data item of a PLC. It knows where its value lies (area,
// address, registers, data type and layout, from the item and its device), registers those
// registers with the operations that read or write it, and turns their words into its device
// value and back (driver/item_values.h).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "config/nodes.h"
#include "driver/item_values.h"
#include "driver/link_operations.h"
#include "engine/tag.h"

class LinkTag final : public COPCTag {
  public:
    // Base initialisation, then the item's device (the path's second node: port, device, ...,
    // item) and layout. E_FAIL for a data item whose path has fewer than three names, or whose
    // second node is no device. A port-setting leaf (its port's setting as a value) needs no
    // device and reads its port record; any other leaf that is no data item (the counters
    // under "__Counters") is served as the base tag serves it.
    CALVEX_NODISCARD HRESULT initialise(COPCScanner* scanner, const ComPtr<COPCMemoryLeaf>& leaf,
                                        const std::vector<ComPtr<COPCMemoryNode>>& path) override;

    // Property 0 of a device item: its registers, unless the item is simulated, has a static
    // value, cannot be served by the value tables or lies in an area its PlcType lacks.
    CALVEX_NODISCARD HRESULT register_for_read(COPCReadOperation* operation, DWORD count,
                                               const DWORD* property_ids) override;
    CALVEX_NODISCARD HRESULT register_for_write(COPCWriteOperation* operation, DWORD count,
                                                const DWORD* property_ids) override;

    // Base first; property 0 of a device item from the operation's results. An item the
    // tables cannot serve (or whose area its PlcType lacks) reads quality 0x04, an empty value
    // and S_OK. Other properties: the base's answer.
    CALVEX_NODISCARD HRESULT device_read(COPCOperation* operation, DWORD property_id,
                                         FILETIME* timestamp, Quality* quality, Variant* value,
                                         LCID locale) override;
    // Base first; property 0 of a device item into the operation's frames. E_FAIL (nothing
    // put) for an item the tables cannot serve; the encoder's error for a value that does not
    // fit the item.
    CALVEX_NODISCARD HRESULT device_write(COPCOperation* operation, DWORD property_id,
                                          FILETIME timestamp, Quality quality,
                                          const VARIANT& value) override;

    using COPCTag::poll_channel_key;
    // "<device name>@<rate>": the tags of one device share their channels.
    std::u16string poll_channel_key(DWORD rate) const override;

    // Reads the item's layout and its device's SwapWords again (the item's configuration
    // changed), then tells the subscribers.
    CALVEX_NODISCARD HRESULT reconfigure();

    // The device of the item (null for a port-setting leaf).
    const ComPtr<DeviceNode>& device() const { return device_; }
    ItemLayout layout() const;
    // Whether property 0 comes from the PLC: a data item below a device, neither simulated
    // nor with a static value.
    bool is_device_item() const;
    // Whether the registers can be read and written: the value tables serve the item and
    // its area is admitted for the device's PlcType.
    bool is_served() const;

  private:
    CALVEX_NODISCARD HRESULT read_layout();
    CALVEX_NODISCARD HRESULT register_value(LinkRegistration* registration, DWORD count,
                                            const DWORD* property_ids);

    ComPtr<DeviceNode> device_;       // from initialise on, never changed
    ComPtr<COPCMemoryLeaf> setting_;  // a port-setting leaf, else null
    // Leaf: the layout, replaced by reconfigure while operations read it.
    mutable std::mutex layout_lock_;
    ItemLayout layout_;
    bool served_ = false;
};
