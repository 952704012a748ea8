// The Data Access and Alarms and Events parts of the core, and the kind of connection that
// starts each.
#pragma once

#include "common/guid.h"
#include "common/hresult.h"
#include "platform/com/unknown.h"

enum class ConnectionKind : int { DataAccess = 1, AlarmsEvents = 2 };

// The Data Access or Alarms and Events part of the core: started when the first connection of
// its kind arrives, stopped when the last one goes.
struct IServerPart : IUnknown {
    CALVEX_NODISCARD virtual HRESULT start() = 0;
    CALVEX_NODISCARD virtual HRESULT stop() = 0;
    virtual ConnectionKind kind() const = 0;
};
struct IDAPart : IServerPart {
    static constexpr IID kIID = make_guid("{25691C91-A923-11D5-B0F6-009027242C59}");
};
struct IAEPart : IServerPart {
    static constexpr IID kIID = make_guid("{3BB90F71-A923-11D5-B0F6-009027242C59}");
};
