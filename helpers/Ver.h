#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/Result.h"

namespace tessra {

// A three-part version "vX.Y.Z". Ordering goes through one integer key (X*100 + Y*10 + Z), so
// 1.10.0 and 2.0.0 are neither less nor greater than each other while still not equal.
class Ver {
  public:
    std::int32_t Major = 0;
    std::int32_t Minor = 0;
    std::int32_t Revision = 0;

    static const Ver Min;  // v0.0.0
    static const Ver Max;  // v255.255.255

    Ver() = default;
    // Parses "v1.2.3", "V1.2.3" or "1.2.3". Raises std::invalid_argument on malformed text and
    // std::overflow_error on a number outside 32 bits; a null pointer raises std::invalid_argument.
    explicit Ver(std::string_view s);
    explicit Ver(const char* s);
    explicit Ver(const std::string& s) : Ver(std::string_view(s)) {}
    // The three bytes at offset, each read as a signed 8-bit number; std::out_of_range when fewer
    // than three bytes remain.
    Ver(const Bytes& data, std::int32_t offset);
    // From a four-part version record; the fourth number is dropped.
    Ver(std::int32_t major, std::int32_t minor, std::int32_t build, std::int32_t revision);

    std::string ToString() const;
    std::int32_t GetHashCode() const;

    bool Equals(const Ver& ver) const {
        return Major == ver.Major && Minor == ver.Minor && Revision == ver.Revision;
    }
    bool Equals(const std::optional<Ver>& ver) const { return ver.has_value() && Equals(*ver); }
    // Anything that is not a version is never equal to one.
    template <class T>
    bool Equals(const T&) const {
        return false;
    }

    bool operator==(const Ver& other) const { return Equals(other); }
    friend bool operator<(const Ver& a, const Ver& b) { return VerToInt(a) < VerToInt(b); }
    friend bool operator>(const Ver& a, const Ver& b) { return VerToInt(a) > VerToInt(b); }
    friend bool operator<=(const Ver& a, const Ver& b) { return VerToInt(a) <= VerToInt(b); }
    friend bool operator>=(const Ver& a, const Ver& b) { return VerToInt(a) >= VerToInt(b); }

    // This client's own version, from the project version of the build.
    static Ver GetAssemblyVersion();
    static std::string GetAssemblyVersionString();

  private:
    static std::int32_t VerToInt(const Ver& v);
};

}  // namespace tessra
