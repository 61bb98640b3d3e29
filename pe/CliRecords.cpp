/*
 * Decodes the CLI metadata of an image from raw bytes: the directories of the COM descriptor, the
 * stream headers of the metadata root, and the user-string and GUID heaps. The root walks its
 * stream headers once, keeps them beside a parallel list of names and answers lookups from that
 * list. The two heap records read their entries in their constructors, so an error there means no
 * record at all. The header walk and the user-string heap read through a 4096-byte window, which
 * saves calls to the raw file.
 */
#include "pe/CliRecords.h"

#include <algorithm>

#include "helpers/Text.h"
#include "pe/PeErrors.h"
#include "pe/ScanBudget.h"

namespace tessra::pe {
namespace {

// Reads a region a window at a time. Bytes past the end of the data read as 0xFF; copies stop
// at the end.
class Window {
  public:
    explicit Window(IRawFile& file) : file_(file) {}

    std::uint8_t Byte(std::uint64_t at) {
        // A miss reloads the window to start at this very byte, so a forward walk costs about one
        // file read per 4096 bytes. If the byte is still missing after that, the data has ended.
        if (!Holds(at, 1)) {
            Load(at);
        }
        return Holds(at, 1) ? buffer_[at - start_] : 0xFF;
    }

    std::size_t Copy(std::uint64_t at, std::uint8_t* out, std::size_t size) {
        // A request larger than the buffer goes straight to the file and leaves the window as it
        // was.
        if (size > sizeof buffer_) {
            return file_.ReadInto(at, out, size);
        }
        if (!Holds(at, size)) {
            Load(at);
        }
        // After a load near the end of the data, have_ can be smaller than size: with 10 bytes
        // left and 92 wanted, n is 10. Callers must use the returned count.
        const std::size_t n = at - start_ < have_ ? std::min<std::size_t>(size, have_ - (at - start_)) : 0;
        std::copy_n(buffer_ + (at - start_), n, out);
        return n;
    }

  private:
    bool Holds(std::uint64_t at, std::size_t size) const {
        // The first test keeps the unsigned subtraction from wrapping. have_ starts at 0, so the
        // first request for a byte loads the window.
        return at >= start_ && at - start_ + size <= have_;
    }
    void Load(std::uint64_t at) {
        start_ = at;
        have_ = file_.ReadInto(at, buffer_, sizeof buffer_);
    }

    IRawFile& file_;
    std::uint8_t buffer_[4096];
    std::uint64_t start_ = 0;
    std::size_t have_ = 0;
};

}  // namespace

const ImageDataDirectory& ImageCor20Header::Slot(int i, std::uint64_t field) const {
    // The field offset counts only on the first call for an index, so each index must stay paired
    // with one field. The returned reference points into this header and must not outlive it.
    auto& slot = slots_[static_cast<std::size_t>(i)];
    if (!slot) {
        slot.emplace(file_, Offset + field);
    }
    return *slot;
}

bool MetaDataStreamHdr::NameEquals(const std::string& name) const {
    std::uint8_t b[kNameWindowEnd - kName];
    // The buffer holds 92 bytes, so names of up to 91 characters and their zero byte are compared
    // here; longer ones take the full string read.
    if (name.size() >= sizeof b) {
        return Name() == name;
    }
    const std::size_t n = name.size() + 1;
    if (file_->ReadInto(AbstractStructure::Offset + kName, b, n) != n) {
        return false;  // the name and its terminator do not fit before the end
    }
    // The zero byte is part of the match. Without that test, looking for "#US" would also accept a
    // stored "#USx".
    return b[name.size()] == 0 && std::equal(name.begin(), name.end(), b, [](char c, std::uint8_t x) {
               return static_cast<std::uint8_t>(c) == x;
           });
}

std::uint32_t MetaDataStreamHdr::LengthOf(const std::uint8_t* name, std::size_t have) {
    for (std::size_t i = 0; i < have; ++i) {
        if (name[i] == 0) {
            // p is the zero byte's distance from the start of the header, and the result is the
            // next multiple of 4 above it. "#~" ends at 10 and gives 12; a four-letter name ends
            // at 12 and gives 16, since the zero byte itself needs room.
            const auto p = static_cast<std::uint32_t>(kName + i);
            return p % 4 != 0 ? p - p % 4 + 4 : p + 4;
        }
    }
    return 4;
}

std::uint32_t MetaDataStreamHdr::HeaderLength() const {
    std::uint8_t window[kNameWindowEnd - kName];
    return LengthOf(window, file_->ReadInto(AbstractStructure::Offset + kName, window, sizeof window));
}

const std::vector<MetaDataStreamHdr>* MetaDataHdr::StreamHeaders() const {
    if (built_) {
        return headers_ ? &*headers_ : nullptr;
    }
    // Set before the first read, so a failed walk is not repeated and later calls get nullptr at
    // once.
    built_ = true;
    try {
        const std::uint64_t versionLength = VersionLength();
        const std::uint32_t count = NumberOfStreams();
        std::vector<MetaDataStreamHdr> headers;
        std::vector<std::string> names;
        // The headers follow the version text and two 16-bit fields, the flags and the stream
        // count. A version length of 12 puts the first one 32 bytes after the root.
        std::uint64_t at = Offset + kVersion + 4 + versionLength;
        // NumberOfStreams is 16-bit, so at most 65535 headers of at most 100 bytes are looked at,
        // each read once through the window.
        Window window(*file_);
        for (std::uint32_t i = 0; i < count; ++i) {
            constexpr std::size_t kWindow = MetaDataStreamHdr::kNameWindowEnd - MetaDataStreamHdr::kName;
            std::uint8_t name[kWindow];
            const std::size_t have = window.Copy(at + MetaDataStreamHdr::kName, name, kWindow);
            const auto end = std::find(name, name + have, 0);
            // A name the window does not end is none of the streams looked up.
            names.emplace_back(end == name + have ? "" : std::string(name, end));
            headers.emplace_back(file_, at);
            at += MetaDataStreamHdr::LengthOf(name, have);
        }
        // Both lists are published only after the whole walk succeeds, and they must match index
        // for index: FirstStreamNamed finds a position in names_ and uses it in the headers.
        headers_ = std::move(headers);
        names_ = std::move(names);
    } catch (const std::exception&) {
        headers_.reset();
        names_.clear();
    }
    return headers_ ? &*headers_ : nullptr;
}

const MetaDataStreamHdr* MetaDataHdr::FirstStreamNamed(const std::string& name) const {
    const auto* headers = StreamHeaders();
    // An empty name is refused because "" in names_ also marks headers whose name has no end in
    // the window.
    if (headers == nullptr || name.empty()) {
        return nullptr;
    }
    const auto it = std::find(names_.begin(), names_.end(), name);
    return it == names_.end() ? nullptr : &(*headers)[static_cast<std::size_t>(it - names_.begin())];
}

MetaDataStreamUs::MetaDataStreamUs(IRawFile* file, std::uint64_t offset, std::uint32_t size)
    : AbstractStructure(file, offset), Size(size) {
    const std::uint64_t end = offset + size;
    Window heap(*file);
    // Index 0 is the empty entry. Past the end of the data every byte reads as 0xFF, a prefix
    // form this reader does not know, so the walk ends there.
    for (std::uint64_t p = offset + 1; p < end;) {
        const std::uint8_t first = heap.Byte(p);
        std::uint64_t length, prefix;
        // The length prefix takes one byte below 0x80 and two bytes from 0x80 to 0xBF, high part
        // first: 0x81 0x05 means 256 + 5 = 261 bytes.
        if (first < 0x80) {
            length = first;
            prefix = 1;
        } else if (first < 0xC0) {
            length = (std::uint64_t{first} & 0x3F) * 256 + heap.Byte(p + 1);
            prefix = 2;
        } else {
            break;
        }
        // Zero padding at the end of the heap stops the walk here. The test must also come before
        // length - 1 below, which would wrap for 0.
        if (length == 0) {
            break;
        }
        // The entry's last byte is a flag, not text.
        Bytes text(static_cast<std::size_t>(length - 1));
        // An entry cut off by the end of the data keeps just the bytes that were read.
        text.resize(heap.Copy(p + prefix, text.data(), text.size()));
        if (Entries.size() >= ListLimit(file->Length())) {
            throw LimitExceededError("More user strings than the file can hold.");
        }
        std::string decoded = DecodeUtf16Le(text.data(), text.size());
        // The index is the distance of the length prefix from the start of the heap, so the first
        // entry has index 1.
        Entries.emplace_back(decoded, static_cast<std::uint32_t>(p - offset));
        Texts.push_back(std::move(decoded));
        p += prefix + length;
    }
}

std::string Guid::ToString() const {
    static constexpr char kHex[] = "0123456789abcdef";
    // Reverses the first 4, 2 and 2 bytes and keeps the last eight in order: bytes 00 to 0f print
    // as 03020100-0504-0706-0809-0a0b0c0d0e0f.
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            s += '-';
        }
        const std::uint8_t b = bytes[static_cast<std::size_t>(kOrder[i])];
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

MetaDataStreamGuid::MetaDataStreamGuid(IRawFile* file, std::uint64_t offset, std::uint32_t size)
    : AbstractStructure(file, offset), Size(size) {
    for (std::uint64_t q = offset; q < offset + size; q += 16) {
        const Bytes b = file->ReadSpan(q, 16);  // the end of the data ends the heap with an error
        Guid g;
        std::copy(b.begin(), b.end(), g.bytes.begin());
        // The index is taken before the entry is added, so a 32-byte heap yields indexes 1 and 2.
        Entries.emplace_back(static_cast<std::uint32_t>(Entries.size() + 1), g);
        Values.push_back(g);
    }
}

}  // namespace tessra::pe
