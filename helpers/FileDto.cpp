#include "helpers/FileDto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "helpers/Async.h"
#include "helpers/AtomicFile.h"
#include "helpers/FileHelper.h"
#include "helpers/FolderListing.h"
#include "helpers/HttpHelper.h"
#include "helpers/NamedMutex.h"
#include "helpers/PrivateFolder.h"
#include "helpers/Text.h"
#include "helpers/UrlHelper.h"

namespace tessra {
namespace {

constexpr std::string_view kFailed = "下载文件失败：";

OkErr Failed(std::string_view kind, const std::string& message) {
    return {false, std::string(kFailed) + "[" + std::string(kind) + "] " + message};
}

// The scheme of an address, lower case; "" when it has none.
std::string SchemeOf(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return "";
    }
    return AsciiLower(url.substr(0, colon));
}

// The hidden temporary file of a download of `file`: "." + its name + "." + mkstemp's six
// letters or digits.
bool IsTemporaryOf(const std::string& candidate, const std::string& file) {
    const std::string prefix = "." + file + ".";
    if (candidate.size() != prefix.size() + 6 || candidate.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(candidate.begin() + static_cast<std::ptrdiff_t>(prefix.size()), candidate.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// What a download killed half-way left beside the target. Only called under the mutex, so no
// other client is writing one of them.
void RemoveLeftovers(const std::filesystem::path& folder, const std::string& file) {
    FolderListing listing(AT_FDCWD, folder.c_str());
    while (const char* entry = listing.Next()) {
        struct stat st {};
        if (IsTemporaryOf(entry, file) && ::fstatat(listing.Fd(), entry, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            (void)::unlinkat(listing.Fd(), entry, 0);
        }
    }
}

OkErr Download(const FileDto& entry, const std::string& path) {
    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        return Failed(HttpErrorKindName(HttpErrorKind::Argument), "the path has no folder: \"" + path + "\"");
    }
    // Nothing is written where somebody else could swap the program before it runs.
    if (const PrivateFolder::Result held = PrivateFolder::Held(folder, true); !held.ok) {
        return Failed(HttpErrorKindName(HttpErrorKind::FileSystem), held.err);
    }
    RemoveLeftovers(folder, target.filename().string());
    // Deleted on every way out unless it took the target's place.
    AtomicFile temp(path);
    if (const FileStep made = temp.CreateHidden(); !made.ok()) {
        return Failed(
            HttpErrorKindName(HttpErrorKind::FileSystem),
            "cannot create a temporary file in " + folder.string() + ": " + std::strerror(made.err));
    }

    // A stream longer than the size it should have is cut off at once instead of filling the disk.
    const std::optional<std::uint64_t> limit =
        entry.Size > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(entry.Size)) : std::nullopt;
    OkErr r = HttpHelper::DownloadFile(entry.Url, temp.Path(), limit);
    if (!r.ok) {
        return {false, std::string(kFailed) + r.err};
    }
    if (entry.Size != 0) {
        const std::int64_t got = FileHelper::GetFileLength(temp.Path());
        if (got != entry.Size) {
            return Failed("Size", "the download has " + std::to_string(got) + " bytes, " +
                                      std::to_string(entry.Size) + " were expected");
        }
    }
    if (const FileStep placed = temp.Commit(); !placed.ok()) {
        return Failed(HttpErrorKindName(HttpErrorKind::FileSystem),
                      "cannot move the download to " + path + ": " + std::strerror(placed.err));
    }
    return {true, ""};
}

OkErr DownloadUnderMutex(const FileDto& entry, const std::string& path, const std::string& mutexName) {
    NamedMutex mutex(mutexName);
    mutex.WaitOne();
    // Another process may have fetched it while we waited.
    if (entry.IsPresent(path)) {
        return {true, ""};
    }
    std::cout << "请等待..." << std::endl;
    // A program that the client runs later comes only from an authenticated host.
    if (!UrlHelper::IsHttps(entry.Url)) {
        const std::string scheme = SchemeOf(entry.Url);
        return Failed(HttpErrorKindName(HttpErrorKind::Argument),
                      scheme.empty()      ? "the address has no scheme; only HTTPS addresses are downloaded"
                      : scheme != "https" ? "only HTTPS addresses are downloaded, not \"" + scheme + "\""
                                          : "only HTTPS addresses are downloaded, and \"" +
                                                UrlHelper::WithoutQuery(entry.Url) + "\" is not one");
    }
    return Download(entry, path);
}

}  // namespace

bool FileDto::IsPresent(const std::string& path) const {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return !ec && PrivateFolder::IsOwnFile(absolute) && PrivateFolder::Held(absolute.parent_path()).ok &&
           FileHelper::GetFileLength(path) == Size;
}

std::future<OkErr> FileDto::Download_If_Missing_With_MUTEX(std::string path, std::string mutexName) const {
    if (IsPresent(path)) {
        return Ready(OkErr{true, ""});
    }
    return OnWorker([entry = *this, path = std::move(path), mutexName = std::move(mutexName)] {
        return DownloadUnderMutex(entry, path, mutexName);
    });
}

}  // namespace tessra
