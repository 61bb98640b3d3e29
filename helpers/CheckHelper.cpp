#include "helpers/CheckHelper.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "helpers/Digest.h"
#include "helpers/FileStream.h"

namespace tessra {
namespace {

constexpr std::uint32_t kPolynomial = 0x04C11DB7u;
constexpr std::size_t kCrcChunk = 8192;
constexpr std::size_t kHashChunk = 65536;

Bytes Md5(const unsigned char* p, std::size_t n) {
    Bytes md(16);
    unsigned int len = 0;
    // The length check makes sure that the digest filled the 16 bytes exactly.
    if (EVP_Digest(p, n, md.data(), &len, EVP_md5(), nullptr) != 1 || len != md.size()) {
        throw std::runtime_error("MD5 failed");
    }
    return md;
}

[[noreturn]] void OutOfRange() {
    throw std::out_of_range("Index was outside the bounds of the array.");
}

// Index of the k-th byte of a range, or an error when it lies outside the array.
std::size_t At(const Bytes& bytes, std::int32_t start, std::int32_t k) {
    // Added in 64 bits, so a large start plus k cannot overflow before the range check.
    const std::int64_t i = static_cast<std::int64_t>(start) + k;
    if (i < 0 || static_cast<std::uint64_t>(i) >= bytes.size()) {
        OutOfRange();
    }
    return static_cast<std::size_t>(i);
}

}  // namespace

std::uint32_t CheckHelper::ContinueCRC = 0xFFFFFFFFu;

CheckHelper::Table CheckHelper::CreateTable(std::uint32_t ploy) {
    Table t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        // The index byte sits at the top because bits leave the register from the left. For i = 1,
        // seven shifts bring the bit to the top and the eighth yields the polynomial itself, so
        // t[1] is 0x04C11DB7.
        std::uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000u) != 0 ? (c << 1) ^ ploy : c << 1;
        }
        t[i] = c;
    }
    return t;
}

const CheckHelper::Table& CheckHelper::CrcTable() {
    // Built once on first use; the local static makes that safe under concurrent first calls.
    static const Table table = CreateTable(kPolynomial);
    return table;
}

std::int32_t CheckHelper::CRC32(const Bytes& bytes) {
    return CRC32(bytes, 0, static_cast<std::int32_t>(bytes.size()));
}

std::int32_t CheckHelper::CRC32(const Bytes& bytes, std::int32_t start, std::int32_t length) {
    const Table& t = CrcTable();
    // The register starts as all ones and is not inverted at the end, so an empty range returns
    // -1.
    std::uint32_t r = 0xFFFFFFFFu;
    for (std::int32_t k = 0; k < length; ++k) {
        r = t[((r >> 24) & 0xFF) ^ bytes[At(bytes, start, k)]] ^ (r << 8);
    }
    return static_cast<std::int32_t>(r);
}

void CheckHelper::CRC32ContinueReset() {
    ContinueCRC = 0xFFFFFFFFu;
}

std::int32_t CheckHelper::CRC32Continue(const Bytes& bytes) {
    return CRC32Continue(bytes, 0, static_cast<std::int32_t>(bytes.size()));
}

std::int32_t CheckHelper::CRC32Continue(const Bytes& bytes, std::int32_t start, std::int32_t length) {
    const Table& t = CrcTable();
    for (std::int32_t k = 0; k < length; ++k) {
        // With no final inversion, the register is both the result so far and the state to go on
        // from. Pieces therefore give the same value as one call over the joined bytes.
        ContinueCRC = t[((ContinueCRC >> 24) & 0xFF) ^ bytes[At(bytes, start, k)]] ^ (ContinueCRC << 8);
    }
    return static_cast<std::int32_t>(ContinueCRC);
}

std::uint32_t CheckHelper::FileCRC32(const std::string& fileName) {
    // Throws away a running CRC in progress, even if the file then fails to open. Afterwards the
    // register holds the file's CRC.
    CRC32ContinueReset();
    FileStream file(fileName, FileMode::Open, FileAccess::Read, FileShare::Read);
    Bytes chunk(kCrcChunk);
    for (;;) {
        const std::size_t n = file.Read(chunk.data(), chunk.size());
        if (n == 0) {
            break;
        }
        // Only the n bytes just read count; after a short read the rest of the chunk is left from
        // before.
        CRC32Continue(chunk, 0, static_cast<std::int32_t>(n));
    }
    return ContinueCRC;
}

std::int32_t CheckHelper::GetCheckSum(const Bytes& data, std::int32_t from, std::int32_t length) {
    std::int64_t count = length;
    if (length == -1) {
        // A start beyond the end makes the count negative, so the loop does not run and the sum is
        // 0.
        count = static_cast<std::int64_t>(data.size()) - from;
    }
    // Unsigned, so that the sum wraps in a defined way.
    std::uint32_t sum = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t i = from + k;
        if (i < 0 || static_cast<std::uint64_t>(i) >= data.size()) {
            OutOfRange();
        }
        sum += data[static_cast<std::size_t>(i)];
    }
    return static_cast<std::int32_t>(sum);
}

std::string CheckHelper::GetFileSHA256(const std::string& filePath) {
    FileStream file(filePath, FileMode::Open, FileAccess::Read, FileShare::Read);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 set-up failed");
    }
    Bytes chunk(kHashChunk);
    for (;;) {
        const std::size_t n = file.Read(chunk.data(), chunk.size());
        if (n == 0) {
            break;
        }
        if (EVP_DigestUpdate(ctx.get(), chunk.data(), n) != 1) {
            throw std::runtime_error("SHA-256 failed");
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return DigestHex(md, len);
}

std::string CheckHelper::GetStringMD5_ToHex(std::string_view input) {
    const Bytes md = GetStringMD5(input);
    return DigestHex(md.data(), md.size());
}

Bytes CheckHelper::GetStringMD5(std::string_view input) {
    return Md5(reinterpret_cast<const unsigned char*>(input.data()), input.size());
}

std::string CheckHelper::GetDataMD5(const Bytes& input) {
    const Bytes md = Md5(input.data(), input.size());
    return DigestHex(md.data(), md.size());
}

}  // namespace tessra
