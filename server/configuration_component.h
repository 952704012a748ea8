// The configuration database as a component of the server core.
#pragma once

#include "config/configuration_database.h"
#include "server/server_core.h"

class ConfigurationComponent : public ComObject<IConfigurationComponent> {
  public:
    static constexpr IID kIID = IConfigurationComponent::kIID;

    void component_added(IServerComponent*) override {}
    void set_counter_options(bool create_counters, bool show_counters) override;
    CALVEX_NODISCARD HRESULT attach(ServerCore* core) override;
    void detach() override;
    // Loads the file (its ".txt" name). With CreateCounters set (set_counter_options) and a
    // core attached, the counter branch of the core's store is then built into the address
    // space (engine/counter_leaves.h); a failure of that building does not fail the load.
    CALVEX_NODISCARD HRESULT load(const std::u16string& file_name) override;

    const AddressSpace* address_space() const override { return &database_.address_space(); }
    ConfigurationDatabase& database() { return database_; }

  private:
    ConfigurationDatabase database_;
    ServerCore* core_ = nullptr;
};

ComPtr<IConfigurationComponent> make_configuration_component();
