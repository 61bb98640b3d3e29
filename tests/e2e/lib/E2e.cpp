#include "tests/e2e/lib/E2e.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "helpers/Json.h"
#include "service/ApiHelper.h"

namespace tessra::e2e {

namespace fs = std::filesystem;

// The times may vary but their precision may not: the cloud signing time has two decimals, the
// others one.
const std::regex kCompletion(
    "签名完成  【已覆盖源文件】    总耗时 [0-9]+\\.[0-9] 秒    云签名 [0-9]+\\.[0-9]{2} 秒    时间戳 "
    "[0-9]+\\.[0-9] 秒    本地 [0-9]+\\.[0-9] 秒");

// A final newline adds no empty entry, while blank lines inside the text are kept: "a\n\nb\n"
// gives "a", "", "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Banner(const std::string& fileName) {
    return {"", "========== 命令行模式 ==========", "客户端版本：" + ApiHelper::Ver() + "  [Linux]",
            "需签名的文件是 " + fileName};
}

std::string AllAuthorities(const std::string& separator) {
    std::string out;
    // The names come from default options, so a session's changed modes play no part. The
    // temporary lives through the loop because the range is its own data member.
    for (const auto& [name, mode] : Rig::Options{}.authorities) {
        out += (out.empty() ? "" : separator) + name;
    }
    return out;
}

// Scans at least once, then again every 50 ms until a scan finds nothing or the grace runs out;
// the result is the last scan's.
std::vector<std::string> ProcessesNaming(const std::string& text, std::chrono::milliseconds grace) {
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator("/proc")) {
            // A process may end while it is read.
            std::string cmdline = test::TryReadFile(e.path() / "cmdline").value_or("");
            // Arguments in cmdline are separated by NUL bytes, so a text that spans two arguments
            // with a space does not match. The NULs become spaces only after the search, for a
            // readable failure message.
            if (cmdline.find(text) != std::string::npos) {
                std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
                found.push_back(e.path().filename().string() + ": " + cmdline);
            }
        }
        if (found.empty() || std::chrono::steady_clock::now() >= until) {
            return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

namespace {

// The failure is not fatal: the test goes on and still gets the path. Checking for the file
// catches a tool that exits with 0 but writes nothing.
std::string Made(const std::vector<std::string>& command, const std::string& file) {
    test::RunResult r = test::Run(command);
    if (r.exitCode != 0 || !fs::exists(file)) {
        ADD_FAILURE() << command[0] << " failed: " << r.out << r.err;
    }
    return file;
}

}  // namespace

std::string MakeInstaller(const std::string& path) {
    return Made(
        {"msibuild", path, "-s", "Tessra", "Tessra", "1033", "{6F0D1A7E-8C2B-4D3F-9A51-0B7E2C4D8F13}"}, path);
}

std::string MakeCabinet(const std::string& path, const std::string& member) {
    // With -n the cabinet stores the member without its folder path.
    return Made({"gcab", "-c", "-n", path, member}, path);
}

std::string MakeCatalog(const std::string& path, const std::string& content) {
    const std::string key = path + ".key", cert = path + ".pem";
    // The key is left unencrypted (-nodes) so that the signing command below can read it without a
    // passphrase.
    Made({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
          "-subj", "/CN=catalog", "-days", "2", "-keyout", key, "-out", cert},
         cert);
    // -nodetach puts the content inside the output, -binary keeps its bytes unconverted, and
    // -noattr makes the signature cover the content directly instead of a set of signed
    // attributes.
    return Made({"openssl", "cms", "-sign", "-binary", "-nodetach", "-noattr", "-econtent_type",
                 "1.3.6.1.4.1.311.10.1", "-in", content, "-signer", cert, "-inkey", key, "-outform", "DER",
                 "-out", path},
                path);
}

Session::Session(Rig::Options options) : rig(std::move(options)) {
    bundle_ = rig.folder() + "/trust.pem";
    // PEM certificates can follow one another in one file, so a single SSL_CERT_FILE can name both
    // CAs.
    WriteFile(bundle_, ReadFile(rig.pki().caCert) + ReadFile(pki_.CaCertPath().string()));
}

Rig::Options Session::WithAuthorities(const std::string& mode) {
    Rig::Options o;
    for (auto& [name, m] : o.authorities) {
        m = mode;
    }
    return o;
}

RunResult Session::Run(const std::vector<std::string>& args, const EnvOverrides& extra,
                       const std::vector<std::string>& prefix) const {
    std::vector<std::string> argv = prefix;
    argv.push_back(Rig::ClientProgram());
    argv.insert(argv.end(), args.begin(), args.end());
    test::RunOptions o;
    o.env = ChildEnv(extra);
    // Well above the 60 seconds that the time-out tests allow, so a run of 90 seconds still ends
    // by itself and fails their own check.
    o.timeout = std::chrono::minutes(3);
    return test::Run(argv, o);
}

EnvOverrides Session::ChildEnv(const EnvOverrides& extra) const {
    EnvOverrides env = rig.ClientEnv();
    // A name in both maps takes the value from `extra`, which is how OtherUser replaces the rig's
    // folders and CA.
    for (const auto& [name, value] : extra) {
        env[name] = value;
    }
    return env;
}

std::vector<RecordedRequest> Session::Requests(const std::string& action) {
    return rig.service().Requests(action);
}

std::vector<SignRecord> Session::Reports() {
    std::vector<SignRecord> out;
    for (const RecordedRequest& r : Requests("update-sign-record-limit")) {
        out.push_back(Json::Read<SignRecord>(r.body));
    }
    return out;
}

int Session::Downloads(const std::string& name) {
    int n = 0;
    for (const RecordedRequest& r : rig.service().Requests()) {
        // The path must match in full; the comparison binds tighter than the conditional, so each
        // request adds 1 or 0.
        n += r.method == "GET" && r.path == "/other/" + name ? 1 : 0;
    }
    return n;
}

void Session::EditConfig(const std::function<void(boost::json::object&)>& edit) {
    // The edit works on a parsed copy; if it throws, the service keeps serving the old document.
    boost::json::object doc = boost::json::parse(rig.service().RemoteConfig()).as_object();
    edit(doc);
    rig.service().SetRemoteConfig(boost::json::serialize(doc));
}

std::vector<std::string> Session::QuickList() const {
    boost::json::value doc = boost::json::parse(ReadFile(ConfigFile()));
    std::vector<std::string> names;
    // A missing key throws here, so it cannot pass for an empty list.
    for (const boost::json::value& v : doc.at("MyQuickTimestampList").as_array()) {
        names.emplace_back(v.as_string());
    }
    return names;
}

std::string Session::InstallTool(const std::string& script, const std::string& tempFolder) {
    const std::string folder = tempFolder.empty() ? Temp() : tempFolder;
    const std::string path = folder + "/libsodium.dll";
    fs::create_directories(folder);
    // The path sits in single quotes, so it must not contain one. A script that should carry on as
    // the real tool ends with exec "$TOOL" "$@".
    std::string text = "#!/bin/sh\nTOOL='" + Rig::SigningTool() + "'\n" + script + "\n";
    WriteFile(path, text);
    fs::permissions(path, fs::perms::owner_all);
    EditConfig([&](boost::json::object& doc) {
        // Counts the whole file, including the first two lines and the last newline. The document
        // is shared by the session, so a second install with another length replaces this size.
        doc["Files"].as_object()["libsodium-linux-x64"].as_object()["Size"] =
            static_cast<std::int64_t>(text.size());
    });
    return path;
}

std::vector<std::string> Session::Beside(const std::string& source) {
    return test::FileNames(fs::path(source).parent_path());
}

void Session::ExpectClean(const std::string& source, const std::vector<std::string>& besideBefore) const {
    std::vector<std::string> temp;
    if (fs::exists(Temp())) {
        for (const auto& e : fs::directory_iterator(Temp())) {
            if (e.path().filename() != "libsodium.dll") {
                temp.push_back(e.path().filename().string());
            }
        }
    }
    EXPECT_EQ(temp, std::vector<std::string>{}) << "left in the application's temp folder";
    // The stand-in tool's own working folders go with the tools; those of time stamps that lost
    // their race may still run for a moment after the client has ended, as they are not waited for.
    const auto left = [this] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(rig.ClientTempDir())) {
            names.push_back(e.path().filename().string());
        }
        return names;
    };
    std::vector<std::string> exchange = left();
    const auto toolsOwn = [](const std::vector<std::string>& names) {
        return !names.empty() && std::all_of(names.begin(), names.end(), [](const std::string& n) {
            return n.rfind("rig-tool.", 0) == 0;
        });
    };
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         toolsOwn(exchange) && std::chrono::steady_clock::now() < until; exchange = left()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(exchange, std::vector<std::string>{}) << "left in the temporary folder";
    EXPECT_EQ(Beside(source), besideBefore) << "beside the source";
}

std::unique_ptr<test::TestServer> Session::TrustedServer() {
    return std::make_unique<test::TestServer>(pki_);
}

EnvOverrides Session::TrustBoth() const {
    // This replaces the rig's own SSL_CERT_FILE when passed to Run as `extra`, hence the rig's CA
    // in the bundle too.
    return {{"SSL_CERT_FILE", bundle_}};
}

FrontApi::FrontApi(Session& s, std::string action, test::TestHandler handler) : server_(s.TrustedServer()) {
    const std::string base = s.rig.service().BaseUrl();
    const int port = std::stoi(base.substr(base.rfind(':') + 1));
    server_->SetFallback([action = std::move(action), handler = std::move(handler), port](
                             const test::RecordedRequest& req, httplib::Response& res) {
        if (req.Header("X-Action") == action) {
            handler(req, res);
            return;
        }
        httplib::SSLClient rig("127.0.0.1", port);
        rig.enable_server_certificate_verification(false);
        httplib::Headers headers;
        for (const auto& [name, value] : req.headers) {
            if (name.rfind("X-", 0) == 0) {
                headers.emplace(name, value);
            }
        }
        const std::string type = req.Header("Content-Type").value_or("");
        httplib::Result answer = rig.Post(req.path.c_str(), headers, req.body, type.c_str());
        if (!answer) {
            res.status = 502;
            return;
        }
        res.status = answer->status;
        res.set_content(answer->body, answer->get_header_value("Content-Type").c_str());
    });
    s.EditConfig(
        [this](boost::json::object& doc) { doc["Links"].as_object()["tessra-api"] = server_->Url("/v1"); });
}

std::vector<test::RecordedRequest> FrontApi::Requests() const {
    return server_->Requests();
}

std::vector<test::RecordedRequest> FrontApi::Requests(const std::string& action) const {
    std::vector<test::RecordedRequest> out;
    for (const test::RecordedRequest& r : server_->Requests()) {
        if (r.Header("X-Action") == action) {
            out.push_back(r);
        }
    }
    return out;
}

EnvOverrides RefusingProxy(const ClosedPort& port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port.port());
    return {{"https_proxy", url}, {"HTTPS_PROXY", url}, {"ALL_PROXY", url}};
}

std::vector<std::string> UnconfiguredRunLines(const std::string& fileName) {
    std::vector<std::string> lines = Banner(fileName);
    lines.insert(lines.end() - 1, {"【警告】 获取远端配置失败，请检查网络或更新客户端版本",
                                   "【警告】 获取远端 Links 失败，请检查网络或更新客户端版本",
                                   "【警告】 获取远端 Files 失败，请检查网络或更新客户端版本", "",
                                   "【此版本客户端已弃用 请更新版本】新版本： 下载地址：", ""});
    lines.insert(lines.end(), {"正在开始...", "请等待...", "请等待..."});
    return lines;
}

bool OtherUser::Possible() {
    return ::geteuid() == 0;
}

OtherUser::OtherUser(Session& s) : s_(s), dir_("tessra-e2e-user") {
    // Nobody must reach the folders inside it.
    fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Only these two folders change owner; the one around them stays root's, so nobody can pass
    // through it but not add to it.
    for (const char* sub : {"home", "tmp"}) {
        fs::create_directories(dir_ / sub);
        Give((dir_ / sub).string());
    }
    home_ = (dir_ / "home").string();
    fs::copy_file(s.rig.pki().caCert, dir_ / "ca.pem");
    fs::permissions(dir_ / "ca.pem", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

std::string OtherUser::RootFolder(const std::string& name) const {
    const fs::path folder = dir_ / name;
    fs::create_directories(folder);
    // Set explicitly because the umask may have narrowed the mode at creation.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return folder.string();
}

void OtherUser::Give(const std::string& path) {
    // Changes this one path, not what a folder contains; the uid serves as the group id too.
    if (::chown(path.c_str(), kUid, kUid) != 0) {
        throw std::runtime_error("cannot hand " + path + " to nobody");
    }
}

EnvOverrides OtherUser::Env() const {
    const std::string ca = (dir_ / "ca.pem").string();
    return {{"HOME", home_},
            {"XDG_CONFIG_HOME", home_ + "/.config"},
            {"TMPDIR", (dir_ / "tmp").string()},
            {"SSL_CERT_FILE", ca},
            {"TESSRA_RIG_CA_FILE", ca}};
}

std::vector<std::string> OtherUser::Prefix() {
    const std::string id = std::to_string(kUid);
    // --clear-groups drops root's supplementary groups, which would otherwise still grant access.
    // The "--" ends setpriv's options, so what follows is the command.
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

void OtherUser::InstallTool(const std::string& script) {
    const std::string temp = AppFolder() + "/temp";
    const std::string tool = s_.InstallTool(script, temp);
    // Session::InstallTool runs as root, so any folder it creates is root's and the tool is open
    // to its owner alone. Each level is handed over separately because Give does not descend.
    for (const std::string& path : {home_ + "/.config", AppFolder(), temp, tool}) {
        Give(path);
    }
}

RunResult OtherUser::Run(const std::vector<std::string>& args, const std::vector<std::string>& wrap) const {
    std::vector<std::string> prefix = Prefix();
    // `wrap` comes after setpriv, so it already runs as nobody: setpriv, then prlimit, then the
    // client.
    prefix.insert(prefix.end(), wrap.begin(), wrap.end());
    return s_.Run(args, Env(), prefix);
}

std::vector<std::string> OtherUser::Argv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = Prefix();
    argv.push_back(Rig::ClientProgram());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

EnvOverrides OtherUser::ChildEnv() const {
    return s_.ChildEnv(Env());
}

TmpfsMount::TmpfsMount(std::string folder, const std::string& options) : folder_(std::move(folder)) {
    // A refused mount is only recorded, so the test can ask Mounted() and skip.
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
    // Without this check, a failed mount could end in detaching some other file system mounted
    // there.
    if (mounted_) {
        ::umount2(folder_.c_str(), MNT_DETACH);
    }
}

ClosedPort::ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("no loopback port");
    }
    port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
    ::close(fd_);
}

FileLock::FileLock(const std::string& path) {
    // flock needs no write access. Close-on-exec matters: a client started meanwhile would
    // otherwise inherit the descriptor and keep the lock after Release.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
        throw std::runtime_error("cannot lock " + path);
    }
}

FileLock::~FileLock() {
    Release();
}

void FileLock::Release() {
    // Closing the descriptor drops the lock; the -1 makes a later call, such as the destructor's,
    // do nothing.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace tessra::e2e
