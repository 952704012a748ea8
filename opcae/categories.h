// The event categories and attributes that alarm conditions report in. The event server
// declares the full set; the alarms need the two condition categories and their attributes.
#pragma once

#include <array>

#include "common/types.h"

inline constexpr DWORD kCategoryAlarmActive = 0xEC000102;
inline constexpr DWORD kCategoryLimit = 0xEC000100;
inline constexpr DWORD kCategoryDigital = 0xEC000101;

inline constexpr DWORD kAttrAckComment = 0xEA000000;          // "ACK COMMENT"
inline constexpr DWORD kAttrCv = 0xEA000002;                  // "CV"
inline constexpr DWORD kAttrLimitValueExceeded = 0xEA000003;  // "LIMIT VALUE EXCEEDED"
inline constexpr DWORD kAttrNextLim = 0xEA000004;             // "NEXT LIM"
inline constexpr DWORD kAttrPrevLim = 0xEA000005;             // "PREV LIM"
inline constexpr DWORD kAttrDeadband = 0xEA000006;            // "DEADBAND"
inline constexpr DWORD kAttrLoopDesc = 0xEA000007;            // "LOOP DESC"
inline constexpr DWORD kAttrNormalState = 0xEA000008;         // "NORMAL STATE"

// The attributes each condition category declares, in declaration order: the order in which a
// condition of the category holds them and its events carry them.
inline constexpr std::array<DWORD, 7> kLimitAttributes = {
    kAttrCv,       kAttrLimitValueExceeded, kAttrNextLim,   kAttrPrevLim,
    kAttrDeadband, kAttrLoopDesc,           kAttrAckComment};
inline constexpr std::array<DWORD, 4> kDigitalAttributes = {kAttrNormalState, kAttrCv,
                                                            kAttrLoopDesc, kAttrAckComment};

inline constexpr char16_t kConditionLimitExceeded[] = u"LIMIT_EXCEEDED";
inline constexpr char16_t kConditionDigitalException[] = u"DIGITAL_EXCEPTION";
