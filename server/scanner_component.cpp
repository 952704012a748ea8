/*
 * Runs one engine scanner for a server core: start builds it, initialises it against the loaded
 * address space and registers it as the source of the tag statistics, and stop undoes this. The
 * core attaches itself before start and detaches after stop, since both reach it through core_.
 * The scanner is kept in scanner_ only once the whole of start has succeeded.
 */
#include "server/scanner_component.h"

#include "server/server_core.h"

ScannerComponent::ScannerComponent(std::function<ComPtr<COPCScanner>()> make)
    : make_(std::move(make)) {}

HRESULT ScannerComponent::attach(ServerCore* core) {
    if (core == nullptr) {
        return E_INVALIDARG;
    }
    core_ = core;
    return S_OK;
}

void ScannerComponent::detach() {
    core_ = nullptr;
}

ScannerSettings scanner_settings(const ServerSettings& settings) {
    ScannerSettings s;
    s.ChannelMaxTags = settings.ChannelMaxTags;
    s.DormantTime = settings.DormantTime;
    s.DormantCollectionRate = settings.DormantCollectionRate;
    s.ScannerStopDelay = settings.ScannerStopDelay;
    s.MaxTags = settings.MaxTags;
    s.TrackingWrites = settings.TrackingWrites;
    s.WriteAutoUpdateCache = settings.WriteAutoUpdateCache;
    return s;
}

HRESULT ScannerComponent::start() {
    const AddressSpace* space = core_ != nullptr && core_->configuration() != nullptr
                                    ? core_->configuration()->address_space()
                                    : nullptr;
    if (space == nullptr) {
        return E_UNEXPECTED;
    }
    // A second start while the scanner runs changes nothing, yet it still needs a core with a
    // loaded configuration, as that is checked first.
    if (scanner_) {
        return S_OK;
    }
    ComPtr<COPCScanner> scanner = make_ ? make_() : make_com<COPCScanner>();
    if (!scanner) {
        return E_OUTOFMEMORY;
    }
    ScannerContext context;
    context.address_space = space;
    context.general = core_->general_scheduler();
    context.data_access = core_->da_scheduler();
    context.events = core_->event_sink();
    const HRESULT hr = scanner->Init(scanner_settings(core_->settings()), context);
    if (FAILED(hr)) {
        return hr;
    }
    // The statistics counters ask the scanner; the source holds it while it is asked.
    const HRESULT source = core_->set_tag_statistics_source([scanner](TagStatistics* out) {
        *out = scanner->statistics();
        return S_OK;
    });
    if (FAILED(source)) {
        // Init has succeeded by now, so the scanner is shut down before the local reference goes.
        scanner->Shutdown();
        return source;
    }
    scanner_ = std::move(scanner);
    return S_OK;
}

HRESULT ScannerComponent::stop() {
    if (scanner_) {
        // The source is unset before the shutdown, so reads that begin later get zeros instead of
        // asking a stopped scanner. A read already under way holds its own reference to the
        // source, and through it the scanner.
        if (core_ != nullptr) {
            (void)core_->set_tag_statistics_source(nullptr);  // unsetting allocates nothing
        }
        scanner_->Shutdown();
        scanner_ = nullptr;
    }
    return S_OK;
}

ComPtr<IScannerComponent> make_scanner_component() {
    return ComPtr<IScannerComponent>(make_com<ScannerComponent>());
}
