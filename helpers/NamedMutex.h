#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "helpers/UniqueFd.h"

namespace tessra {

// A mutex shared by every process of the same user and named by text, as the tool downloads need
// it: a lock file held with flock in a folder that only this user can create: "tessra" under
// $XDG_RUNTIME_DIR when that is usable (an absolute path to a real folder of this user with mode
// 0700), else the fallback folder that the program names (inside its application folder). The
// lock folder is made with mode 0700 and refused unless it is private (PrivateFolder): a real
// folder of this user's, in folders that nobody else can change. The kernel drops the lock when its holder
// ends in any way, so a killed holder never blocks the next process. Lock files stay in place; removing one
// while another process waits on it would split the mutex in two.
//
// One object serves one thread; two objects of the same name exclude each other also inside one
// process. Errors raise std::system_error (std::invalid_argument for an empty name), also when
// there is no usable runtime folder and no fallback was named.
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

    // The folder used when $XDG_RUNTIME_DIR is not usable; set once at start-up.
    static void SetFallbackFolder(std::filesystem::path folder);

    // The folder of the lock files (empty when there is none), and the lock file of a name:
    // letters, digits, "-", "_" and "." stay, every other byte (and a leading ".") becomes "%" and
    // two hex digits.
    static std::filesystem::path Folder();
    static std::filesystem::path LockFilePath(std::string_view name);

  private:
    UniqueFd fd_;
    bool owned_ = false;
};

}  // namespace tessra
