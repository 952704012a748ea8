// The values of items: how an item's registers (or bits) become its device value after a read,
// and how a device value becomes the registers of a write.
//
// A pure codec, with no device, line or lock of its own: the driver's tags take their registers
// out of a read operation's block results (ReverseBits already applied there), decode them
// here, and encode a written value here before putting it into a write operation's blocks.
//
// Read table, word areas (r0, r1 the item's first two registers; a 32-bit element spans two
// registers, r0 its low half unless the device's SwapWords is set):
//   Boolean      VT_BOOL: r0 != 0; with a bit field, the field != 0
//   Signed16     VT_I2 from r0                  arrays VT_ARRAY|VT_I2, one register each
//   Signed32     VT_I4 from r0, r1              arrays VT_ARRAY|VT_I4, two registers each
//   Unsigned16   VT_UI2 from r0; with a bit field VT_I4 = (r0 >> start) & (2^width - 1)
//                                               arrays VT_ARRAY|VT_UI2 (no bit field)
//   Unsigned32   VT_R8 holding the unsigned value; with a bit field VT_I4 from the low half
//                                               arrays VT_ARRAY|VT_UI4
//   Float32      VT_R4 from the IEEE bits       arrays VT_ARRAY|VT_R4
//   String       VT_BSTR of exactly StringLength characters, two per register, high byte
//                first; bytes are Latin-1 (0x80 to 0xFF are U+0080 to U+00FF) and a zero byte
//                stays the character U+0000, so a text read from a PLC writes back unchanged
// Bit areas: Boolean only; the value is the first bit as VT_I4 0 or 1.
//
// Write table, word areas: Boolean r0 = the VARIANT_BOOL itself (FFFF or 0000; a bit field is
// not applied); Signed16 and Unsigned16 the value's low 16 bits, arrays one register per
// element; Signed32, Unsigned32 and Float32 each element's 32 bits, low half first unless
// SwapWords; String StringLength characters, high byte first, a character above 0xFF sent as
// 0xFF, characters past the end of the text and the pad byte of an odd length 0. Bit areas:
// Boolean only, every flag true when the value is not 0.
//
// Items the tables cannot serve (see unservable_reason): every decode and encode answers E_FAIL.
// The caller asks unservable_reason() first, gives such items quality 0x04 (configuration error)
// and an empty value on reads, and refuses their writes without putting anything.
#pragma once

#include <span>
#include <vector>

#include "common/hresult.h"
#include "common/types.h"
#include "config/config_nodes.h"
#include "platform/com/variant.h"

// The fields of an item that its registers' layout depends on.
struct ItemLayout {
    DWORD area = 0;           // AreaCode
    WORD address = 0;         // register (or bit) address, template BaseAddress included
    WORD register_count = 0;  // RegisterCount (0 when the item has no data type)
    DWORD data_type = 0;      // DataType code as configured
    WORD string_length = 0;
    bool bit_field = false;  // BitFieldEnabled
    BYTE bit_start = 0;
    BYTE bit_width = 0;
    WORD registers_per_element = 0;
    bool is_array = false;
    LONG lower_bound = 0;     // ArrayLowerBound
    LONG element_count = 0;   // ElementCount
    bool swap_words = false;  // the device's SwapWords
};
ItemLayout item_layout(const DataItemNode& item, const DeviceNode& device);

// Why the read and write tables cannot serve the item, as a short English phrase for warnings
// ("an array in a bit area", "a Boolean array", "a String array", "more than 256 registers",
// "no data type", "a data type that does not fit the area", "an unknown area", "an array
// without elements", "no register count"), or nullptr when they can.
const char* unservable_reason(const ItemLayout& layout);

// Word areas: the device value of an item from its RegisterCount registers (ReverseBits already
// applied by the caller), by the read table. E_POINTER for a null value; E_FAIL for a bit area
// or an item unservable_reason() names; E_INVALIDARG when words.size() is not RegisterCount;
// E_OUTOFMEMORY. *value is changed only on success.
CALVEX_NODISCARD HRESULT decode_words(const ItemLayout& layout, std::span<const WORD> words,
                                      Variant* value);
// Bit areas: the value from its RegisterCount bits (the first bit as VT_I4 0 or 1). E_FAIL
// unless DataType 1 in a bit area, or for an unservable item; otherwise as decode_words.
CALVEX_NODISCARD HRESULT decode_bits(const ItemLayout& layout, std::span<const bool> bits,
                                     Variant* value);
// Word areas: exactly RegisterCount registers of a device value, by the write table. The value
// comes in the item's device type; also taken: VT_R8 for a single Unsigned32 (as the read side
// delivers it; it must hold an integer 0 to 4294967295, else DISP_E_OVERFLOW) and VT_I4 for a
// single Unsigned16 or Unsigned32 with a bit field (as read; Unsigned16 writes its low 16 bits).
// Results: DISP_E_TYPEMISMATCH for another VARTYPE; E_INVALIDARG for an array value of another
// element count than the item's (or a null array); E_FAIL for a bit area or an unservable item;
// E_POINTER; E_OUTOFMEMORY. *words is changed only on success.
CALVEX_NODISCARD HRESULT encode_words(const ItemLayout& layout, const VARIANT& value,
                                      std::vector<WORD>* words);
// Bit areas: RegisterCount flags, true when the VT_BOOL value is not 0 (VT_I4, as bit reads
// deliver it, is taken the same way). E_FAIL unless DataType 1 in a bit area, or for an
// unservable item; otherwise as encode_words.
CALVEX_NODISCARD HRESULT encode_bits(const ItemLayout& layout, const VARIANT& value,
                                     std::vector<bool>* bits);
