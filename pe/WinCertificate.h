#pragma once

#include "pe/AbstractStructure.h"
#include "pe/SafeParser.h"

namespace tessra::pe {

// The first entry of the attribute certificate table.
class WinCertificate : public AbstractStructure {
  public:
    static constexpr std::uint64_t kCertificate = 8;

    using AbstractStructure::AbstractStructure;

    std::uint32_t dwLength() const { return U32(0); }
    std::uint16_t wRevision() const { return U16(4); }
    std::uint16_t wCertificateType() const { return U16(6); }
};

// Its offset is a file offset; no target at offset 0.
class WinCertificateParser : public SafeParser<WinCertificate> {
  public:
    using SafeParser::SafeParser;

  protected:
    std::optional<WinCertificate> ParseTarget() override {
        if (offset_ == 0) {
            return std::nullopt;
        }
        return WinCertificate(file_, offset_);
    }
};

}  // namespace tessra::pe
