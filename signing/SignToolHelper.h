#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "helpers/Base64FileText.h"
#include "helpers/ProcessHelper.h"
#include "helpers/Result.h"
#include "helpers/SharedFile.h"

namespace tessra {

struct [[nodiscard]] DigestResult {
    bool ok = false;
    std::string err;
    std::optional<Bytes> dg;
};

// The whole-file "digest" of the kinds the service signs whole, as the request carries it.
struct [[nodiscard]] WholeFileDigestResult {
    bool ok = false;
    std::string err;
    std::shared_ptr<const Base64FileText> text;  // absent on failure
};

struct [[nodiscard]] AddTimestampResult {
    bool ok = false;
    std::optional<Bytes> data;
    std::int64_t ms = 0;  // writing the input, the tool run and reading the output
};

// A time stamp as an attempt of a race runs it: the result and, for the log, why it failed.
struct [[nodiscard]] StampRun {
    AddTimestampResult stamp;
    std::string err;  // "" unless it failed
    // For an input given as a file: the stamped output, kept as a file (stamp.data stays absent).
    std::shared_ptr<const SharedFile> output;
};

// The signature bytes of one digest, shared by all its time-stamp attempts. The first attempt to
// need them writes them to a file of their own (and lets go of the bytes); every attempt's
// exchange file is then a hard link to that file, so a whole file is not written once per
// authority. The file goes with the last share.
//
// Given as a file already (the signed data of a reply, an earlier stamp), the attempts link to
// that file instead (to one copy of it, where it lies on another file system), and their stamps
// stay files too: a whole file never passes through memory.
class StampInput {
  public:
    explicit StampInput(std::shared_ptr<const Bytes> data);
    explicit StampInput(std::shared_ptr<const SharedFile> file);
    ~StampInput();
    StampInput(const StampInput&) = delete;
    StampInput& operator=(const StampInput&) = delete;

    // Puts the bytes at path: a link to the written file, or a copy where no link can be made.
    // Raises when the bytes cannot be written.
    void PlaceAt(const std::string& path);
    // Whether the stamps of this input are kept as files.
    bool IsFile() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs the downloaded signing tool ("tessra-digest", "tessra-add", "tessra-merge") and the
// verification tool as child processes, without a shell. Data travels through exchange files in
// a folder of the call's own (mode 0700) under the platform temporary folder, which is removed
// with everything in it on every way out. A digest or merge run that takes longer than
// ToolTimeout is ended with its process group and fails as a failed run does; a time stamp run
// is ended when its token is cancelled. The Run... forms are the cores of the asynchronous ones,
// run on the caller's thread; they also say why a run failed (never anything secret: the tool
// sees no key and no password).
class SignToolHelper {
  public:
    // TESSRA_TOOL_TIMEOUT in seconds, 1800 when unset or not a positive whole number.
    static std::chrono::seconds ToolTimeout();
    // The environment variable `name` as a positive whole number of seconds, else `fallback`.
    static std::chrono::seconds SecondsSetting(const char* name, std::chrono::seconds fallback);
    // Runs once the tool has stamped: calls read (which raises when the output cannot be read)
    // only while the output is still wanted, and returns whether it did.
    using OutputGate = std::function<bool(const std::function<void()>& read)>;

    static std::future<DigestResult> TessraDigest(std::string exe, std::string sha, std::string inFile,
                                                  bool realFileNotDigest = false);
    // What TessraDigest gives with realFileNotDigest, as the signing request takes it: the file's
    // Base64, read from the file each time it is written instead of held (see Base64FileText),
    // or TessraDigest's failure text for a file that cannot be opened or is too long.
    static WholeFileDigestResult WholeFileDigest(const std::string& sha, const std::string& inFile);
    static std::future<AddTimestampResult> TessraAddTimestamp(std::string exe, std::string server, Bytes data,
                                                              int index, CancellationToken cancel = {});
    // On shared data, let go of as soon as it is in place for the tool. With a gate, an output
    // nobody wants any more is not read: the result is then ok without data.
    static StampRun RunAddTimestamp(const std::string& exe, const std::string& server,
                                    std::shared_ptr<StampInput> data, int index, const OutputGate& gate = {},
                                    const CancellationToken& cancel = {});
    static std::future<bool> TessraMerge(std::string exe, Bytes sig, std::string inFile, std::string outFile,
                                         bool append, bool realFileNotDigest = false);
    static OkErr RunMerge(const std::string& exe, const Bytes& sig, const std::string& inFile,
                          const std::string& outFile, bool append, bool realFileNotDigest = false);
    // The same with the signature in a file, which the tool reads through a link to it (a copy
    // where no link can be made), or which becomes the signed file.
    static OkErr RunMergeFile(const std::string& exe, const std::string& sigFile, const std::string& inFile,
                              const std::string& outFile, bool append, bool realFileNotDigest = false);
    // Succeeds at once on Linux and macOS, where the verification tool cannot run.
    static std::future<OkErr> SigntoolVerify(std::string exe, std::string file);

    // The argument strings handed to the tools. Paths stand between double quotes; every value
    // reaches the tool as one argument whatever characters it holds.
    static std::string DigestArgs(const std::string& sha, const std::string& inFile,
                                  const std::string& outFile);
    static std::string AddTimestampArgs(const std::string& server, const std::string& inFile,
                                        const std::string& outFile, int index);
    static std::string MergeArgs(const std::string& sigFile, const std::string& inFile,
                                 const std::string& outFile, bool append);
    static std::string VerifyArgs(const std::string& file);
};

}  // namespace tessra
