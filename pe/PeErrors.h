#pragma once

#include <stdexcept>
#include <string>

namespace tessra::pe {

// The reader's fixed texts.
inline constexpr const char* kNotAPeFile = "Not a PE file";
inline constexpr const char* kNoSection = "Cannot find corresponding section.";
inline constexpr const char* kUnknownModule = "Unknown module chosen for ordinal/name lookup.";

// An error with one of the fixed texts above (or another text of a record's own).
class PeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A fixed-width read or a span that runs past the end of the data.
class EndOfDataError : public std::runtime_error {
  public:
    EndOfDataError() : std::runtime_error("Unable to read beyond the end of the stream.") {}
};

// A structure that would need more work or memory than the file's size allows; the parse that
// meets it gives up and its structure is absent.
class LimitExceededError : public std::runtime_error {
  public:
    explicit LimitExceededError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace tessra::pe
