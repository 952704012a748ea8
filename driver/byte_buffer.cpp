#include "driver/byte_buffer.h"

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>

namespace {
// Whether `bytes` points into `v`'s own storage (then it must be copied before `v` grows).
bool aliases(const std::vector<BYTE>& v, std::span<const BYTE> bytes) {
    if (bytes.empty() || v.empty()) {
        return false;
    }
    const auto* first = v.data();
    const auto* last = v.data() + v.size();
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
    try {
        bytes_.push_back(b);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    cursor_ = bytes_.size();
    return S_OK;
}

HRESULT ByteBuffer::write(std::span<const BYTE> bytes) {
    if (aliases(bytes_, bytes)) {
        std::vector<BYTE> copy;
        try {
            copy.assign(bytes.begin(), bytes.end());
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return write(std::span<const BYTE>(copy));
    }
    // Grow once up front so that a failed allocation leaves the contents unchanged.
    const std::size_t end = cursor_ + bytes.size();
    if (end > bytes_.size()) {
        try {
            bytes_.resize(end);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (const std::length_error&) {
            return E_OUTOFMEMORY;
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
    try {
        if (aliases(bytes_, bytes)) {
            const std::vector<BYTE> copy(bytes.begin(), bytes.end());
            bytes_.insert(bytes_.end(), copy.begin(), copy.end());
        } else {
            bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT ByteBuffer::assign(std::span<const BYTE> bytes) {
    if (bytes.data() == bytes_.data() && bytes.size() == bytes_.size()) {
        cursor_ = 0;
        return S_OK;
    }
    try {
        std::vector<BYTE> copy(bytes.begin(), bytes.end());
        bytes_.swap(copy);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return E_OUTOFMEMORY;
    }
    cursor_ = 0;
    return S_OK;
}

HRESULT ByteBuffer::reserve(std::size_t capacity) {
    try {
        bytes_.reserve(capacity);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void ByteBuffer::clear() {
    bytes_.clear();
    cursor_ = 0;
}

HRESULT ByteBuffer::overwrite(std::size_t pos, std::span<const BYTE> bytes) {
    if (pos > bytes_.size() || bytes.size() > bytes_.size() - pos) {
        return E_INVALIDARG;
    }
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos));
    return S_OK;
}
