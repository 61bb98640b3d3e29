// Serves GET /file with SIZE bytes over HTTPS on 127.0.0.1, made while they are sent. Prints
// "url URL" and "ca PATH" (the CA to trust), then serves until its standard input closes.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/TestPki.h"
#include "tests/support/TestServer.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: download_server SIZE\n";
        return 2;
    }
    const std::size_t size = std::strtoull(argv[1], nullptr, 10);
    tessra::test::TestPki pki;
    tessra::test::TestServer server(pki);
    server.KeepBodies(false);
    const std::vector<char> chunk(256 * 1024, 'd');
    server.Handle("GET", "/file", [&](const tessra::test::RecordedRequest&, httplib::Response& res) {
        res.set_content_provider(size, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     (void)offset;
                                     return sink.write(chunk.data(), std::min(length, chunk.size()));
                                 });
    });
    std::cout << "url " << server.Url("/file") << "\nca " << pki.CaCertPath().string() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
