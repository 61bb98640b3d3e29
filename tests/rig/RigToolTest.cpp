/*
 * Runs the rig's signing tool as a child process and lets osslsigncode judge what comes out. A
 * program goes through digest, signature, optional time stamp, merge and verdict, and each step
 * hands the next a file path, so a step can only run once the one before it has written its
 * output. The signing step is played either by SignData, which calls osslsigncode, or by the
 * Authenticode functions in-process. The tests share one PKI and one path counter through
 * TheEnv(), while each test that needs a time-stamp authority starts its own, so request counts
 * don't mix.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/ProcessHelper.h"
#include "tests/rig/RigTestEnv.h"
#include "tests/rig/lib/Authenticode.h"
#include "tests/rig/lib/TsaServer.h"

namespace tessra::rig::test {
namespace {

namespace fs = std::filesystem;

// Digest and merge must both see this same file, because a signature fits only the program whose
// hash it holds. The tests read it and write their results elsewhere.
const std::string kSample = TESSRA_RIG_SAMPLE_EXE;

// What the service does with digest data: an Authenticode signature with the rig's code-signing
// certificate. signingTime (seconds since 1970) replaces the current time.
std::string SignData(const std::string& data, const std::string& sha, std::optional<long> signingTime = {}) {
    // The counter in Path keeps repeated calls with one sha apart, so earlier signatures stay
    // valid files while later ones are made.
    std::string out = TheEnv().Path(sha + ".p7");
    const PkiFiles& p = TheEnv().pki;
    std::vector<std::string> argv = {"osslsigncode", "sign",    "-certs", p.codeCert,
                                     "-key",         p.codeKey, "-h",     sha};
    if (signingTime) {
        argv.insert(argv.end(), {"-time", std::to_string(*signingTime)});
    }
    argv.insert(argv.end(), {"-in", data, "-out", out});
    RunResult r = Run(argv);
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and can't stand in
    // a function that returns one. After a failure the path still goes back, and the caller's next
    // step fails on it.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return out;
}

// Returns the path of the digest data for kSample, not its bytes: SignData wants a file for -in,
// and Digests reads the contents itself.
std::string Digest(const std::string& sha) {
    std::string out = TheEnv().Path(sha + ".dg");
    RunResult r = Tool({"tessra-digest", "-h", sha, "-in", kSample, "-out", out});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return out;
}

// A running authority for one test. The mode is set before Start, so the first request already
// meets it.
struct Tsa {
    TsaServer server{TheEnv().pki.tsaCert, TheEnv().pki.tsaKey, TheEnv().pki.caCert};
    explicit Tsa(TsaServer::Mode mode = TsaServer::Mode::Fast,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        server.SetMode(mode, delay);
        server.Start();
    }
};

TEST(RigTool, DigestOfEachAlgorithmSignsAndVerifies) {
    for (const char* sha : {"sha1", "sha256", "sha384", "sha512"}) {
        SCOPED_TRACE(sha);
        std::string sig = SignData(Digest(sha), sha);
        std::string out = TheEnv().Path("signed.exe");
        RunResult r = Tool({"tessra-merge", "-sigin", sig, "-in", kSample, "-out", out});
        // Stops the test here, as Verify would otherwise judge a file that was never properly
        // written.
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Verdict v = Verify(out);
        EXPECT_TRUE(v.ok) << v.output;
        EXPECT_EQ(v.signatures, 1);
        EXPECT_EQ(v.timestamps, 0);
    }
}

// The whole road of a two-digest job: both signatures time-stamped, the second nested.
TEST(RigTool, TimeStampedAndNestedSignaturesVerify) {
    Tsa tsa;
    std::string sig1 = SignData(Digest("sha1"), "sha1");
    std::string sig256 = SignData(Digest("sha256"), "sha256");
    std::string stamped1 = TheEnv().Path("stamped1.p7");
    // A blob with a single signature has only index 0.
    ASSERT_EQ(
        Tool({"tessra-add", "-ts", tsa.server.Url(), "-in", sig1, "-out", stamped1, "-index", "0"}).exitCode,
        0);
    std::string once = TheEnv().Path("once.exe");
    ASSERT_EQ(Tool({"tessra-merge", "-sigin", stamped1, "-in", kSample, "-out", once}).exitCode, 0);
    Verdict v1 = Verify(once);
    EXPECT_TRUE(v1.ok) << v1.output;
    EXPECT_EQ(v1.signatures, 1);
    EXPECT_EQ(v1.timestamps, 1);

    std::string twice = TheEnv().Path("twice.exe");
    // The input is the signed once.exe, and -nest keeps its signature and adds the new one. The
    // sha256 digest was taken from the unsigned sample and still fits, because an Authenticode
    // hash leaves out the checksum field and the attached signatures.
    RunResult nest = Tool({"tessra-merge", "-sigin", sig256, "-in", once, "-out", twice, "-nest"});
    ASSERT_EQ(nest.exitCode, 0) << nest.err;
    Verdict v2 = Verify(twice);
    EXPECT_TRUE(v2.ok) << v2.output;
    EXPECT_EQ(v2.signatures, 2);
    // Only the sha1 signature was stamped before its merge, so two signatures carry one stamp.
    EXPECT_EQ(v2.timestamps, 1);

    // The nested signature as one blob, stamped at index 1, merged into the unsigned file.
    std::string blob = TheEnv().Path("nested.p7");
    // The extracted blob is the outer sha1 signature with the sha256 one nested inside. Index 0
    // already has its stamp, which leaves index 1 to do.
    ASSERT_EQ(tessra::test::Run({"osslsigncode", "extract-signature", "-in", twice, "-out", blob}).exitCode,
              0);
    std::string blob1 = TheEnv().Path("nested1.p7");
    ASSERT_EQ(
        Tool({"tessra-add", "-ts", tsa.server.Url(), "-in", blob, "-out", blob1, "-index", "1"}).exitCode, 0);
    std::string fromBlob = TheEnv().Path("blob.exe");
    // No -nest here: the blob brings its nested signature along, so one plain merge into the
    // unsigned sample gives both.
    ASSERT_EQ(Tool({"tessra-merge", "-sigin", blob1, "-in", kSample, "-out", fromBlob}).exitCode, 0);
    Verdict v3 = Verify(fromBlob);
    EXPECT_TRUE(v3.ok) << v3.output;
    EXPECT_EQ(v3.signatures, 2);
    EXPECT_EQ(v3.timestamps, 2);
    // One request for each of the two tessra-add runs; merging and verifying ask the authority
    // nothing.
    EXPECT_EQ(tsa.server.requests(), 2);
}

// Appending to a file without a signature signs it, as a signing tool does.
TEST(RigTool, NestIntoAnUnsignedFileSignsIt) {
    std::string sig = SignData(Digest("sha256"), "sha256");
    std::string out = TheEnv().Path("nested-into-nothing.exe");
    RunResult r = Tool({"tessra-merge", "-sigin", sig, "-in", kSample, "-out", out, "-nest"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Verdict v = Verify(out);
    EXPECT_TRUE(v.ok) << v.output;
    EXPECT_EQ(v.signatures, 1);
}

TEST(RigTool, RefusesAnyOtherCommandLine) {
    // The input exists and is a real program, so a refusal comes from the command line and not
    // from a file that can't be read.
    std::string in = kSample, out = TheEnv().Path("never");
    // The option order is part of the contract: a digest line with -in before -h has all the right
    // parts and is still refused. So are an algorithm in capitals, a flag that belongs to another
    // command, and an index that is missing, negative or no number.
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"tessra-digest"},
        {"tessra-digest", "-h", "md5", "-in", in, "-out", out},
        {"tessra-digest", "-h", "SHA256", "-in", in, "-out", out},
        {"tessra-digest", "-in", in, "-h", "sha256", "-out", out},
        {"tessra-digest", "-h", "sha256", "-in", in, "-out", out, "-nest"},
        {"tessra-add", "-ts", "http://127.0.0.1:1/", "-in", in, "-out", out},
        {"tessra-add", "-ts", "http://127.0.0.1:1/", "-in", in, "-out", out, "-index", "x"},
        {"tessra-add", "-ts", "http://127.0.0.1:1/", "-in", in, "-out", out, "-index", "-1"},
        {"tessra-merge", "-sigin", in, "-in", in, "-out", out, "-append"},
        {"tessra-merge", "-sigin", in, "-in", in},
        {"sign", "-h", "sha256", "-in", in, "-out", out},
    };
    for (const auto& line : lines) {
        RunResult r = Tool(line);
        // 64 marks a command line the tool doesn't take, as distinct from 1 for a step that was
        // tried and failed.
        EXPECT_EQ(r.exitCode, 64) << testing::PrintToString(line);
    }
    // All the lines name the same output, so one look after the loop covers them all.
    EXPECT_FALSE(fs::exists(out));
}

TEST(RigTool, FailedStepExitsOneAndWritesNoOutput) {
    // Two authorities, so that the requests of each can be counted separately at the end.
    Tsa error(TsaServer::Mode::Error);
    Tsa reject(TsaServer::Mode::Reject);
    std::string notPe = TheEnv().Path("text.exe");
    ASSERT_TRUE(TryWriteFile(notPe, "just some text, not a program"));
    std::string sig = SignData(Digest("sha256"), "sha256");
    std::string other = TheEnv().Path("other.exe");
    // Bytes added at the end count in the Authenticode hash, so sig no longer fits this file,
    // although its headers are still those of the sample.
    ASSERT_TRUE(TryWriteFile(other, ReadFile(kSample) + std::string(512, '\0')));  // another file's hash

    struct Case {
        const char* name;
        std::vector<std::string> args;  // the output path is appended after "-out"
    };
    const std::vector<Case> cases = {
        {"digest of a file that is no program", {"tessra-digest", "-h", "sha256", "-in", notPe, "-out"}},
        {"digest of a missing file", {"tessra-digest", "-h", "sha256", "-in", notPe + ".missing", "-out"}},
        {"authority answers 500", {"tessra-add", "-ts", error.server.Url(), "-in", sig, "-out"}},
        {"authority rejects", {"tessra-add", "-ts", reject.server.Url(), "-in", sig, "-out"}},
        {"nobody listens", {"tessra-add", "-ts", "http://127.0.0.1:1/", "-in", sig, "-out"}},
        {"signature of another file", {"tessra-merge", "-sigin", sig, "-in", other, "-out"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh path for each case, so that a file found there could only come from this run.
        std::string out = TheEnv().Path("out");
        std::vector<std::string> args = c.args;
        args.push_back(out);
        // The tool wants -index after the output path, so it can't be part of the table's args. A
        // finished line reads tessra-add -ts URL -in sig -out out -index 0.
        if (args[0] == "tessra-add") {
            args.insert(args.end(), {"-index", "0"});
        }
        RunResult r = Tool(args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    // Exactly one request each: the tool doesn't try again after an error or a rejection.
    EXPECT_EQ(error.server.requests(), 1);
    EXPECT_EQ(reject.server.requests(), 1);
}

TEST(RigTsa, DelayedAuthorityAnswersAfterItsDelay) {
    constexpr auto kDelay = std::chrono::milliseconds(1200);
    Tsa slow(TsaServer::Mode::Delayed, kDelay);
    std::string sig = SignData(Digest("sha256"), "sha256");
    std::string out = TheEnv().Path("slow.p7");
    // The clock starts after digest and signature are made, so only the tool's run is measured.
    // steady_clock doesn't jump when the system time is changed.
    auto start = std::chrono::steady_clock::now();
    RunResult r = Tool({"tessra-add", "-ts", slow.server.Url(), "-in", sig, "-out", out, "-index", "0"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // A lower bound only, since starting the process and writing the file add to the 1200 ms.
    EXPECT_GE(took, kDelay);
    EXPECT_TRUE(fs::exists(out));
}

// A silent authority holds the request until it is stopped; stopping it ends the attempt.
TEST(RigTsa, SilentAuthorityNeverAnswersUntilStopped) {
    Tsa silent(TsaServer::Mode::Silent);
    std::string sig = SignData(Digest("sha256"), "sha256");
    std::string out = TheEnv().Path("silent.p7");
    // Declared outside the thread, which fills it by reference; it may be read only after the
    // join.
    RunResult r;
    // Tool blocks until its child ends, and the child waits for the authority, so the call needs a
    // thread of its own while this one stops the server.
    std::thread attempt([&] {
        r = Tool({"tessra-add", "-ts", silent.server.Url(), "-in", sig, "-out", out, "-index", "0"});
    });
    // Stop must come after the request has arrived. Otherwise the tool might find nobody
    // listening, and the test would pass without a silent authority ever holding a request.
    ASSERT_TRUE(silent.server.WaitForRequests(1, std::chrono::seconds(30)));
    silent.server.Stop();
    attempt.join();
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(fs::exists(out));
}

TEST(RigTsa, ParsesModes) {
    // mode and delayMs count only where ok is true; in the refused rows they are fillers.
    struct Case {
        const char* text;
        bool ok;
        TsaServer::Mode mode;
        int delayMs;
    };
    const Case cases[] = {
        {"fast", true, TsaServer::Mode::Fast, 0},      {"delay:2500", true, TsaServer::Mode::Delayed, 2500},
        {"error", true, TsaServer::Mode::Error, 0},    {"reject", true, TsaServer::Mode::Reject, 0},
        {"silent", true, TsaServer::Mode::Silent, 0},  {"delay:", false, TsaServer::Mode::Fast, 0},
        {"delay:-5", false, TsaServer::Mode::Fast, 0}, {"delay:99999999999", false, TsaServer::Mode::Fast, 0},
        {"Fast", false, TsaServer::Mode::Fast, 0},
    };
    for (const Case& c : cases) {
        TsaServer::Mode mode = TsaServer::Mode::Fast;
        // No starting value, so ParseMode has to set the delay for every text it accepts,
        // including those like "fast" where 0 is expected.
        std::chrono::milliseconds delay;
        EXPECT_EQ(TsaServer::ParseMode(c.text, mode, delay), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(mode, c.mode) << c.text;
            EXPECT_EQ(delay.count(), c.delayMs) << c.text;
        }
    }
}

// Pairs each algorithm name with the bytes to sign, in the order given. An empty file means the
// sample's digest data, made anew for each algorithm; otherwise each entry gets the whole contents
// of file, so two algorithms give two entries with equal bytes.
std::vector<Authenticode::Digest> Digests(const std::vector<std::string>& shas, const std::string& file) {
    std::vector<Authenticode::Digest> d;
    for (const std::string& sha : shas) {
        if (file.empty()) {
            d.push_back({sha, ReadFile(Digest(sha))});
        } else {
            d.push_back({sha, ReadFile(file)});
        }
    }
    return d;
}

// blob with a time stamp on signature number index, by the rig's tool.
std::string Stamped(const Tsa& tsa, const std::string& blob, size_t index) {
    std::string next = TheEnv().Path("blob.p7");
    RunResult r = Tool(
        {"tessra-add", "-ts", tsa.server.Url(), "-in", blob, "-out", next, "-index", std::to_string(index)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return next;
}

// osslsigncode's judgement of the sample program with blob attached.
Verdict MergedVerdict(const std::string& blob) {
    std::string out = TheEnv().Path("signed.exe");
    RunResult m = Tool({"tessra-merge", "-sigin", blob, "-in", kSample, "-out", out});
    EXPECT_EQ(m.exitCode, 0) << m.err;
    return Verify(out);
}

// The client's road with the service's one blob: stamp every index, merge once.
TEST(RigSigning, NestedBlobStampedAtEveryIndexVerifies) {
    Tsa tsa;
    const std::vector<std::vector<std::string>> sets = {
        {"sha256"}, {"sha1", "sha256"}, {"sha1", "sha256", "sha384", "sha512"}};
    for (const auto& shas : sets) {
        SCOPED_TRACE(testing::PrintToString(shas));
        tessra::test::TempDir work("rig-sign");
        Authenticode::Signed s =
            Authenticode::SignDigests(TheEnv().pki, Digests(shas, ""), work.Path().string());
        ASSERT_TRUE(s.ok) << s.err;
        std::string blob = TheEnv().Path("blob.p7");
        // SignDigests returns bytes, while the tool reads files.
        ASSERT_TRUE(TryWriteFile(blob, s.data));
        for (size_t i = 0; i < shas.size(); ++i) {
            blob = Stamped(tsa, blob, i);
        }
        Verdict v = MergedVerdict(blob);
        EXPECT_TRUE(v.ok) << v.output;
        EXPECT_EQ(v.signatures, static_cast<int>(shas.size()));
        EXPECT_EQ(v.timestamps, static_cast<int>(shas.size())) << v.output;
    }
}

// osslsigncode numbers nested signatures by signing time, in no fixed order within one second;
// the tool's numbers are the digests' whatever the times, and each stamp lands where it is asked,
// asking the authority once.
TEST(RigSigning, EachIndexStampsItsOwnDigestWhateverTheSigningTimes) {
    Tsa tsa;
    const std::vector<std::string> shas = {"sha1", "sha256", "sha384", "sha512"};
    // Same order as shas, in the spelling the verdict uses. The list is also in alphabetical
    // order, which the comparison with the sorted stamps below relies on.
    const std::vector<std::string> names = {"SHA1", "SHA256", "SHA384", "SHA512"};
    std::vector<std::string> digests;
    // The digests don't depend on the signing time, so one set serves all the orders.
    for (const std::string& sha : shas) {
        digests.push_back(Digest(sha));
    }
    // A minute back, so that even the largest offset, 3, gives a signing time 57 seconds before
    // now and none lies in the future.
    const long base = static_cast<long>(std::time(nullptr)) - 60;
    // Seconds after base at which each digest is signed.
    const std::vector<std::vector<long>> orders = {{0, 3, 2, 1}, {0, 0, 1, 1}, {0, 0, 0, 0}};
    // The first order signs the nested digests in reverse (sha512 at 1, sha384 at 2, sha256 at 3),
    // the second has ties in pairs, and the third gives all four the same second.
    for (const auto& order : orders) {
        SCOPED_TRACE(testing::PrintToString(order));
        std::vector<std::string> sigs;
        for (size_t i = 0; i < shas.size(); ++i) {
            sigs.push_back(ReadFile(SignData(digests[i], shas[i], base + order[i])));
        }
        // The first signature becomes the outer one and the rest are nested in it, in the order of
        // shas, which is the order the tool's indexes must follow.
        Authenticode::Signed s = Authenticode::Nest(sigs[0], {sigs.begin() + 1, sigs.end()});
        ASSERT_TRUE(s.ok) << s.err;
        std::string blob = TheEnv().Path("blob.p7");
        ASSERT_TRUE(TryWriteFile(blob, s.data));
        for (size_t i = 0; i < shas.size(); ++i) {
            blob = Stamped(tsa, blob, i);
            Verdict v = MergedVerdict(blob);
            std::vector<std::string> stamped = v.stamped;
            std::sort(stamped.begin(), stamped.end());
            // Checked after each stamp, not just at the end, when all four would be stamped
            // whatever the order. After i = 1 the set must be exactly SHA1 and SHA256, so a stamp
            // on the wrong signature shows at once.
            EXPECT_EQ(stamped, std::vector<std::string>(names.begin(), names.begin() + i + 1)) << v.output;
        }
    }
    // Three orders of four stamps make 12 requests.
    EXPECT_EQ(tsa.server.requests(), static_cast<int>(orders.size() * shas.size()));  // one per stamp
}

// Cabinets travel whole: the service returns the signed file, which the tool stamps in place.
TEST(RigSigning, CabinetSignedWholeAndStamped) {
    Tsa tsa;
    std::string cab = TheEnv().Path("sample.cab");
    RunResult c = tessra::test::Run({"gcab", "-c", "-n", cab, kSample});
    ASSERT_EQ(c.exitCode, 0) << c.err;
    tessra::test::TempDir work("rig-sign");
    // Both entries hold the whole cabinet, not digest data, and s.data is the signed cabinet
    // itself, so no merge follows.
    Authenticode::Signed s =
        Authenticode::SignFile(TheEnv().pki, Digests({"sha1", "sha256"}, cab), work.Path().string());
    ASSERT_TRUE(s.ok) << s.err;
    std::string file = TheEnv().Path("signed.cab");
    ASSERT_TRUE(TryWriteFile(file, s.data));
    for (int i = 0; i < 2; ++i) {
        // The same name gets a new number from Path, so input and output are different files.
        std::string next = TheEnv().Path("signed.cab");
        RunResult r = Tool(
            {"tessra-add", "-ts", tsa.server.Url(), "-in", file, "-out", next, "-index", std::to_string(i)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        file = next;
    }
    Verdict v = Verify(file);
    EXPECT_TRUE(v.ok) << v.output;
    EXPECT_EQ(v.signatures, 2);
    EXPECT_EQ(v.timestamps, 2);
}

TEST(RigSigning, NestRefusesWhatIsNoSignature) {
    Authenticode::Signed s = Authenticode::Nest("not DER at all", {"x"});
    EXPECT_FALSE(s.ok);
    // The reason must be filled in on failure, since callers print err to explain it.
    EXPECT_FALSE(s.err.empty());
}

// The tool takes the client's argument strings as the client's own splitter cuts them, paths
// with blanks included, and the merge line's trailing blank.
TEST(RigTool, AcceptsTheClientsArgumentStrings) {
    Tsa tsa;
    ::setenv("TESSRA_RIG_CA_FILE", TheEnv().pki.caCert.c_str(), 1);
    std::string dir = TheEnv().Path("with blank");
    fs::create_directories(dir);
    std::string in = dir + "/my program.exe";
    fs::copy_file(kSample, in);
    // Takes one argument string, where Tool takes a list, and passes no environment, which is why
    // the CA variable is set in this process above. get() waits for the tool to end, so each
    // step's output is there for the next.
    auto run = [](const std::string& args) {
        return ProcessHelper::RunProcessAsync(TESSRA_RIG_TOOL, args).get();
    };
    std::string dg = dir + "/digest 1", sig = dir + "/sig 1", stamped = dir + "/sig 2", out = dir + "/out 1";
    ASSERT_TRUE(run("tessra-digest -h sha256 -in \"" + in + "\" -out \"" + dg + "\"").ok);
    // SignData picks its own path, so the signature is copied to a name with a blank for the merge
    // to read.
    ASSERT_TRUE(TryWriteFile(sig, ReadFile(SignData(dg, "sha256"))));
    ProcessResult add =
        run("tessra-add -ts " + tsa.server.Url() + " -in \"" + sig + "\" -out \"" + stamped + "\" -index 0");
    ASSERT_TRUE(add.ok) << add.errOutput;
    // The blank after the last quote must not turn into an empty extra argument, because the tool
    // refuses any line it doesn't know.
    ProcessResult merge =
        run("tessra-merge -sigin \"" + stamped + "\" -in \"" + in + "\" -out \"" + out + "\" ");
    ASSERT_TRUE(merge.ok) << merge.errOutput;
    Verdict once = Verify(out);
    EXPECT_TRUE(once.ok) << once.output;
    EXPECT_EQ(once.timestamps, 1);

    std::string dg1 = dir + "/digest 2", sig1 = dir + "/sig 3", twice = dir + "/out 2";
    // The second digest comes from the unsigned program, yet its signature is nested into the
    // signed one.
    ASSERT_TRUE(run("tessra-digest -h sha1 -in \"" + in + "\" -out \"" + dg1 + "\"").ok);
    ASSERT_TRUE(TryWriteFile(sig1, ReadFile(SignData(dg1, "sha1"))));
    ProcessResult nest =
        run("tessra-merge -sigin \"" + sig1 + "\" -in \"" + out + "\" -out \"" + twice + "\" -nest");
    ASSERT_TRUE(nest.ok) << nest.errOutput;
    Verdict v = Verify(twice);
    EXPECT_TRUE(v.ok) << v.output;
    EXPECT_EQ(v.signatures, 2);
}

}  // namespace
}  // namespace tessra::rig::test
