/*
 * Implements a growable byte array with one cursor shared by reading and writing. Code that may
 * allocate runs inside guard_allocation, whose HRESULT goes back to the caller, and the cursor
 * moves only after the bytes are in place. Input may be a view of the buffer's own storage, so the
 * growing calls copy such input first. After writing a frame, rewind before reading it back,
 * because write leaves the cursor behind the last byte written.
 */
#include "driver/byte_buffer.h"

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>

#include "common/allocation.h"

namespace {
// Whether `bytes` points into `v`'s own storage (then it must be copied before `v` grows).
bool aliases(const std::vector<BYTE>& v, std::span<const BYTE> bytes) {
    if (bytes.empty() || v.empty()) {
        return false;
    }
    const auto* first = v.data();
    const auto* last = v.data() + v.size();
    // std::less gives a total order even for pointers into unrelated arrays, where the built-in <
    // does not.
    return !std::less<const BYTE*>()(bytes.data(), first) &&
           std::less<const BYTE*>()(bytes.data(), last);
}
}  // namespace

bool ByteBuffer::read(BYTE* out) {
    if (out == nullptr || cursor_ >= bytes_.size()) {
        return false;
    }
    *out = bytes_[cursor_++];
    return true;
}

HRESULT ByteBuffer::write(BYTE b) {
    if (cursor_ < bytes_.size()) {
        bytes_[cursor_++] = b;
        return S_OK;
    }
    const HRESULT grown = guard_allocation([&] { bytes_.push_back(b); });
    if (FAILED(grown)) {
        return grown;
    }
    cursor_ = bytes_.size();
    return S_OK;
}

HRESULT ByteBuffer::write(std::span<const BYTE> bytes) {
    // Growing may reallocate and leave `bytes` dangling. The nested call gets separate storage, so
    // it recurses only once.
    if (aliases(bytes_, bytes)) {
        std::vector<BYTE> copy;
        const HRESULT copied = guard_allocation([&] { copy.assign(bytes.begin(), bytes.end()); });
        if (FAILED(copied)) {
            return copied;
        }
        return write(std::span<const BYTE>(copy));
    }
    // Grow once up front so that a failed allocation leaves the contents unchanged.
    const std::size_t end = cursor_ + bytes.size();
    // With 5 bytes, cursor 3 and 4 bytes to write, end is 7: two bytes are overwritten and two
    // added.
    if (end > bytes_.size()) {
        const HRESULT grown = guard_allocation([&] { bytes_.resize(end); });
        if (FAILED(grown)) {
            return grown;
        }
    }
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(cursor_));
    cursor_ = end;
    return S_OK;
}

HRESULT ByteBuffer::write(std::string_view text) {
    return write(as_bytes(text));
}

HRESULT ByteBuffer::append(std::span<const BYTE> bytes) {
    return guard_allocation([&] {
        if (aliases(bytes_, bytes)) {
            const std::vector<BYTE> copy(bytes.begin(), bytes.end());
            bytes_.insert(bytes_.end(), copy.begin(), copy.end());
        } else {
            bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        }
    });
}

HRESULT ByteBuffer::assign(std::span<const BYTE> bytes) {
    // Assigning the whole buffer to itself only rewinds. A partial view of it is copied before the
    // swap releases the old storage.
    if (bytes.data() == bytes_.data() && bytes.size() == bytes_.size()) {
        cursor_ = 0;
        return S_OK;
    }
    const HRESULT copied = guard_allocation([&] {
        std::vector<BYTE> copy(bytes.begin(), bytes.end());
        bytes_.swap(copy);
    });
    if (FAILED(copied)) {
        return copied;
    }
    cursor_ = 0;
    return S_OK;
}

HRESULT ByteBuffer::reserve(std::size_t capacity) {
    return guard_allocation([&] { bytes_.reserve(capacity); });
}

void ByteBuffer::clear() {
    bytes_.clear();
    cursor_ = 0;
}

HRESULT ByteBuffer::overwrite(std::size_t pos, std::span<const BYTE> bytes) {
    // Subtracting after the first test avoids overflow in pos + size. With 10 bytes and pos 8, 3
    // bytes are refused because only 2 fit.
    if (pos > bytes_.size() || bytes.size() > bytes_.size() - pos) {
        return E_INVALIDARG;
    }
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos));
    return S_OK;
}
