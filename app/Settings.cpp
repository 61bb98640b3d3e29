#include "app/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "helpers/FileHelper.h"
#include "helpers/Json.h"
#include "helpers/Text.h"

namespace tessra {

namespace fs = std::filesystem;

namespace {

bool StartsWith(const std::string& s, std::string_view p) {
    return s.compare(0, p.size(), p) == 0;
}

void Warn(const std::string& what, const std::string& path, const std::string& why) {
    std::cerr << "【警告】 " << what << path << "，调试信息：" << why << std::endl;
}

// Writes `text` next to `file` under a fresh name, flushes it to disk and renames it over
// `file`, so a crash leaves either the old or the new settings. Returns the error, or "".
std::string WriteReplacing(const fs::path& file, const std::string& text) {
    fs::path folder = file.parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) {
            return ec.message();
        }
    }
    // A settings file the user made read-only (its owner write bit clear) stays as it is, also
    // for root, whom access() would let write it.
    if (struct stat st{}; ::stat(file.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
        return "the file is read-only";
    }
    // One process saves once, so its id keeps concurrent runs apart.
    fs::path temp = file;
    temp += "." + std::to_string(::getpid()) + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::strerror(errno);
    }
    std::string err;
    struct stat old {};
    if (::stat(file.c_str(), &old) == 0) {
        (void)::fchmod(fd, old.st_mode & 07777);
    }
    std::size_t done = 0;
    while (done < text.size() && err.empty()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) {
            err = std::strerror(errno);
        } else if (n > 0) {
            done += static_cast<std::size_t>(n);
        }
    }
    if (err.empty() && ::fsync(fd) != 0) {
        err = std::strerror(errno);
    }
    if (::close(fd) != 0 && err.empty()) {
        err = std::strerror(errno);
    }
    if (err.empty() && ::rename(temp.c_str(), file.c_str()) != 0) {
        err = std::strerror(errno);
    }
    if (!err.empty()) {
        ::unlink(temp.c_str());
    }
    return err;
}

}  // namespace

std::string Settings::DecodeText(const std::string& bytes) {
    if (StartsWith(bytes, "\xEF\xBB\xBF")) {
        return bytes.substr(3);
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (StartsWith(bytes, "\xFF\xFE")) {
        return DecodeUtf16Le(data + 2, bytes.size() - 2);
    }
    if (StartsWith(bytes, "\xFE\xFF")) {
        return DecodeUtf16Be(data + 2, bytes.size() - 2);
    }
    return bytes;
}

QuickTimestampList Settings::QuickList() {
    // The settings are never destroyed, so the shares handed out need not own them.
    return QuickTimestampList{
        std::shared_ptr<std::vector<std::string>>(std::shared_ptr<void>(), &Default.MyQuickTimestampList),
        std::shared_ptr<std::mutex>(std::shared_ptr<void>(), &lock_)};
}

void Settings::Load(const std::string& file) {
    file_ = file;
    SettingsData data;
    try {
        if (std::optional<Bytes> bytes = FileHelper::ReadAllBytes(file).get()) {
            data = Json::Read<SettingsData>(DecodeText(std::string(bytes->begin(), bytes->end())));
        }
    } catch (const std::exception&) {
        // Unreadable settings are as good as none: the next Save writes a sound file.
        data = SettingsData{};
    }
    std::lock_guard<std::mutex> guard(lock_);
    Default = std::move(data);
}

void Settings::Save() {
    if (!file_ || file_->empty()) {
        throw std::logic_error("Save setting faild, please Load() first");
    }
    std::string text;
    {
        std::lock_guard<std::mutex> guard(lock_);
        text = Json::WriteIndented(Default);
    }
    std::string err = WriteReplacing(fs::path(*file_), text);
    if (!err.empty()) {
        Warn("保存设置文件失败：", *file_, err);
    }
}

}  // namespace tessra
