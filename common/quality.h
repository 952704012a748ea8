// The 16-bit OPC quality word. Classes are told apart by the top two bits of the low byte.
#pragma once

#include "common/types.h"

using Quality = WORD;

inline constexpr Quality OPC_QUALITY_MASK = 0xC0;
// Class and sub-status together, without the limit bits: 0x55 masked with this gives 0x54.
inline constexpr Quality OPC_STATUS_MASK = 0xFC;
// The limit bits are independent of the class, so a limit value can be combined with any status.
inline constexpr Quality OPC_LIMIT_MASK = 0x03;

inline constexpr Quality OPC_QUALITY_BAD = 0x00;
inline constexpr Quality OPC_QUALITY_UNCERTAIN = 0x40;
inline constexpr Quality OPC_QUALITY_GOOD = 0xC0;

// Each status from here on already contains its class bits: 0x04 to 0x20 are bad, 0x44 to 0x58
// uncertain and 0xD8 good.
inline constexpr Quality OPC_QUALITY_CONFIG_ERROR = 0x04;
inline constexpr Quality OPC_QUALITY_NOT_CONNECTED = 0x08;
inline constexpr Quality OPC_QUALITY_DEVICE_FAILURE = 0x0C;
inline constexpr Quality OPC_QUALITY_SENSOR_FAILURE = 0x10;
inline constexpr Quality OPC_QUALITY_LAST_KNOWN = 0x14;
inline constexpr Quality OPC_QUALITY_COMM_FAILURE = 0x18;
inline constexpr Quality OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
inline constexpr Quality OPC_QUALITY_WAITING_FOR_INITIAL_DATA = 0x20;
inline constexpr Quality OPC_QUALITY_LAST_USABLE = 0x44;
inline constexpr Quality OPC_QUALITY_SENSOR_CAL = 0x50;
inline constexpr Quality OPC_QUALITY_EGU_EXCEEDED = 0x54;
inline constexpr Quality OPC_QUALITY_SUB_NORMAL = 0x58;
inline constexpr Quality OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;

inline constexpr Quality OPC_LIMIT_OK = 0x00;
inline constexpr Quality OPC_LIMIT_LOW = 0x01;
inline constexpr Quality OPC_LIMIT_HIGH = 0x02;
inline constexpr Quality OPC_LIMIT_CONST = 0x03;

// Drops the high byte, the sub-status and the limit bits, so 0xD8 gives 0xC0.
constexpr Quality quality_class(Quality q) {
    return q & OPC_QUALITY_MASK;
}
constexpr bool quality_is_good(Quality q) {
    return quality_class(q) == OPC_QUALITY_GOOD;
}
constexpr bool quality_is_uncertain(Quality q) {
    return quality_class(q) == OPC_QUALITY_UNCERTAIN;
}
// Not the opposite of good: a word with class bits 0x80 is neither good, uncertain nor bad.
constexpr bool quality_is_bad(Quality q) {
    return quality_class(q) == OPC_QUALITY_BAD;
}
