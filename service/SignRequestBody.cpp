#include "service/SignRequestBody.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "helpers/Json.h"

namespace tessra {
namespace {

// Plain text encrypted per step; a multiple of 3 and of 16 keeps the Base64 groups whole.
constexpr std::size_t kStep = 48 * 1024;
// The cipher text of a step: what it takes, a block held from before and the padded last block.
constexpr std::size_t kCipherRoom = kStep + 2 * 16;
// The Base64 text of a step: its cipher text with up to two bytes held from before, and the
// padded rest at the end.
constexpr std::size_t kTextRoom = (kCipherRoom + 2) / 3 * 4 + 4;

}  // namespace

SignRequestBody::SignRequestBody(std::shared_ptr<const SignRequestBundle> bundle, const Bytes& key,
                                 const Bytes& iv)
    : bundle_(std::move(bundle)), cipher_(key, iv), cipherText_(kCipherRoom), out_(kTextRoom, '\0') {
    std::uint64_t plain = 0;
    Json::Write(
        *bundle_,
        [this, &plain](std::string_view text, bool borrowed) {
            plain += text.size();
            if (borrowed) {
                pieces_.push_back({std::string(), text});
            } else {
                pieces_.push_back({std::string(text), std::string_view()});
            }
        },
        [this, &plain](const Base64FileText& file) {
            plain += file.Size();
            pieces_.push_back({std::string(), std::string_view(), &file});
        });
    plainSize_ = plain;
    const std::uint64_t cipher = (plain / 16 + 1) * 16;
    size_ = (cipher + 2) / 3 * 4;
}

std::string_view SignRequestBody::Rest() {
    const Piece& p = pieces_[piece_];
    if (p.file == nullptr) {
        return p.Text().substr(offset_);
    }
    if (!reader_) {
        reader_.emplace(p.file->Read());
        part_ = {};
        offset_ = 0;
    }
    if (offset_ == part_.size()) {
        part_ = reader_->Next();
        offset_ = 0;
    }
    return part_.substr(offset_);
}

void SignRequestBody::NextPiece() {
    ++piece_;
    offset_ = 0;
    reader_.reset();
    part_ = {};
}

std::size_t SignRequestBody::Produce(char* out) {
    if (finished_) {
        return 0;
    }
    std::size_t cipher = 0;
    std::size_t taken = 0;
    while (taken < kStep && piece_ < pieces_.size()) {
        const std::string_view rest = Rest();
        if (rest.empty()) {
            // A file piece is done only once its reader has found the file whole and unchanged.
            NextPiece();
            continue;
        }
        const std::size_t n = std::min(kStep - taken, rest.size());
        cipher += cipher_.Update(reinterpret_cast<const std::uint8_t*>(rest.data()), n,
                                 cipherText_.data() + cipher);
        taken += n;
        offset_ += n;
        plainDone_ += n;
        if (pieces_[piece_].file == nullptr && n == rest.size()) {
            NextPiece();
        }
    }
    char* end = base64_.Update(cipherText_.data(), cipher, out);
    if (piece_ == pieces_.size()) {
        if (plainDone_ != plainSize_) {
            throw std::runtime_error("the request's text came out " + std::to_string(plainDone_) +
                                     " bytes long, not the " + std::to_string(plainSize_) + " announced");
        }
        Bytes last;
        cipher_.Final(last);
        end = base64_.Update(last.data(), last.size(), end);
        end = base64_.Final(end);
        finished_ = true;
    }
    return static_cast<std::size_t>(end - out);
}

std::size_t SignRequestBody::Read(char* buf, std::size_t len) {
    std::size_t filled = 0;
    while (filled < len) {
        if (outAt_ == outSize_) {
            // A step that fits goes straight where it is wanted, without a copy.
            if (len - filled >= kTextRoom) {
                const std::size_t n = Produce(buf + filled);
                if (n == 0) {
                    break;
                }
                filled += n;
                continue;
            }
            outAt_ = 0;
            outSize_ = Produce(out_.data());
            if (outSize_ == 0) {
                break;
            }
        }
        const std::size_t n = std::min(len - filled, outSize_ - outAt_);
        std::memcpy(buf + filled, out_.data() + outAt_, n);
        filled += n;
        outAt_ += n;
    }
    return filled;
}

void SignRequestBody::Rewind() {
    cipher_.Restart();
    base64_ = Base64Encoder();
    piece_ = offset_ = 0;
    plainDone_ = 0;
    reader_.reset();
    part_ = {};
    finished_ = false;
    outAt_ = outSize_ = 0;
}

BodySource SignRequestBody::Source() {
    BodySource source;
    source.read = [this](char* buf, std::size_t len, std::string& err) -> std::size_t {
        try {
            return Read(buf, len);
        } catch (const std::exception& e) {
            err = e.what();
            return 0;
        }
    };
    source.rewind = [this] {
        Rewind();
        return true;
    };
    source.size = size_;
    source.answered = [this] {
        // A reply that came before the whole body ends it here.
        finished_ = true;
        outAt_ = outSize_ = 0;
        reader_.reset();
        part_ = {};
        pieces_.clear();
        pieces_.shrink_to_fit();
        bundle_.reset();
    };
    return source;
}

}  // namespace tessra
