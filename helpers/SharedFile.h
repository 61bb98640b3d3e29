#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tessra {

// A file that the steps of one piece of work hand on to each other instead of its bytes, so that
// a whole file is never held in memory: its release (removing the file, and whatever folder it
// lives in) runs when the last share of it goes.
class SharedFile {
  public:
    // release must not raise; it runs once, from the destructor.
    SharedFile(std::string path, std::function<void()> release);
    ~SharedFile();
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;

    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    std::function<void()> release_;
};

// A new file, readable and writable by its owner alone, written in pieces. The file is removed
// unless Close hands it on; the SharedFile it becomes removes it with its last share.
class PrivateFileWriter {
  public:
    // Creates the file in `folder` under a name that `name` makes, asking again while the name
    // is taken (never opening an existing file). Raises IOError or AccessDenied.
    PrivateFileWriter(const std::string& folder, const std::function<std::string()>& name);
    ~PrivateFileWriter();
    PrivateFileWriter(const PrivateFileWriter&) = delete;
    PrivateFileWriter& operator=(const PrivateFileWriter&) = delete;

    const std::string& Path() const { return path_; }
    // Raises IOError when the bytes cannot be written (a full disk, say).
    void Write(const std::uint8_t* data, std::size_t size);
    // Closes the file and hands it on. Raises IOError when closing fails.
    std::shared_ptr<const SharedFile> Close();

  private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace tessra
