// ByteBuffer: the growable byte array that carries every request and reply frame.
//
// The cursor is the index of the next byte to read or overwrite. Writing at the cursor overwrites
// while the cursor is inside the array and appends once it has reached the end. Operations that
// may allocate answer E_OUTOFMEMORY instead of throwing; copying is explicit (assign) for the
// same reason. Not thread-safe: one frame belongs to one transaction at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "common/types.h"

class ByteBuffer {
  public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&&) noexcept = default;
    ByteBuffer& operator=(ByteBuffer&&) noexcept = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::size_t cursor() const { return cursor_; }
    const BYTE* data() const { return bytes_.data(); }
    std::span<const BYTE> bytes() const { return bytes_; }
    // The contents as text (frames are 8-bit ASCII).
    std::string_view text() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }

    // Moves the cursor back to the first byte.
    void rewind() { cursor_ = 0; }
    // Reads the byte at the cursor and advances; false (and *out untouched) at the end.
    bool read(BYTE* out);
    // Writes at the cursor (overwriting inside the array, appending at its end) and advances.
    CALVEX_NODISCARD HRESULT write(BYTE b);
    // Writes every byte of `bytes` as write(BYTE) does.
    CALVEX_NODISCARD HRESULT write(std::span<const BYTE> bytes);
    CALVEX_NODISCARD HRESULT write(std::string_view text);
    // Appends at the end, whatever the cursor; the cursor stays.
    CALVEX_NODISCARD HRESULT append(std::span<const BYTE> bytes);
    // Replaces the contents with a copy of `bytes` (exactly that size) and rewinds.
    CALVEX_NODISCARD HRESULT assign(std::span<const BYTE> bytes);
    CALVEX_NODISCARD HRESULT assign(const ByteBuffer& other) { return assign(other.bytes()); }
    // Makes room for `capacity` bytes without changing the contents.
    CALVEX_NODISCARD HRESULT reserve(std::size_t capacity);
    // Empties the array and rewinds; the reserved room is kept.
    void clear();

    // Overwrites bytes already in the array at `pos`; E_INVALIDARG when they would not all fit.
    // The cursor does not move.
    CALVEX_NODISCARD HRESULT overwrite(std::size_t pos, std::span<const BYTE> bytes);

    friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) {
        return a.bytes_ == b.bytes_;
    }

  private:
    std::vector<BYTE> bytes_;
    std::size_t cursor_ = 0;
};

// The bytes of an ASCII text, for building and comparing frames.
inline std::span<const BYTE> as_bytes(std::string_view text) {
    return {reinterpret_cast<const BYTE*>(text.data()), text.size()};
}
