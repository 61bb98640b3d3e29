#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/Json.h"
#include "service/SignResultBundle.h"

namespace tessra {

// Reads the service's answer to a signing request while it arrives, as Json::Read reads the
// whole text. With a folder, the signed data (DigestSigned, a whole signed file for catalogs and
// cabinets) never lives in memory: its Base64 text is decoded, as it is parsed, into a private
// file in that folder, named like the job's other temporary files there ("XXXXXXXX.tmp"), and
// the bundle keeps that file (DigestSignedFile). Text that is no Base64, or data that cannot be
// stored there, is no failure of the reading: the bundle keeps what decoding or storing raised
// (DigestSignedFailure) instead of the file. Without a folder the text stays in DigestSigned.
class SignResultReader {
  public:
    explicit SignResultReader(std::string folder = "");
    ~SignResultReader();
    SignResultReader(const SignResultReader&) = delete;
    SignResultReader& operator=(const SignResultReader&) = delete;

    // The next piece of the reply. Raises JsonError for malformed text.
    void Write(std::string_view piece);
    // After the last piece: the answer, or none for a bare null. Raises JsonError for text that
    // ended early or a reply that is no signing result.
    std::optional<SignResultBundle> Finish();

  private:
    struct Signed;
    Json::PieceReader::Sink Divert(std::string_view name);

    std::string folder_;
    std::vector<std::unique_ptr<Signed>> signed_;  // one per member that may be DigestSigned
    Json::PieceReader reader_;
};

}  // namespace tessra
