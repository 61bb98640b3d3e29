/*
 * Does synchronous file work on top of POSIX calls: existence, length and permission tests, folder
 * creation, writing, deletion and readable sizes. Names that reach stat, chmod or opendir are
 * first tested for a NUL. A failed system call goes to ThrowFileError, and the methods that return
 * a pair catch the exception and hand its text back. Opening a FileStream with FileShare::None
 * doubles as the test whether a file is free. Methods that write build the folder first and open
 * the file afterwards.
 */
#include "helpers/FileHelper.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "helpers/CheckHelper.h"
#include "helpers/Text.h"

namespace tessra {
namespace {

// The system calls take c_str(), which ends at the first NUL, so without this test they would act
// on a shorter, different name.
void CheckName(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument("The path holds a NUL character.");
    }
}

// Folder part of a path: "" without a "/", "/" for a file in the root.
std::string DirectoryPart(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return "";
    }
    std::size_t end = slash;
    // Repeated slashes count as one: "a//b.txt" gives "a". When nothing is left of them, as for
    // "/x" or "//x", the folder is the root.
    while (end > 0 && path[end - 1] == '/') {
        --end;
    }
    return end == 0 ? "/" : path.substr(0, end);
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Wildcard match of a file name: "*" any run, "?" one character (one UTF-8 sequence).
bool Matches(std::string_view name, std::string_view pattern) {
    // UTF-8 continuation bytes have the top bits 10, so the length of a character is its first
    // byte plus those that follow: "é" counts as one step of two bytes.
    const auto charLen = [](std::string_view s, std::size_t i) {
        std::size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) {
            ++n;
        }
        return n;
    };
    std::size_t n = 0, p = 0;
    // Only the latest "*" is remembered, with the place in the name where its run ends. For "aab"
    // against "*ab" the first try fails at the second "a"; the star then swallows one "a" and "ab"
    // matches the rest.
    std::size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n += charLen(name, n);
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            // The run grows by a whole character, so that a "?" after the star does not start in
            // the middle of a UTF-8 sequence.
            starN += charLen(name, starN);
            n = starN;
        } else {
            return false;
        }
    }
    // The name is used up; stars still left in the pattern match an empty run.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// Formats with the pattern "0.##" over the value's 15 significant digits, rounding half away
// from zero.
std::string FormatUpToTwoDecimals(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-Infinity" : "Infinity";
    }
    char buf[64];
    // Working on the 15 printed digits hides binary noise: 1.005 is stored slightly below its
    // decimal value but prints as 1.00500000000000e+00, and so rounds to "1.01".
    std::snprintf(buf, sizeof buf, "%.14e", std::fabs(value));
    std::string digits(1, buf[0]);
    digits.append(buf + 2, 14);
    const int exp = std::atoi(std::strchr(buf, 'e') + 1);
    std::string whole, frac;
    if (exp < 0) {
        whole = "0";
        // 0.05 prints with exponent -2, so one zero goes before its digits and frac starts with
        // "05".
        frac = std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
        // All digits lie before the point; zeros fill the places up to the exponent.
        whole = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
    } else {
        whole = digits.substr(0, static_cast<std::size_t>(exp) + 1);
        frac = digits.substr(static_cast<std::size_t>(exp) + 1);
    }
    const bool roundUp = frac.size() > 2 && frac[2] >= '5';
    frac.resize(std::min<std::size_t>(frac.size(), 2), '0');
    if (roundUp) {
        std::string all = whole + frac;
        std::size_t i = all.size();
        // The carry runs leftwards over the nines. 9.996 gives "999", which becomes "000" and gets
        // a leading "1"; cutting two decimals off "1000" leaves "10" and "00", shown as "10".
        while (i > 0 && all[i - 1] == '9') {
            all[--i] = '0';
        }
        if (i == 0) {
            all.insert(all.begin(), '1');
        } else {
            ++all[i - 1];
        }
        whole = all.substr(0, all.size() - frac.size());
        frac = all.substr(all.size() - frac.size());
    }
    while (!frac.empty() && frac.back() == '0') {
        frac.pop_back();
    }
    // A negative value that rounds to nothing, such as -0.001, is shown as "0" without a minus
    // sign.
    const bool zero = whole.find_first_not_of('0') == std::string::npos && frac.empty();
    return (value < 0 && !zero ? "-" : "") + whole + (frac.empty() ? "" : "." + frac);
}

}  // namespace

bool FileHelper::Exists(const std::string& file) {
    if (file.empty() || file.back() == '/' || file.find('\0') != std::string::npos) {
        return false;
    }
    struct stat st {};
    // stat follows symbolic links, so a link whose target is gone counts as missing. Devices and
    // sockets do exist here; only folders are excluded.
    return ::stat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

OkErr FileHelper::TryDelete(const std::string& file) {
    try {
        if (!Exists(file)) {
            return {true, "_file not exists."};
        }
        if (::unlink(file.c_str()) != 0) {
            // Raised only to turn errno into a message; the handler below makes the failed result
            // from it.
            ThrowFileError(errno, file);
        }
        return {true, ""};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

std::optional<std::string> FileHelper::GetFileName(const std::optional<std::string>& fileName) {
    if (!fileName) {
        return std::nullopt;
    }
    const std::size_t slash = fileName->rfind('/');
    return slash == std::string::npos ? *fileName : fileName->substr(slash + 1);
}

std::string FileHelper::GetFileExtensionName(const std::string& fileName) {
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) {
        return "";
    }
    // The dot stays in the result: "pack.TAR.GZ" gives ".gz".
    return LowerInvariant(std::string_view(fileName).substr(dot));
}

std::int64_t FileHelper::GetFileLength(const std::string& file) {
    struct stat st {};
    // An empty file, a missing one and a folder all give 0, so a caller that must tell them apart
    // asks Exists as well, as FileDto::IsPresent does.
    if (file.empty() || file.find('\0') != std::string::npos || ::stat(file.c_str(), &st) != 0 ||
        S_ISDIR(st.st_mode)) {
        return 0;
    }
    return static_cast<std::int64_t>(st.st_size);
}

bool FileHelper::IsFileInUse(const std::string& fileName) {
    try {
        // The open itself is the test and the stream lives only until the return, so the answer
        // describes that moment and reserves nothing.
        FileStream probe(fileName, FileMode::Open, FileAccess::ReadWrite, FileShare::None);
        return false;
    } catch (...) {
        return true;
    }
}

FileHelper::FileStatus FileHelper::CheckFileStatus(const std::string& fileName) {
    // A name no file can have (NUL inside) fails the existence test like any missing file.
    if (!Exists(fileName)) {
        return FileStatus::NotFound;
    }
    try {
        FileStream probe(fileName, FileMode::Open, FileAccess::ReadWrite, FileShare::None);
        return FileStatus::Available;
    } catch (const IOError&) {
        // Held by another, or gone since the existence test.
        return FileStatus::Locked;
    } catch (const AccessDenied&) {
        return FileStatus::NoPermission;
    }
}

bool FileHelper::IsSharingViolation(const IOError& ex) {
    // Only the low 16 bits, the code part of an HRESULT, are compared: 0x80070020 gives 32 and
    // counts as a violation.
    const std::uint32_t code = static_cast<std::uint32_t>(ex.HResult) & 0xFFFFu;
    return code == 32 || code == 33;
}

std::string FileHelper::GetFileSizeFriendlyName(double bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    // 1536 is divided once and gives "1.5 KB". The limit on unit keeps the index inside the table,
    // so larger values stay in TB; negative values are not scaled.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    return FormatUpToTwoDecimals(bytes) + " " + kUnits[unit];
}

std::string FileHelper::GetFileSizeFriendlyName(const std::string& fileName) {
    return GetFileSizeFriendlyName(static_cast<double>(GetFileLength(fileName)));
}

void FileHelper::CreateDirectoryTree(const std::string& filePath) {
    CheckName(filePath);
    const std::string dir = DirectoryPart(filePath);
    // A bare file name has no folder to create, and an empty path must not reach
    // create_directories.
    if (dir.empty() || IsDirectory(dir)) {
        return;
    }
    std::error_code ec;
    // The error_code form does not raise filesystem_error for a failed call, so callers get the
    // same exceptions as from the other methods here.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        ThrowFileError(ec.value(), dir);
    }
}

FileStream FileHelper::CreateFileSafe(const std::string& file) {
    CreateDirectoryTree(file);
    return FileStream(file, FileMode::Create, FileAccess::ReadWrite, FileShare::None);
}

void FileHelper::DeleteMatchedFileFromFolder(const std::string& folder, const std::string& searchPattern) {
    CheckName(folder);
    if (searchPattern.find('/') != std::string::npos || searchPattern.find('\0') != std::string::npos) {
        throw std::invalid_argument("The search pattern must be a plain file name pattern.");
    }
    // Names are collected and the folder is closed before the first deletion, so that deleting
    // does not disturb the listing.
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
        if (!dir) {
            ThrowFileError(errno, folder);
        }
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || !Matches(name, searchPattern)) {
                continue;
            }
            const std::string path = folder + "/" + name;
            struct stat st {};
            // lstat looks at the entry itself: a symbolic link to a folder is deleted as a link
            // and the folder behind it stays.
            if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
                names.push_back(path);
            }
        }
    }
    for (const std::string& path : names) {
        if (::unlink(path.c_str()) != 0) {
            ThrowFileError(errno, path);
        }
    }
}

void FileHelper::WriteAllTextSafe(const std::string& fileName, std::string_view text) {
    CreateDirectoryTree(fileName);
    FileStream out(fileName, FileMode::Create, FileAccess::Write, FileShare::Read);
    out.Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    out.Close();
}

bool FileHelper::IsFileReadOnly(const std::string& file) {
    CheckName(file);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        ThrowFileError(errno, file);
    }
    // Only the mode bit is read; whether this process may write also depends on its user and
    // group.
    return (st.st_mode & S_IWUSR) == 0;
}

OkErr FileHelper::RemoveFileReadOnlyAttributes(const std::string& file) {
    try {
        CheckName(file);
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            ThrowFileError(errno, file);
        }
        // The mask drops the file type bits from st_mode and keeps the permission and special
        // bits: 0444 becomes 0644. A file the owner can already write is left alone.
        if ((st.st_mode & S_IWUSR) == 0 && ::chmod(file.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
            ThrowFileError(errno, file);
        }
        return {true, ""};
    } catch (const std::exception& e) {
        return {false, std::string("移除文件只读属性失败，调试信息：") + e.what()};
    }
}

std::string FileHelper::ComputeSha256Hash(const std::string& filePath) {
    return CheckHelper::GetFileSHA256(filePath);
}

}  // namespace tessra
