#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern char** environ;

namespace tessra::test {

// The helper program of these tests (tests/helpers/tools).
inline std::string HelperTool() {
    return TESSRA_HELPER_TOOL;
}

// A second process for tests that need one: its stdin and stdout are pipes, so the test can wait
// for a "ready" line and release the child by closing stdin.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << "spawn failed: " << argv[0];
        }
    }
    ~Child() {
        CloseStdin();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        if (stdout_ >= 0) {
            ::close(stdout_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::string ReadLine() {
        std::string line;
        char c;
        while (::read(stdout_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }
    std::string ReadAll() {
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(stdout_, buf, sizeof buf)) > 0) {
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }
    void CloseStdin() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }
    // Exit code, or -1 when it did not exit normally.
    int Wait() {
        if (pid_ <= 0) {
            return -1;
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// The command prefix that runs a program as the unprivileged user "nobody" when this process is
// root; empty when already unprivileged. Skips the test when setpriv is missing.
inline bool AsUnprivileged(std::vector<std::string>& prefix) {
    if (::geteuid() != 0) {
        return true;
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        return false;
    }
    const passwd* pw = ::getpwnam("nobody");
    const std::string uid = std::to_string(pw != nullptr ? pw->pw_uid : 65534);
    const std::string gid = std::to_string(pw != nullptr ? pw->pw_gid : 65534);
    prefix = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups"};
    return true;
}

}  // namespace tessra::test
