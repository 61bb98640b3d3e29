#include "pe/ScanBudget.h"

#include <algorithm>

#include "helpers/Text.h"
#include "pe/PeErrors.h"

namespace tessra::pe {
namespace {

constexpr const char* kLimit = "The structure needs more than the file can hold.";

}  // namespace

ScanBudget ScanBudget::ForFile(IRawFile& file, std::uint64_t unitSize) {
    // A little slack so that tiny files are not starved.
    return ScanBudget(file.Length() / unitSize + 64);
}

void ScanBudget::Spend(std::uint64_t units) {
    if (units > left_) {
        left_ = 0;
        throw LimitExceededError(kLimit);
    }
    left_ -= units;
}

std::string ScanBudget::AsciiString(IRawFile& file, std::uint64_t offset) {
    if (offset >= file.Length()) {
        return {};
    }
    // Most names are short: read a little first, then more.
    std::size_t want = 64;
    Bytes text;
    std::uint8_t chunk[4096];
    for (std::uint64_t at = offset;; want = std::min(2 * want, sizeof chunk)) {
        // One byte more than the budget: enough to see whether the string ends within it.
        const auto n = file.ReadInto(at, chunk, left_ < want ? static_cast<std::size_t>(left_) + 1 : want);
        if (n == 0) {
            return {};  // no terminator before the end
        }
        const auto* zero = std::find(chunk, chunk + n, 0);
        const auto used = static_cast<std::size_t>(zero - chunk);
        Spend(zero == chunk + n ? n : used + 1);
        text.insert(text.end(), chunk, chunk + used);
        if (zero != chunk + n) {
            return DecodeAscii(text.data(), text.size());
        }
        at += n;
    }
}

}  // namespace tessra::pe
