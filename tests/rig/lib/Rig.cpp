#include "tests/rig/lib/Rig.h"

#include <filesystem>
#include <stdexcept>

namespace tessra::rig {
namespace {

namespace fs = std::filesystem;

// The client's setting that replaces its table of authorities: "Name=URL" items joined by ",".
constexpr const char* kTimestampUrlsVar = "TESSRA_TIMESTAMP_URLS";

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // A single quote cannot be escaped inside single quotes, so it closes the text, adds an
        // escaped quote and opens the text again: it's becomes 'it'\''s'. Other characters, blanks
        // and dollar signs included, need no change there.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

}  // namespace

Rig::Rig() : Rig(Options{}) {}

Rig::Rig(Options options) {
    if (options.folder.empty()) {
        temp_ = std::make_unique<tessra::test::TempDir>("tessra-rig");
        folder_ = temp_->Path().string();
    } else {
        folder_ = fs::absolute(options.folder).string();
        fs::create_directories(folder_);
    }
    fs::create_directories(Home() + "/.config");
    fs::create_directories(ClientTempDir());
    pki_ = tessra::test::TestPki::Generate(folder_ + "/pki");

    RigService::Options so;
    so.pki = pki_;
    so.folder = folder_ + "/service";
    so.signingTool = SigningTool();
    so.verifyTool = TESSRA_RIG_SAMPLE;
    so.latestVersion = TESSRA_RIG_CLIENT_VERSION;
    so.recordToFolder = options.recordToFolder;
    so.keptBody = options.keptBody;
    service_ = std::make_unique<RigService>(so);
    service_->AddAccount(RigAccount::ApproveAll(kDemoKey));
    for (RigAccount& a : options.accounts) {
        service_->AddAccount(std::move(a));
    }

    std::string logFolder;
    if (options.recordToFolder) {
        logFolder = folder_ + "/log";
        fs::create_directories(logFolder);
    }
    log_ = std::make_unique<LogServer>(pki_.tlsCert, pki_.tlsKey, logFolder);

    for (const auto& [name, modeText] : options.authorities) {
        TsaServer::Mode mode;
        std::chrono::milliseconds delay;
        if (!TsaServer::ParseMode(modeText, mode, delay)) {
            throw std::invalid_argument("unknown authority mode " + modeText + " for " + name);
        }
        auto tsa = std::make_unique<TsaServer>(pki_.tsaCert, pki_.tsaKey, pki_.caCert);
        tsa->SetMode(mode, delay);
        tsas_.emplace_back(name, std::move(tsa));
    }

    service_->Start();
    log_->Start();
    for (auto& [name, tsa] : tsas_) {
        tsa->Start();
    }
}

Rig::~Rig() {
    // Authorities first: their held requests keep the client's tool waiting.
    for (auto& [name, tsa] : tsas_) {
        tsa->Stop();
    }
    log_->Stop();
    service_->Stop();
}

TsaServer& Rig::tsa(const std::string& name) {
    // A linear search keeps tsas_ in the order of Options::authorities, which AuthorityNames and
    // ClientEnv also follow.
    for (auto& [n, tsa] : tsas_) {
        if (n == name) {
            return *tsa;
        }
    }
    throw std::out_of_range("no authority " + name);
}

std::vector<std::string> Rig::AuthorityNames() const {
    std::vector<std::string> names;
    for (const auto& [name, tsa] : tsas_) {
        names.push_back(name);
    }
    return names;
}

std::map<std::string, std::optional<std::string>> Rig::ClientEnv() const {
    std::string authorities;
    for (const auto& [name, tsa] : tsas_) {
        // The comma goes in front of each item but the first, so authorities A and B give
        // "A=urlA,B=urlB".
        authorities += (authorities.empty() ? "" : ",") + name + "=" + tsa->Url();
    }
    std::map<std::string, std::optional<std::string>> env = {
        {"TESSRA_REMOTE_CONFIG_URL", service_->ConfigUrl()},
        {"SSL_CERT_FILE", pki_.caCert},
        {"SSL_CERT_DIR", std::nullopt},  // the rig's CA alone is trusted
        {"TESSRA_RIG_CA_FILE", pki_.caCert},
        {kTimestampUrlsVar, authorities},
        {"TESSRA_LOG_SERVER_URL", log_->BaseUrl() + "/api/events"},
        {"HOME", Home()},
        {"XDG_CONFIG_HOME", Home() + "/.config"},
        {"TMPDIR", ClientTempDir()},
        // Everything the rig serves is on this machine; no proxy may stand in between.
        {"NO_PROXY", "127.0.0.1,localhost"},
        {"no_proxy", "127.0.0.1,localhost"},
    };
    // Runs after the map is filled, so a name in both places ends up removed.
    for (const char* proxy : tessra::test::kProxyVariables) {
        env[proxy] = std::nullopt;
    }
    return env;
}

std::string Rig::ClientEnvScript() const {
    std::string script;
    for (const auto& [name, value] : ClientEnv()) {
        // No value means the variable is unset, while an empty value is still exported as ''.
        script += value ? "export " + name + "=" + Quote(*value) + "\n" : "unset " + name + "\n";
    }
    return script;
}

std::string Rig::CopySample(const std::string& name) {
    std::string dir = folder_ + "/files";
    fs::create_directories(dir);
    std::string path = dir + "/" + name;
    // Overwriting makes a second call with the same name start again from the unmodified sample,
    // even if the earlier copy has been signed.
    fs::copy_file(TESSRA_RIG_SAMPLE, path, fs::copy_options::overwrite_existing);
    // The copy takes over the sample's permissions; without this a read-only sample would give a
    // file that cannot be signed in place.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    return path;
}

Authenticode::Verdict Rig::Verify(const std::string& file) const {
    return Authenticode::Verify(file, pki_.caCert);
}

tessra::test::RunResult Rig::RunClient(const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) const {
    std::vector<std::string> argv = {ClientProgram()};
    // The program path stays argv[0] and the caller's arguments follow unchanged.
    argv.insert(argv.end(), args.begin(), args.end());
    tessra::test::RunOptions o;
    o.env = ClientEnv();
    o.timeout = timeout;
    return tessra::test::Run(argv, o);
}

std::string Rig::ClientProgram() {
    return TESSRA_RIG_CLIENT;
}
std::string Rig::SigningTool() {
    return TESSRA_RIG_TOOL_PATH;
}

}  // namespace tessra::rig
