// End-to-end figures of the client against the rig, printed with their goals:
//  1. a large image: the client's peak resident memory, its own share of the run's time (the
//     run minus the time spent in the signing tool, the authorities and the service: the signing
//     request and the upload), and the replacement of the source: the time from the end of the
//     merge to the completion line, and what the client wrote and read meanwhile;
//  2. four digests with a tool that takes about a second each, against one such run alone;
//  3. seven authorities of which one answers in 100 ms and the others in 2 s or never: the
//     time-stamp phase per digest;
//  4. cabinets, which travel whole: the client's peak memory over the file size and its CPU
//     over that of an image of the same size, all seven authorities raced.
// Usage: e2e_bench [MEGABYTES [CABINET_MB...]]   (the large image's size, default 500; the
// cabinets' sizes, default 30 and 100)
//
//        e2e_bench table [REPEATS [KIND:MB:DIGESTS]]   (default 3; one line of the table alone,
//        "cab:100:4" say; TESSRA_BENCH_TRACE=1 prints each run's resident memory over time)
// The whole-file table alone: cabinets of 10, 30 and 100 MB and catalogs of 3, 10 and 15 MB with
// one and with four digests, an image of 100 MB and an installer database beside them; the
// client's peak memory, its CPU and whether the signed file verifies, each the median of REPEATS
// runs. Then the client's CPU on the 100 MB cabinet against the work the protocol itself asks
// for on the same bytes, done here in one process: Base64 of the file for the check code and for
// the body, MD5 of the check code's JSON, AES-256-CBC and Base64 of the body, and Base64 decoding
// of the signed file the reply carries. Beside it, what the client must do that this reference
// leaves out, each measured the same way (TLS both ways, the client's end of loopback TCP,
// writing the signed file, the check before replacement with the record's SHA-256, the upload)
// or taken from the client's own runs (the time-stamp race: the client with all seven
// authorities less the client with "-t no"), and where the client's CPU goes by phase.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/AesHelper.h"
#include "helpers/Base64.h"
#include "service/BundleSettings.h"
#include "tests/e2e/lib/E2e.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestPki.h"

namespace tessra::e2e {
namespace {

using Clock = std::chrono::system_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Line {
    std::string text;
    Clock::time_point at;
    double cpuMs = 0;  // the client's own CPU time when it arrived, as last sampled
};

// The client's byte counts from /proc/PID/io: every read and write call, files and sockets alike.
struct IoSample {
    Clock::time_point at;
    long long rchar = 0, wchar = 0;
};

struct RssSample {
    Clock::time_point at;
    long kb = 0;
    double cpuMs = 0;  // the client's own CPU time then
};

struct Timed {
    int exitCode = -1;
    Clock::time_point start, end;
    std::vector<Line> lines;
    long peakKb = 0;
    std::vector<RssSample> rss;  // resident memory over time
    // The client's CPU time when `at` came, as last sampled before it.
    double CpuBefore(Clock::time_point at) const {
        double ms = 0;
        for (const RssSample& r : rss) {
            if (r.at > at) {
                break;
            }
            ms = r.cpuMs;
        }
        return ms;
    }
    // The highest resident memory sampled from `from` on.
    long PeakFrom(Clock::time_point from) const {
        long peak = 0;
        for (const RssSample& r : rss) {
            if (r.at >= from) {
                peak = std::max(peak, r.kb);
            }
        }
        return peak;
    }
    std::vector<IoSample> io;
    double cpuMs = 0;  // the client's own user and system time, its threads included, not its children

    double WallMs() const { return Ms(start, end); }
    // When the first line that begins with `prefix` arrived; the end when none did.
    Clock::time_point At(const std::string& prefix, std::size_t from = 0) const {
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].text.rfind(prefix, 0) == 0) {
                return lines[i].at;
            }
        }
        return end;
    }
    // The last sample taken at or before `at`.
    IoSample IoAt(Clock::time_point at) const {
        IoSample last{start, 0, 0};
        for (const IoSample& s : io) {
            if (s.at > at) {
                break;
            }
            last = s;
        }
        return last;
    }
    // The client's CPU time when that line arrived; the whole when none did.
    double CpuAt(const std::string& prefix) const {
        for (const Line& l : lines) {
            if (l.text.rfind(prefix, 0) == 0) {
                return l.cpuMs;
            }
        }
        return cpuMs;
    }
};

// utime and stime of /proc/PID/stat: the process alone, the children it waited for left out.
double OwnCpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses; the fields after it never do.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::stoll(field);
        } else if (i == 15) {
            stime = std::stoll(field);
        }
    }
    return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long StatusKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::stol(line.substr(field.size()));
        }
    }
    return 0;
}

long VmHWM(pid_t pid) {
    return StatusKb(pid, "VmHWM:");
}

bool ReadIo(pid_t pid, IoSample& out) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    bool r = false, w = false;
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("rchar:", 0) == 0) {
            out.rchar = std::stoll(line.substr(6));
            r = true;
        } else if (line.rfind("wchar:", 0) == 0) {
            out.wchar = std::stoll(line.substr(6));
            w = true;
        }
    }
    return r && w;
}

// The client with its lines time-stamped as they arrive, its own peak memory (VmHWM: the client
// alone, not the tools it starts) and its byte counts over time.
Timed RunTimed(const Session& s, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Rig::ClientProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    Timed t;
    t.start = Clock::now();
    test::ChildProcess client(argv, s.ChildEnv());
    const pid_t pid = client.Pid();
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    std::atomic<double> cpu{0};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), VmHWM(pid));
            if (const long kb = StatusKb(pid, "VmRSS:"); kb > 0) {
                t.rss.push_back({Clock::now(), kb, cpu.load()});
            }
            IoSample io{Clock::now()};
            if (ReadIo(pid, io)) {
                t.io.push_back(io);
            }
            cpu = OwnCpuMs(pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::size_t split = 0;  // how much of the output is in t.lines
    while (client.ReadSome()) {
        const Clock::time_point now = Clock::now();
        const std::string& out = client.Output();
        for (std::size_t nl; (nl = out.find('\n', split)) != std::string::npos; split = nl + 1) {
            t.lines.push_back({out.substr(split, nl - split), now, cpu.load()});
        }
    }
    // Not reaped yet, so its own times can still be read.
    client.WaitUntilEnded();
    t.cpuMs = OwnCpuMs(pid);
    // The sampler stops before the client is reaped: reading a reaped process's files fails.
    done = true;
    sampler.join();
    t.exitCode = client.Wait();
    t.end = Clock::now();
    t.peakKb = peak;
    return t;
}

// The signing tool behind a wrapper that logs when each of its runs started and ended and what it
// read and wrote (the client's own counts take in a tool's once the tool has ended), and that
// first sleeps for `sleep` (a shell duration) before a digest.
std::string InstallTimedTool(Session& s, const std::string& sleep = "") {
    const std::string log = s.rig.folder() + "/tool-times";
    std::string script = "s=$(date +%s%N)\n";
    if (!sleep.empty()) {
        script += "[ \"$1\" = tessra-digest ] && sleep " + sleep + "\n";
    }
    script += "\"$TOOL\" \"$@\"; rc=$?\nio=$(awk '/^[rw]char/ { printf \"%s \", $2 }' /proc/$$/io)\n";
    script += "echo \"$1 $s $(date +%s%N) $io\" >> '" + log + "'\nexit $rc";
    s.InstallTool(script);
    return log;
}

struct Interval {
    double from, to;  // ms after the run's start
};

struct ToolRun {
    std::string command;
    Clock::time_point from, to;
    long long rchar = 0, wchar = 0;
};

std::vector<ToolRun> ToolRuns(const std::string& log) {
    std::vector<ToolRun> out;
    std::ifstream in(log);
    std::string cmd;
    long long a = 0, b = 0, r = 0, w = 0;
    while (in >> cmd >> a >> b >> r >> w) {
        auto ta = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(a)));
        auto tb = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(b)));
        out.push_back({cmd, ta, tb, r, w});
    }
    return out;
}

std::vector<Interval> ToolIntervals(const std::vector<ToolRun>& runs, Clock::time_point start) {
    std::vector<Interval> out;
    for (const ToolRun& r : runs) {
        out.push_back({Ms(start, r.from), Ms(start, r.to)});
    }
    return out;
}

double UnionMs(std::vector<Interval> v) {
    std::sort(v.begin(), v.end(), [](const Interval& x, const Interval& y) { return x.from < y.from; });
    double total = 0, from = 0, to = -1;
    for (const Interval& i : v) {
        if (i.from > to) {
            total += std::max(0.0, to - from);
            from = i.from;
            to = i.to;
        } else {
            to = std::max(to, i.to);
        }
    }
    return total + std::max(0.0, to - from);
}

void Report(const char* what, double value, const char* unit, double goal, bool below = true) {
    bool met = below ? value < goal : value > goal;
    std::printf("  %-58s %10.2f %-4s goal %s %.2f  %s\n", what, value, unit, below ? "<" : ">", goal,
                met ? "met" : "MISSED");
}

void LargeImage(std::size_t megabytes) {
    Session s;
    const std::string log = InstallTimedTool(s);
    const std::string file = s.rig.CopySample("large.exe");
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        std::mt19937_64 noise(7);
        std::vector<std::uint64_t> chunk(1 << 17);
        for (std::size_t done = 0; done < megabytes; ++done) {
            for (std::size_t i = 0; i < chunk.size() / 8; ++i) {
                chunk[i] = noise();
            }
            out.write(reinterpret_cast<const char*>(chunk.data()), 1 << 20);
        }
    }
    Timed t = RunTimed(s, {file, "-key", Rig::kDemoKey, "-t", "DigiCert"});
    if (t.exitCode != 0) {
        std::printf("large image: the client exited with %d\n", t.exitCode);
        for (const Line& l : t.lines) {
            std::printf("    %s\n", l.text.c_str());
        }
        return;
    }
    const double wall = t.WallMs();
    const std::vector<ToolRun> runs = ToolRuns(log);
    std::vector<Interval> external = ToolIntervals(runs, t.start);
    const double request = Ms(t.start, t.At("正在请求服务器签名"));
    const double stamps = Ms(t.start, t.At("正在添加时间戳"));
    external.push_back({request, stamps});
    // The upload waits on the service's receiving end, which is slower than the client's sending
    // (curl takes longer for the same bytes to the rig), so it counts as the service's time.
    external.push_back({Ms(t.start, t.At("正在上传存档")), wall});
    const double outside = UnionMs(external);
    std::printf("Large image (%zu MB + the sample), one digest, one authority:\n", megabytes);
    std::printf("  wall %.0f ms; in the tool, the authorities and the service %.0f ms\n", wall, outside);
    std::printf(
        "  phases (ms): tools and fingerprint %.0f | digest %.0f | signing request %.0f | "
        "time stamp and merge %.0f | overwrite, report, verify %.0f | upload %.0f\n",
        Ms(t.start, t.At("正在计算摘要")), Ms(t.At("正在计算摘要"), t.At("正在请求服务器签名")),
        Ms(t.At("正在请求服务器签名"), t.At("正在添加时间戳")),
        Ms(t.At("正在添加时间戳"), t.At("正在覆盖文件")), Ms(t.At("正在覆盖文件"), t.At("签名完成")),
        Ms(t.At("正在上传存档"), t.end));
    Report("peak resident memory of the client", static_cast<double>(t.peakKb) / 1024, "MB", 64);
    Report("the client's own share of the wall time", 100 * (wall - outside) / wall, "%", 25);

    // The replacement: from the merge's end to the completion line (the check of the merged
    // file, the record's digest, putting it in place and the report).
    Clock::time_point merged = t.start;
    for (const ToolRun& r : runs) {
        if (r.command == "tessra-merge") {
            merged = r.to;
        }
    }
    const Clock::time_point completed = t.At("签名完成");
    const IoSample before = t.IoAt(merged), after = t.IoAt(completed);
    double wrote = static_cast<double>(after.wchar - before.wchar);
    double read = static_cast<double>(after.rchar - before.rchar);
    for (const ToolRun& r : runs) {
        if (r.to >= before.at && r.to <= after.at) {
            wrote -= static_cast<double>(r.wchar);
            read -= static_cast<double>(r.rchar);
        }
    }
    const double mb = static_cast<double>(megabytes);
    std::printf("  replacement %.0f ms: the client wrote %.1f MB and read %.1f MB meanwhile\n",
                Ms(merged, completed), wrote / (1 << 20), read / (1 << 20));
    Report("replacement time per MB of the image", Ms(merged, completed) / mb, "ms", 2.5);
    Report("bytes the client wrote in the replacement, per MB of the image", wrote / (1 << 20) / mb, "MB",
           0.01);
}

void FourSlowDigests() {
    Session s;
    const std::string log = InstallTimedTool(s, "1");
    const std::string file = s.rig.CopySample();
    // One digest alone, as the tool does it.
    const std::string out = s.rig.folder() + "/one.dg";
    auto a = Clock::now();
    test::RunResult one =
        test::Run({s.SigningToolPath(), "tessra-digest", "-h", "sha256", "-in", file, "-out", out});
    const double single = Ms(a, Clock::now());
    if (one.exitCode != 0) {
        std::printf("digests: the tool failed: %s\n", one.err.c_str());
        return;
    }
    Timed t =
        RunTimed(s, {file, "-key", Rig::kDemoKey, "-sha1", "-sha256", "-sha384", "-sha512", "-t", "no"});
    if (t.exitCode != 0) {
        std::printf("digests: the client exited with %d\n", t.exitCode);
        return;
    }
    const double phase = Ms(t.At("正在计算摘要"), t.At("正在请求服务器签名"));
    std::printf("Four digests, the tool taking about 1 s each:\n");
    std::printf("  one digest alone %.0f ms; the digest phase of four %.0f ms\n", single, phase);
    Report("digest phase over the slowest single run", phase / single, "x", 1.3);
}

void FastAndSlowAuthorities() {
    Rig::Options o;
    o.authorities = {{"DigiCert", "delay:2000"}, {"Microsoft", "silent"}, {"GlobalSign", "delay:2000"},
                     {"Certum", "delay:100"},    {"SSL.com", "silent"},   {"GlobalTrust", "delay:2000"},
                     {"Sectigo", "silent"}};
    Session s(o);
    InstallTimedTool(s);
    const std::string file = s.rig.CopySample();
    Timed t = RunTimed(s, {file, "-key", Rig::kDemoKey, "-sha1", "-sha256"});
    if (t.exitCode != 0) {
        std::printf("authorities: the client exited with %d\n", t.exitCode);
        return;
    }
    const double phase = Ms(t.At("正在添加时间戳"), t.At("正在覆盖文件"));
    std::printf("Seven authorities, one answering in 100 ms, three in 2 s, three never; two digests:\n");
    std::printf("  time-stamp phase %.0f ms; the whole run %.0f ms\n", phase, t.WallMs());
    Report("time-stamp phase per digest", phase / 2, "ms", 300);
}

// Appends `megabytes` MB of noise, which no compression shrinks.
void AppendNoise(const std::string& file, std::size_t megabytes, unsigned seed) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    std::mt19937_64 noise(seed);
    std::vector<std::uint64_t> chunk((1 << 20) / 8);
    for (std::size_t done = 0; done < megabytes; ++done) {
        for (std::uint64_t& v : chunk) {
            v = noise();
        }
        out.write(reinterpret_cast<const char*>(chunk.data()), 1 << 20);
    }
}

// One run with an empty quick list (all seven authorities raced) and the default digest.
Timed SignRaced(Session& s, const std::string& file, const char* what) {
    Timed t = RunTimed(s, {file, "-key", Rig::kDemoKey});
    if (t.exitCode != 0) {
        std::printf("%s: the client exited with %d\n", what, t.exitCode);
        for (const Line& l : t.lines) {
            std::printf("    %s\n", l.text.c_str());
        }
    }
    return t;
}

// A cabinet travels whole to the service and back, and every authority gets the whole signed
// file: the client's peak memory against the file's size, and its CPU against that of an image
// of the same size signed the same way.
void Cabinet(std::size_t megabytes) {
    Session cabSession;
    const std::string dir = cabSession.rig.folder() + "/files";
    std::filesystem::create_directories(dir);
    const std::string payload = dir + "/payload.bin", cab = dir + "/payload.cab";
    AppendNoise(payload, megabytes, 11);
    if (test::RunResult made = test::Run({"gcab", "-c", "-n", cab, payload}); made.exitCode != 0) {
        std::printf("cabinet: gcab failed: %s\n", made.err.c_str());
        return;
    }
    std::filesystem::remove(payload);
    const double size = static_cast<double>(std::filesystem::file_size(cab)) / (1 << 20);
    Timed c = SignRaced(cabSession, cab, "cabinet");
    if (c.exitCode != 0) {
        return;
    }
    const rig::Authenticode::Verdict v = cabSession.rig.Verify(cab);

    Session peSession;
    const std::string image = peSession.rig.CopySample("same-size.exe");
    AppendNoise(image, megabytes, 7);
    Timed p = SignRaced(peSession, image, "image");
    if (p.exitCode != 0) {
        return;
    }
    const double peak = static_cast<double>(c.peakKb) / 1024;
    std::printf("Cabinet of %.1f MB, one digest, seven authorities raced%s:\n", size,
                v.ok ? "" : " (the signed file does NOT verify)");
    std::printf(
        "  cabinet: peak %.0f MB, CPU %.2f s, wall %.1f s | image of %zu MB: peak %.0f MB, CPU %.2f s\n",
        peak, c.cpuMs / 1000, c.WallMs() / 1000, megabytes, static_cast<double>(p.peakKb) / 1024,
        p.cpuMs / 1000);
    const char* marks[] = {"正在计算摘要", "正在请求服务器签名", "正在添加时间戳",
                           "正在覆盖文件", "签名完成",           "正在上传存档"};
    std::printf("  cabinet phases, wall / CPU (ms): start %.0f / %.0f", Ms(c.start, c.At(marks[0])),
                c.CpuAt(marks[0]));
    const char* names[] = {"digest", "signing request", "time stamps and merge", "overwrite, report, verify",
                           "to the upload"};
    for (std::size_t i = 0; i + 1 < std::size(marks); ++i) {
        std::printf(" | %s %.0f / %.0f", names[i], Ms(c.At(marks[i]), c.At(marks[i + 1])),
                    c.CpuAt(marks[i + 1]) - c.CpuAt(marks[i]));
    }
    std::printf(" | upload %.0f / %.0f\n", Ms(c.At(marks[5]), c.end), c.cpuMs - c.CpuAt(marks[5]));
    Report("cabinet: client peak memory over the file size", peak / size, "x", 3 + 32 / size);
    Report("cabinet: client CPU over an image's of the same size", c.cpuMs / p.cpuMs, "x", 2);
}

// One file of the table: what it is, how to make it, and the goal for the client's memory.
struct TableFile {
    std::string kind;  // "cab", "cat", "exe", "msi"
    std::size_t megabytes;
};

// Makes the file to sign in `dir`; "" when a tool failed (said on the console).
std::string MakeTableFile(Session& s, const TableFile& f, const std::string& dir) {
    std::filesystem::create_directories(dir);
    const std::string payload = dir + "/payload.bin";
    if (f.kind == "exe") {
        const std::string image = s.rig.CopySample("table.exe");
        AppendNoise(image, f.megabytes, 7);
        return image;
    }
    if (f.kind == "msi") {
        return MakeInstaller(dir + "/table.msi");
    }
    AppendNoise(payload, f.megabytes, 11);
    std::string file;
    if (f.kind == "cab") {
        file = MakeCabinet(dir + "/table.cab", payload);
    } else {
        file = MakeCatalog(dir + "/table.cat", payload);
    }
    std::filesystem::remove(payload);
    return file;
}

// The request lets go of its data once the answer's headers have arrived; on loopback that is
// well within this.
constexpr int kReplyWindowDelayMs = 100;

struct TableRun {
    bool ok = false;
    bool verified = false;
    double peakMb = 0, cpuS = 0, wallS = 0;
    double replyPeakMb = 0;  // resident memory from the signing answer on
    double replyCpuS = 0;    // the client's CPU from the signing answer on
    std::string why;         // the failure line, when it failed
    std::uintmax_t signedBytes = 0;
    // The client's CPU by phase, from its progress lines: up to the request, the request and
    // the reply, the time stamps with the merge and the check before replacement, the
    // replacement with the record and the report, the upload.
    double phaseS[5] = {};
    double checkS = 0;       // the check before replacement done here on the signed file (on request)
    double uploadReadS = 0;  // the upload's read of the signed file, done here (on request)
    double losersS = 0;      // removing the losing time-stamp attempts' outputs, done here (on request)
};

double CheckS(const std::string& merged, const std::string& source);
double ReadS(const std::string& file);
double LosersS(Session& s, const std::string& signedFile);

TableRun SignForTable(const TableFile& f, int digests, bool stamps = true, bool measureCheck = false) {
    Session s;
    TableRun r;
    const std::string file = MakeTableFile(s, f, s.rig.folder() + "/files");
    if (file.empty()) {
        r.why = "the file could not be made";
        return r;
    }
    std::vector<std::string> args = {file, "-key", Rig::kDemoKey};
    if (digests == 4) {
        args.insert(args.end(), {"-sha1", "-sha256", "-sha384", "-sha512"});
    }
    if (!stamps) {
        args.insert(args.end(), {"-t", "no"});
    }
    Timed t = RunTimed(s, args);
    {
        const double request = t.CpuAt("正在请求服务器签名"), checked = t.CpuAt("正在覆盖文件");
        // With "-t no" no time-stamp line comes: the reply then runs on to the merge.
        const double replied = stamps ? t.CpuAt("正在添加时间戳") : checked;
        const double marks[] = {0, request, replied, checked, t.CpuAt("正在上传存档"), t.cpuMs};
        for (int i = 0; i < 5; ++i) {
            r.phaseS[i] = std::max(0.0, marks[i + 1] - marks[i]) / 1000;
        }
    }
    r.peakMb = static_cast<double>(t.peakKb) / 1024;
    const auto answers = s.rig.service().SignAnswerTimes();
    const auto from =
        answers.empty() ? t.end : answers.front() + std::chrono::milliseconds(kReplyWindowDelayMs);
    r.replyPeakMb = static_cast<double>(t.PeakFrom(from)) / 1024;
    r.replyCpuS = answers.empty() ? 0 : (t.cpuMs - t.CpuBefore(answers.front())) / 1000;
    if (std::getenv("TESSRA_BENCH_TRACE") != nullptr) {
        for (const RssSample& x : t.rss) {
            std::printf("    %+8.0f ms %8.1f MB\n", Ms(answers.empty() ? t.start : answers.front(), x.at),
                        static_cast<double>(x.kb) / 1024);
        }
    }
    r.cpuS = t.cpuMs / 1000;
    r.wallS = t.WallMs() / 1000;
    r.ok = t.exitCode == 0;
    if (!r.ok) {
        for (const Line& l : t.lines) {
            if (l.text.find("签名失败") != std::string::npos) {
                r.why = l.text.substr(0, 160);
            }
        }
        if (r.why.empty()) {
            r.why = "exit status " + std::to_string(t.exitCode);
        }
        return r;
    }
    r.signedBytes = std::filesystem::file_size(file);
    r.verified = f.kind == "msi" || s.rig.Verify(file).ok;
    if (measureCheck) {
        // The signed file stands for both the merged file and its source: the same lengths.
        r.checkS = CheckS(file, file);
        r.uploadReadS = ReadS(file);
        // Every digest's race leaves as many, of the same file.
        r.losersS = LosersS(s, file) * digests;
    }
    return r;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ProcessCpuS() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The protocol's own work on a file of `bytes` bytes signed with `digests` digests whose reply
// carries `signedBytes` bytes, in CPU seconds of this process. The file is noise made here: the
// cost of these steps depends on the length alone.
struct ProtocolWork {
    double requestS = 0;  // check code and body
    double replyS = 0;    // decoding the signed file
    double tlsS = 0;      // AES-256-GCM of the body and of the reply, as TLS 1.3 adds on the wire
};

// AES-256-GCM over `bytes` bytes in pieces, in CPU seconds.
double GcmS(std::uintmax_t bytes, const Bytes& chunk) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char key[32] = {1}, iv[12] = {2};
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    Bytes out(chunk.size() + 16);
    const double start = ProcessCpuS();
    for (std::uintmax_t done = 0; done < bytes; done += chunk.size()) {
        int n = 0;
        EVP_EncryptUpdate(ctx, out.data(), &n, chunk.data(),
                          static_cast<int>(std::min<std::uintmax_t>(chunk.size(), bytes - done)));
    }
    const double s = ProcessCpuS() - start;
    EVP_CIPHER_CTX_free(ctx);
    return s;
}

ProtocolWork ProtocolWorkS(std::uintmax_t bytes, int digests, std::uintmax_t signedBytes) {
    constexpr std::size_t kChunk = 3 << 20;  // a multiple of three: Base64 pieces join cleanly
    std::mt19937_64 noise(5);
    Bytes chunk(kChunk);
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        const std::uint64_t v = noise();
        std::memcpy(chunk.data() + i, &v, 8);
    }
    volatile std::uint8_t sink = 0;
    const double start = ProcessCpuS();
    // The check code: the Base64 of the file, and the MD5 of the JSON that holds it once per digest.
    {
        EVP_MD_CTX* md5 = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
        Base64Encoder b64;
        std::string text;
        for (std::uintmax_t done = 0; done < bytes; done += kChunk) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(kChunk, bytes - done));
            text.clear();
            b64.Update(chunk.data(), n, text);
            for (int d = 0; d < digests; ++d) {
                EVP_DigestUpdate(md5, text.data(), text.size());
            }
        }
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(md5, out, &len);
        EVP_MD_CTX_free(md5);
        sink = sink ^ out[0];
    }
    // The body: the Base64 of the file again, the JSON encrypted and the cipher text in Base64.
    {
        AesCbcEncryptor aes(BundleSettings::Key(), BundleSettings::IV());
        Base64Encoder file64, body64;
        std::string text, body;
        Bytes cipher;
        for (std::uintmax_t done = 0; done < bytes; done += kChunk) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(kChunk, bytes - done));
            text.clear();
            file64.Update(chunk.data(), n, text);
            for (int d = 0; d < digests; ++d) {
                cipher.clear();
                aes.Update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), cipher);
                body.clear();
                body64.Update(cipher.data(), cipher.size(), body);
            }
        }
        cipher.clear();
        aes.Final(cipher);
        body64.Update(cipher.data(), cipher.size(), body);
        body64.Final(body);
        sink = sink ^ static_cast<std::uint8_t>(body.empty() ? 0 : body.back());
    }
    const double encoded = ProcessCpuS();
    // The reply: the signed file's Base64 decoded. Its text is made outside the measured time.
    double decodeS = 0;
    {
        const std::string text =
            Base64::Encode(std::string_view(reinterpret_cast<const char*>(chunk.data()), kChunk));
        for (std::uintmax_t done = 0; done < signedBytes; done += kChunk) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uintmax_t>(kChunk, signedBytes - done));
            const double a = ProcessCpuS();
            const Bytes decoded = Base64::Decode(std::string_view(text).substr(0, (n + 2) / 3 * 4));
            decodeS += ProcessCpuS() - a;
            sink = sink ^ decoded[0];
        }
    }
    (void)sink;
    ProtocolWork w;
    w.requestS = encoded - start;
    w.replyS = decodeS;
    const std::uintmax_t body = (bytes + 2) / 3 * 4 * static_cast<std::uintmax_t>(digests) * 4 / 3;
    const std::uintmax_t reply = (signedBytes + 2) / 3 * 4;
    w.tlsS = GcmS(body + reply, chunk);
    return w;
}

// This thread's own user and system time, in seconds.
double ThreadCpuS() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A TLS 1.3 record as it travels: 16 KiB of data, its 5-byte header, the content type and the tag.
constexpr std::size_t kTlsRecord = 16384 + 5 + 1 + 16;

// The client's end of loopback TCP, in CPU seconds of the threads that stand for it: `out` bytes
// sent a record at a time, then `in` bytes received a record at a time, header first, as OpenSSL
// reads them. The other end runs on a thread of its own, not counted: it is the service's. Returns
// a negative value when the connection cannot be made.
double LoopbackClientS(std::uintmax_t out, std::uintmax_t in) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        return -1;
    }
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(listener);
        return -1;
    }
    const int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    std::vector<char> buffer(kTlsRecord, 'x');
    auto sendAll = [](int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    };
    auto recvAll = [](int fd, char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::recv(fd, data, size, 0);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    };
    std::thread peer([&] {
        std::vector<char> room(256 * 1024);
        for (std::uintmax_t got = 0; got < out;) {
            const ssize_t n = ::recv(server, room.data(), room.size(), 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::uintmax_t>(n);
        }
        for (std::uintmax_t sent = 0; sent < in; sent += room.size()) {
            if (!sendAll(server, room.data(),
                         static_cast<std::size_t>(std::min<std::uintmax_t>(room.size(), in - sent)))) {
                break;
            }
        }
    });
    const double start = ThreadCpuS();
    for (std::uintmax_t sent = 0; sent < out; sent += kTlsRecord) {
        sendAll(client, buffer.data(),
                static_cast<std::size_t>(std::min<std::uintmax_t>(kTlsRecord, out - sent)));
    }
    for (std::uintmax_t got = 0; got < in; got += kTlsRecord) {
        const std::size_t record = static_cast<std::size_t>(std::min<std::uintmax_t>(kTlsRecord, in - got));
        const std::size_t head = std::min<std::size_t>(5, record);
        if (!recvAll(client, buffer.data(), head) || !recvAll(client, buffer.data(), record - head)) {
            break;
        }
    }
    const double s = ThreadCpuS() - start;
    peer.join();
    ::close(client);
    ::close(server);
    return s;
}

double ThreadClockS() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// TLS as the client does it, through OpenSSL's TLS 1.3 with the cipher it chooses, in CPU
// seconds of the client's end alone: `out` bytes written 64 KiB at a time, as libcurl hands its
// upload buffer over, then `in` bytes read into 100 KiB, as it reads a reply. The two ends meet
// through a pair of memory buffers, so no socket is involved; the service's end is not counted.
// Negative when the connection cannot be made.
double TlsClientS(std::uintmax_t out, std::uintmax_t in) {
    test::TestPki pki;
    SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
    double spent = -1;
    if (serverCtx != nullptr && clientCtx != nullptr &&
        SSL_CTX_use_certificate_chain_file(serverCtx, pki.Files().tlsCert.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(serverCtx, pki.Files().tlsKey.c_str(), SSL_FILETYPE_PEM) == 1) {
        SSL* server = SSL_new(serverCtx);
        SSL* client = SSL_new(clientCtx);
        BIO *clientBio = nullptr, *serverBio = nullptr;
        BIO_new_bio_pair(&clientBio, 256 * 1024, &serverBio, 256 * 1024);
        SSL_set_bio(client, clientBio, clientBio);
        SSL_set_bio(server, serverBio, serverBio);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        std::vector<char> sink(256 * 1024);
        // Moves whatever the other end can take; the server's share is not counted.
        auto serverRead = [&] {
            while (SSL_read(server, sink.data(), static_cast<int>(sink.size())) > 0) {
            }
        };
        bool ok = true;
        for (int step = 0; step < 100 && (!SSL_is_init_finished(client) || !SSL_is_init_finished(server));
             ++step) {
            SSL_do_handshake(client);
            SSL_do_handshake(server);
        }
        ok = SSL_is_init_finished(client) && SSL_is_init_finished(server);
        std::vector<char> piece(64 * 1024, 'b');
        double clientS = 0;
        for (std::uintmax_t sent = 0; ok && sent < out;) {
            const int want = static_cast<int>(std::min<std::uintmax_t>(piece.size(), out - sent));
            const double a = ThreadClockS();
            const int n = SSL_write(client, piece.data(), want);
            clientS += ThreadClockS() - a;
            if (n > 0) {
                sent += static_cast<std::uintmax_t>(n);
            } else if (SSL_get_error(client, n) != SSL_ERROR_WANT_WRITE) {
                ok = false;
            }
            serverRead();
        }
        std::vector<char> room(100 * 1024);
        for (std::uintmax_t got = 0, sent = 0; ok && got < in;) {
            while (sent < in) {
                const int want = static_cast<int>(std::min<std::uintmax_t>(piece.size(), in - sent));
                const int n = SSL_write(server, piece.data(), want);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::uintmax_t>(n);
            }
            const double a = ThreadClockS();
            int n = 0;
            while ((n = SSL_read(client, room.data(), static_cast<int>(room.size()))) > 0) {
                got += static_cast<std::uintmax_t>(n);
            }
            clientS += ThreadClockS() - a;
            if (SSL_get_error(client, n) != SSL_ERROR_WANT_READ) {
                ok = false;
            }
        }
        if (ok) {
            spent = clientS;
        }
        SSL_free(client);
        SSL_free(server);
    }
    ERR_clear_error();
    SSL_CTX_free(clientCtx);
    SSL_CTX_free(serverCtx);
    return spent;
}

// Writing `bytes` bytes of signed data into a new file in `folder`, in writes of 256 KiB as the
// reply's reader makes them, and removing it again, in CPU seconds.
double SignedFileWriteS(std::uintmax_t bytes, const std::string& folder) {
    const std::string path = folder + "/signed-write.tmp";
    std::vector<char> piece(256 * 1024, 's');
    const double start = ProcessCpuS();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return 0;
    }
    for (std::uintmax_t done = 0; done < bytes; done += piece.size()) {
        if (::write(fd, piece.data(),
                    static_cast<std::size_t>(std::min<std::uintmax_t>(piece.size(), bytes - done))) < 0) {
            break;
        }
    }
    ::close(fd);
    ::unlink(path.c_str());
    return ProcessCpuS() - start;
}

// Reads a file whole in pieces of 64 KiB, handing each to `each`.
template <class F>
void ReadPieces(const std::string& path, F&& each) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::vector<unsigned char> piece(64 * 1024);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, piece.data(), piece.size(), at);
        if (n <= 0) {
            break;
        }
        each(piece.data(), static_cast<std::size_t>(n));
        at += n;
    }
    ::close(fd);
}

// The check before replacement at its least: the merged file read with its SHA-256 for the
// record, and the source read beside it, in CPU seconds.
double CheckS(const std::string& merged, const std::string& source) {
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    const double start = ProcessCpuS();
    ReadPieces(merged, [sha](const unsigned char* data, std::size_t n) { EVP_DigestUpdate(sha, data, n); });
    volatile unsigned char sink = 0;
    ReadPieces(source, [&sink](const unsigned char* data, std::size_t) { sink = sink ^ data[0]; });
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha, md, &len);
    const double s = ProcessCpuS() - start;
    EVP_MD_CTX_free(sha);
    return s;
}

// Reading the file whole, in CPU seconds.
double ReadS(const std::string& file) {
    volatile unsigned char sink = 0;
    const double start = ProcessCpuS();
    ReadPieces(file, [&sink](const unsigned char* data, std::size_t) { sink = sink ^ data[0]; });
    return ProcessCpuS() - start;
}

// What the losing attempts of one digest's time-stamp race leave the client to remove: six of the
// seven authorities lose, and each loser's exchange folder holds a link to the signed file and
// the stamped copy the signing tool wrote. The copies are made here by the same tool from the
// same file; removing the folders is timed, in CPU seconds. Negative when the tool failed.
double LosersS(Session& s, const std::string& signedFile) {
    const std::string tsa = s.rig.tsa(s.rig.AuthorityNames().front()).Url();
    std::vector<std::string> folders;
    for (int i = 0; i < 6; ++i) {
        const std::string folder = s.rig.ClientTempDir() + "/loser" + std::to_string(i);
        std::filesystem::create_directories(folder);
        folders.push_back(folder);
        const std::string in = folder + "/in.p7", out = folder + "/out.p7";
        std::filesystem::create_hard_link(signedFile, in);
        if (test::Run({Rig::SigningTool(), "tessra-add", "-ts", tsa, "-in", in, "-out", out, "-index", "0"})
                .exitCode != 0) {
            return -1;
        }
    }
    const double start = ProcessCpuS();
    for (const std::string& folder : folders) {
        std::filesystem::remove_all(folder);
    }
    return ProcessCpuS() - start;
}

// The work the client must do beyond the goal's reference, each part measured here on its own.
struct BeyondReference {
    double tls = 0;          // TLS of the request body and of the reply, the client's end
    double tcp = 0;          // the client's end of loopback TCP for them
    double signedWrite = 0;  // the signed data written to its file in the temp folder, and removed
    double check = 0;        // reading the merged file and the source, the record's SHA-256
    double uploadTls = 0, uploadTcp = 0, uploadRead = 0;
    double losers = 0;  // removing the losing time-stamp attempts' outputs
    double race = -1;   // the time-stamp race, from the client's own runs; < 0: not measured
    double Upload() const { return uploadTls + uploadTcp + uploadRead; }
    double Sum() const { return tls + tcp + signedWrite + losers + check + Upload(); }
};

void Table(int repeats, const std::string& only) {
    const std::vector<TableFile> files = {{"cab", 10}, {"cab", 30}, {"cab", 100}, {"cat", 3},
                                          {"cat", 10}, {"cat", 15}, {"exe", 100}, {"msi", 0}};
    std::printf(
        "Whole-file signing, the client's peak memory (VmHWM) and CPU, median of %d runs each,\n"
        "all seven authorities raced (goal: peak memory < 64 MB). \"reply MB\" is the client's highest\n"
        "resident memory from %d ms after the service began its answer (when the request has let go\n"
        "of its data) to the end: the reply, the time stamps, the merge, the replacement and the upload.\n",
        repeats, kReplyWindowDelayMs);
    std::printf("  %-14s %-7s %10s %9s %9s %9s  %s\n", "file", "digests", "peak MB", "reply MB", "CPU s",
                "wall s", "outcome");
    // The goal's file: its figures, by the number of digests.
    struct Cab100 {
        double cpu = 0, replyCpu = 0;
        std::uintmax_t signedBytes = 0;
        double phases[5] = {};
        double check = 0, uploadRead = 0, losers = 0;
        double unstamped = 0;  // the client's CPU with "-t no"; 0 when no such run went through
    } cab100[5];
    for (const TableFile& f : files) {
        for (int digests : {1, 4}) {
            if ((f.kind == "exe" || f.kind == "msi") && digests == 4) {
                continue;
            }
            if (!only.empty() &&
                only != f.kind + ":" + std::to_string(f.megabytes) + ":" + std::to_string(digests)) {
                continue;
            }
            const bool goalFile = f.kind == "cab" && f.megabytes == 100;
            std::vector<double> peaks, replyPeaks, cpus, replyCpus, walls, phases[5], checks, reads, losers;
            std::string outcome = "signed, verifies";
            std::uintmax_t signedBytes = 0;
            for (int k = 0; k < repeats; ++k) {
                const TableRun r = SignForTable(f, digests, true, goalFile);
                for (int i = 0; i < 5; ++i) {
                    phases[i].push_back(r.phaseS[i]);
                }
                checks.push_back(r.checkS);
                reads.push_back(r.uploadReadS);
                losers.push_back(r.losersS);
                peaks.push_back(r.peakMb);
                replyPeaks.push_back(r.replyPeakMb);
                cpus.push_back(r.cpuS);
                replyCpus.push_back(r.replyCpuS);
                walls.push_back(r.wallS);
                if (!r.ok) {
                    outcome = "FAILED: " + r.why;
                } else if (!r.verified) {
                    outcome = "signed, does NOT verify";
                }
                signedBytes = std::max(signedBytes, r.signedBytes);
                if (!r.ok && f.kind == "cab") {
                    // A cabinet signed whole is about as long as it was: the reply carries that much.
                    signedBytes = std::max<std::uintmax_t>(signedBytes, std::uintmax_t{f.megabytes} << 20);
                }
            }
            const std::string name =
                f.kind + (f.kind == "msi" ? std::string() : " " + std::to_string(f.megabytes) + " MB");
            const double peak = Median(peaks);
            // A run too short for a sample after the answer has no reply figure.
            char reply[16] = "-";
            if (Median(replyPeaks) > 0) {
                std::snprintf(reply, sizeof reply, "%.1f", Median(replyPeaks));
            }
            std::printf("  %-14s %-7d %10.1f %9s %9.2f %9.1f  %s; memory goal %s\n", name.c_str(), digests,
                        peak, reply, Median(cpus), Median(walls), outcome.c_str(),
                        peak < 64 ? "met" : "MISSED");
            std::fflush(stdout);
            if (goalFile && outcome.rfind("signed", 0) == 0) {
                Cab100& c = cab100[digests];
                c.cpu = Median(cpus);
                c.replyCpu = Median(replyCpus);
                c.signedBytes = signedBytes;
                for (int i = 0; i < 5; ++i) {
                    c.phases[i] = Median(phases[i]);
                }
                c.check = Median(checks);
                c.uploadRead = Median(reads);
                c.losers = Median(losers);
                // The same file without time stamps: what the race costs the client.
                std::vector<double> unstamped;
                for (int k = 0; k < repeats; ++k) {
                    if (const TableRun r = SignForTable(f, digests, false); r.ok) {
                        unstamped.push_back(r.cpuS);
                    }
                }
                c.unstamped = Median(unstamped);
            }
        }
    }
    std::printf(
        "The 100 MB cabinet: the client's CPU against the protocol's own work on the same bytes\n"
        "(Base64 of the file twice, MD5 of the check code's JSON, AES-256-CBC and Base64 of the\n"
        "body, Base64 decoding of the signed file), measured here, median of %d:\n",
        repeats);
    const std::uintmax_t bytes = 100u << 20;
    for (int digests : {1, 4}) {
        const Cab100& c = cab100[digests];
        if (c.signedBytes == 0 || c.cpu == 0) {
            std::printf("  %d digest(s): no run to compare with\n", digests);
            continue;
        }
        std::vector<double> refs, replyRefs, tls, tlsClient, tcp, writes, uploadTls, uploadTcp;
        const std::uintmax_t body = (bytes + 2) / 3 * 4 * static_cast<std::uintmax_t>(digests) * 4 / 3;
        const std::uintmax_t reply = (c.signedBytes + 2) / 3 * 4;
        for (int k = 0; k < repeats; ++k) {
            const ProtocolWork w = ProtocolWorkS(bytes, digests, c.signedBytes);
            refs.push_back(w.requestS + w.replyS);
            replyRefs.push_back(w.replyS);
            tls.push_back(w.tlsS);
            tlsClient.push_back(TlsClientS(body, reply));
            tcp.push_back(LoopbackClientS(body, reply));
            writes.push_back(
                SignedFileWriteS(c.signedBytes, std::filesystem::temp_directory_path().string()));
            uploadTls.push_back(TlsClientS(c.signedBytes, 0));
            uploadTcp.push_back(LoopbackClientS(c.signedBytes, 0));
        }
        const double ref = Median(refs);
        std::printf(
            "  %d digest(s): client %.2f s, protocol's work %.2f s (with TLS both ways %.2f s); from the\n"
            "  service's answer on, client %.2f s (the reply, time stamps, merge, replacement with the\n"
            "  record's SHA-256, upload), the reply's decoding %.2f s\n",
            digests, c.cpu, ref, ref + Median(tls), c.replyCpu, Median(replyRefs));
        std::printf(
            "  the client's CPU by phase (s): up to the request %.2f | request and reply %.2f | time\n"
            "  stamps, merge, check before replacement %.2f | replacement, record, report %.2f | upload "
            "%.2f\n",
            c.phases[0], c.phases[1], c.phases[2], c.phases[3], c.phases[4]);
        BeyondReference b;
        b.tls = Median(tlsClient);
        b.tcp = Median(tcp);
        b.signedWrite = Median(writes);
        b.check = c.check;
        b.uploadTls = Median(uploadTls);
        b.uploadTcp = Median(uploadTcp);
        b.uploadRead = c.uploadRead;
        b.losers = std::max(0.0, c.losers);
        if (c.unstamped > 0) {
            b.race = c.cpu - c.unstamped;
        }
        const double mb = 1 << 20;
        std::printf("  work the client must do that the reference leaves out, each measured here (s):\n");
        std::printf("    %-80s %6.2f\n",
                    "TLS of the request and the reply, the client's end, through OpenSSL's TLS 1.3", b.tls);
        char line[160];
        std::snprintf(line, sizeof line,
                      "loopback TCP, the client's end: %.0f MB out, %.0f MB in, in TLS records",
                      static_cast<double>(body) / mb, static_cast<double>(reply) / mb);
        std::printf("    %-80s %6.2f\n", line, b.tcp);
        std::snprintf(line, sizeof line,
                      "the signed data written to its file in the temp folder (%.0f MB), removed",
                      static_cast<double>(c.signedBytes) / mb);
        std::printf("    %-80s %6.2f\n", line, b.signedWrite);
        std::snprintf(line, sizeof line,
                      "the time-stamp race: removing the %d losing attempts' outputs (%.0f MB each)",
                      6 * digests, static_cast<double>(c.signedBytes) / mb);
        if (c.losers >= 0) {
            std::printf("    %-80s %6.2f\n", line, b.losers);
        } else {
            std::printf("    %-80s %6s  (the signing tool failed to make them)\n", line, "-");
        }
        if (b.race >= 0) {
            std::printf(
                "      (the whole race as the client runs it, the client less the client with -t no: %.2f)\n",
                b.race);
        }
        std::printf("    %-80s %6.2f\n", "the check before replacement: merged file and source read, SHA-256",
                    b.check);
        std::snprintf(line, sizeof line,
                      "the upload of %.0f MB: the file read %.2f, TLS %.2f, loopback TCP %.2f",
                      static_cast<double>(c.signedBytes) / mb, b.uploadRead, b.uploadTls, b.uploadTcp);
        std::printf("    %-80s %6.2f\n", line, b.Upload());
        const double floor = ref + b.Sum();
        std::printf("    %-80s %6.2f\n", "together", b.Sum());
        std::printf("  the reference and that work together %.2f s; the client spends %.2f s beyond them\n",
                    floor, c.cpu - floor);
        Report(digests == 1 ? "client CPU over the protocol's work, one digest"
                            : "client CPU over the protocol's work, four digests",
               c.cpu / ref, "x", 1.3);
        std::printf("  client CPU over the protocol's work and the work above together: %.2f x\n",
                    c.cpu / floor);
        if (floor > 1.3 * ref) {
            std::printf(
                "  The goal cannot be met as it is defined: the work above that the reference leaves out\n"
                "  comes to %.2f s, so a client that did nothing else would still be at %.2f x.\n",
                b.Sum(), floor / ref);
        }
    }
}

}  // namespace
}  // namespace tessra::e2e

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::string(argv[1]) == "table") {
        tessra::e2e::Table(argc > 2 ? std::stoi(argv[2]) : 3, argc > 3 ? argv[3] : "");
        return 0;
    }
    std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 500;
    tessra::e2e::LargeImage(megabytes);
    tessra::e2e::FourSlowDigests();
    tessra::e2e::FastAndSlowAuthorities();
    std::vector<std::size_t> cabinets;
    for (int i = 2; i < argc; ++i) {
        cabinets.push_back(std::stoul(argv[i]));
    }
    if (cabinets.empty()) {
        cabinets = {30, 100};
    }
    for (std::size_t mb : cabinets) {
        tessra::e2e::Cabinet(mb);
    }
    return 0;
}
