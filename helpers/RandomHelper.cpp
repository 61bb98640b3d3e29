#include "helpers/RandomHelper.h"

#include <openssl/rand.h>

#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>

namespace tessra {
namespace {

constexpr std::string_view kSerialAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ1234567890";
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";

// One generator for the process, seeded unpredictably; the lock only keeps concurrent callers
// from corrupting it.
struct Shared {
    std::mutex mutex;
    std::mt19937_64 engine{std::random_device{}()};
};

Shared& Random() {
    static Shared shared;
    return shared;
}

// Uniform in [0, n) without modulo bias; n > 0.
std::uint32_t Draw(std::uint32_t n) {
    Shared& r = Random();
    std::lock_guard lock(r.mutex);
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(r.engine);
}

void CheckNotNegative(std::int32_t value, const char* name) {
    if (value < 0) {
        throw std::invalid_argument(std::string(name) + " must not be negative.");
    }
}

std::string DrawFrom(std::string_view alphabet, std::int32_t length) {
    std::string s;
    s.reserve(static_cast<std::size_t>(length));
    for (std::int32_t i = 0; i < length; ++i) {
        s += alphabet[Draw(static_cast<std::uint32_t>(alphabet.size()))];
    }
    return s;
}

}  // namespace

std::string RandomHelper::GenerateRandomName(std::int32_t length) {
    CheckNotNegative(length, "length");
    unsigned char guid[16];
    if (RAND_bytes(guid, sizeof guid) != 1) {
        throw std::runtime_error("No random bytes for a GUID.");
    }
    guid[6] = static_cast<unsigned char>((guid[6] & 0x0F) | 0x40);  // version 4
    guid[8] = static_cast<unsigned char>((guid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : guid) {
        hex += kHex[b >> 4];
        hex += kHex[b & 0xF];
    }
    hex.resize(std::min<std::size_t>(hex.size(), static_cast<std::size_t>(length)));
    return hex;
}

std::string RandomHelper::GenerateSerialNumber(std::int32_t len) {
    CheckNotNegative(len, "len");
    return DrawFrom(kSerialAlphabet, len);
}

std::int32_t RandomHelper::GenerateRandonNumber(std::int32_t maxValue) {
    CheckNotNegative(maxValue, "maxValue");
    return maxValue == 0 ? 0 : static_cast<std::int32_t>(Draw(static_cast<std::uint32_t>(maxValue)));
}

bool RandomHelper::PlayDice(std::int32_t cnt) {
    CheckNotNegative(cnt, "cnt");
    return cnt <= 1 || Draw(static_cast<std::uint32_t>(cnt)) == 0;
}

std::string RandomHelper::GenerateRandomStringWithoutNumber(std::int32_t length) {
    CheckNotNegative(length, "length");
    return DrawFrom(kLetters, length);
}

}  // namespace tessra
