#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "helpers/Digest.h"
#include "helpers/Result.h"
#include "signing/BoundedFile.h"

namespace tessra {

// How the bytes of a merged file must relate to its source, checked while the merged file is fed
// from start to end: ranges that equal ranges of the source, ranges of zeros, and ranges that
// make up the signature, which is gathered for its own check. Bytes in no range are not looked
// at. The source is read once, in step, for the ranges that equal it.
class MergedFileLayout {
  public:
    // The signature, gathered in memory, is a few certificates and time stamps: tens of
    // kilobytes. One larger than this is no signature of this service's.
    static constexpr std::uint64_t kMaxSignature = 4 << 20;

    explicit MergedFileLayout(BoundedFile source) : source_(source) {}

    // [at, at + size) of the merged file equals the source's bytes at `sourceAt`; `differs` says
    // what it means when it does not.
    void Same(std::uint64_t at, std::uint64_t size, std::uint64_t sourceAt, const char* differs);
    // [at, at + size) equals the merged file's own bytes of the range given to Same at `earlier`,
    // which lies before it and is as long; compared by SHA-256, so the source is read once.
    void SameAsEarlier(std::uint64_t at, std::uint64_t size, std::uint64_t earlier, const char* differs);
    // Inside a range that equals the source: the field at `at` may hold anything.
    void AnyField(std::uint64_t at, std::size_t size);
    // Inside a range that equals the source: the field holds `bytes` (at most 8) instead.
    void Field(std::uint64_t at, const std::vector<std::uint8_t>& bytes);
    // [at, at + size) holds zeros only.
    void Zeros(std::uint64_t at, std::uint64_t size, const char* differs);
    // [at, at + size) is the signature's bytes from `signatureAt` on.
    void Signature(std::uint64_t at, std::uint64_t size, std::uint64_t signatureAt);
    // Bytes of the signature that are not in the merged file (headers written anew).
    void SignatureBytes(std::uint64_t signatureAt, const std::vector<std::uint8_t>& bytes);

    // After the last range: "" or why the ranges cannot be those of a merged file of `length`
    // bytes (outside it, overlapping, a signature too large).
    std::string Seal(std::uint64_t length);

    // The merged file's bytes at `offset`, offsets rising without gaps.
    void Feed(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
    // "" while every range fed so far holds what it should.
    const std::string& Fault() const { return fault_; }
    // The signature as gathered; whole once the file has been fed to its end.
    const Bytes& SignatureData() const { return signature_; }

  private:
    enum class Kind { Same, SameAsEarlier, Zeros, Signature };
    static constexpr std::size_t kNoDigest = SIZE_MAX;
    struct Range {
        std::uint64_t at, size;
        Kind kind;
        std::uint64_t other;  // the source's offset, the earlier range's or the signature's
        const char* differs;
        std::size_t digest = kNoDigest;  // where the SHA-256 of its bytes goes, or is compared
    };
    struct Patch {
        std::uint64_t at;
        std::vector<std::uint8_t> bytes;  // empty: anything, with `size` bytes
        std::size_t size;
    };

    void Compare(const Range& r, std::uint64_t from, std::uint64_t to, const std::uint8_t* data);
    void Digest(const Range& r, std::uint64_t from, std::uint64_t to, const std::uint8_t* data);
    void Fail(const std::string& why);

    BoundedFile source_;
    std::vector<Range> ranges_;
    std::vector<Patch> patches_;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> literal_;
    std::size_t nextRange_ = 0, nextPatch_ = 0;
    std::vector<std::uint8_t> scratch_;
    Bytes signature_;
    std::vector<std::array<unsigned char, 32>> digests_;
    MdCtx ctx_;
    std::string fault_;
};

}  // namespace tessra
