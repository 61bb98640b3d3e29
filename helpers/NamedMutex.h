#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessra {

// A mutex shared by every process of the same user and named by text, as the tool downloads need
// it: a lock file held with flock in the per-user folder /tmp/tessra-<uid> (mode 0700, refused when
// it is a symbolic link or belongs to somebody else). The kernel drops the lock when its holder
// ends in any way, so a killed holder never blocks the next process. Lock files stay in place;
// removing one while another process waits on it would split the mutex in two.
//
// One object serves one thread; two objects of the same name exclude each other also inside one
// process. Errors raise std::system_error (std::invalid_argument for an empty name).
class NamedMutex {
  public:
    // Opens the mutex, creating it when no process has it yet; does not take ownership.
    explicit NamedMutex(std::string_view name);
    // Releases ownership when held, then closes.
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits for ownership without a time-out.
    void WaitOne();
    // Gives ownership up; raises std::logic_error when not owned.
    void ReleaseMutex();

    // The folder of the lock files, and the lock file of a name: letters, digits, "-", "_" and "."
    // stay, every other byte (and a leading ".") becomes "%" and two hex digits.
    static std::filesystem::path Folder();
    static std::filesystem::path LockFilePath(std::string_view name);

  private:
    int fd_ = -1;
    bool owned_ = false;
};

}  // namespace tessra
