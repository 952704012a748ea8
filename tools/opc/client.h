// calvex-opc's commands against an IOPCServer, and the callback sink they and the shell advise.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>

#include "opcae/opcae.h"
#include "opcda/opcda.h"
#include "tools/opc/options.h"

namespace opc_tool {

inline constexpr BOOL kTrue = 1;
inline constexpr BOOL kFalse = 0;

// Task memory handed out by the server, freed on every path.
template <class T>
using TaskPtr = std::unique_ptr<T, TaskMemDeleter<T>>;

// One callback as it arrived; the arrays (null where the callback has none, as the values of
// OnWriteComplete) belong to the caller of the callback and live only for the call.
struct Callback {
    const char* name = "";
    DWORD transid = 0;
    OPCHANDLE group = 0;
    HRESULT master_quality = S_OK;  // OnDataChange, OnReadComplete
    HRESULT master_error = S_OK;
    DWORD count = 0;
    const OPCHANDLE* client_handles = nullptr;
    const VARIANT* values = nullptr;
    const WORD* qualities = nullptr;
    const FILETIME* timestamps = nullptr;
    const HRESULT* errors = nullptr;
};

// One OnEvent as it arrived; the events belong to the caller and live only for the call.
struct EventCallback {
    OPCHANDLE subscription = 0;
    BOOL refresh = 0;
    BOOL last_refresh = 0;
    DWORD count = 0;
    const ONEVENTSTRUCT* events = nullptr;
};

// An IOPCDataCallback and IOPCEventSink that hands every callback to a function (on the
// server's thread); without an event function OnEvent takes the events and does nothing.
class DataSink final : public ComObject<IOPCDataCallback, IOPCEventSink> {
  public:
    explicit DataSink(std::function<void(const Callback&)> handler,
                      std::function<void(const EventCallback&)> events = {})
        : handler_(std::move(handler)), events_(std::move(events)) {}

    CALVEX_NODISCARD HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup,
                                          HRESULT hrMasterquality, HRESULT hrMastererror,
                                          DWORD dwCount, OPCHANDLE* phClientItems,
                                          VARIANT* pvValues, WORD* pwQualities,
                                          FILETIME* pftTimeStamps, HRESULT* pErrors) override;
    CALVEX_NODISCARD HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                            HRESULT hrMasterquality, HRESULT hrMastererror,
                                            DWORD dwCount, OPCHANDLE* phClientItems,
                                            VARIANT* pvValues, WORD* pwQualities,
                                            FILETIME* pftTimeStamps, HRESULT* pErrors) override;
    CALVEX_NODISCARD HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr,
                                             DWORD dwCount, OPCHANDLE* pClienthandles,
                                             HRESULT* pErrors) override;
    CALVEX_NODISCARD HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) override;
    CALVEX_NODISCARD HRESULT OnEvent(OPCHANDLE hClientSubscription, BOOL bRefresh,
                                     BOOL bLastRefresh, DWORD dwCount,
                                     ONEVENTSTRUCT* pEvents) override;

  private:
    CALVEX_NODISCARD HRESULT deliver(const Callback& c);
    std::function<void(const Callback&)> handler_;
    std::function<void(const EventCallback&)> events_;
};

// Finds the object's connection point for `iid` (a group's IOPCDataCallback, a subscription's
// IOPCEventSink) and advises `sink` on it.
CALVEX_NODISCARD HRESULT advise_sink(IUnknown* group, IUnknown* sink, ComPtr<IConnectionPoint>* cp,
                                     DWORD* cookie, const IID& iid = IOPCDataCallback::kIID);

// Runs info, list, read, write or monitor against `server` and prints to `out` (failures of
// calls also to `err`). Returns the exit status: 0 when every call and every item's result
// succeeded with good quality, 1 otherwise. `stop`, when set, ends a monitor.
int run_command(const Options& options, IOPCServer* server, std::FILE* out, std::FILE* err,
                const std::atomic<bool>* stop = nullptr);

// Runs ae-info, ae-subscribe, ae-state or ae-ack against `server`, as run_command does (the
// exit status counts OPC_S_ results as successes).
int run_event_command(const Options& options, IOPCEventServer* server, std::FILE* out,
                      std::FILE* err, const std::atomic<bool>* stop = nullptr);

}  // namespace opc_tool
