#include "app/Settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "helpers/AtomicFile.h"
#include "helpers/FileHelper.h"
#include "helpers/Json.h"
#include "helpers/PrivateFolder.h"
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

// Writes `text` in place of `file` through a file beside it, so a crash leaves either the old or
// the new settings. Returns the error, or "".
std::string WriteReplacing(const fs::path& file, const std::string& text) {
    fs::path folder = file.parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) {
            return ec.message();
        }
    }
    // The new file keeps the old one's permission bits.
    TargetMode mode;
    if (struct stat old{}; ::stat(file.c_str(), &old) == 0) {
        // A settings file the user made read-only (its owner write bit clear) stays as it is,
        // also for root, whom access() would let write it.
        if ((old.st_mode & S_IWUSR) == 0) {
            return "the file is read-only";
        }
        mode.mode = old.st_mode & 07777;
    }
    AtomicFile out(file.string());
    // One process saves once, so its id keeps concurrent runs apart.
    FileStep step = out.CreateNamed("." + std::to_string(::getpid()) + ".tmp");
    if (step.ok()) {
        step = out.Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    if (step.ok()) {
        step = out.Commit(mode);
    }
    return step.ok() ? "" : std::strerror(step.err);
}

}  // namespace

std::string Settings::DecodeText(const std::string& bytes) {
    using namespace std::string_view_literals;
    if (StartsWith(bytes, "\xEF\xBB\xBF")) {
        return bytes.substr(3);
    }
    // UTF-32 LE's mark begins as UTF-16 LE's does, so it is looked for first; the two NULs would
    // be a NUL character in UTF-16, which no JSON text begins with.
    if (StartsWith(bytes, "\xFF\xFE\0\0"sv)) {
        return ConvertToUtf8(std::string_view(bytes).substr(4), "UTF-32LE").value_or("");
    }
    if (StartsWith(bytes, "\0\0\xFE\xFF"sv)) {
        return ConvertToUtf8(std::string_view(bytes).substr(4), "UTF-32BE").value_or("");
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
        // Settings that somebody else put there, or a link to elsewhere, are not this user's.
        if (std::optional<Bytes> bytes =
                PrivateFolder::IsOwnFile(file) ? FileHelper::ReadAllBytes(file).get() : std::nullopt) {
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
