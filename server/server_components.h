// The components of the core that other layers build (configuration database, scanner) and
// the services through which a core gets them and its parts.
#pragma once

#include <functional>
#include <string>

#include "common/guid.h"
#include "common/hresult.h"
#include "platform/com/unknown.h"
#include "server/server_parts.h"

class ServerCore;
class AddressSpace;
class COPCScanner;

// A component of the core. Each new component is handed to those already in the core.
struct IServerComponent : IUnknown {
    virtual void component_added(IServerComponent* other) = 0;
};

// The configuration database: loads the configuration file into the address space.
struct IConfigurationComponent : IServerComponent {
    static constexpr IID kIID = make_guid("{6A1C6E10-3F0B-4B8E-9C55-1D0D9A7C0001}");
    virtual void set_counter_options(bool create_counters, bool show_counters) = 0;
    // Attaches to the core (creates its address-space loader).
    CALVEX_NODISCARD virtual HRESULT attach(ServerCore* core) = 0;
    virtual void detach() = 0;
    CALVEX_NODISCARD virtual HRESULT load(const std::u16string& file_name) = 0;
    // The loaded address space (null before a load, and for a component that has none).
    virtual const AddressSpace* address_space() const { return nullptr; }
};

// The driver's scanner: polls the devices while the core runs.
struct IScannerComponent : IServerComponent {
    static constexpr IID kIID = make_guid("{6A1C6E10-3F0B-4B8E-9C55-1D0D9A7C0002}");
    CALVEX_NODISCARD virtual HRESULT attach(ServerCore* core) = 0;
    virtual void detach() = 0;
    CALVEX_NODISCARD virtual HRESULT start() = 0;
    CALVEX_NODISCARD virtual HRESULT stop() = 0;
    // The tag engine's scanner while started (null otherwise, and for a scanner that has none).
    virtual COPCScanner* tag_scanner() { return nullptr; }
};

// How a core gets the components that other layers build. The program wires the real ones; a
// test wires doubles. A missing factory makes the step that needs it fail with E_NOTIMPL.
struct ServerCoreServices {
    std::function<ComPtr<IConfigurationComponent>()> make_configuration;
    std::function<ComPtr<IScannerComponent>()> make_scanner;
    // The Data Access and Alarms and Events parts; without a factory a part that has nothing
    // to start yet is used.
    std::function<ComPtr<IServerPart>(ServerCore*, ConnectionKind)> make_part;
};
