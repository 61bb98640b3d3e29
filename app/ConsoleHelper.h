#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "helpers/Result.h"

namespace tessra {

// Options by key: "_file", "key", "cert", "t", "pwd", and the flags "sha1", "sha256", "sha384",
// "sha512", "as", "cdn" (whose value "yes" is never read). Keys compare ordinally.
using OptionDictionary = std::map<std::string, std::string>;

// The command line and the console lines of a run.
class ConsoleHelper {
  public:
    // Option names match in any case, values keep theirs; a value option that is the last
    // argument is dropped; an argument naming an existing file becomes "_file"; anything else is
    // ignored. A repeated option, or a second file, keeps the last occurrence.
    static OptionDictionary ParseCommand(const std::vector<std::string>& args);
    // Requires "_file" and "key", then fills in cert "0", t "auto", sha256 when no digest is
    // chosen, and an empty pwd.
    static OkErr CheckParasLoadDefault(OptionDictionary& paras);

    // The progress sink of a signing job: prints msg as one line on standard output.
    static void OnProgress(float prog, const std::string& msg, std::int32_t task_time);
    static void OnProgress(const std::string& msg);
    // msg as one line on standard output when ok, else on standard error.
    static void OnResult(bool ok, const std::string& msg);
};

}  // namespace tessra
