// Register areas of the PLCs: which areas exist, how each is addressed, the register
// designators each one puts into request frames, and which PLC models may use which area.
//
// An area code is a number 0 to 21. "Bit" areas are read through bits (Boolean items only);
// among them the T and C status areas 3 and 4 count registers (one status bit per T or C
// register), all others count bits over the whole area (bit n is bit n mod 16 of word n div 16)
// and are read as whole words. The T and C areas 3 to 6 address the same registers: a read reply
// for them carries the value and the status of each register.
#pragma once

#include "common/hresult.h"
#include "common/types.h"

inline constexpr DWORD kAreaX = 0;
inline constexpr DWORD kAreaY = 1;
inline constexpr DWORD kAreaR = 2;
inline constexpr DWORD kAreaTStatus = 3;
inline constexpr DWORD kAreaCStatus = 4;
inline constexpr DWORD kAreaTValue = 5;
inline constexpr DWORD kAreaCValue = 6;
inline constexpr DWORD kAreaD = 7;
inline constexpr DWORD kAreaXW = 8;
inline constexpr DWORD kAreaYW = 9;
inline constexpr DWORD kAreaRW = 10;
inline constexpr DWORD kAreaS = 11;
inline constexpr DWORD kAreaSW = 12;
inline constexpr DWORD kAreaZ = 13;
inline constexpr DWORD kAreaZW = 14;
inline constexpr DWORD kAreaX2 = 15;
inline constexpr DWORD kAreaXW2 = 16;
inline constexpr DWORD kAreaY2 = 17;
inline constexpr DWORD kAreaYW2 = 18;
inline constexpr DWORD kAreaL = 19;
inline constexpr DWORD kAreaLW = 20;
inline constexpr DWORD kAreaF = 21;

inline constexpr DWORD kAreaCount = 22;
inline constexpr DWORD kMaxAreaCode = kAreaCount - 1;

// 0 to 21.
constexpr bool is_area_code(DWORD area) {
    return area <= kMaxAreaCode;
}

// Areas whose numbers count bits over the whole area: 0, 1, 2, 11, 13, 15, 17, 19. Requests
// address them by word (bit div 16); writes name the word and the bit within it.
constexpr bool is_bit_addressed_area(DWORD area) {
    switch (area) {
        case kAreaX:
        case kAreaY:
        case kAreaR:
        case kAreaS:
        case kAreaZ:
        case kAreaX2:
        case kAreaY2:
        case kAreaL:
            return true;
        default:
            return false;
    }
}

// The T and C status areas 3 and 4: one status bit per register.
constexpr bool is_status_area(DWORD area) {
    return area == kAreaTStatus || area == kAreaCStatus;
}

// Areas whose items are bits (Boolean only): the bit-addressed areas and the status areas.
constexpr bool is_bit_area(DWORD area) {
    return is_bit_addressed_area(area) || is_status_area(area);
}

// Areas whose items are registers: 5 to 10, 12, 14, 16, 18, 20, 21.
constexpr bool is_word_area(DWORD area) {
    return is_area_code(area) && !is_bit_area(area);
}

// The T and C areas 3 to 6, whose read replies carry a value and a status per register.
constexpr bool is_timer_counter_area(DWORD area) {
    return area >= kAreaTStatus && area <= kAreaCValue;
}

// Whether a device of `plc_type` may read and write `area`. PLC type 0 has no S, SW, second X/Y,
// L, LW and F areas (11, 12, 15 to 21); type 1 has none from Z on (13 to 21); every other type
// has all 22. Codes above 21 are never admitted.
constexpr bool is_area_admitted(DWORD area, WORD plc_type) {
    if (!is_area_code(area)) {
        return false;
    }
    switch (plc_type) {
        case 0:
            return !(area == kAreaS || area == kAreaSW || area >= kAreaX2);
        case 1:
            return area < kAreaZ;
        default:
            return true;
    }
}

// The register designators of an area as printf formats:
// read  - number and count, e.g. "D%04d,%02d" (bit-addressed areas: word number, word count);
// write - bit-addressed areas: word number and bit digit, e.g. "Y%03d%01X"; others the register
//         number, e.g. "D%04d".
// Areas 13 and 14 depend on the PLC type: type 0 reads through "ZW", the others through "W"; area
// 14 also writes "ZW" or "W", area 13 always writes bits with "Z".
struct AreaTexts {
    const char* read = nullptr;
    const char* write = nullptr;
};
// E_FAIL (texts left empty) for an area code above 21.
CALVEX_NODISCARD HRESULT area_texts(DWORD area, WORD plc_type, AreaTexts* texts);

// Word and bit of a bit number: word = n div 16, bit = n mod 16.
struct BitAddress {
    WORD word = 0;
    BYTE bit = 0;
};
constexpr BitAddress bit_address(WORD bit_number) {
    return {static_cast<WORD>(bit_number / 16), static_cast<BYTE>(bit_number % 16)};
}
