/*
 * Reads and writes whole files in binary mode, so bytes pass through unchanged, and lists folders
 * in a stable order. ReadFile and WriteFile are thin wrappers that turn a failed Try call into an
 * exception naming the path.
 */
#include "tests/support/Files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tessra::test {

std::optional<std::string> TryReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    try {
        // An empty file yields an empty string, which stays distinct from the nullopt of a failed
        // read.
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            return std::nullopt;
        }
        return data;
    } catch (const std::ios_base::failure&) {
        // libstdc++ raises a failed read (a /proc file of a process that has just ended).
        return std::nullopt;
    }
}

bool TryWriteFile(const std::filesystem::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a late error such as a full disk shows in the state tested
    // next. A failed open shows there too.
    out.close();
    return static_cast<bool>(out);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::optional<std::string> data = TryReadFile(path);
    if (!data) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return *data;
}

void WriteFile(const std::filesystem::path& path, std::string_view data) {
    if (!TryWriteFile(path, data)) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::vector<std::string> FileNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    // directory_iterator gives entries in no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tessra::test
