#include "driver/areas.h"

#include <array>

namespace {
// Read and write text per area for PLC type 0 and for every other type (they differ only in
// areas 13 and 14).
struct AreaRow {
    AreaTexts type0;
    AreaTexts other;
};

constexpr AreaRow same(const char* read, const char* write) {
    return {{read, write}, {read, write}};
}

constexpr std::array<AreaRow, kAreaCount> kAreas = {{
    same("XW%04d,%02d", "X%03d%01X"),                             // 0 X
    same("YW%04d,%02d", "Y%03d%01X"),                             // 1 Y
    same("RW%04d,%02d", "R%03d%01X"),                             // 2 R
    same("T%04d,%02d", "T%04d"),                                  // 3 T status
    same("C%04d,%02d", "C%04d"),                                  // 4 C status
    same("T%04d,%02d", "T%04d"),                                  // 5 T value
    same("C%04d,%02d", "C%04d"),                                  // 6 C value
    same("D%04d,%02d", "D%04d"),                                  // 7 D
    same("XW%04d,%02d", "XW%04d"),                                // 8 XW
    same("YW%04d,%02d", "YW%04d"),                                // 9 YW
    same("RW%04d,%02d", "RW%04d"),                                // 10 RW
    same("SW%04d,%02d", "S%03d%01X"),                             // 11 S
    same("SW%04d,%02d", "SW%04d"),                                // 12 SW
    {{"ZW%04d,%02d", "Z%03d%01X"}, {"W%04d,%02d", "Z%03d%01X"}},  // 13 Z
    {{"ZW%04d,%02d", "ZW%04d"}, {"W%04d,%02d", "W%04d"}},         // 14 ZW / W
    same("XW%04d,%02d", "X%03d%01X"),                             // 15 second X
    same("XW%04d,%02d", "XW%04d"),                                // 16 second XW
    same("YW%04d,%02d", "Y%03d%01X"),                             // 17 second Y
    same("YW%04d,%02d", "YW%04d"),                                // 18 second YW
    same("LW%04d,%02d", "L%03d%01X"),                             // 19 L
    same("LW%04d,%02d", "LW%04d"),                                // 20 LW
    same("F%04d,%02d", "F%04d"),                                  // 21 F
}};
}  // namespace

HRESULT area_texts(DWORD area, WORD plc_type, AreaTexts* texts) {
    if (texts == nullptr) {
        return E_POINTER;
    }
    if (!is_area_code(area)) {
        *texts = {};
        return E_FAIL;
    }
    *texts = plc_type == 0 ? kAreas[area].type0 : kAreas[area].other;
    return S_OK;
}
