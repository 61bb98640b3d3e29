#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/SignMethod.h"

namespace tessra {

// What the user chose for one signing job: digest algorithms, append mode, time-stamp choice.
class SignOption {
  public:
    bool SHA1 = false;
    bool SHA256 = true;
    bool SHA384 = false;
    bool SHA512 = false;
    // Add the signature beside an existing one instead of replacing it.
    bool Append = false;
    // "auto", "no", or one authority's name or address.
    std::string TimestampV2 = "auto";

    // How many of the four algorithms are chosen.
    int DigestCount() const;

    // "sha1", "sha256", "sha384", "sha512" for the chosen algorithms, in that order. Built on
    // first use and kept: later changes of the flags do not show. Not safe to call for the first
    // time from several threads at once.
    const std::vector<std::string>& DigestArray() const;

    // A short text of what differs from the default choice, sent with every record update.
    std::string GetPreferenceString(SignMethod method) const;

    static SignOption GetSignOptionFromParas(const std::map<std::string, std::string>& paras);
    static SignOption GetSignOptionFromSetting(const SignOption& from);

  private:
    mutable std::optional<std::vector<std::string>> _digestArrayCache;
};

}  // namespace tessra
