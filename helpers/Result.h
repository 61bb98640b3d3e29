#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessra {

using Bytes = std::vector<std::uint8_t>;

// The (ok, err) pair that fallible operations return instead of raising; err is "" on success.
struct [[nodiscard]] OkErr {
    bool ok = false;
    std::string err;
};

}  // namespace tessra
