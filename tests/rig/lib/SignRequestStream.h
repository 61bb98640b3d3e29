#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/SignRequestBundle.h"

namespace tessra::rig {

// A signing request body taken as it arrives, for bodies too large to hold (a whole file per
// digest for catalogs and cabinets): its Base64 is decoded, the cipher text decrypted, the check
// code verified and the JSON read on the way, and each long digest text is decoded into a file of
// the work folder instead of memory. What it finds is what the service reads from the whole body.
class SignRequestStream {
  public:
    explicit SignRequestStream(std::string workDir);
    ~SignRequestStream();
    SignRequestStream(const SignRequestStream&) = delete;
    SignRequestStream& operator=(const SignRequestStream&) = delete;

    // The next piece of the body. Never raises: a failure is kept for Finish.
    void Write(std::string_view piece);

    struct Read {
        bool decrypted = false;    // the body was Base64 and decrypted
        bool checkCodeOk = false;  // its CheckCode matches the rest of the text
        std::optional<SignRequestBundle> bundle;
        std::string readError;  // why the text could not be read as a request
        // The digest members ("sha1" ... "sha512") whose text went to a file: the file, or ""
        // when the text was no Base64.
        std::vector<std::pair<std::string, std::string>> digestFiles;
    };
    Read Finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessra::rig
