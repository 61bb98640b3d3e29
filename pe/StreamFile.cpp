#include "pe/StreamFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "helpers/Text.h"
#include "pe/PeErrors.h"
#include "pe/ScanBudget.h"

namespace tessra::pe {
namespace {

// Even, so that no UTF-16 unit is split between two chunks.
constexpr std::size_t kChunk = 256;

}  // namespace

StreamFile::StreamFile(int fd, int* readError) : fd_(fd), readError_(readError) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "fstat");
    }
    length_ = static_cast<std::uint64_t>(st.st_size);
}

StreamFile::StreamFile(std::istream& stream) : stream_(&stream) {
    // A leftover error state would make the seek fail.
    stream.clear();
    stream.seekg(0, std::ios::end);
    const auto end = stream.tellg();
    // tellg gives -1 when the position cannot be had; length 0 then makes ReadInto return 0 for
    // every offset.
    length_ = end < 0 ? 0 : static_cast<std::uint64_t>(end);
    stream.clear();
}

std::size_t StreamFile::ReadInto(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    if (offset >= length_ || size == 0) {
        return 0;
    }
    if (size > length_ - offset) {
        size = static_cast<std::size_t>(length_ - offset);
    }
    std::size_t done = 0;
    if (stream_ == nullptr) {
        while (done < size) {
            const auto n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                const int err = errno;
                if (readError_ != nullptr && *readError_ == 0) {
                    *readError_ = err;
                }
                throw std::system_error(err, std::generic_category(), "pread");
            }
            if (n == 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    }
    stream_->clear();
    stream_->seekg(static_cast<std::streamoff>(offset));
    if (!*stream_) {
        stream_->clear();
        return 0;
    }
    stream_->read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
    done = static_cast<std::size_t>(stream_->gcount());
    stream_->clear();
    return done;
}

void StreamFile::ReadExact(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    if (ReadInto(offset, out, size) != size) {
        throw EndOfDataError();
    }
}

std::uint8_t StreamFile::ReadByteAt(std::uint64_t offset) {
    std::uint8_t b = 0;
    return ReadInto(offset, &b, 1) == 1 ? b : 255;
}

std::uint16_t StreamFile::ReadUInt16At(std::uint64_t offset) {
    std::uint8_t b[2];
    ReadExact(offset, b, 2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t StreamFile::ReadUInt32At(std::uint64_t offset) {
    std::uint8_t b[4];
    ReadExact(offset, b, 4);
    // The top byte is widened to unsigned first: as an int, 0x80 << 24 would not fit.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint64_t StreamFile::ReadUInt64At(std::uint64_t offset) {
    std::uint8_t b[8];
    ReadExact(offset, b, 8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | b[i];
    }
    return v;
}

Bytes StreamFile::ReadSpan(std::uint64_t offset, std::uint32_t length) {
    // Checked before allocating, so a length taken from a hostile file costs nothing.
    if (offset > length_ || length > length_ - offset) {
        throw EndOfDataError();
    }
    Bytes b(length);
    ReadExact(offset, b.data(), b.size());
    return b;
}

std::string StreamFile::ReadAsciiString(std::uint64_t offset) {
    // Shares the budgeted scan loop, with a budget too large for any file to use up.
    ScanBudget unlimited(~std::uint64_t{0});
    return unlimited.AsciiString(*this, offset);
}

std::string StreamFile::ReadUnicodeString(std::uint64_t offset) {
    Bytes text;
    std::uint8_t chunk[kChunk];
    for (std::uint64_t at = offset;;) {
        const auto n = ReadInto(at, chunk, sizeof chunk) & ~std::size_t{1};
        for (std::size_t i = 0; i < n; i += 2) {
            if (chunk[i] == 0 && chunk[i + 1] == 0) {
                text.insert(text.end(), chunk, chunk + i);
                return DecodeUtf16Le(text.data(), text.size());
            }
        }
        text.insert(text.end(), chunk, chunk + n);
        // A short chunk means the data has ended: the text so far is returned although no
        // terminator was found, unlike the ASCII read, which gives an empty string.
        if (n < sizeof chunk) {
            return DecodeUtf16Le(text.data(), text.size());
        }
        at += n;
    }
}

std::string StreamFile::ReadUnicodeString(std::uint64_t offset, std::uint16_t length) {
    // Units the file does not hold keep the 0xFF fill and read as 0xFFFF, so the text still covers
    // all length units.
    Bytes text(2 * static_cast<std::size_t>(length), 0xFF);
    ReadInto(offset, text.data(), text.size());
    return DecodeUtf16Le(text.data(), text.size());
}

void StreamFile::Flush() {
    if (stream_ != nullptr) {
        stream_->sync();
    }
}

}  // namespace tessra::pe
