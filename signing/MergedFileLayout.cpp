#include "signing/MergedFileLayout.h"

#include <algorithm>
#include <cstring>

namespace tessra {

void MergedFileLayout::Same(std::uint64_t at, std::uint64_t size, std::uint64_t sourceAt,
                            const char* differs) {
    if (size > 0) {
        ranges_.push_back({at, size, Kind::Same, sourceAt, differs});
    }
}

void MergedFileLayout::SameAsEarlier(std::uint64_t at, std::uint64_t size, std::uint64_t earlier,
                                     const char* differs) {
    if (size > 0) {
        ranges_.push_back({at, size, Kind::SameAsEarlier, earlier, differs});
    }
}

void MergedFileLayout::AnyField(std::uint64_t at, std::size_t size) {
    patches_.push_back({at, {}, size});
}

void MergedFileLayout::Field(std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
    patches_.push_back({at, bytes, bytes.size()});
}

void MergedFileLayout::Zeros(std::uint64_t at, std::uint64_t size, const char* differs) {
    if (size > 0) {
        ranges_.push_back({at, size, Kind::Zeros, 0, differs});
    }
}

void MergedFileLayout::Signature(std::uint64_t at, std::uint64_t size, std::uint64_t signatureAt) {
    if (size > 0) {
        ranges_.push_back({at, size, Kind::Signature, signatureAt, nullptr});
    }
}

void MergedFileLayout::SignatureBytes(std::uint64_t signatureAt, const std::vector<std::uint8_t>& bytes) {
    literal_.emplace_back(signatureAt, bytes);
}

std::string MergedFileLayout::Seal(std::uint64_t length) {
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.at < b.at; });
    std::sort(patches_.begin(), patches_.end(), [](const Patch& a, const Patch& b) { return a.at < b.at; });
    std::uint64_t end = 0, signature = 0;
    for (const Range& r : ranges_) {
        if (!BoundedFile::Within(r.at, r.size, length)) {
            return "the merged file's layout runs past its end";
        }
        if (r.at < end) {
            return "the merged file's layout overlaps itself";
        }
        end = r.at + r.size;
        if (r.kind == Kind::Signature) {
            if (!BoundedFile::Within(r.other, r.size, kMaxSignature)) {
                return "the merged file's signature is larger than any signature";
            }
            signature = std::max(signature, r.other + r.size);
        }
    }
    for (const auto& [at, bytes] : literal_) {
        if (!BoundedFile::Within(at, bytes.size(), kMaxSignature)) {
            return "the merged file's signature is larger than any signature";
        }
        signature = std::max<std::uint64_t>(signature, at + bytes.size());
    }
    // Each range that a later one repeats keeps the digest of its bytes.
    for (Range& r : ranges_) {
        if (r.kind != Kind::SameAsEarlier) {
            continue;
        }
        const auto earlier = std::lower_bound(ranges_.begin(), ranges_.end(), r.other,
                                              [](const Range& e, std::uint64_t at) { return e.at < at; });
        if (earlier == ranges_.end() || earlier->at != r.other || earlier->kind != Kind::Same ||
            earlier->size != r.size || earlier->at >= r.at) {
            return "the merged file's layout repeats no range before it";
        }
        if (earlier->digest == kNoDigest) {
            earlier->digest = digests_.size();
            digests_.emplace_back();
        }
        r.digest = earlier->digest;
    }
    if (!digests_.empty()) {
        ctx_.reset(EVP_MD_CTX_new());
        if (!ctx_) {
            return "SHA-256 is not available";
        }
    }
    signature_.assign(static_cast<std::size_t>(signature), 0);
    for (const auto& [at, bytes] : literal_) {
        std::copy(bytes.begin(), bytes.end(), signature_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    literal_.clear();
    return "";
}

void MergedFileLayout::Fail(const std::string& why) {
    if (fault_.empty()) {
        fault_ = why;
    }
}

void MergedFileLayout::Feed(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    const std::uint64_t end = offset + size;
    while (nextRange_ < ranges_.size() && ranges_[nextRange_].at + ranges_[nextRange_].size <= offset) {
        ++nextRange_;
    }
    for (std::size_t k = nextRange_; fault_.empty() && k < ranges_.size() && ranges_[k].at < end; ++k) {
        const Range& r = ranges_[k];
        const std::uint64_t from = std::max(r.at, offset), to = std::min(r.at + r.size, end);
        const std::uint8_t* piece = data + (from - offset);
        const auto n = static_cast<std::size_t>(to - from);
        switch (r.kind) {
            case Kind::Same:
                Compare(r, from, to, piece);
                Digest(r, from, to, piece);
                break;
            case Kind::SameAsEarlier:
                Digest(r, from, to, piece);
                break;
            case Kind::Zeros:
                if (std::any_of(piece, piece + n, [](std::uint8_t b) { return b != 0; })) {
                    Fail(r.differs);
                }
                break;
            case Kind::Signature:
                std::memcpy(signature_.data() + (r.other + (from - r.at)), piece, n);
                break;
        }
    }
}

void MergedFileLayout::Compare(const Range& r, std::uint64_t from, std::uint64_t to,
                               const std::uint8_t* data) {
    const auto n = static_cast<std::size_t>(to - from);
    if (scratch_.size() < n) {
        scratch_.resize(n);
    }
    if (!source_.Read(r.other + (from - r.at), scratch_.data(), n)) {
        return Fail("the source ended early");
    }
    while (nextPatch_ < patches_.size() && patches_[nextPatch_].at + patches_[nextPatch_].size <= from) {
        ++nextPatch_;
    }
    // The fields that signing changes compare equal by taking what they must hold.
    for (std::size_t k = nextPatch_; k < patches_.size() && patches_[k].at < to; ++k) {
        const Patch& p = patches_[k];
        for (std::uint64_t at = std::max(p.at, from); at < std::min(p.at + p.size, to); ++at) {
            const auto i = static_cast<std::size_t>(at - from);
            scratch_[i] = p.bytes.empty() ? data[i] : p.bytes[static_cast<std::size_t>(at - p.at)];
        }
    }
    if (std::memcmp(scratch_.data(), data, n) != 0) {
        Fail(r.differs);
    }
}

void MergedFileLayout::Digest(const Range& r, std::uint64_t from, std::uint64_t to,
                              const std::uint8_t* data) {
    if (r.digest == kNoDigest) {
        return;
    }
    // Ranges do not overlap and come in order, so one context serves them all in turn.
    bool ok = from != r.at || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
    ok = ok && EVP_DigestUpdate(ctx_.get(), data, static_cast<std::size_t>(to - from)) == 1;
    if (ok && to == r.at + r.size) {
        std::array<unsigned char, 32> md{};
        unsigned int n = 0;
        ok = EVP_DigestFinal_ex(ctx_.get(), md.data(), &n) == 1 && n == md.size();
        if (r.kind == Kind::Same) {
            digests_[r.digest] = md;
        } else if (ok && md != digests_[r.digest]) {
            Fail(r.differs);
        }
    }
    if (!ok) {
        Fail("SHA-256 failed");
    }
}

}  // namespace tessra
