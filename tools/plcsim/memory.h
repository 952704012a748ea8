// The register memory of one simulated station: one bank per register letter. Bit banks
// (X, Y, R, S, Z, L) are kept as words, bit n being bit n mod 16 of word n div 16; T and C hold a
// value word and a status bit per register.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace plcsim {

enum class Bank { X, Y, R, S, Z, L, D, F, T, C };
inline constexpr std::size_t kBankCount = 10;

// The letter that names the bank in messages and register images ("Z" also stands for W).
const char* bank_letter(Bank b);
// Registers (words) a bank offers unless configured otherwise.
std::size_t default_bank_size(Bank b);
// Largest configurable size: register numbers are 16-bit on the master's side.
inline constexpr std::size_t kMaxBankSize = 65536;

class Memory {
  public:
    Memory();

    // Number of registers (words) the station answers for; requests beyond it are refused.
    std::size_t size(Bank b) const { return limits_[index(b)]; }
    // Changes the accessible size. Contents beyond a smaller size are kept, not cleared, so that
    // growing the range again shows them unchanged.
    bool resize(Bank b, std::size_t registers);

    // Whether registers [first, first + count) all lie inside the configured size.
    bool in_range(Bank b, std::size_t first, std::size_t count) const;

    // Accessors check the configured size and answer nullopt / false outside it.
    std::optional<std::uint16_t> word(Bank b, std::size_t reg) const;
    bool set_word(Bank b, std::size_t reg, std::uint16_t value);
    std::optional<bool> bit(Bank b, std::size_t bit_address) const;
    bool set_bit(Bank b, std::size_t bit_address, bool value);
    // Status bits of T and C registers; other banks answer nullopt / false.
    std::optional<bool> status(Bank b, std::size_t reg) const;
    bool set_status(Bank b, std::size_t reg, bool value);

  private:
    static std::size_t index(Bank b) { return static_cast<std::size_t>(b); }
    static bool has_status(Bank b) { return b == Bank::T || b == Bank::C; }

    std::array<std::size_t, kBankCount> limits_{};
    std::array<std::vector<std::uint16_t>, kBankCount> words_;
    std::array<std::vector<std::uint8_t>, kBankCount> status_;
};

}  // namespace plcsim
