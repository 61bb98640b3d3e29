#include "pe/ScanBudget.h"

#include <algorithm>

#include "pe/PeErrors.h"
#include "pe/Text.h"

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
    Bytes text;
    std::uint8_t chunk[256];
    for (std::uint64_t at = offset;;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, left_ + 1));
        const auto n = file.ReadInto(at, chunk, want);
        if (n == 0) {
            return {};  // no terminator before the end
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (chunk[i] == 0) {
                Spend(i + 1);
                text.insert(text.end(), chunk, chunk + i);
                return DecodeAscii(text.data(), text.size());
            }
        }
        Spend(n);
        text.insert(text.end(), chunk, chunk + n);
        at += n;
    }
}

}  // namespace tessra::pe
