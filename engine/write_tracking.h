// The events that write tracking raises, and the sink they go to: the server core forwards
// them to the Alarms and Events part, which hands them to its subscriptions.
#pragma once

#include <string>

#include "common/filetime.h"
#include "common/types.h"

// Event categories of write tracking.
inline constexpr DWORD kCategoryAdvancedControl = 0xEC00000A;  // tracking events
inline constexpr DWORD kCategorySystemMessage = 0xEC000007;    // simple events

// Severities of a write's result.
inline constexpr DWORD kSeverityWriteOk = 100;       // S_OK
inline constexpr DWORD kSeverityWriteSuccess = 200;  // any other success code
inline constexpr DWORD kSeverityWriteFailed = 500;   // a failure

struct EngineEvent {
    DWORD category = 0;
    DWORD severity = 0;
    std::u16string source;  // the tag's item ID
    std::u16string message;
    FILETIME time{};
    std::u16string actor_id;  // tracking events only; empty
};

struct IEngineEventSink {
    virtual void tracking_event(const EngineEvent& event) = 0;
    virtual void simple_event(const EngineEvent& event) = 0;

  protected:
    ~IEngineEventSink() = default;
};
