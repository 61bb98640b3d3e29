#include "signing/SignToolHelper.h"

#include "helpers/ProcessHelper.h"
#include "tests/support/Bytes.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tessra::Bytes;
using tessra::SignToolHelper;
using tessra::test::ReadFile;
using tessra::test::ToBytes;

namespace {

const std::string kTool = TESSRA_STANDIN_TOOL;
// A path that cannot be started. It serves the start failures, and also shows that a step which
// succeeds with it ran no tool.
const std::string kNoTool = "/nonexistent/standin-tool";

// What the stand-in tool wrote: the arguments it received, the mode of the folder holding its
// exchange file, and the payload it read.
struct Record {
    std::vector<std::string> args;
    std::string mode;
    std::string payload;
};

// Reads arguments that each end in a NUL, one more NUL that closes the list, the mode up to a line
// feed, and the payload as all the rest. From "a", NUL, "b", NUL, NUL, "700", line feed, "pay" the
// loop stops at index 4, the line feed is at 8, and the result is {a, b}, "700" and "pay". An
// empty argument would read as the end of the list, so the recorded arguments must not be empty.
// The payload may hold NULs and line feeds of its own.
Record Parse(const Bytes& bytes) {
    std::string s(bytes.begin(), bytes.end());
    Record r;
    size_t at = 0;
    while (at < s.size() && s[at] != '\0') {
        size_t end = s.find('\0', at);
        r.args.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    size_t nl = s.find('\n', at + 1);
    r.mode = s.substr(at + 1, nl - at - 1);
    r.payload = s.substr(nl + 1);
    return r;
}

// Every test gets its own temporary folder (TMPDIR) so that it can see that no exchange file or
// folder outlives a call.
class SignToolHelperTest : public testing::Test {
  protected:
    // TMPDIR is a subfolder, so the inputs and outputs that tests put straight into root_ do not
    // count in TempIsEmpty. The members are initialised before this body runs, so root_ exists by
    // now.
    SignToolHelperTest() { fs::create_directory(root_ / "tmp"); }

    bool TempIsEmpty() const { return fs::is_empty(root_ / "tmp"); }

    // Writes over a file of the same name, which lets the case loops use one name again and again.
    // Binary mode and the string's own length keep NUL bytes in the content.
    fs::path Input(const std::string& name, const std::string& content) const {
        fs::path p = root_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    // Must be declared before tmp_, whose initialiser uses it. Destruction runs the other way
    // round, so tmp_ goes while the folder is still there.
    tessra::test::TempDir root_{"signtool"};
    tessra::test::ScopedEnv tmp_{"TMPDIR", (root_ / "tmp").string()};
};

// A file name holding what a shell or a naive splitter would take apart.
const std::string kHostile = "in \"quoted\" back\\slash\\ $HOME `x`;y 签名\\";

TEST(SignToolArgsTest, CommandLinesAreExact) {
    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    };
    // In the expected lines a path is quoted even when it does not need it, as "/t/o" is, while
    // the address gets quotes only in the case where it holds a blank.
    const Case cases[] = {
        {"digest", SignToolHelper::DigestArgs("sha384", "/d/a file.exe", "/t/o"),
         "tessra-digest -h sha384 -in \"/d/a file.exe\" -out \"/t/o\""},
        {"time stamp, index in decimal",
         SignToolHelper::AddTimestampArgs("http://timestamp.example/tsa", "/t/i", "/t/o", 2),
         "tessra-add -ts http://timestamp.example/tsa -in \"/t/i\" -out \"/t/o\" -index 2"},
        {"merge ends with one blank", SignToolHelper::MergeArgs("/t/s", "/d/a.exe", "/o/b.tmp", false),
         "tessra-merge -sigin \"/t/s\" -in \"/d/a.exe\" -out \"/o/b.tmp\" "},
        {"merge appending ends with -nest", SignToolHelper::MergeArgs("/t/s", "/d/a.exe", "/o/b.tmp", true),
         "tessra-merge -sigin \"/t/s\" -in \"/d/a.exe\" -out \"/o/b.tmp\" -nest"},
        {"verify", SignToolHelper::VerifyArgs("/d/my file.exe"), "verify /pa \"/d/my file.exe\""},
        {"an address with a blank stays one argument",
         SignToolHelper::AddTimestampArgs("http://a b", "i", "o", -1),
         "tessra-add -ts \"http://a b\" -in \"i\" -out \"o\" -index -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

// A round trip: what SignToolHelper quotes, ProcessHelper has to split back into the same values.
// A change to the quoting on one side alone breaks this test.
TEST(SignToolArgsTest, EveryValueSplitsBackIntoOneArgument) {
    using tessra::ProcessHelper;
    using Args = std::vector<std::string>;
    // The hard values are those that end in a backslash, where the closing quote could be taken
    // for an escaped one, and the empty string, which must remain an argument and not vanish from
    // the list.
    for (const std::string& path : {kHostile, std::string("plain"), std::string("ends\\in\\backslashes\\\\"),
                                    std::string("\\"), std::string(""), std::string("tab\there")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ProcessHelper::SplitArguments(SignToolHelper::DigestArgs("sha1", path, path + "o")),
                  (Args{"tessra-digest", "-h", "sha1", "-in", path, "-out", path + "o"}));
        // The address holds a blank and ends in a quote; if it were split wrongly, the arguments
        // after it would shift.
        EXPECT_EQ(
            ProcessHelper::SplitArguments(SignToolHelper::AddTimestampArgs("http://x y\"", path, "o", 7)),
            (Args{"tessra-add", "-ts", "http://x y\"", "-in", path, "-out", "o", "-index", "7"}));
        EXPECT_EQ(ProcessHelper::SplitArguments(SignToolHelper::MergeArgs(path, "i", path, true)),
                  (Args{"tessra-merge", "-sigin", path, "-in", "i", "-out", path, "-nest"}));
        EXPECT_EQ(ProcessHelper::SplitArguments(SignToolHelper::VerifyArgs(path)),
                  (Args{"verify", "/pa", path}));
    }
}

TEST_F(SignToolHelperTest, DigestHandsAHostilePathOverAsOneArgument) {
    fs::path in = Input(kHostile, "file content");
    auto [ok, err, dg] = SignToolHelper::TessraDigest(kTool, "sha256", in.string()).get();
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(err, "");
    ASSERT_TRUE(dg);
    Record r = Parse(*dg);
    // The size is asserted first because the lines below index into the list: name, -h, algorithm,
    // -in, path, -out, path.
    ASSERT_EQ(r.args.size(), 7u);
    EXPECT_EQ(r.args[0], "tessra-digest");
    EXPECT_EQ(r.args[2], "sha256");
    EXPECT_EQ(r.args[4], in.string());
    // The output argument has the form tmp/folder/file, so its grandparent is TMPDIR.
    EXPECT_EQ(fs::path(r.args[6]).parent_path().parent_path(), root_ / "tmp");
    // The tool noted the mode while it ran; the test cannot look for itself, as the folder is gone
    // once the call has returned.
    EXPECT_EQ(r.mode, "700");
    EXPECT_EQ(r.payload, "file content");
    EXPECT_TRUE(TempIsEmpty());
}

TEST_F(SignToolHelperTest, DigestFailuresLeaveNothingBehind) {
    // Two texts tell the failures apart: this one, complete as it stands, when the tool ran and
    // failed, and the one below, followed by a detail, when the step broke off for another reason.
    // Both name the algorithm in capitals although "sha384" is passed in.
    const std::string error = "获取 SHA384 摘要发生错误\n";
    const std::string exception = "获取 SHA384 摘要发生异常，调试信息：";
    struct Case {
        const char* name;
        std::string exe;
        std::string content;  // of the input file; absent file when empty
        bool realFile;
        std::string errPrefix;
        bool exact;
    };
    const Case cases[] = {
        {"tool fails", kTool, "fail", false, error, true},
        {"output unreadable", kTool, "noout", false, exception, false},
        // A tool that says it succeeded but left nothing: the step fails, with what it said.
        {"output empty", kTool, "empty", false,
         exception + "tessra-digest left an empty digest file: wrote nothing", true},
        {"tool cannot start", kNoTool, "x", false, exception, false},
        {"whole file wanted but unreadable", kNoTool, "", true, exception, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty content selects a path that was not created, which gives the whole-file case a
        // read that fails before a tool is needed.
        fs::path in = c.content.empty() ? root_ / "missing" : Input("in", c.content);
        auto [ok, err, dg] = SignToolHelper::TessraDigest(c.exe, "sha384", in.string(), c.realFile).get();
        EXPECT_FALSE(ok);
        EXPECT_FALSE(dg);
        if (c.exact) {
            EXPECT_EQ(err, c.errPrefix);
        } else {
            // rfind with position 0 can match only at the start, so this is a test for a prefix.
            // The size check after it requires a detail to follow, whose wording is left open.
            EXPECT_EQ(err.rfind(c.errPrefix, 0), 0u) << err;
            EXPECT_GT(err.size(), c.errPrefix.size());
        }
        EXPECT_TRUE(TempIsEmpty());
    }
}

TEST_F(SignToolHelperTest, WholeFileStandsInForTheDigestWithoutATool) {
    // The length is given because the bytes contain a NUL; without it the string would end after
    // two bytes.
    fs::path in = Input("catalog.cat", std::string("\x30\x82\0\x01", 4));
    auto [ok, err, dg] = SignToolHelper::TessraDigest(kNoTool, "sha1", in.string(), true).get();
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(*dg, ToBytes(std::string("\x30\x82\0\x01", 4)));
    EXPECT_TRUE(TempIsEmpty());
}

// The form the signing request takes: the same whole file, read where it lies, with the same
// failure text as the whole-file read above.
TEST_F(SignToolHelperTest, WholeFileDigestIsTheFileOnDisk) {
    fs::path in = Input("files.cab", "MSCF and the rest");
    auto [ok, err, text] = SignToolHelper::WholeFileDigest("sha1", in.string());
    ASSERT_TRUE(ok) << err;
    // "MSCF and the rest" is 17 bytes long.
    EXPECT_EQ(text->FileLength(), 17u);
    EXPECT_EQ(text->Path(), in.string());

    const std::string exception = "获取 SHA384 摘要发生异常，调试信息：";
    auto missing = SignToolHelper::WholeFileDigest("sha384", (root_ / "missing").string());
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.text);
    EXPECT_EQ(missing.err.rfind(exception, 0), 0u) << missing.err;
    // The message has to name the file, whose path ends in "missing".
    EXPECT_NE(missing.err.find("missing"), std::string::npos) << missing.err;

    // As with a read into one array, 2 GiB and more are refused (a sparse file takes no room).
    fs::path huge = Input("huge.cab", "");
    // The two sides of the limit: 2147483648 bytes are refused here, and 2147483647, one byte
    // less, are accepted below.
    fs::resize_file(huge, std::uintmax_t{1} << 31);
    auto tooLong = SignToolHelper::WholeFileDigest("sha384", huge.string());
    EXPECT_FALSE(tooLong.ok);
    EXPECT_EQ(tooLong.err.rfind(exception, 0), 0u) << tooLong.err;
    fs::resize_file(huge, (std::uintmax_t{1} << 31) - 1);
    EXPECT_TRUE(SignToolHelper::WholeFileDigest("sha384", huge.string()).ok);
    EXPECT_TRUE(TempIsEmpty());
}

TEST_F(SignToolHelperTest, TimestampOnlyForHttpAddresses) {
    for (const char* server : {"no", "", "ftp://127.0.0.1/", "HTTP://127.0.0.1/", "Http://x", "htt"}) {
        SCOPED_TRACE(server);
        auto [ok, data, ms] = SignToolHelper::TessraAddTimestamp(kNoTool, server, ToBytes("sig"), 0).get();
        EXPECT_FALSE(ok);
        EXPECT_FALSE(data);
        EXPECT_EQ(ms, 0);
        EXPECT_TRUE(TempIsEmpty());
    }
}

TEST_F(SignToolHelperTest, TimestampRunsTheToolAndMeasuresIt) {
    struct Case {
        const char* name;
        std::string exe;
        std::string server;
        bool ok;
        bool measured;  // ms is the elapsed time rather than 0
    };
    // The time is reported once the tool has run to its end, even if it failed. It stays 0 when
    // the output cannot be read or the tool does not start.
    const Case cases[] = {
        {"stamped", kTool, "http://standin/ok", true, true},
        {"tool fails", kTool, "http://standin/fail", false, true},
        {"output unreadable", kTool, "http://standin/noout", false, false},
        {"tool cannot start", kNoTool, "http://standin/ok", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [ok, data, ms] =
            SignToolHelper::TessraAddTimestamp(c.exe, c.server, ToBytes("signature"), 2).get();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(data.has_value(), c.ok);
        if (!c.measured) {
            EXPECT_EQ(ms, 0);
        } else {
            // Zero is allowed here too, since a quick run may take less than a millisecond.
            EXPECT_GE(ms, 0);
        }
        if (data) {
            Record r = Parse(*data);
            // Nine arguments: tessra-add, -ts, address, -in, path, -out, path, -index, number. The
            // address is therefore at 2 and the index at 8.
            ASSERT_EQ(r.args.size(), 9u);
            EXPECT_EQ(r.args[2], c.server);
            EXPECT_EQ(r.args[7], "-index");
            EXPECT_EQ(r.args[8], "2");
            EXPECT_EQ(r.mode, "700");
            EXPECT_EQ(r.payload, "signature");
        }
        EXPECT_TRUE(TempIsEmpty());
    }
}

// The attempts of one digest share one written copy of the signature: each exchange file is a
// link to it, the bytes are let go of once written, and the copy goes with the last share.
TEST_F(SignToolHelperTest, StampInputIsWrittenOnceForEveryAttempt) {
    auto bytes = std::make_shared<const Bytes>(ToBytes("signature"));
    // Held by pointer so that the test can choose the moment at which the input is destroyed.
    auto input = std::make_unique<tessra::StampInput>(bytes);
    // Both names lie outside tmp, so TempIsEmpty answers for the input's own copy alone.
    const fs::path a = root_ / "a.in", b = root_ / "b.in";
    input->PlaceAt(a.string());
    // One owner is left, the variable in this test: the input gave up its share when it wrote the
    // bytes out.
    EXPECT_EQ(bytes.use_count(), 1);
    input->PlaceAt(b.string());
    EXPECT_EQ(ReadFile(a), "signature");
    EXPECT_TRUE(fs::equivalent(a, b));
    // Three names for one file: the input's own copy, a and b. Destroying the input takes away
    // only the first, so two remain and the content can still be read through b.
    EXPECT_EQ(fs::hard_link_count(a), 3u);
    EXPECT_FALSE(TempIsEmpty());
    input.reset();
    EXPECT_TRUE(TempIsEmpty());
    EXPECT_EQ(ReadFile(b), "signature");
    EXPECT_EQ(fs::hard_link_count(b), 2u);
}

// Data that is a file already is linked, not written again, and its stamp stays a file: it lives
// in a folder of its own that goes with the last share of it, and the input file goes with the
// last share of the input.
TEST_F(SignToolHelperTest, StampOfAFileStaysAFile) {
    const fs::path given = Input("signed.tmp", "signature");
    // Declared before the file because the callback holds a reference to it and runs when the last
    // share goes.
    bool released = false;
    auto file = std::make_shared<const tessra::SharedFile>(given.string(), [&] { released = true; });
    auto input = std::make_shared<tessra::StampInput>(file);
    EXPECT_TRUE(input->IsFile());
    const fs::path a = root_ / "a.in";
    input->PlaceAt(a.string());
    EXPECT_TRUE(fs::equivalent(a, given)) << "a link to the file itself";
    fs::remove(a);
    // Leaves the input as the holder of the file, so that the two checks of released below follow
    // the life of the input alone.
    file.reset();

    tessra::StampRun run = SignToolHelper::RunAddTimestamp(kTool, "http://standin/ok", input, 2);
    EXPECT_FALSE(released) << "the caller's input still holds it";
    input.reset();
    // This also shows that the finished run kept no share of the input.
    EXPECT_TRUE(released);
    ASSERT_TRUE(run.stamp.ok) << run.err;
    // The stamp of a file is handed over through run.output and not as bytes, so data stays empty
    // although the run succeeded.
    EXPECT_FALSE(run.stamp.data);
    ASSERT_TRUE(run.output);
    // Has to be read before run.output is reset below, as the file goes with it.
    const std::string text = ReadFile(run.output->Path());
    Record r = Parse(Bytes(text.begin(), text.end()));
    EXPECT_EQ(r.payload, "signature");
    EXPECT_EQ(r.args[8], "2");
    EXPECT_EQ(fs::path(run.output->Path()).parent_path().parent_path(), root_ / "tmp");
    EXPECT_FALSE(TempIsEmpty());
    run.output.reset();
    EXPECT_TRUE(TempIsEmpty());

    // A failed run keeps nothing.
    auto again = std::make_shared<tessra::StampInput>(
        std::make_shared<const tessra::SharedFile>(given.string(), [] {}));
    tessra::StampRun failed = SignToolHelper::RunAddTimestamp(kTool, "http://standin/fail", again, 0);
    EXPECT_FALSE(failed.stamp.ok);
    EXPECT_FALSE(failed.output);
    EXPECT_TRUE(TempIsEmpty());
}

TEST_F(SignToolHelperTest, MergeWritesTheSignedCopy) {
    struct Case {
        const char* name;
        std::string exe;
        std::string sig;
        bool append;
        bool realFile;
        bool ok;
        std::optional<std::string> out;  // what the out file holds afterwards; absent: no file
    };
    const Case cases[] = {
        {"replace", kTool, "sig-bytes", false, false, true, "record"},
        {"append", kTool, "sig-bytes", true, false, true, "record"},
        {"tool fails", kTool, "fail", false, false, false, std::nullopt},
        {"tool cannot start", kNoTool, "sig-bytes", false, false, false, std::nullopt},
        {"signature is the signed file", kNoTool, "signed cab", false, true, true, "signed cab"},
    };
    // The signature as bytes, and as a file of the caller's, which stays as it is.
    for (const bool fromFile : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fromFile ? ", from a file" : ""));
            fs::path in = Input(kHostile, "unsigned");
            // The folder name holds a blank, so the output path depends on quoting as well.
            fs::path out = root_ / "out dir" / "signed.tmp";
            fs::create_directories(out.parent_path());
            // Each round begins without an output file; one left by an earlier round would look
            // like the result of a failed merge.
            fs::remove(out);
            const fs::path sigFile = Input("signature.tmp", c.sig);
            // Both ways in must give the same result for the same case. The first returns a struct
            // at once, the second a future that is waited for here.
            bool ok = fromFile ? SignToolHelper::RunMergeFile(c.exe, sigFile.string(), in.string(),
                                                              out.string(), c.append, c.realFile)
                                     .ok
                               : SignToolHelper::TessraMerge(c.exe, ToBytes(c.sig), in.string(), out.string(),
                                                             c.append, c.realFile)
                                     .get();
            EXPECT_EQ(ok, c.ok);
            // The caller's file must be neither used up nor changed, even in the case where it
            // becomes the output.
            EXPECT_EQ(ReadFile(sigFile), c.sig);
            ASSERT_EQ(fs::exists(out), c.out.has_value());
            // An absent value is not equal to "record", so the failing cases skip both branches.
            if (c.out == "record") {
                std::string text = ReadFile(out);
                Record r = Parse(Bytes(text.begin(), text.end()));
                // The comparison starts at the fourth argument. Before it come the tool name,
                // -sigin and the path of the signature, which this test does not predict.
                std::vector<std::string> tail = {"-in", in.string(), "-out", out.string()};
                if (c.append) {
                    tail.push_back("-nest");
                }
                ASSERT_EQ(r.args.size(), 3 + tail.size());
                EXPECT_EQ(std::vector<std::string>(r.args.begin() + 3, r.args.end()), tail);
                EXPECT_EQ(r.mode, "700");
                EXPECT_EQ(r.payload, c.sig);
            } else if (c.out) {
                EXPECT_EQ(ReadFile(out), *c.out);
            }
            EXPECT_TRUE(TempIsEmpty());
        }
    }
}

// A failed run says why, for the log: the last line the tool wrote to its error output, cut
// short on a character boundary when it is long, or the error that kept it from running.
TEST_F(SignToolHelperTest, FailedRunsSayWhy) {
    // The file is written first and then made executable for its owner, so that it can be started
    // like a tool.
    auto script = [this](const std::string& name, const std::string& body) {
        fs::path p = Input(name, "#!/bin/sh\n" + body + "\n");
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    };
    // The output ends in an empty line, which must be passed over: the reason expected below is
    // the second line, not the first and not the blank one.
    const std::string says =
        script("says.sh", "printf 'first\\nno room for the signature\\n\\n' >&2; exit 3");
    const std::string silent = script("silent.sh", "exit 3");
    // 499 letters, then a two-byte character across the cut.
    const std::string loud = script(
        "loud.sh", "head -c 499 /dev/zero | tr '\\0' a >&2; printf '\\303\\251 and more\\n' >&2; exit 3");
    fs::path in = Input("in", "unsigned");
    const std::string out = (root_ / "signed.tmp").string();
    auto merge = [&](const std::string& exe) {
        return SignToolHelper::RunMerge(exe, ToBytes("sig"), in.string(), out, false).err;
    };
    auto stamp = [&](const std::string& exe, const std::string& server) {
        auto input = std::make_shared<tessra::StampInput>(std::make_shared<const Bytes>(ToBytes("sig")));
        return SignToolHelper::RunAddTimestamp(exe, server, input, 0).err;
    };
    struct Case {
        const char* name;
        std::string err;
        std::string expected;
    };
    // The runs take place while this table is being built, since the err column calls merge and
    // stamp. The loop below only compares texts.
    const Case cases[] = {
        {"merge, the tool says why", merge(says), "tessra-merge failed: no room for the signature"},
        {"merge, the tool says nothing", merge(silent), "tessra-merge failed"},
        {"merge, a long line", merge(loud), "tessra-merge failed: " + std::string(499, 'a')},
        {"time stamp, the tool says why", stamp(says, "http://standin/ok"),
         "tessra-add failed: no room for the signature"},
        {"time stamp, not an address", stamp(kTool, "ftp://127.0.0.1/"), "not an HTTP address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.err, c.expected);
    }
    // The wording of a start failure is left open, but it must contain the path of the tool.
    for (const std::string& err : {merge(kNoTool), stamp(kNoTool, "http://standin/ok")}) {
        EXPECT_NE(err.find(kNoTool), std::string::npos) << err;
    }
    EXPECT_EQ(merge(kTool), "");
    EXPECT_TRUE(TempIsEmpty());
}

// A digest or merge run past the tool time-out, or a time stamp whose race is called off, is
// ended and fails as a failed run does, its exchange folder gone.
TEST_F(SignToolHelperTest, RunsEndAtTheirLimits) {
    // Set before the first run, to bring the time-out down to one second for the hanging digest
    // and merge.
    tessra::test::ScopedEnv limit("TESSRA_TOOL_TIMEOUT", "1");
    const auto start = std::chrono::steady_clock::now();
    fs::path in = Input("in", "hang");
    auto [ok, err, dg] = SignToolHelper::TessraDigest(kTool, "sha256", in.string()).get();
    EXPECT_FALSE(ok);
    // The same text as for a tool that fails by itself, so callers see no difference between the
    // two.
    EXPECT_EQ(err, "获取 SHA256 摘要发生错误\n");
    EXPECT_TRUE(TempIsEmpty());

    fs::path out = root_ / "signed.tmp";
    EXPECT_FALSE(SignToolHelper::TessraMerge(kTool, ToBytes("hang"), in.string(), out.string(), false).get());
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(TempIsEmpty());

    tessra::CancellationTokenSource race;
    auto stamp =
        SignToolHelper::TessraAddTimestamp(kTool, "http://standin/hang", ToBytes("sig"), 0, race.Token());
    // Gives the tool time to start, so that the cancellation is meant to reach a run already under
    // way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    race.Cancel();
    auto [stamped, data, ms] = stamp.get();
    EXPECT_FALSE(stamped);
    EXPECT_FALSE(data);
    EXPECT_TRUE(TempIsEmpty());
    // A wide bound for all three runs together. It is far below the default time-out of 1800
    // seconds, so a limit that was ignored would show.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(SignToolSettingsTest, SecondsAreAPositiveWholeNumber) {
    using std::chrono::seconds;
    struct Case {
        std::optional<std::string> value;
        seconds expected;
    };
    // The whole text must be digits: a leading blank, a sign, a unit or a fraction gives the
    // default of 7, and so does zero. 999999999 is still accepted, while 1000000000 falls back to
    // 7.
    const Case cases[] = {
        {std::nullopt, seconds(7)}, {"", seconds(7)},    {"5", seconds(5)},
        {"0", seconds(7)},          {"-5", seconds(7)},  {" 5", seconds(7)},
        {"5s", seconds(7)},         {"1.5", seconds(7)}, {"999999999", seconds(999999999)},
        {"1000000000", seconds(7)},
    };
    for (const Case& c : cases) {
        tessra::test::ScopedEnv env("TESSRA_TEST_SECONDS", c.value);
        EXPECT_EQ(SignToolHelper::SecondsSetting("TESSRA_TEST_SECONDS", seconds(7)), c.expected)
            << c.value.value_or("(unset)");
    }
    // Removed from the environment so that a value set by whoever runs the tests cannot hide the
    // built-in default.
    tessra::test::ScopedEnv unset("TESSRA_TOOL_TIMEOUT", std::nullopt);
    EXPECT_EQ(SignToolHelper::ToolTimeout(), seconds(1800));
}

TEST_F(SignToolHelperTest, VerifySucceedsWithoutRunningAnythingHere) {
    // Neither the tool nor the file exists, so a success means that the call depended on neither
    // of them.
    auto [ok, err] = SignToolHelper::SigntoolVerify(kNoTool, (root_ / "missing.exe").string()).get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, "");
}

}  // namespace

namespace {

// Run by FoldersOfCallsStillRunningAtExitAreRemoved in a second copy of this program: ends the
// process while a time stamp is under way (a lost race that nobody waits for).
TEST(SignToolExitChild, DISABLED_EndsWhileATimestampIsUnderway) {
    auto* server = new tessra::test::TestServer;
    // Never destroyed: a promise destroyed at exit would release the handler, and the call would
    // end during exit instead of still running.
    static auto* never = new std::promise<void>;
    // No value is ever set, so the request stays unanswered. A promise hands out its future only
    // once, so this handler can serve a single request.
    server->Handle("POST", "/never", [](const auto&, auto&) { never->get_future().wait(); });
    // Kept on the heap and not deleted, so no destructor of the future runs before the process
    // ends.
    auto* pending = new std::future<tessra::AddTimestampResult>(
        SignToolHelper::TessraAddTimestamp(kTool, server->Url("/never"), ToBytes("sig"), 0));
    (void)pending;
    // Waits until the request has arrived, which proves that the tool is running and its exchange
    // folder is in use. Exit code 3 tells the parent that this point was not reached.
    std::exit(server->WaitForRequests(1) ? 0 : 3);
}

TEST(SignToolExitTest, FoldersOfCallsStillRunningAtExitAreRemoved) {
    tessra::test::TempDir root("sweep");
    tessra::test::ChildProcess child(
        {tessra::test::ChildProcess::SelfPath(),
         "--gtest_filter=SignToolExitChild.DISABLED_EndsWhileATimestampIsUnderway",
         "--gtest_also_run_disabled_tests"},
        {{"TMPDIR", root.Path().string()}});
    // Without this an empty folder would prove nothing, as the child might have ended before the
    // time stamp began.
    ASSERT_EQ(child.Wait(), 0) << child.Output();
    EXPECT_TRUE(fs::is_empty(root.Path()));
}

}  // namespace
