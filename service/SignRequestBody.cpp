/*
 * Streams a signing request as encrypted Base64 text without building it whole. The constructor
 * cuts the bundle's JSON into pieces and works out the final length; Read then hands out bytes
 * from a small buffer that Refill fills again, one step of plain text at a time. Source wraps
 * these calls as callbacks for the sender, and its answered callback ends the body for good.
 */
#include "service/SignRequestBody.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "helpers/Json.h"

namespace tessra {
namespace {

// Plain text encrypted per step; a multiple of 3 and of 16 keeps the Base64 groups whole.
constexpr std::size_t kStep = 48 * 1024;

}  // namespace

SignRequestBody::SignRequestBody(std::shared_ptr<const SignRequestBundle> bundle, const Bytes& key,
                                 const Bytes& iv)
    : bundle_(std::move(bundle)), cipher_(key, iv) {
    std::uint64_t plain = 0;
    Json::Write(*bundle_, [this, &plain](std::string_view text, bool borrowed) {
        plain += text.size();
        if (borrowed) {
            // The borrowed flag marks text that lives in the bundle, so a view is enough; other
            // text is copied, as it may not outlast this call.
            pieces_.push_back({std::string(), text});
        } else {
            pieces_.push_back({std::string(text), std::string_view()});
        }
    });
    // Padding adds 1 to 16 bytes, so 100 plain bytes give 112 cipher bytes and 152 Base64
    // characters.
    const std::uint64_t cipher = (plain / 16 + 1) * 16;
    size_ = (cipher + 2) / 3 * 4;
}

bool SignRequestBody::Refill() {
    out_.clear();
    outAt_ = 0;
    if (finished_) {
        return false;
    }
    cipherText_.clear();
    std::size_t taken = 0;
    while (taken < kStep && piece_ < pieces_.size()) {
        const std::string_view text = pieces_[piece_].Text();
        const std::size_t n = std::min(kStep - taken, text.size() - offset_);
        cipher_.Update(reinterpret_cast<const std::uint8_t*>(text.data() + offset_), n, cipherText_);
        taken += n;
        offset_ += n;
        // An empty piece gives n = 0 and is passed here too, so it cannot stall the loop.
        if (offset_ == text.size()) {
            ++piece_;
            offset_ = 0;
        }
    }
    base64_.Update(cipherText_.data(), cipherText_.size(), out_);
    if (piece_ == pieces_.size()) {
        // These bytes are already encoded; keeping them would encode them twice.
        cipherText_.clear();
        cipher_.Final(cipherText_);
        base64_.Update(cipherText_.data(), cipherText_.size(), out_);
        base64_.Final(out_);
        finished_ = true;
    }
    return true;
}

std::size_t SignRequestBody::Read(char* buf, std::size_t len) {
    std::size_t filled = 0;
    while (filled < len) {
        if (outAt_ == out_.size() && !Refill()) {
            break;
        }
        const std::size_t n = std::min(len - filled, out_.size() - outAt_);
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
    finished_ = false;
    out_.clear();
    outAt_ = 0;
}

BodySource SignRequestBody::Source() {
    BodySource source;
    source.read = [this](char* buf, std::size_t len, std::string& err) -> std::size_t {
        try {
            return Read(buf, len);
        } catch (const std::exception& e) {
            // A count of 0 also means the end, so err tells a failure apart.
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
        out_.clear();
        outAt_ = 0;
        // The pieces go before the bundle because their views point into it.
        pieces_.clear();
        pieces_.shrink_to_fit();
        bundle_.reset();
    };
    return source;
}

}  // namespace tessra
