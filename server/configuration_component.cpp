#include "server/configuration_component.h"

#include "engine/counter_leaves.h"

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
    const HRESULT hr = database_.load(file_name);
    if (FAILED(hr) || !database_.create_counters() || core_ == nullptr) {
        return hr;
    }
    // The counters are published into each address space the load makes. A failure stops
    // the building where it happened and leaves the configuration served: the counters count
    // all the same, only (some of) their items are missing. Running out of memory is noted.
    const HRESULT built = build_counter_branch(database_.address_space(), core_->counters(),
                                               database_.show_counters());
    if (built == E_OUTOFMEMORY) {
        ServerCore::note_out_of_memory();
    }
    return hr;
}

ComPtr<IConfigurationComponent> make_configuration_component() {
    return ComPtr<IConfigurationComponent>(make_com<ConfigurationComponent>());
}
