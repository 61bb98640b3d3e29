/*
 * Maps RVAs to sections and file offsets over a table sorted by VirtualAddress. The first lookup
 * in a non-empty table reads the headers into mutable index arrays, and later lookups work from
 * those. Find narrows the table to the sections that start at or below the RVA, searches a maximum
 * tree for the last one that extends past it, then falls back to a running maximum for the first
 * that ends at or beyond it. ToFileOffset calls Find first because that call builds the arrays it
 * uses.
 */
#include "pe/ImageSectionHeader.h"

#include <algorithm>
#include <optional>

#include "helpers/Text.h"
#include "pe/PeErrors.h"

namespace tessra::pe {
namespace {

// Turns a read past the end of the data into an absent value, so one truncated header does not
// stop the index; other exceptions pass through.
template <class F>
auto TryRead(F read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const EndOfDataError&) {
        return std::nullopt;
    }
}

}  // namespace

std::string ImageSectionHeader::Name() const {
    const Bytes b = file_->ReadSpan(Offset + kName, 8);
    const auto n = std::find(b.begin(), b.end(), 0) - b.begin();
    return DecodeAscii(b.data(), static_cast<std::size_t>(n));
}

void SectionTable::BuildIndex() const {
    const std::size_t n = sections_.size();
    address_.assign(n, 0);
    pointer_.assign(n, std::nullopt);
    prefixMaxEnd_.assign(n, 0);
    firstBadSize_ = n;
    std::vector<std::uint32_t> ends(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = sections_[i];
        const auto va = TryRead([&] { return s.VirtualAddress(); });
        if (!va) {
            badAddress_ = true;
            continue;
        }
        address_[i] = *va;
        pointer_[i] = TryRead([&] { return s.PointerToRawData(); });
        // size(s) is VirtualSize, or SizeOfRawData when VirtualSize is 0.
        auto size = TryRead([&] { return s.VirtualSize(); });
        if (size && *size == 0) {
            size = TryRead([&] { return s.SizeOfRawData(); });
        }
        if (!size) {
            firstBadSize_ = std::min(firstBadSize_, i);
            continue;
        }
        ends[i] = *va + *size;  // wraps modulo 2^32, as the section lookup does
    }
    // The running maximum never decreases, which the binary search in Find needs: ends 0x3000 and
    // 0x2000 become 0x3000 and 0x3000.
    for (std::size_t i = 0; i < n; ++i) {
        prefixMaxEnd_[i] = std::max(ends[i], i ? prefixMaxEnd_[i - 1] : 0u);
    }
    // Rounding up to a power of two lets node i have children 2i and 2i + 1 over equal halves;
    // five sections give 8 leaves, the spare ones holding 0.
    leaves_ = 1;
    while (leaves_ < n) {
        leaves_ *= 2;
    }
    tree_.assign(2 * leaves_, 0);
    std::copy(ends.begin(), ends.end(), tree_.begin() + static_cast<std::ptrdiff_t>(leaves_));
    for (std::size_t i = leaves_ - 1; i > 0; --i) {
        tree_[i] = std::max(tree_[2 * i], tree_[2 * i + 1]);
    }
    indexed_ = true;
}

// The highest index below `limit` whose end is above the RVA, or -1.
int SectionTable::LastEndAbove(std::size_t node, std::size_t lo, std::size_t hi, std::size_t limit,
                               std::uint64_t rva) const {
    if (lo >= limit || tree_[node] <= rva) {
        return -1;
    }
    if (hi - lo == 1) {
        return static_cast<int>(lo);
    }
    const std::size_t mid = (lo + hi) / 2;
    // The right half goes first because the highest matching index wins.
    const int right = LastEndAbove(2 * node + 1, mid, hi, limit, rva);
    return right >= 0 ? right : LastEndAbove(2 * node, lo, mid, limit, rva);
}

const ImageSectionHeader* SectionTable::Find(std::uint64_t rva) const {
    if (sections_.empty()) {
        return nullptr;
    }
    if (!indexed_) {
        BuildIndex();
    }
    // Both passes read every section's VirtualAddress, and the size of each that starts at or
    // below the RVA: the sorted prefix [0, k).
    if (badAddress_) {
        throw EndOfDataError();
    }
    const auto k = static_cast<std::size_t>(
        std::upper_bound(address_.begin(), address_.end(), rva,
                         [](std::uint64_t value, std::uint32_t va) { return value < va; }) -
        address_.begin());
    // An unreadable size matters only when its section lies in the prefix, so lower RVAs still
    // resolve.
    if (firstBadSize_ < k) {
        throw EndOfDataError();
    }
    if (k == 0) {
        return nullptr;
    }
    // First pass: the last section with VirtualAddress <= RVA < end.
    const int last = LastEndAbove(1, 0, leaves_, k, rva);
    if (last >= 0) {
        return &sections_[static_cast<std::size_t>(last)];
    }
    // Second pass: the first section with VirtualAddress <= RVA <= end.
    const auto first = static_cast<std::size_t>(
        std::lower_bound(prefixMaxEnd_.begin(), prefixMaxEnd_.begin() + static_cast<std::ptrdiff_t>(k), rva,
                         [](std::uint32_t end, std::uint64_t value) { return end < value; }) -
        prefixMaxEnd_.begin());
    // This pass accepts an RVA equal to a section's end: with a single section from 0x1000 to
    // 0x1800, 0x1800 finds it and 0x1801 gives nullptr.
    return first < k ? &sections_[first] : nullptr;
}

std::uint64_t SectionTable::ToFileOffset(std::uint64_t rva) const {
    const ImageSectionHeader* s = Find(rva);
    if (s == nullptr) {
        throw PeError(kNoSection);
    }
    const auto i = static_cast<std::size_t>(s - sections_.data());
    if (!pointer_[i]) {
        throw EndOfDataError();
    }
    // With VirtualAddress 0x1000 and PointerToRawData 0x400, RVA 0x1234 gives 0x634.
    return rva - address_[i] + *pointer_[i];
}

}  // namespace tessra::pe
