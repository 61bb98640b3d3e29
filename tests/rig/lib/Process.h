#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessra::rig {

struct RunResult {
    bool started = false;   // false: the program could not be started (see err)
    bool timedOut = false;  // killed after the time limit
    int exitCode = -1;      // the exit code, or 128 + signal number
    std::string out;
    std::string err;
};

struct RunOptions {
    // Variables set (or, with no value, removed) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string workDir;  // empty: this process's folder
    std::chrono::milliseconds timeout{std::chrono::minutes(2)};
    // Also pass the child's output on to this process's stdout and stderr as it arrives.
    bool echoOutput = false;
};

// Runs argv[0] (searched on PATH when it holds no slash) with exactly these arguments, no shell,
// stdin from /dev/null, stdout and stderr captured. A child still running at the time limit is
// killed, so a stuck tool cannot hang the rig.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace tessra::rig
