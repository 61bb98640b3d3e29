// A stand-in for the downloaded signing tool, for the runner and time-stamp tests.
//
// It accepts exactly these command lines (anything else exits 64):
//   tessra-digest -h SHA -in IN -out OUT
//   tessra-add -ts URL -in IN -out OUT -index N
//   tessra-merge -sigin SIG -in IN -out OUT [-nest]
//
// On success it writes to OUT a record of what it received: every argument followed by a NUL,
// one more NUL, the octal mode of the folder holding the exchange file (OUT for digest, IN for
// add, SIG for merge) and a line feed, then the payload: the bytes of IN (digest, add) or SIG
// (merge), or for add to 127.0.0.1 the body of the authority's answer.
//
// The payload source steers the outcome: content beginning with "fail" exits 3, "noout" exits 0
// without writing OUT, "empty" (digest only) exits 0 leaving OUT empty after the line "wrote
// nothing" on standard error, "hang" sleeps for ten minutes first. For add, the address does: a
// 127.0.0.1 address is POSTed the bytes of IN (status 200 succeeds, anything else exits 4); any
// other host is never contacted, and the paths "/fail", "/noout" and "/hang" act like the
// contents above.
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Files.h"

namespace {

std::string FolderMode(const std::string& file) {
    struct stat st {};
    std::string dir = std::filesystem::path(file).parent_path().string();
    if (stat(dir.empty() ? "." : dir.c_str(), &st) != 0) {
        return "?";
    }
    std::ostringstream s;
    s << std::oct << (st.st_mode & 07777);
    return s.str();
}

int Write(const std::vector<std::string>& args, const std::string& exchange, const std::string& out,
          const std::string& payload) {
    std::string record;
    for (const std::string& a : args) {
        record += a;
        record.push_back('\0');
    }
    record.push_back('\0');
    record += FolderMode(exchange) + "\n" + payload;
    return tessra::test::TryWriteFile(out, record) ? 0 : 5;
}

bool StartsWith(const std::string& s, const std::string& p) {
    return s.compare(0, p.size(), p) == 0;
}

void Hang() {
    std::this_thread::sleep_for(std::chrono::minutes(10));
}

int Directive(const std::string& payload) {
    if (StartsWith(payload, "hang")) {
        Hang();
    }
    if (StartsWith(payload, "fail")) {
        return 3;
    }
    if (StartsWith(payload, "noout")) {
        return 0;
    }
    return -1;
}

int Add(const std::vector<std::string>& args, const std::string& url, const std::string& in,
        const std::string& out) {
    const std::optional<std::string> data = tessra::test::TryReadFile(in);
    if (!data) {
        return 6;
    }
    const std::string loopback = "http://127.0.0.1:";
    if (StartsWith(url, loopback)) {
        size_t slash = url.find('/', loopback.size());
        std::string port = url.substr(loopback.size(), slash - loopback.size());
        std::string path = slash == std::string::npos ? "/" : url.substr(slash);
        httplib::Client client("127.0.0.1", std::stoi(port));
        client.set_read_timeout(600, 0);
        auto res = client.Post(path.c_str(), *data, "application/timestamp-query");
        if (!res || res->status != 200) {
            return 4;
        }
        return Write(args, in, out, res->body);
    }
    size_t scheme = url.find("://");
    size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    std::string path = slash == std::string::npos ? "" : url.substr(slash);
    if (path == "/hang") {
        Hang();
    }
    if (path == "/fail") {
        return 3;
    }
    if (path == "/noout") {
        return 0;
    }
    return Write(args, in, out, *data);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto is = [&](size_t i, const char* s) { return i < args.size() && args[i] == s; };
    if (args.size() == 7 && is(0, "tessra-digest") && is(1, "-h") && is(3, "-in") && is(5, "-out")) {
        const std::optional<std::string> payload = tessra::test::TryReadFile(args[4]);
        if (!payload) {
            return 6;
        }
        if (StartsWith(*payload, "empty")) {
            std::fprintf(stderr, "wrote nothing\n");
            return tessra::test::TryWriteFile(args[6], "") ? 0 : 5;
        }
        int d = Directive(*payload);
        return d >= 0 ? d : Write(args, args[6], args[6], *payload);
    }
    if (args.size() == 9 && is(0, "tessra-add") && is(1, "-ts") && is(3, "-in") && is(5, "-out") &&
        is(7, "-index")) {
        return Add(args, args[2], args[4], args[6]);
    }
    if ((args.size() == 7 || (args.size() == 8 && is(7, "-nest"))) && is(0, "tessra-merge") &&
        is(1, "-sigin") && is(3, "-in") && is(5, "-out")) {
        const std::optional<std::string> payload = tessra::test::TryReadFile(args[2]);
        if (!payload) {
            return 6;
        }
        int d = Directive(*payload);
        return d >= 0 ? d : Write(args, args[2], args[6], *payload);
    }
    std::fprintf(stderr, "standin-tool: unexpected command line\n");
    return 64;
}
