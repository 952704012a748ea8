// The alarm subscription of one alarm definition: an ordinary client of the server's own Data
// Access server object. Its group, at the definition's update period and percent deadband,
// holds the items of the definition's alarms, and each OnDataChange reaches the alarms by their
// client handles.
//
// The event server makes one per definition at its start and hands it the server object, which
// it makes the way the background poller's is made: one that counts no client connection.
// start, join, add_pending_items and stop are called by the event server, one at a time;
// OnDataChange arrives on the Data Access workers at any time in between.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/parameters.h"
#include "opcae/alarm.h"
#include "opcda/opcda.h"
#include "platform/com/connection.h"
#include "platform/com/unknown.h"

// The requested update rate of a definition's group: the update period in whole milliseconds,
// fractions cut off (after rounding to the microsecond, so that 1.001 s is 1001 ms and not the
// 1000.9999... its binary form multiplies to). 0 (the group takes the server's default rate) for
// 0, a negative period or NaN; at most 0xFFFFFFFF.
DWORD alarm_update_rate(double update_period_seconds);

class AlarmSubscription final : public ComObject<IOPCDataCallback> {
  public:
    AlarmSubscription(ComPtr<IOPCServer> server, ComPtr<LimitAlarmDefinition> definition,
                      LCID locale);
    AlarmSubscription(ComPtr<IOPCServer> server, ComPtr<DigitalAlarmDefinition> definition,
                      LCID locale);
    ~AlarmSubscription() override;

    // Makes the group (active, the update rate and percent deadband of the definition, asking
    // for IOPCItemMgt) and advises this subscription as its data callback. The failing step's
    // error (AddGroup refuses a deadband outside 0 to 100 with E_INVALIDARG); E_FAIL when
    // already started.
    CALVEX_NODISCARD HRESULT start(std::u16string message_format);

    // Makes the alarm of the definition's kind for one data item, sets up its condition and
    // puts it in the pending list under a new client handle. E_FAIL before start; the set-up's
    // error; E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT join(std::shared_ptr<const IAlarmSource> source,
                                  ComPtr<AlarmCondition> condition, ComPtr<Alarm>* alarm);

    // One AddItems for every pending alarm. An alarm whose item was refused is dropped (it
    // would never see a value); when AddItems itself fails the alarms stay pending. S_OK with
    // nothing pending; E_FAIL when not started.
    CALVEX_NODISCARD HRESULT add_pending_items();

    // RemoveGroup (not forced); when that succeeds, the callback is unadvised, every active
    // alarm leaves the group, and the group is let go: S_OK (also when RemoveGroup answered
    // OPC_S_INUSE, as it does while the group's interfaces are held). RemoveGroup's failure
    // (the subscription stays connected); S_FALSE when not started.
    CALVEX_NODISCARD HRESULT stop();

    bool connected() const;
    bool has_pending() const;
    std::size_t active_count() const;
    DWORD revised_update_rate() const;
    OPCHANDLE group_handle() const;

    // IOPCDataCallback: only data changes are of interest.
    CALVEX_NODISCARD HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup,
                                          HRESULT hrMasterquality, HRESULT hrMastererror,
                                          DWORD dwCount, OPCHANDLE* phClientItems,
                                          VARIANT* pvValues, WORD* pwQualities,
                                          FILETIME* pftTimeStamps, HRESULT* pErrors) override;
    CALVEX_NODISCARD HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*,
                                            VARIANT*, WORD*, FILETIME*, HRESULT*) override {
        return E_NOTIMPL;
    }
    CALVEX_NODISCARD HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*,
                                             HRESULT*) override {
        return E_NOTIMPL;
    }
    CALVEX_NODISCARD HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return E_NOTIMPL; }

  private:
    CALVEX_NODISCARD HRESULT make_alarm(std::shared_ptr<const IAlarmSource> source,
                                        ComPtr<AlarmCondition> condition,
                                        ComPtr<Alarm>* alarm) const;

    const ComPtr<IOPCServer> server_;
    const ComPtr<LimitAlarmDefinition> limit_;
    const ComPtr<DigitalAlarmDefinition> digital_;
    const double update_period_;
    const double percent_deadband_;
    const LCID locale_;

    // Lock order: this lock, then an alarm's lock (OnDataChange updates the alarms under it),
    // then its condition's locks. No Data Access call is made under it.
    mutable std::mutex lock_;
    std::u16string message_format_;
    ComPtr<IOPCItemMgt> items_;
    ComPtr<IConnectionPoint> point_;
    OPCHANDLE group_handle_ = 0;
    DWORD revised_rate_ = 0;
    DWORD cookie_ = 0;
    bool connected_ = false;
    OPCHANDLE next_client_handle_ = 1;
    std::vector<std::pair<OPCHANDLE, ComPtr<Alarm>>> pending_;
    std::map<OPCHANDLE, ComPtr<Alarm>> active_;
};
