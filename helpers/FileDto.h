#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <future>
#include <string>

#include "helpers/Result.h"

namespace tessra {

// One file that the client downloads: its address and its expected length (0: unspecified).
class FileDto {
  public:
    std::string Url;
    std::int64_t Size = 0;

    explicit FileDto(std::string url, std::int64_t size = 0) : Url(std::move(url)), Size(size) {}

    // Makes sure that the file at path is present, that is exists with exactly Size bytes, as a
    // regular file of this user's in a folder that nobody else can change (PrivateFolder::Held):
    // the file is a program that the client runs. When it is, the result is (true, "") at once. Otherwise a
    // worker takes the named mutex (NamedMutex; waits without a time-out), tests again, prints "请等待..."
    // and downloads Url: only over HTTPS, into a temporary file beside path that replaces path only once the
    // transfer is complete and, when Size is not 0, exactly Size bytes long (the transfer stops as soon as
    // more arrives); anything else is deleted and gives (false, "下载文件失败：" + "[Kind] message"),
    // leaving an older file at path as it was. A folder that others can change is refused
    // ("[FileSystem]" and why) before anything is written. Temporary files that an earlier download of the
    // same path left behind (it was killed) are removed first.
    // The mutex is released on every way out; its own errors raise through the future.
    std::future<OkErr> Download_If_Missing_With_MUTEX(std::string path, std::string mutexName) const;

    bool IsPresent(const std::string& path) const;
};

BOOST_DESCRIBE_STRUCT(FileDto, (), (Url, Size))

}  // namespace tessra
