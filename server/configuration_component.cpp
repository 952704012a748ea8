#include "server/configuration_component.h"

void ConfigurationComponent::set_counter_options(bool create_counters, bool show_counters) {
    database_.set_counter_options(create_counters, show_counters);
}

HRESULT ConfigurationComponent::attach(ServerCore* core) {
    core_ = core;
    return S_OK;
}

void ConfigurationComponent::detach() {
    core_ = nullptr;
}

HRESULT ConfigurationComponent::load(const std::u16string& file_name) {
    // A failure reaches the connecting client as the HRESULT; `calvex-config check` shows the
    // loader's diagnostic to the operator.
    return database_.load(file_name);
}

ComPtr<IConfigurationComponent> make_configuration_component() {
    return ComPtr<IConfigurationComponent>(make_com<ConfigurationComponent>());
}
