/*
 * Hosts the server's COM classes in the tool's own process, so that a client creates them through
 * CoCreateInstance as usual. start must succeed before either create method is called: it enters
 * the multithreaded apartment, replaces the factory for the configuration component, and registers
 * the class objects. The destructor undoes this in reverse, and interfaces obtained from the
 * create methods must be released before it runs.
 */
#include "tools/opc/inproc.h"

#include "common/allocation.h"
#include "common/strings.h"
#include "platform/com/apartment.h"
#include "server/configuration_component.h"
#include "server/program.h"
#include "server/server_manager.h"
#include "server/server_registry.h"

namespace opc_tool {

namespace {

// The server's configuration component, loading the file of --config whatever file the
// registry names.
class ConfigurationOverride final : public ComObject<IConfigurationComponent> {
  public:
    ConfigurationOverride(ComPtr<IConfigurationComponent> inner, std::u16string file)
        : inner_(std::move(inner)), file_(std::move(file)) {}

    void component_added(IServerComponent* other) override { inner_->component_added(other); }
    void set_counter_options(bool create, bool show) override {
        inner_->set_counter_options(create, show);
    }
    CALVEX_NODISCARD HRESULT attach(ServerCore* core) override { return inner_->attach(core); }
    void detach() override { inner_->detach(); }
    // The one method that does not simply forward: the path passed in is ignored in favour of
    // file_.
    CALVEX_NODISCARD HRESULT load(const std::u16string&) override { return inner_->load(file_); }
    const AddressSpace* address_space() const override { return inner_->address_space(); }

  private:
    ComPtr<IConfigurationComponent> inner_;
    std::u16string file_;
};

}  // namespace

InProcessServer::~InProcessServer() {
    for (const DWORD cookie : cookies_) {
        (void)CoRevokeClassObject(cookie);  // the process ends next
    }
    // The client has let go of everything, but a task of the server may still hold the last
    // reference and release it on its worker.
    (void)wait_for_server_end();
    // Only a successful CoInitializeEx may be balanced, and COM must stay up until the server's
    // last references are gone, hence the wait above.
    if (initialised_) {
        CoUninitialize();
    }
}

HRESULT InProcessServer::start(const std::string& config_file) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        return hr;
    }
    // Also set for S_FALSE, COM's answer when the thread was already initialised, which needs its
    // CoUninitialize too.
    initialised_ = true;
    return guard_allocation([&]() -> HRESULT {
        ServerCoreServices services = server_core_services();
        // The lambda keeps its own converted copy of the path, as it can be called after start has
        // returned.
        services.make_configuration = [file = utf8_to_utf16(config_file)] {
            ComPtr<IConfigurationComponent> inner = make_configuration_component();
            return inner ? ComPtr<IConfigurationComponent>(
                               make_com<ConfigurationOverride>(std::move(inner), file))
                         : ComPtr<IConfigurationComponent>();
        };
        // Comes before the registration, so that no object can be created with the ordinary
        // configuration.
        ServerRegistry::instance().set_services(services);
        for (const ComModule::ClassObject& c : served_class_objects()) {
            DWORD cookie = 0;
            const HRESULT registered = CoRegisterClassObject(
                c.clsid, c.object.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
            if (FAILED(registered)) {
                // Classes registered so far stay in cookies_, and the destructor revokes them.
                return registered;
            }
            cookies_.push_back(cookie);
        }
        return S_OK;
    });
}

HRESULT InProcessServer::create(ComPtr<IOPCServer>* server) {
    return CoCreateInstance(CLSID_DataAccessServer, nullptr, CLSCTX_ALL, IOPCServer::kIID,
                            server->put_void());
}

HRESULT InProcessServer::create_event_server(ComPtr<IOPCEventServer>* server) {
    return CoCreateInstance(CLSID_AlarmsEventsServer, nullptr, CLSCTX_ALL, IOPCEventServer::kIID,
                            server->put_void());
}

}  // namespace opc_tool
