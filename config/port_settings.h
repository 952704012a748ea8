// The port-settings template: one readable leaf per setting of a port, presented below every
// port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/hresult.h"
#include "config/config_nodes.h"
#include "config/node_tree.h"
#include "platform/com/variant.h"

// Which port setting a port-setting leaf shows.
enum class PortSetting : std::uint8_t {
    FileName,
    BaudRate,
    ByteSize,
    OutxCtsFlow,
    ParityChecking,
    ParityScheme,
    RtsControl,
    StopBits,
};
inline constexpr std::size_t kPortSettingCount = 8;
// "FileName", "BaudRate", ... exactly as the leaves are named.
std::u16string_view port_setting_name(PortSetting setting);
// VT_BSTR for FileName, VT_I4 for BaudRate, VT_BOOL for the two flags, VT_I2 for the others.
VARTYPE port_setting_type(PortSetting setting);
// The setting of `port` as that type.
CALVEX_NODISCARD HRESULT port_setting_value(const PortNode& port, PortSetting setting,
                                            Variant* out);

// One leaf of the port-settings template; presented below every port. Readable only.
class PortSettingLeaf : public COPCMemoryLeaf {
  public:
    explicit PortSettingLeaf(PortSetting setting);

    PortSetting setting() const { return setting_; }
    VARTYPE canonical_data_type() const override { return port_setting_type(setting_); }
    DWORD access_rights() const override { return 1; }
    // The setting of the port this leaf stands below; E_FAIL when it is not below a port.
    CALVEX_NODISCARD HRESULT read_value(Variant* out) const;

  protected:
    const std::u16string& own_name() const override;
    ComPtr<COPCMemoryNode> make_presented(WORD base) override;

  private:
    const PortSetting setting_;
};

// The ID under which the port-settings template is registered, with an empty table name.
inline constexpr LONG kPortSettingsTemplateId = 0x7FFFFFFE;

// The built-in port-settings template: a root named "" with one PortSettingLeaf per setting.
// nullptr when memory runs out.
ComPtr<TemplateRootNode> make_port_settings_template();
