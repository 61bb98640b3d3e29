#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "pe/IRawFile.h"
#include "pe/ImageSectionHeader.h"

namespace tessra::pe {

// A lazy sequence of the values whose selector flag is true, in input order; the selector runs
// again on each enumeration, once per element.
template <class Range, class Selector>
class TrySelectView {
    using InnerIt = decltype(std::begin(std::declval<const Range&>()));
    using Pair = decltype(std::declval<Selector&>()(*std::declval<InnerIt>()));
    using Value = typename Pair::second_type;

  public:
    TrySelectView(const Range& range, Selector selector) : range_(&range), selector_(std::move(selector)) {}

    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        using pointer = const Value*;
        using reference = const Value&;

        iterator() = default;
        iterator(InnerIt it, InnerIt end, Selector* selector) : it_(it), end_(end), selector_(selector) {
            Settle();
        }
        const Value& operator*() const { return *value_; }
        const Value* operator->() const { return &*value_; }
        iterator& operator++() {
            ++it_;
            Settle();
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(const iterator& other) const { return it_ == other.it_; }

      private:
        void Settle() {
            value_.reset();
            for (; it_ != end_; ++it_) {
                auto [ok, value] = (*selector_)(*it_);
                if (ok) {
                    value_.emplace(std::move(value));
                    return;
                }
            }
        }

        InnerIt it_{};
        InnerIt end_{};
        Selector* selector_ = nullptr;
        std::optional<Value> value_;
    };

    iterator begin() { return iterator(std::begin(*range_), std::end(*range_), &selector_); }
    iterator end() { return iterator(std::end(*range_), std::end(*range_), &selector_); }

  private:
    const Range* range_;
    Selector selector_;
};

// Address conversions, the section lookup and the width tests, on the sorted section table.
class ExtensionMethods {
  public:
    // Raises "Cannot find corresponding section." when no section holds the address.
    static std::uint64_t RvaToFileOffset(std::uint64_t rva, const SectionTable& sections);
    // Subtracts the image base first; raises also when there are no sections.
    static std::uint64_t VaToFileOffset(std::uint64_t va, const SectionTable& sections);
    // The low 32 bits of RvaToFileOffset; false with offset 0 on any error or without sections.
    static bool TryRvaToFileOffset(std::uint32_t rva, const SectionTable* sections, std::uint32_t& offset);
    // The last section with VirtualAddress <= RVA < end in array order; failing that, the first
    // with VirtualAddress <= RVA <= end. end = VirtualAddress + (VirtualSize or, when that is 0,
    // SizeOfRawData), modulo 2^32.
    static const ImageSectionHeader* FindSectionForRva(const SectionTable& sections, std::uint64_t rva);

    static bool IsPe64(IRawFile& file);
    static bool IsPe32(IRawFile& file);
    static std::array<std::uint8_t, 4> ToLittleEndianBytes(std::int32_t value);

    template <class Range, class Selector>
    static TrySelectView<Range, Selector> TrySelect(const Range& range, Selector selector) {
        return TrySelectView<Range, Selector>(range, std::move(selector));
    }

  private:
    static std::uint16_t Magic(IRawFile& file);
};

}  // namespace tessra::pe
