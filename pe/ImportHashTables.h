#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace tessra::pe {

// (ordinal, name) pairs in ordinal order.
std::span<const std::pair<std::uint32_t, const char*>> OleAut32OrdinalNames();
std::span<const std::pair<std::uint32_t, const char*>> Ws2_32OrdinalNames();

}  // namespace tessra::pe
