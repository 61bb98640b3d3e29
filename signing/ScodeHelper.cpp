// The file fingerprint of ScodeHelper.
#include "signing/ScodeHelper.h"

#include <array>

#include "helpers/CheckHelper.h"
#include "helpers/FileStream.h"
#include "pe/PeFile.h"
#include "pe/Resources.h"

namespace tessra {

namespace {

constexpr std::uint16_t kImageFileDll = 0x2000;
constexpr const char* kNotPe = "不是有效的 PE 文件";
constexpr const char* kPeTypeFailed = "识别 PE 类型失败";

// "KERNEL32.CreateFileW,WS2_32.115": the library without its extension, then the function's
// name, or its ordinal when it is imported by ordinal.
std::string ImportListText(const std::vector<pe::ImportFunction>& functions) {
    std::string out;
    for (const auto& f : functions) {
        if (!out.empty()) {
            out += ',';
        }
        // Only the last extension is cut, so a.b.dll becomes a.b. Without a dot, rfind gives npos
        // and the append below takes the whole name.
        const auto dot = f.DLL.rfind('.');
        out.append(f.DLL, 0, dot);
        out += '.';
        out += f.Name ? *f.Name : std::to_string(f.Hint);
    }
    return out;
}

}  // namespace

ScodeHelper::Fingerprint ScodeHelper::GetFileScode(const std::string& file) {
    const char* kind = nullptr;
    switch (DetectFileType(file)) {
        case FileType::Cat:
            kind = "cat";
            break;
        case FileType::Msi:
            kind = "msi";
            break;
        case FileType::Cab:
            kind = "cab";
            break;
        case FileType::Other:
            break;
    }
    if (kind != nullptr) {
        return {true, "", kind, kind, kind, std::nullopt};
    }

    const FileStream stream(file, FileMode::Open, FileAccess::Read, FileShare::Read);
    const Fingerprint notPe{false, kNotPe, "", "", "", std::nullopt};
    // The reader raises for a stream of under two bytes; such a file is simply not an image.
    if (stream.Length() < 2) {
        return notPe;
    }
    // A structure that a failed read left out is not one the file lacks: the file could not be
    // read, and that is the job's error, not part of the fingerprint.
    int readError = 0;
    const auto readFailed = [&] {
        if (readError != 0) {
            ThrowFileError(readError, file);
        }
    };
    auto [opened, image] = pe::PeFile::TryOpen(stream.Fd(), &readError);
    if (!opened || !image) {
        readFailed();
        return notPe;
    }
    const auto [typeOk, type] = GetPeFileType(*image);
    if (!typeOk) {
        readFailed();
        return {false, kPeTypeFailed, "", "", "", std::nullopt};
    }
    std::optional<Bytes> icon;
    if (type == "exe") {
        icon = GetExeFileIcon(*image);
    }
    const auto hash = image->ImportHashValue();
    const auto* functions = image->ImportedFunctions();
    readFailed();
    if (!hash || functions == nullptr) {
        return {true, "", type, "null", "null", std::move(icon)};
    }
    return {true, "", type, *hash, ImportListText(*functions), std::move(icon)};
}

ScodeHelper::PeFileType ScodeHelper::GetPeFileType(pe::PeFile& pe) {
    // An error raised while reading the headers becomes a failed result here, which GetFileScode
    // reports as an unknown PE type rather than as an exception.
    try {
        const auto* headers = pe.ImageNtHeaders();
        if (headers == nullptr) {
            return {false, ""};
        }
        // The flag alone decides: an image without it counts as "exe", whatever its file
        // extension.
        return {true, (headers->FileHeader().Characteristics() & kImageFileDll) != 0 ? "dll" : "exe"};
    } catch (...) {
        return {false, ""};
    }
}

std::optional<Bytes> ScodeHelper::GetExeFileIcon(pe::PeFile& pe) {
    const auto* resources = pe.Resources();
    if (resources == nullptr || resources->GroupIconDirectories().empty()) {
        return std::nullopt;
    }
    // Only the first icon group is looked at; later groups are ignored even if they hold wider
    // icons.
    const auto& entries = resources->GroupIconDirectories().front().DirectoryEntries();
    if (entries.empty()) {
        return std::nullopt;
    }
    // The widest by the raw byte, first on ties; a 0 (256 pixels) therefore loses to any size.
    const pe::GroupIconDirectoryEntry* widest = &entries.front();
    for (const auto& entry : entries) {
        // The strict comparison keeps the earlier entry on a tie: widths 16, 48, 0, 48 select the
        // first 48.
        if (entry.Width() > widest->Width()) {
            widest = &entry;
        }
    }
    const auto icons = widest->AssociatedIcons(pe);
    if (!icons || icons->empty()) {
        return std::nullopt;
    }
    return icons->front()->ToIcoBytes();
}

std::string ScodeHelper::GetIconDataHash(const std::optional<Bytes>& icon_data) {
    return icon_data ? CheckHelper::GetDataMD5(*icon_data) : "";
}

bool ScodeHelper::FileHeaderMatch(const std::string& file, const Bytes& expectedHeader) {
    try {
        FileStream stream(file, FileMode::Open, FileAccess::Read, FileShare::Read);
        // A file shorter than the expected header cannot match, so a 4-byte file fails the 8-byte
        // check without a read.
        if (stream.Length() < static_cast<std::int64_t>(expectedHeader.size())) {
            return false;
        }
        Bytes head(expectedHeader.size());
        // The count is checked before the bytes, so a short read is a mismatch even if the
        // zero-filled rest of the buffer happened to agree.
        return stream.Read(head.data(), head.size()) == head.size() && head == expectedHeader;
    } catch (...) {
        // Missing, unreadable or held by a writer: not this kind.
        return false;
    }
}

ScodeHelper::FileType ScodeHelper::DetectFileType(const std::string& file) {
    struct Magic {
        Bytes header;
        FileType type;
    };
    // Built once and reused by later calls. No header here is a prefix of another, so at most one
    // can match and the order does not affect the result.
    static const std::array<Magic, 4> kMagics = {{
        {{0x30, 0x82}, FileType::Cat},
        {{0x30, 0x83}, FileType::Cat},
        {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, FileType::Msi},
        {{0x4D, 0x53, 0x43, 0x46}, FileType::Cab},
    }};
    for (const auto& magic : kMagics) {
        // Each check opens the file anew, so an unrecognised file is opened four times before
        // Other is returned.
        if (FileHeaderMatch(file, magic.header)) {
            return magic.type;
        }
    }
    return FileType::Other;
}

}  // namespace tessra
