/*
 * Builds paths for temporary files and starts the deletion of those an instance has handed out.
 * Both ways of making a name share one function, and the list the instance form fills is what the
 * deletion is given.
 */
#include "signing/TempFileManager.h"

#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "helpers/FileHelper.h"
#include "helpers/RandomHelper.h"

namespace tessra {

namespace fs = std::filesystem;

namespace {

std::string FolderOrTemp(const std::string& path) {
    return path.empty() ? fs::temp_directory_path().string() : path;
}

}  // namespace

std::string TempFileManager::CreateTempFileName(const std::string& path, const std::string& pre,
                                                const std::string& end, const std::string& type) {
    std::string name = pre + RandomHelper::GenerateRandomName(8) + end + type;
    // A `pre` that began with a slash would make `name` an absolute path, and the path operator
    // would then drop the folder altogether.
    return (fs::path(FolderOrTemp(path)) / name).string();
}

TempFileManager::TempFileManager(const std::string& path) : TempPath(FolderOrTemp(path)) {}

std::string TempFileManager::NewTempFileName(const std::string& pre, const std::string& end,
                                             const std::string& type) {
    std::string name = CreateTempFileName(TempPath, pre, end, type);
    LastTempFile = name;
    TempFileName.push_back(name);
    return name;
}

void TempFileManager::DeleteAllCreatedTempFileAsync() {
    // Nobody waits for the deletion, so a thread of its own keeps its pending result until the
    // last file is gone.
    std::thread([pending = FileHelper::DeleteFilesAsync(TempFileName, 1000)]() mutable {
        pending.wait();
    }).detach();
}

}  // namespace tessra
