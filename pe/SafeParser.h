#pragma once

#include <cstdint>
#include <optional>

#include "pe/IRawFile.h"

namespace tessra::pe {

// Parses one structure once, on first request. Any error raised while parsing leaves the target
// absent for good; a structure that starts past the end of the data is absent without parsing.
template <class T>
class SafeParser {
  public:
    virtual ~SafeParser() = default;
    SafeParser(const SafeParser&) = delete;
    SafeParser& operator=(const SafeParser&) = delete;

    // The target, or nullptr when it is absent. Stays valid while the parser lives.
    T* GetTarget() {
        if (parsed_) {
            return target_ ? &*target_ : nullptr;
        }
        parsed_ = true;
        if (file_ != nullptr && offset_ > file_->Length()) {
            return nullptr;
        }
        try {
            if (auto parsed = ParseTarget()) {
                target_.emplace(std::move(*parsed));
            }
        } catch (...) {
            target_.reset();
        }
        return target_ ? &*target_ : nullptr;
    }

    std::uint64_t Offset() const { return offset_; }

    SafeParser(IRawFile* file, std::uint64_t offset) : file_(file), offset_(offset) {}

  protected:
    virtual std::optional<T> ParseTarget() = 0;

    IRawFile* file_;
    std::uint64_t offset_;

  private:
    bool parsed_ = false;
    std::optional<T> target_;
};

// The parsers whose target is one record at the parser's offset, created without reading.
template <class T>
class StructureParser : public SafeParser<T> {
  public:
    StructureParser(IRawFile* file, std::uint64_t offset) : SafeParser<T>(file, offset) {}

  protected:
    std::optional<T> ParseTarget() override { return T(this->file_, this->offset_); }
};

}  // namespace tessra::pe
