#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/Result.h"
#include "service/ServiceRecords.h"
#include "service/SignRequestBundle.h"

namespace tessra {

namespace pe {
class PeFile;
}

// An entry paired with its size change, and with its name similarity; they compare by value.
struct SizeErrorCandidate {
    WhiteList Item;
    float err = 0;
    bool operator==(const SizeErrorCandidate& other) const;
    std::string ToString() const;  // "{ Item = WhiteList, err = 0.02 }"
};

struct NameProximityCandidate {
    WhiteList Item;
    double Proximity = 0;
    bool operator==(const NameProximityCandidate& other) const;
    std::string ToString() const;  // "{ Item = WhiteList, Proximity = 0.5 }"
};

// The file fingerprint sent with every signing request, and the rules by which the service
// compares a fingerprint with an account's approved files.
class ScodeHelper {
  public:
    enum class FileType : std::int32_t { Cat = 0, Msi = 1, Cab = 2, Other = 3 };

    // What a signing request carries about its file. type is "exe", "dll", "cat", "msi" or
    // "cab"; scode the import hash, scodeV2 the import list ("null" for both when the image
    // imports nothing, the kind again for the three non-PE kinds); scodeV3 the ICO bytes of an
    // executable's main icon. On failure ok is false, err says why and the rest is empty.
    struct [[nodiscard]] Fingerprint {
        bool ok = false;
        std::string err;
        std::string type;
        std::string scode;
        std::string scodeV2;
        std::optional<Bytes> scodeV3;
    };

    // Raises the file error when a PE candidate cannot be opened, and the reader's error when
    // the icon or the imports run past the end of the file; the file is closed either way.
    static Fingerprint GetFileScode(const std::string& file);

    // Catalog, installer-database and cabinet files by their first bytes; anything else,
    // including a file that cannot be opened, is Other.
    static FileType DetectFileType(const std::string& file);

    // The ICO bytes of the image's main icon: the widest entry of the first group icon.
    static std::optional<Bytes> GetExeFileIcon(pe::PeFile& pe);
    // MD5 of the icon bytes as 32 lower-case hex digits; "" for no icon.
    static std::string GetIconDataHash(const std::optional<Bytes>& icon_data);

    // Library names and entries of an import list text ("KERNEL32.CreateFileW,WS2_32.115").
    struct [[nodiscard]] ImportArray {
        std::vector<std::string> dlls;     // distinct, in order of first appearance
        std::vector<std::string> imports;  // every entry, repeats and empty ones included
    };

    // Why the signed file need not be uploaded under this entry: "not_upload_by_rule",
    // "not_upload_by_over_size", "not_upload_by_similar", or "" when it must be.
    // Raises std::bad_optional_access when the size rule needs the entry's absent FileSize.
    static std::string GetNotUploadString(const SignRequestBundle& bundle, const WhiteList& rule);
    // The entries whose fingerprint still matches the request, in input order.
    static std::vector<WhiteList> FilterByScode(const SignRequestBundle& bundle,
                                                const std::vector<WhiteList>& items);
    // The entries whose size is close enough to the request's, in input order. Raises
    // std::bad_optional_access for an entry that needs its absent FileSize.
    static std::vector<WhiteList> FilterByFileSize(const SignRequestBundle& bundle,
                                                   const std::vector<WhiteList>& items);
    // The entry closest to the request by size, then by name; none for an empty list. Raises
    // std::bad_optional_access when two or more entries are given and one lacks its FileSize.
    // An absent file name counts as the empty text in the similarity step.
    static std::optional<WhiteList> FindBestMatchByNameSizeIcon(const SignRequestBundle& bundle,
                                                                const std::vector<WhiteList>& items);

    // True when the new import list is close enough to the old one for its size.
    static bool ImportsComparePass(const std::optional<std::string>& importFrom,
                                   const std::optional<std::string>& importNext, bool lenient);
    static ImportArray GetImportArray(const std::optional<std::string>& import);

    // |next - from| / from in 32-bit floats; 1.0 when from is 0.
    static float GetSizeChangeAbs(std::int64_t sizeNext, std::int64_t sizeFrom);
    // (next - from) / from in 32-bit floats; 1.0 when from is 0.
    static float GetSizeChange(std::int64_t sizeNext, std::int64_t sizeFrom);

    // Jaro-Winkler similarity of two UTF-8 texts, compared as UTF-16 code units; 0 to 1.
    static double CalculateStringProximity(std::string_view aString1, std::string_view aString2);

  private:
    struct [[nodiscard]] PeFileType {
        bool ok = false;
        std::string type;
    };
    static PeFileType GetPeFileType(pe::PeFile& pe);
    static bool FileHeaderMatch(const std::string& file, const Bytes& expectedHeader);
};

}  // namespace tessra
