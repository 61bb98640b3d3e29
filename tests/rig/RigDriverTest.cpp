#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/FileDto.h"
#include "helpers/NamedMutex.h"
#include "helpers/RemoteConfig.h"
#include "service/CommonFiles.h"
#include "service/CommonLinks.h"
#include "service/CommonValue.h"
#include "tests/rig/RigTestEnv.h"
#include "tests/rig/lib/Rig.h"
#include "tests/support/HttpServer.h"

namespace tessra::rig::test {
namespace {

int PortOf(const std::string& url) {
    size_t colon = url.rfind(':');
    return std::stoi(url.substr(colon + 1));
}

bool Listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // With nobody listening, the system may still pick the port itself as this end's and
    // connect the socket to itself.
    sockaddr_in self{};
    socklen_t len = sizeof self;
    if (ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
        self.sin_port == addr.sin_port) {
        ok = false;
    }
    ::close(fd);
    return ok;
}

// The client is pointed at the rig by its environment alone, and the rig leaves nothing
// running or on disk behind it, also while an authority is still holding a request.
TEST(RigDriver, PointsTheClientAtItselfAndStopsEverything) {
    std::vector<int> ports;
    std::string folder;
    bool answered = true;
    std::thread attempt;
    {
        Rig::Options o;
        o.authorities = {{"DigiCert", "fast"}, {"Sectigo", "silent"}};
        Rig rig(o);
        folder = rig.folder();
        auto env = rig.ClientEnv();
        EXPECT_EQ(env.at("TESSRA_REMOTE_CONFIG_URL"), rig.service().ConfigUrl());
        EXPECT_EQ(env.at("SSL_CERT_FILE"), rig.pki().caCert);
        EXPECT_EQ(env.at("HOME"), rig.Home());
        // Read the way the client reads its authority table.
        TimestampTable table = CommonValue::ParseTimestampUrls(*env.at("TESSRA_TIMESTAMP_URLS"));
        std::vector<TimestampTable::Entry> expected = {{"DigiCert", rig.tsa("DigiCert").Url()},
                                                       {"Sectigo", rig.tsa("Sectigo").Url()}};
        EXPECT_EQ(std::vector<TimestampTable::Entry>(table.begin(), table.end()), expected);
        EXPECT_FALSE(env.at("https_proxy").has_value());
        for (const auto& [name, value] : env) {
            if (value && value->find("127.0.0.1") == std::string::npos && value->rfind(folder, 0) != 0 &&
                name.find("PROXY") == std::string::npos && name.find("proxy") == std::string::npos) {
                ADD_FAILURE() << name << "=" << *value << " points outside the rig";
            }
        }
        ports = {PortOf(rig.service().BaseUrl()), PortOf(rig.log().BaseUrl()), rig.tsa("DigiCert").port(),
                 rig.tsa("Sectigo").port()};
        for (int port : ports) {
            EXPECT_TRUE(Listening(port)) << port;
        }
        int silent = rig.tsa("Sectigo").port();
        attempt = std::thread([&answered, silent] {
            httplib::Client c("127.0.0.1", silent);
            // Well below the test's own time limit, so a request left hanging fails the test.
            c.set_read_timeout(60, 0);
            answered = static_cast<bool>(c.Post("/", "x", "application/timestamp-query"));
        });
        // No ASSERT: the attempt must still be joined below.
        EXPECT_TRUE(rig.tsa("Sectigo").WaitForRequests(1, std::chrono::seconds(30)));
    }
    attempt.join();         // released by the rig's end, not by a time-out
    EXPECT_TRUE(answered);  // with 503: the request was let go, not left hanging
    for (int port : ports) {
        EXPECT_FALSE(Listening(port)) << port;
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// The client's own guarded download fetches the tool that the rig's configuration names, over
// TLS that trusts the rig's CA alone.
TEST(RigDriver, ClientDownloaderFetchesTheRigsTool) {
    std::optional<ClientEnvScope> env;  // put back once the rig has stopped
    Rig rig;
    env.emplace(rig);
    boost::json::object files = boost::json::parse(rig.service().RemoteConfig()).at("Files").as_object();
    const boost::json::object& tool = files.at("libsodium-linux-x64").as_object();
    FileDto dto(std::string(tool.at("Url").as_string()), tool.at("Size").as_int64());
    std::string path = rig.AppFolder() + "/temp/libsodium.dll";
    std::filesystem::create_directories(rig.AppFolder());
    NamedMutex::SetFallbackFolder(rig.AppFolder() + "/locks");
    OkErr r = dto.Download_If_Missing_With_MUTEX(path, "TESSRA_RIG_TEST_MUTEX").get();
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(TryReadFile(path), TryReadFile(Rig::SigningTool()));
    EXPECT_EQ(rig.service().Requests().back().path, "/other/libsodium-linux-x64");
}

// The client reads the rig's configuration document whole: its links, both tools and this
// client's update entry, which neither offers an update nor retires this version.
TEST(RigDriver, ClientReadsTheRigsConfiguration) {
    std::optional<ClientEnvScope> env;  // put back once the rig has stopped
    Rig rig;
    env.emplace(rig);
    RemoteConfig::Init(rig.service().ConfigUrl()).get();
    ASSERT_EQ(RemoteConfig::OK(), true);
    EXPECT_TRUE(CommonLinks::UpdateLinksFromRemoteConfig(*RemoteConfig::Links()));
    EXPECT_EQ(CommonLinks::ApiUrl(), rig.service().ApiUrl());
    EXPECT_EQ(CommonLinks::ApiUrlCDN(), rig.service().CdnUrl());
    EXPECT_TRUE(CommonFiles::UpdateFilesFromRemoteConfig(*RemoteConfig::Files()));
    EXPECT_EQ(CommonFiles::FileLibsodium().Size,
              static_cast<std::int64_t>(ReadFile(Rig::SigningTool()).size()));
    const UpdateDto& update = RemoteConfig::Updates()->at("tessra-client-cli-linux");
    EXPECT_FALSE(update.UpdatesAvailable());
    EXPECT_TRUE(update.ThisVersionAllowed());
}

// cpp-httplib drops a stop that comes before its loop runs; a server stopped at once must still
// end (a hang here), and one never started stops as a no-op.
TEST(RigDriver, ServerStoppedRightAfterStartEnds) {
    for (int i = 0; i < 50; ++i) {
        tessra::test::HttpServer s;
        s.Start();
        s.Stop();
    }
    tessra::test::HttpServer never;
    never.Stop();
}

TEST(RigDriver, RefusesAnUnknownAuthorityMode) {
    Rig::Options o;
    o.authorities = {{"DigiCert", "sometimes"}};
    EXPECT_THROW(Rig rig(o), std::invalid_argument);
}

}  // namespace
}  // namespace tessra::rig::test

namespace tessra::rig::test {
namespace {

// The rig command passes the command's exit code through and leaves its folder as asked.
TEST(RigCommand, RunsOneCommandInTheClientsEnvironment) {
    std::string dir = TheEnv().Path("rig");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {"exit code passes through", {"--", "/bin/sh", "-c", "exit 7"}, 7},
        {"pointed at the rig",
         {"--dir", dir, "--", "/bin/sh", "-c",
          "test -s \"$SSL_CERT_FILE\" && test \"$HOME\" = \"" + dir +
              "/home\" && "
              "case \"$TESSRA_REMOTE_CONFIG_URL\" in https://127.0.0.1:*/config/v1.json) exit 0;; esac; exit "
              "1"},
         0},
        {"authority mode", {"--tsa", "Certum=silent", "--", "/bin/true"}, 0},
        {"unknown authority", {"--tsa", "Nobody=fast", "--", "/bin/true"}, 64},
        {"bad mode", {"--tsa", "Certum=later", "--", "/bin/true"}, 1},
        {"no command", {"--dir", dir}, 64},
        {"missing program", {"--", "/nonexistent/program"}, 127},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {TESSRA_RIG_RUN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = tessra::test::Run(argv);
        EXPECT_EQ(r.exitCode, c.status) << c.name << "\n" << r.err;
    }
    EXPECT_TRUE(std::filesystem::exists(dir + "/env.sh"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/pki/ca.pem"));
}

}  // namespace
}  // namespace tessra::rig::test
