// Uploads a large file through ApiHelper::UploadFileV3 to a loopback HTTPS server running in a
// child process, and prints the uploading process's peak resident set size and the time taken.
//
//     upload_bench [MiB]     (default 256)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "service/ApiHelper.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestServer.h"

namespace {

bool WriteAll(int fd, const std::string& s) {
    return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

// The server side: reports "port ca-path", then on any line from the parent reports the size of
// the last body it received, and ends.
int Serve(int in, int out) {
    tessra::test::TestPki pki;
    tessra::test::TestServer server(pki);
    server.KeepBodies(false);
    server.SetFallback([](const tessra::test::RecordedRequest&, httplib::Response& res) {
        res.status = 200;
        res.set_content("ok", "text/plain");
    });
    WriteAll(out, std::to_string(server.Port()) + " " + pki.CaCertPath().string() + "\n");
    ReadLine(in);
    const auto requests = server.Requests();
    WriteAll(out, std::to_string(requests.empty() ? 0 : requests.back().bodySize) + "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) {
        std::perror("pipe");
        return 1;
    }
    // Fork before any thread exists, so that the server's memory is not counted here.
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        close(toChild[1]);
        close(toParent[0]);
        _exit(Serve(toChild[0], toParent[1]));
    }
    close(toChild[0]);
    close(toParent[1]);
    const std::string hello = ReadLine(toParent[0]);
    const auto space = hello.find(' ');
    if (space == std::string::npos) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    const std::string port = hello.substr(0, space);
    tessra::test::ScopedEnv trust("SSL_CERT_FILE", hello.substr(space + 1));

    tessra::test::TempDir dir("tessra-upload-bench");
    const auto path = dir / "upload.bin";
    {
        std::ofstream out(path, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<char>(i * 131);
        }
        for (long i = 0; i < mib; ++i) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }

    tessra::ApiHelper::Init("bench", "https://127.0.0.1:" + port + "/v1");
    std::ifstream in(path, std::ios::binary);
    const auto start = std::chrono::steady_clock::now();
    const auto r = tessra::ApiHelper::UploadFileV3(&in, 1).get();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    WriteAll(toChild[1], "done\n");
    const std::string received = ReadLine(toParent[0]);
    close(toChild[1]);
    waitpid(pid, nullptr, 0);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    std::printf(
        "upload of %ld MiB: ok=%d, server received %s bytes, %.2f s, peak RSS %.1f MiB (goal < 32 MiB)\n",
        mib, r.ok ? 1 : 0, received.c_str(), seconds, peakMiB);
    if (!r.ok) {
        std::printf("error: %s\n", r.msg.c_str());
    }
    const bool complete = received == std::to_string(mib * (1L << 20));
    return r.ok && complete && peakMiB < 32 ? 0 : 1;
}
