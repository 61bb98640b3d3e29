// Icon images, group-icon and .ico bytes, and metadata heaps for the PE builder.

#include <array>

#include "tests/pe/builder/PeBuilder.h"

namespace tessra::pebuilder {
namespace {

// PNG and zlib store integers most significant byte first, whereas Put32 writes them
// little-endian, so these formats need their own writer.
void Append32Be(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(static_cast<std::uint8_t>(v >> s));
    }
}

std::uint32_t Crc32(const std::uint8_t* p, std::size_t n) {
    // The table is built on the first call and reused after that. Each entry is the CRC remainder
    // of one byte value, worked out bit by bit, which lets the loop below take a whole byte per
    // step.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

// The type must point to at least four characters, and just those four are copied. The CRC covers
// type and data but not the length, so start is taken after the length has been written.
void PngChunk(Bytes& out, const char* type, const Bytes& data) {
    Append32Be(out, static_cast<std::uint32_t>(data.size()));
    const auto start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    Append32Be(out, Crc32(out.data() + start, out.size() - start));
}

// zlib stream of stored (uncompressed) deflate blocks.
Bytes ZlibStored(const Bytes& raw) {
    Bytes z{0x78, 0x01};
    std::size_t pos = 0;
    // The body runs once even for empty input, because the stream needs a final block. With 70000
    // raw bytes it writes a block of 65535 and then a last one of 4465.
    do {
        const auto n = std::min<std::size_t>(raw.size() - pos, 65535);
        const bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        // A stored block repeats its 16-bit length as a ones' complement, and a reader rejects the
        // block when the two disagree.
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
        pos += n;
    } while (pos < raw.size());
    // Adler-32 is taken over the raw bytes, not the deflate output. Reducing at each step keeps
    // both sums below 65521, so each fits its 16-bit half.
    std::uint32_t a = 1, b = 0;
    for (auto c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    Append32Be(z, (b << 16) | a);
    return z;
}

// The cast wraps the sum modulo 256, so the same arguments give the same byte and raising the seed
// by 1 shifts every value by 101.
std::uint8_t Pixel(int x, int y, int channel, std::uint8_t seed) {
    return static_cast<std::uint8_t>(x * 7 + y * 13 + channel * 61 + seed * 101);
}

}  // namespace

Bytes MakeBmpIcon(int width, int height, std::uint8_t seed) {
    Bytes b(40, 0);
    Put32(b, 0, 40);
    Put32(b, 4, static_cast<std::uint32_t>(width));
    Put32(b, 8, static_cast<std::uint32_t>(2 * height));  // colour and mask bitmaps
    Put16(b, 12, 1);
    Put16(b, 14, 32);
    // Mask rows hold one bit per pixel and are padded to 32 bits: width 16 gives 4 bytes, width 48
    // gives 8.
    const auto maskStride = static_cast<std::size_t>((width + 31) / 32 * 4);
    Put32(b, 20, static_cast<std::uint32_t>(width * height * 4 + maskStride * height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                b.push_back(Pixel(x, y, c, seed));
            }
            b.push_back(0xFF);
        }
    }
    // The mask stays zero, which marks every pixel as opaque, in line with the 0xFF alpha above.
    b.resize(b.size() + maskStride * height, 0);
    return b;
}

Bytes MakePngIcon(int width, int height, std::uint8_t seed) {
    Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    Append32Be(ihdr, static_cast<std::uint32_t>(width));
    Append32Be(ihdr, static_cast<std::uint32_t>(height));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
    PngChunk(out, "IHDR", ihdr);
    Bytes raw;
    raw.reserve(static_cast<std::size_t>(height) * (1 + 4 * width));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                raw.push_back(Pixel(x, y, c, seed));
            }
            raw.push_back(0xFF);
        }
    }
    PngChunk(out, "IDAT", ZlibStored(raw));
    PngChunk(out, "IEND", {});
    return out;
}

IconImage IconImage::Bmp(std::uint16_t id, int size, std::uint8_t seed) {
    return {id, size, size, 32, MakeBmpIcon(size, size, seed)};
}

IconImage IconImage::Png(std::uint16_t id, int size, std::uint8_t seed) {
    return {id, size, size, 32, MakePngIcon(size, size, seed)};
}

GroupEntry GroupEntryFor(const IconImage& icon) {
    GroupEntry e;
    // The entry has one byte per dimension, where 0 stands for 256. A width of 48 stays 48, while
    // 256 or more becomes 0.
    e.width = static_cast<std::uint8_t>(icon.width >= 256 ? 0 : icon.width);
    e.height = static_cast<std::uint8_t>(icon.height >= 256 ? 0 : icon.height);
    e.bitCount = icon.bitCount;
    e.bytesInRes = static_cast<std::uint32_t>(icon.data.size());
    e.id = icon.id;
    return e;
}

Bytes MakeGroupIcon(const std::vector<GroupEntry>& entries) {
    Bytes b(6, 0);
    Put16(b, 2, 1);
    Put16(b, 4, static_cast<std::uint16_t>(entries.size()));
    for (const auto& e : entries) {
        const auto at = b.size();
        // An entry here is 14 bytes because it ends in a 16-bit resource id, where an .ico entry
        // ends in a 32-bit file offset.
        b.resize(at + 14, 0);
        b[at] = e.width;
        b[at + 1] = e.height;
        b[at + 2] = e.colorCount;
        Put16(b, at + 4, e.planes);
        Put16(b, at + 6, e.bitCount);
        Put32(b, at + 8, e.bytesInRes);
        Put16(b, at + 12, e.id);
    }
    return b;
}

Bytes MakeIcoFile(const std::vector<IconImage>& icons) {
    // The whole directory is reserved first so that the images can be appended behind it. With two
    // icons the first image starts at 6 + 32 = 38.
    Bytes b(6 + 16 * icons.size(), 0);
    Put16(b, 2, 1);
    Put16(b, 4, static_cast<std::uint16_t>(icons.size()));
    for (std::size_t i = 0; i < icons.size(); ++i) {
        const auto e = GroupEntryFor(icons[i]);
        const auto at = 6 + 16 * i;
        b[at] = e.width;
        b[at + 1] = e.height;
        Put16(b, at + 4, e.planes);
        Put16(b, at + 6, e.bitCount);
        Put32(b, at + 8, e.bytesInRes);
        // The size has to be read before the insert, while it still equals the offset where this
        // image will start.
        Put32(b, at + 12, static_cast<std::uint32_t>(b.size()));
        b.insert(b.end(), icons[i].data.begin(), icons[i].data.end());
    }
    return b;
}

Bytes MakeUserStringHeap(const std::vector<std::u16string>& texts) {
    // The heap opens with the empty entry, so offset 0 never refers to a text.
    Bytes b{0};
    for (const auto& t : texts) {
        // The length counts two bytes per UTF-16 unit plus the trailing flag byte.
        const std::size_t length = 2 * t.size() + 1;
        if (length < 0x80) {
            b.push_back(static_cast<std::uint8_t>(length));
        } else {
            // The two-byte form sets the top bit and puts the high part first: 64 characters give
            // 129, stored as 0x80 0x81. It can hold lengths up to 0x3FFF.
            b.push_back(static_cast<std::uint8_t>(0x80 | (length >> 8)));
            b.push_back(static_cast<std::uint8_t>(length));
        }
        for (char16_t c : t) {
            b.push_back(static_cast<std::uint8_t>(c));
            b.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        b.push_back(0);  // no characters that need special handling
    }
    return b;
}

}  // namespace tessra::pebuilder
