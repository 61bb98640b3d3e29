#pragma once

#include <cstdint>
#include <string>

namespace tessra {

// Random names and codes. Negative lengths and bounds raise std::invalid_argument.
class RandomHelper {
  public:
    // The first min(length, 32) hex digits of a new random GUID, upper case; safe from any thread.
    static std::string GenerateRandomName(std::int32_t length);
    // Characters drawn from "ABCDEFGHJKLMNPQRSTUVWXYZ1234567890" (no I, no O).
    static std::string GenerateSerialNumber(std::int32_t len);
    // Uniform in [0, maxValue); 0 for maxValue 0.
    static std::int32_t GenerateRandonNumber(std::int32_t maxValue);
    // true with probability 1/cnt; always for 0 and 1.
    static bool PlayDice(std::int32_t cnt);
    // Lower-case letters a to z.
    static std::string GenerateRandomStringWithoutNumber(std::int32_t length);
};

}  // namespace tessra
