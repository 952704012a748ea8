/*
 * Turns the settings of a serial port into named, typed, readable values. Three switches over the
 * same enumeration give each setting its leaf name, its VARTYPE and the getter of the port node
 * that supplies it. The template built at the end holds one leaf per setting, and a leaf stores
 * nothing but which setting it shows. A read finds the port the leaf stands below and takes the
 * value from it at that moment, so a leaf has no copy to refresh.
 */
#include "config/port_settings.h"

#include <utility>

#include "common/allocation.h"
#include "common/strings.h"

namespace {

// Returned by reference from own_name(), so it has to outlive the call.
const std::u16string kNoName;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Port settings.

std::u16string_view port_setting_name(PortSetting setting) {
    switch (setting) {
        case PortSetting::FileName:
            return u"FileName";
        case PortSetting::BaudRate:
            return u"BaudRate";
        case PortSetting::ByteSize:
            return u"ByteSize";
        case PortSetting::OutxCtsFlow:
            return u"OutxCtsFlow";
        case PortSetting::ParityChecking:
            return u"ParityChecking";
        case PortSetting::ParityScheme:
            return u"ParityScheme";
        case PortSetting::RtsControl:
            return u"RtsControl";
        case PortSetting::StopBits:
            return u"StopBits";
    }
    return u"";
}

// Must agree with the Variant that port_setting_value() builds for the same setting, because the
// leaf announces this type without reading the value.
VARTYPE port_setting_type(PortSetting setting) {
    switch (setting) {
        case PortSetting::FileName:
            return VT_BSTR;
        case PortSetting::BaudRate:
            return VT_I4;
        case PortSetting::OutxCtsFlow:
        case PortSetting::ParityChecking:
            return VT_BOOL;
        case PortSetting::ByteSize:
        case PortSetting::ParityScheme:
        case PortSetting::RtsControl:
        case PortSetting::StopBits:
            return VT_I2;
    }
    return VT_EMPTY;
}

HRESULT port_setting_value(const PortNode& port, PortSetting setting, Variant* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    // Copying the file name into a Variant can need memory; running the switch in here lets that
    // failure reach the caller as an HRESULT.
    return guard_allocation([&] {
        switch (setting) {
            case PortSetting::FileName:
                *out = Variant(port.file_name());
                break;
            case PortSetting::BaudRate:
                *out = Variant(static_cast<std::int32_t>(port.baud_rate()));
                break;
            // The cast selects the Variant's type: a 16-bit integer gives the VT_I2 that
            // port_setting_type() announces.
            case PortSetting::ByteSize:
                *out = Variant(static_cast<std::int16_t>(port.byte_size()));
                break;
            case PortSetting::OutxCtsFlow:
                *out = Variant(port.outx_cts_flow());
                break;
            case PortSetting::ParityChecking:
                *out = Variant(port.parity_checking());
                break;
            case PortSetting::ParityScheme:
                *out = Variant(static_cast<std::int16_t>(port.parity_scheme()));
                break;
            case PortSetting::RtsControl:
                *out = Variant(static_cast<std::int16_t>(port.rts_control()));
                break;
            case PortSetting::StopBits:
                *out = Variant(static_cast<std::int16_t>(port.stop_bits()));
                break;
            // A value outside the enumeration leaves *out as it was.
            default:
                return E_INVALIDARG;
        }
        return S_OK;
    });
}

PortSettingLeaf::PortSettingLeaf(PortSetting setting)
    : COPCMemoryLeaf(NodeKind::PortSetting), setting_(setting) {}

const std::u16string& PortSettingLeaf::own_name() const {
    // Indexed by the enumerator's value, so the entries must stay in enumeration order: ByteSize
    // is 2 and finds names[2]. Built once, on the first call.
    static const std::u16string names[kPortSettingCount] = {
        std::u16string(port_setting_name(PortSetting::FileName)),
        std::u16string(port_setting_name(PortSetting::BaudRate)),
        std::u16string(port_setting_name(PortSetting::ByteSize)),
        std::u16string(port_setting_name(PortSetting::OutxCtsFlow)),
        std::u16string(port_setting_name(PortSetting::ParityChecking)),
        std::u16string(port_setting_name(PortSetting::ParityScheme)),
        std::u16string(port_setting_name(PortSetting::RtsControl)),
        std::u16string(port_setting_name(PortSetting::StopBits)),
    };
    const auto i = static_cast<std::size_t>(setting_);
    return i < kPortSettingCount ? names[i] : kNoName;
}

HRESULT PortSettingLeaf::read_value(Variant* out) const {
    if (out == nullptr) {
        return E_POINTER;
    }
    // Holds a reference to the port until the value has been taken.
    const ComPtr<PortNode> owner = port();
    if (!owner) {
        return E_FAIL;
    }
    return port_setting_value(*owner, setting_, out);
}

// The base is ignored because a setting leaf carries no address to shift; the new leaf needs only
// the same setting.
ComPtr<COPCMemoryNode> PortSettingLeaf::make_presented(WORD /*base*/) {
    return make_com<PortSettingLeaf>(setting_);
}

// ---------------------------------------------------------------------------------------------
// Registry and address space.

ComPtr<TemplateRootNode> make_port_settings_template() {
    // Declared outside the lambda so that a half-built tree can still be reached and taken apart
    // when an allocation fails inside it.
    ComPtr<TemplateRootNode> root;
    const bool made = try_allocation([&] {
        root = make_com<TemplateRootNode>(u"", kPortSettingsTemplateId, u"");
        if (!root) {
            return;
        }
        // The cast relies on the enumerators running from 0 to kPortSettingCount - 1 without gaps.
        for (std::size_t i = 0; i < kPortSettingCount; ++i) {
            ComPtr<PortSettingLeaf> leaf = make_com<PortSettingLeaf>(static_cast<PortSetting>(i));
            if (!leaf || FAILED(root->add_child(leaf))) {
                root->clear();
                root.reset();
                return;
            }
        }
    });
    // Reached with a root only when the lambda was interrupted; its own failure path has already
    // reset the root and returned normally.
    if (!made && root) {
        root->clear();  // its children hold it
        root.reset();
    }
    return root;
}
