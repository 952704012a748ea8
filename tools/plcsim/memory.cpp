/*
 * Stores each bank as a vector of words, with its accessible size kept separately in limits_. The
 * constructor and resize keep each vector at least as long as its limit. The accessors test
 * in_range against the limit before indexing, so that rule is what keeps their indexes inside the
 * vectors.
 */
#include "tools/plcsim/memory.h"

namespace plcsim {

const char* bank_letter(Bank b) {
    // The order must follow the enumerators of Bank, whose value is the index.
    static constexpr std::array<const char*, kBankCount> kLetters = {"X", "Y", "R", "S", "Z",
                                                                     "L", "D", "F", "T", "C"};
    return kLetters[static_cast<std::size_t>(b)];
}

std::size_t default_bank_size(Bank b) {
    switch (b) {
        case Bank::D:
        case Bank::F:
            return 10000;
        default:
            // Bit banks: 1000 words (16000 bits) fit the three-digit word numbers of bit writes.
            return 1000;
    }
}

Memory::Memory() {
    for (std::size_t i = 0; i < kBankCount; ++i) {
        const auto b = static_cast<Bank>(i);
        limits_[i] = default_bank_size(b);
        words_[i].assign(limits_[i], 0);
        if (has_status(b)) {
            status_[i].assign(limits_[i], 0);
        }
    }
}

bool Memory::resize(Bank b, std::size_t registers) {
    if (registers > kMaxBankSize) {
        return false;
    }
    const auto i = index(b);
    limits_[i] = registers;
    // Vectors only grow. Shrinking D from 10000 to 100 lowers just the limit, so register 500 is
    // refused until the range grows again.
    if (words_[i].size() < registers) {
        words_[i].resize(registers, 0);
        if (has_status(b)) {
            status_[i].resize(registers, 0);
        }
    }
    return true;
}

bool Memory::in_range(Bank b, std::size_t first, std::size_t count) const {
    const auto limit = size(b);
    // Written as a subtraction because first + count could wrap around. With limit 10000, first
    // 9999 and count 2, 2 <= 1 fails; an empty range at first == limit passes.
    return first <= limit && count <= limit - first;
}

std::optional<std::uint16_t> Memory::word(Bank b, std::size_t reg) const {
    if (!in_range(b, reg, 1)) {
        return std::nullopt;
    }
    return words_[index(b)][reg];
}

bool Memory::set_word(Bank b, std::size_t reg, std::uint16_t value) {
    if (!in_range(b, reg, 1)) {
        return false;
    }
    words_[index(b)][reg] = value;
    return true;
}

std::optional<bool> Memory::bit(Bank b, std::size_t bit_address) const {
    // Bit address 18 is word 1, bit 2. The range check therefore works on whole words.
    const auto w = word(b, bit_address / 16);
    if (!w) {
        return std::nullopt;
    }
    return ((*w >> (bit_address % 16)) & 1U) != 0;
}

bool Memory::set_bit(Bank b, std::size_t bit_address, bool value) {
    const auto reg = bit_address / 16;
    if (!in_range(b, reg, 1)) {
        return false;
    }
    auto& w = words_[index(b)][reg];
    const auto mask = static_cast<std::uint16_t>(1U << (bit_address % 16));
    w = value ? static_cast<std::uint16_t>(w | mask) : static_cast<std::uint16_t>(w & ~mask);
    return true;
}

std::optional<bool> Memory::status(Bank b, std::size_t reg) const {
    // has_status is needed besides the range check: the status vectors of other banks stay empty
    // although their limits are not zero.
    if (!has_status(b) || !in_range(b, reg, 1)) {
        return std::nullopt;
    }
    return status_[index(b)][reg] != 0;
}

bool Memory::set_status(Bank b, std::size_t reg, bool value) {
    if (!has_status(b) || !in_range(b, reg, 1)) {
        return false;
    }
    status_[index(b)][reg] = value ? 1 : 0;
    return true;
}

}  // namespace plcsim
