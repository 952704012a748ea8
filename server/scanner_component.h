// The tag engine's scanner as a component of the server core: made when the core starts its
// components, initialised with the core's settings, schedulers and event sink over the loaded
// address space, shut down (channels stopped, tags released, its tasks cancelled) when the core
// stops it. Until the driver brings its own scanner, the engine's base scanner serves the
// simulated and static items.
#pragma once

#include <functional>

#include "engine/scanner.h"
#include "server/server_components.h"
#include "server/settings.h"

class ScannerComponent : public ComObject<IScannerComponent> {
  public:
    static constexpr IID kIID = IScannerComponent::kIID;

    // make: the scanner to run (null: the engine's base scanner).
    explicit ScannerComponent(std::function<ComPtr<COPCScanner>()> make = nullptr);

    void component_added(IServerComponent*) override {}
    CALVEX_NODISCARD HRESULT attach(ServerCore* core) override;
    void detach() override;
    // E_UNEXPECTED without a core or a loaded configuration; the scanner's Init error.
    CALVEX_NODISCARD HRESULT start() override;
    CALVEX_NODISCARD HRESULT stop() override;
    COPCScanner* tag_scanner() override { return scanner_.get(); }

  private:
    std::function<ComPtr<COPCScanner>()> make_;
    ServerCore* core_ = nullptr;
    ComPtr<COPCScanner> scanner_;
};

ComPtr<IScannerComponent> make_scanner_component();

// The scanner settings of the server's settings.
ScannerSettings scanner_settings(const ServerSettings& settings);
