// The event categories, attributes and condition names that the event server declares, in
// declaration order. Alarm conditions report in the two condition categories; write tracking
// in "Advanced Control" and "System Message".
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "common/types.h"
#include "engine/write_tracking.h"
#include "platform/com/variant.h"

inline constexpr DWORD kCategoryAlarmActive = 0xEC000102;
inline constexpr DWORD kCategoryLimit = 0xEC000100;
inline constexpr DWORD kCategoryDigital = 0xEC000101;
inline constexpr DWORD kCategoryOperatorProcessChange = 0xEC000008;
inline constexpr DWORD kCategorySystemConfiguration = 0xEC000009;
// kCategoryAdvancedControl and kCategorySystemMessage: engine/write_tracking.h.
inline constexpr DWORD kCategoryBatchStatus = 0xEC000006;
inline constexpr DWORD kCategoryDeviceFailure = 0xEC000005;

inline constexpr DWORD kAttrAckComment = 0xEA000000;          // "ACK COMMENT"
inline constexpr DWORD kAttrCv = 0xEA000002;                  // "CV"
inline constexpr DWORD kAttrLimitValueExceeded = 0xEA000003;  // "LIMIT VALUE EXCEEDED"
inline constexpr DWORD kAttrNextLim = 0xEA000004;             // "NEXT LIM"
inline constexpr DWORD kAttrPrevLim = 0xEA000005;             // "PREV LIM"
inline constexpr DWORD kAttrDeadband = 0xEA000006;            // "DEADBAND"
inline constexpr DWORD kAttrLoopDesc = 0xEA000007;            // "LOOP DESC"
inline constexpr DWORD kAttrNormalState = 0xEA000008;         // "NORMAL STATE"
inline constexpr DWORD kAttrDeviceName = 0xEA00000B;          // "DEVICE NAME"
inline constexpr DWORD kAttrErrorCode = 0xEA00000C;           // "ERROR CODE/STRING"
inline constexpr DWORD kAttrBatchId = 0xEA00000D;             // "BATCHID"
inline constexpr DWORD kAttrPrevValue = 0xEA00000F;           // "PREV VALUE"
inline constexpr DWORD kAttrNewValue = 0xEA000010;            // "NEW VALUE"
inline constexpr DWORD kAttrNameOfParameter = 0xEA000011;     // "NAME OF PARAMETER"
inline constexpr DWORD kAttrComment = 0xEA000012;             // "COMMENT"

// The attributes each condition category declares, in declaration order: the order in which a
// condition of the category holds them and its events carry them.
inline constexpr std::array<DWORD, 7> kLimitAttributes = {
    kAttrCv,       kAttrLimitValueExceeded, kAttrNextLim,   kAttrPrevLim,
    kAttrDeadband, kAttrLoopDesc,           kAttrAckComment};
inline constexpr std::array<DWORD, 4> kDigitalAttributes = {kAttrNormalState, kAttrCv,
                                                            kAttrLoopDesc, kAttrAckComment};

inline constexpr char16_t kConditionAlarmActive[] = u"ALARM_ACTIVE";
inline constexpr char16_t kConditionLimitExceeded[] = u"LIMIT_EXCEEDED";
inline constexpr char16_t kConditionDigitalException[] = u"DIGITAL_EXCEPTION";

struct EventAttributeInfo {
    DWORD id;
    const char16_t* name;
    VARTYPE type;  // "CV" is VT_R8 in "Limit" and VT_BOOL in "Digital"; listed as VT_R8
};

inline constexpr std::array<EventAttributeInfo, 15> kEventAttributes = {{
    {kAttrAckComment, u"ACK COMMENT", VT_BSTR},
    {kAttrCv, u"CV", VT_R8},
    {kAttrLimitValueExceeded, u"LIMIT VALUE EXCEEDED", VT_R8},
    {kAttrNextLim, u"NEXT LIM", VT_R8},
    {kAttrPrevLim, u"PREV LIM", VT_R8},
    {kAttrDeadband, u"DEADBAND", VT_R8},
    {kAttrLoopDesc, u"LOOP DESC", VT_BSTR},
    {kAttrNormalState, u"NORMAL STATE", VT_BOOL},
    {kAttrDeviceName, u"DEVICE NAME", VT_BSTR},
    {kAttrErrorCode, u"ERROR CODE/STRING", VT_BSTR},
    {kAttrBatchId, u"BATCHID", VT_R8},
    {kAttrPrevValue, u"PREV VALUE", VT_R8},
    {kAttrNewValue, u"NEW VALUE", VT_R8},
    {kAttrNameOfParameter, u"NAME OF PARAMETER", VT_BSTR},
    {kAttrComment, u"COMMENT", VT_BSTR},
}};

struct EventCategoryInfo {
    DWORD id;
    const char16_t* description;
    DWORD event_type;  // OPC_SIMPLE_EVENT, OPC_TRACKING_EVENT or OPC_CONDITION_EVENT
    std::span<const DWORD> attributes;
    std::span<const char16_t* const> conditions;
};

namespace category_detail {
inline constexpr std::array<DWORD, 1> kAckOnly = {kAttrAckComment};
inline constexpr std::array<DWORD, 4> kOperatorChange = {kAttrPrevValue, kAttrNewValue,
                                                         kAttrNameOfParameter, kAttrComment};
inline constexpr std::array<DWORD, 3> kChange = {kAttrPrevValue, kAttrNewValue,
                                                 kAttrNameOfParameter};
inline constexpr std::array<DWORD, 1> kBatch = {kAttrBatchId};
inline constexpr std::array<DWORD, 2> kDevice = {kAttrDeviceName, kAttrErrorCode};
inline constexpr std::array<const char16_t*, 1> kAlarmActiveConditions = {kConditionAlarmActive};
inline constexpr std::array<const char16_t*, 3> kLimitConditions = {
    kConditionAlarmActive, kConditionDigitalException, kConditionLimitExceeded};
inline constexpr std::array<const char16_t*, 1> kDigitalConditions = {kConditionDigitalException};
}  // namespace category_detail

// The nine categories, in the order the server registers them. Event types: 1 simple,
// 2 tracking, 4 condition (opcae/opcae.h).
inline constexpr std::array<EventCategoryInfo, 9> kEventCategories = {{
    {kCategoryAlarmActive, u"Alarm Active", 4, category_detail::kAckOnly,
     category_detail::kAlarmActiveConditions},
    {kCategoryLimit, u"Limit", 4, kLimitAttributes, category_detail::kLimitConditions},
    {kCategoryDigital, u"Digital", 4, kDigitalAttributes, category_detail::kDigitalConditions},
    {kCategoryOperatorProcessChange,
     u"Operator Process Change",
     2,
     category_detail::kOperatorChange,
     {}},
    {kCategorySystemConfiguration, u"System Configuration", 2, category_detail::kChange, {}},
    {kCategoryAdvancedControl, u"Advanced Control", 2, category_detail::kChange, {}},
    {kCategorySystemMessage, u"System Message", 1, category_detail::kAckOnly, {}},
    {kCategoryBatchStatus, u"Batch Status", 1, category_detail::kBatch, {}},
    {kCategoryDeviceFailure, u"Device Failure", 1, category_detail::kDevice, {}},
}};

// The declared category of an ID; null for an ID the server does not declare.
inline const EventCategoryInfo* find_event_category(DWORD id) {
    for (const EventCategoryInfo& c : kEventCategories) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}
