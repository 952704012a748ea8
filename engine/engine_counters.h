#pragma once
#include <cstdint>
enum class EngineCount {
    RequestedTagTotal,
    ReleasedTagTotal,
    TagDeviceReads,
    TagDeviceWrite,
    TagCacheUpdates
};
void count_engine(EngineCount which, std::uint32_t n = 1) noexcept;
std::uint64_t engine_count(EngineCount which) noexcept;
