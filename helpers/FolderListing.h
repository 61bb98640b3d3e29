#pragma once

#include <dirent.h>

namespace tessra {

// The names in one folder, read with the C library alone: nothing here allocates beyond the
// listing itself or raises, so it serves in destructors, at exit and when memory runs short
// (where the standard library's folder walks end the process).
class FolderListing {
  public:
    // Lists the folder `name` in the folder `parent` (AT_FDCWD for a path), never through a
    // symbolic link. Ok() is false when it cannot be opened.
    FolderListing(int parent, const char* name) noexcept;
    ~FolderListing();
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    bool Ok() const noexcept { return dir_ != nullptr; }
    // The folder's descriptor, for calls relative to it.
    int Fd() const noexcept;
    // The next name but "." and "..", or nullptr at the end; Failed() then tells a read error.
    const char* Next() noexcept;
    bool Failed() const noexcept { return failed_; }

  private:
    DIR* dir_ = nullptr;
    bool failed_ = false;
};

// Removes the folder `name` in `parent` with everything in it, up to `depth` folders deep,
// following no symbolic link. True when it is gone (or was not there).
bool RemoveTree(int parent, const char* name, int depth = 8) noexcept;

}  // namespace tessra
