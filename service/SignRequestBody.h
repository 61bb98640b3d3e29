#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/AesHelper.h"
#include "helpers/Base64.h"
#include "helpers/Base64FileText.h"
#include "helpers/CurlClient.h"
#include "helpers/Result.h"
#include "service/SignRequestBundle.h"

namespace tessra {

// The body of a signing request, made while it is sent: the bundle's compact JSON, encrypted
// with AES-CBC (PKCS#7) and written in Base64, the same bytes as the three steps one after the
// other give. Neither the JSON, nor the cipher text, nor the Base64 text is ever held whole; the
// long texts of the bundle are read where they are, in memory or in the file a member stands
// for, so the bundle must outlive the body. A read fails rather than give a body of another
// length than Size() announced (a file that changed meanwhile, say).
class SignRequestBody {
  public:
    SignRequestBody(std::shared_ptr<const SignRequestBundle> bundle, const Bytes& key, const Bytes& iv);

    // The Base64 text's length, known before the first byte.
    std::uint64_t Size() const { return size_; }
    // Fills up to len bytes of buf; 0 at the end.
    std::size_t Read(char* buf, std::size_t len);
    // Back to the first byte.
    void Rewind();
    // Reads this body, which must outlive the source. Once the service has answered, the bundle
    // is let go of, so the reply never shares memory with the request.
    BodySource Source();

  private:
    // A piece of the JSON text: a view into a text of the bundle, a short text of its own, or
    // the text of a file that a member of the bundle stands for.
    struct Piece {
        std::string own;
        std::string_view view;
        const Base64FileText* file = nullptr;
        std::string_view Text() const { return view.data() != nullptr ? view : std::string_view(own); }
    };
    // Encrypts and encodes the next step into out, which has room for a step's text; how many
    // characters, 0 at the end.
    std::size_t Produce(char* out);
    // The current piece's text from the next plain byte on; of a file, what is left of the part
    // read last, or the next part once that is used up (empty at the file's end).
    std::string_view Rest();
    void NextPiece();

    std::shared_ptr<const SignRequestBundle> bundle_;
    std::vector<Piece> pieces_;
    std::uint64_t plainSize_ = 0, plainDone_ = 0;
    std::uint64_t size_ = 0;
    AesCbcEncryptor cipher_;
    Base64Encoder base64_;
    std::size_t piece_ = 0, offset_ = 0;  // the next plain byte
    std::optional<Base64FileText::Reader> reader_;
    std::string_view part_;  // of a file piece, read last; offset_ is in it
    bool finished_ = false;
    Bytes cipherText_;  // a step's cipher text
    std::string out_;   // a step's text, for a reader that asked for less
    std::size_t outAt_ = 0, outSize_ = 0;
};

}  // namespace tessra
