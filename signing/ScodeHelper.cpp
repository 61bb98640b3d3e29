// The file fingerprint of ScodeHelper.
#include "signing/ScodeHelper.h"

#include <array>

#include "helpers/FileStream.h"

namespace tessra {

bool ScodeHelper::FileHeaderMatch(const std::string& file, const Bytes& expectedHeader) {
    try {
        FileStream stream(file, FileMode::Open, FileAccess::Read, FileShare::Read);
        if (stream.Length() < static_cast<std::int64_t>(expectedHeader.size())) {
            return false;
        }
        Bytes head(expectedHeader.size());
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
    static const std::array<Magic, 4> kMagics = {{
        {{0x30, 0x82}, FileType::Cat},
        {{0x30, 0x83}, FileType::Cat},
        {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, FileType::Msi},
        {{0x4D, 0x53, 0x43, 0x46}, FileType::Cab},
    }};
    for (const auto& magic : kMagics) {
        if (FileHeaderMatch(file, magic.header)) {
            return magic.type;
        }
    }
    return FileType::Other;
}

}  // namespace tessra
