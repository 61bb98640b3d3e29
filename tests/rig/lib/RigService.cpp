#include "tests/rig/lib/RigService.h"

#include <httplib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <utility>

#include "helpers/AesHelper.h"
#include "helpers/Base64.h"
#include "helpers/CheckHelper.h"
#include "helpers/Json.h"
#include "service/BundleSettings.h"
#include "signing/ScodeHelper.h"
#include "tests/rig/lib/Authenticode.h"
#include "tests/rig/lib/SignRequestStream.h"
#include "tests/support/Files.h"

namespace tessra::rig {
namespace {

namespace fs = std::filesystem;

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for negative values, which a plain char
        // holds for bytes above 127 where char is signed.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Returns 0 to 15, or -1 for a character that is no hex digit; FormDecode relies on the negative
// value to spot a malformed escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The service client form-encodes header values ("+" for a blank, "%xx" for other bytes).
std::string FormDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            // For "%4B" this is 4 * 16 + 11 = 75, the letter K. The index then skips the two
            // digits, and the loop's own step passes the percent sign.
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            // Malformed escapes land here too: "%zz" or a final "%4" is kept as it stands, not
            // rejected.
            out += s[i];
        }
    }
    return out;
}

// Fills in only the result and the text. The record number keeps its default, unlike in the
// answers HandleSign builds once the request has been read.
SignResultBundle Verdict(SignResult result, std::string message) {
    SignResultBundle b;
    b.Result = result;
    b.StringMessage = std::move(message);
    return b;
}

// The flag selects which of the two configured paths is read when this name is requested, so
// several names can share one file on disk.
struct ServedFile {
    const char* name;
    bool signingTool;
};
// Every platform's key points at the rig's tool, so the client finds its own whatever it runs on.
constexpr ServedFile kFiles[] = {
    {"signtool.exe", false},
    {"libsodium-linux-x64", true},
    {"libsodium-macOS-arm64", true},
    {"libsodium-windows-x64", true},
};
// Pairs a key of the configuration document with a served name. Each name must also be in kFiles,
// or the address published for it would answer 404.
constexpr std::pair<const char*, const char*> kFileKeys[] = {
    {"signtool-windows", "signtool.exe"},
    {"libsodium-linux-x64", "libsodium-linux-x64"},
    {"libsodium-macOS-arm64", "libsodium-macOS-arm64"},
    {"libsodium-windows-x64", "libsodium-windows-x64"},
};

}  // namespace

RigAccount RigAccount::ApproveAll(const std::string& key) {
    RigAccount a;
    a.key = key;
    WhiteList any;
    any.Id = 1;
    any.Scode = "*";   // matches every fingerprint
    any.FileSize = 0;  // and every size
    any.FileName = "*";
    a.whitelist.push_back(any);
    return a;
}

// The whitelist stays empty, which does no harm because HandleSign looks at the forced result
// first. Forcing OK skips the rules but still signs.
RigAccount RigAccount::Answering(const std::string& key, SignResult result, std::string message) {
    RigAccount a;
    a.key = key;
    a.result = result;
    a.message = std::move(message);
    return a;
}

// An absent header and a header with an empty value both give "", so the result alone does not
// tell them apart.
std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (EqualsIgnoreCase(k, name)) {
            return v;
        }
    }
    return "";
}

RigService::RigService(Options options)
    : options_(std::move(options)), http_(options_.pki.tlsCert, options_.pki.tlsKey) {
    fs::create_directories(options_.folder);
    // Bodies past what is kept are read in pieces: four whole files in Base64 are legitimate.
    http_.SetMaxBody(std::numeric_limits<std::size_t>::max());
    httplib::Server& s = http_.server();

    s.Get("/config/v1.json", [this](const httplib::Request& req, httplib::Response& res) {
        Record({req.method, req.path, "", {req.headers.begin(), req.headers.end()}, "", ""});
        res.set_content(RemoteConfig(), "application/json; charset=utf-8");
    });

    s.Get(R"(/other/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        Record({req.method, req.path, "", {req.headers.begin(), req.headers.end()}, "", ""});
        if (std::optional<std::string> data = ServedFileData(req.matches[1])) {
            res.set_content(*data, "application/octet-stream");
            return;
        }
        res.status = 404;
        res.set_content("no such file", "text/plain");
    });

    auto api = [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& content) { Api(req, res, content); };
    s.Post("/v1", api);
    s.Post("/cdn/v1", api);
}

void RigService::Api(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& content) {
    RecordedRequest r{req.method, req.path, "", {req.headers.begin(), req.headers.end()}, "", "", 0};
    std::string action = FormDecode(req.get_header_value("X-Action"));
    bool raw = action.empty() || action == "upload" || action == "download";
    if (raw) {
        action = req.get_header_value("X-Action");  // these two come without encoding
    }
    r.action = action;
    std::string key = raw ? req.get_header_value("X-Key") : FormDecode(req.get_header_value("X-Key"));
    std::optional<RigAccount> account;
    {
        std::lock_guard lock(mu_);
        if (auto it = accounts_.find(key); it != accounts_.end()) {
            account = it->second;
        }
    }
    // The body is kept while it is short; a longer signing request is read as it arrives.
    const std::string work = options_.folder + "/request-" + std::to_string(nextStream_++);
    std::unique_ptr<SignRequestStream> stream;
    content([&](const char* data, std::size_t length) {
        r.bodySize += length;
        if (!stream && r.body.size() + length <= options_.keptBody) {
            r.body.append(data, length);
            return true;
        }
        if (!stream) {
            fs::create_directories(work);
            stream = std::make_unique<SignRequestStream>(work);
            if (action == "signV3") {
                stream->Write(r.body);
            }
            r.body.clear();
            r.body.shrink_to_fit();
        }
        if (action == "signV3") {
            stream->Write(std::string_view(data, length));
        }
        return true;
    });
    const auto removeWork = [work] {
        std::error_code ec;
        fs::remove_all(work, ec);
    };
    if (action == "signV3") {
        SignRequestStream::Read read;
        if (stream) {
            read = stream->Finish();
        } else if (std::optional<std::string> plain = DecryptBody(r.body)) {
            r.plain = *plain;
            read.decrypted = true;
        }
        Record(r);
        if (!account) {
            removeWork();
            res.status = 401;
            res.set_content("Key 无效", "text/plain; charset=utf-8");
            return;
        }
        if (!read.decrypted) {
            removeWork();
            res.set_content(Json::Write(Verdict(SignResult::RequestDataErr, "请求数据无法解密")),
                            "application/json; charset=utf-8");
            return;
        }
        if (!stream) {
            res.set_content(Json::Write(HandleSign(key, r.plain)), "application/json; charset=utf-8");
            Answered();
            return;
        }
        SignRequestRead parsed{read.checkCodeOk, std::move(read.bundle), read.readError, read.digestFiles};
        SignedAnswer a = Answer(key, parsed, true);
        removeWork();
        SendAnswer(std::move(a), res);
        Answered();
        return;
    }
    removeWork();
    Record(r);
    if (!account) {
        res.status = 401;
        res.set_content("Key 无效", "text/plain; charset=utf-8");
        return;
    }
    if (action == "download") {
        if (std::optional<std::string> data = ServedFileData(r.body)) {
            res.set_content(*data, "application/octet-stream");
            return;
        }
        res.status = 404;
        res.set_content("文件不存在", "text/plain; charset=utf-8");
        return;
    }
    std::string canned = Canned(action, *account);
    if (canned.empty()) {
        res.status = 400;
        res.set_content("未知操作 " + action, "text/plain; charset=utf-8");
        return;
    }
    res.set_content(canned, "application/json; charset=utf-8");
}

void RigService::SendAnswer(SignedAnswer a, httplib::Response& res) {
    if (a.file.empty()) {
        std::error_code ec;
        fs::remove_all(a.workDir, ec);
        res.set_content(Json::Write(a.answer), "application/json; charset=utf-8");
        return;
    }
    // The signed file goes out as Base64 read from its file, between the rest of the JSON.
    const std::string placeholder = "DIGEST-SIGNED-GOES-HERE";
    a.answer.DigestSigned = placeholder;
    const std::string text = Json::Write(a.answer);
    const std::size_t at = text.find(placeholder);
    struct Reply {
        std::string head, tail, workDir;
        std::ifstream in;
        Base64Encoder encoder;
        std::string out;
        std::size_t outAt = 0;
        bool ended = false;
    };
    auto reply = std::make_shared<Reply>();
    reply->head = text.substr(0, at);
    reply->tail = text.substr(at + placeholder.size());
    reply->workDir = a.workDir;
    reply->in.open(a.file, std::ios::binary);
    const std::uint64_t fileSize = fs::file_size(a.file);
    const std::uint64_t length = reply->head.size() + (fileSize + 2) / 3 * 4 + reply->tail.size();
    reply->out = reply->head;
    res.set_content_provider(
        static_cast<std::size_t>(length), "application/json; charset=utf-8",
        [reply](std::size_t, std::size_t, httplib::DataSink& sink) {
            if (reply->outAt == reply->out.size()) {
                reply->out.clear();
                reply->outAt = 0;
                if (reply->ended) {
                    return false;
                }
                std::vector<char> chunk(3 << 20);
                reply->in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                const auto got = static_cast<std::size_t>(reply->in.gcount());
                reply->encoder.Update(reinterpret_cast<const std::uint8_t*>(chunk.data()), got, reply->out);
                if (got < chunk.size()) {
                    reply->encoder.Final(reply->out);
                    reply->out += reply->tail;
                    reply->ended = true;
                }
            }
            const std::size_t n = std::min<std::size_t>(reply->out.size() - reply->outAt, 1 << 20);
            if (!sink.write(reply->out.data() + reply->outAt, n)) {
                return false;
            }
            reply->outAt += n;
            return true;
        },
        [reply](bool) {
            std::error_code ec;
            fs::remove_all(reply->workDir, ec);
        });
}

RigService::~RigService() {
    // The handlers use mu_, accounts_ and requests_, which are declared after http_ and therefore
    // destroyed before it. Stopping here ends request handling while they still exist.
    Stop();
}

void RigService::AddAccount(RigAccount account) {
    std::lock_guard lock(mu_);
    std::string key = account.key;
    // Replaces an account with the same key. This also works while the service runs: a request
    // already being handled keeps its copy, and later lookups see the new account.
    accounts_[key] = std::move(account);
}

void RigService::Start() {
    http_.Start();
}
void RigService::Stop() {
    http_.Stop();
}

std::string RigService::RemoteConfig() const {
    std::lock_guard lock(mu_);
    // The default is built anew on each call, with mu_ held, so DefaultRemoteConfig must not lock
    // it. Tool sizes are thus those at the time of the download.
    return remoteConfig_ ? *remoteConfig_ : DefaultRemoteConfig();
}

void RigService::SetRemoteConfig(std::string text) {
    std::lock_guard lock(mu_);
    // The text is not checked, so a test can serve a broken document. Once set it replaces the
    // default for the rest of the object's life.
    remoteConfig_ = std::move(text);
}

std::string RigService::DefaultRemoteConfig() const {
    namespace json = boost::json;
    std::string base = BaseUrl();
    json::object links{{"tessra-api", ApiUrl()},
                       {"tessra-api-cdn", CdnUrl()},
                       {"tessra-home", base + "/"},
                       {"tessra-download", base + "/download"}};
    json::object files;
    for (const auto& [key, name] : kFileKeys) {
        // Must agree with the signingTool flag in kFiles, or the published size would belong to a
        // different file than the one served.
        bool tool = std::string(name) != "signtool.exe";
        std::error_code ec;
        // The error code keeps a missing tool from throwing; its entry is then published with size
        // 0.
        auto size = fs::file_size(tool ? options_.signingTool : options_.verifyTool, ec);
        files[key] =
            json::object{{"Url", base + "/other/" + name}, {"Size", ec ? 0 : static_cast<int64_t>(size)}};
    }
    json::object update{{"Enable", true},
                        {"Latest", options_.latestVersion},
                        {"Date", "2024-06-01"},
                        {"Description", "测试台的版本条目"},
                        {"Website", base + "/"},
                        {"Url", base + "/download"},
                        {"min_version", options_.minVersion}};
    json::object updates{{"tessra-client-cli-linux", update}, {"tessra-client-cli-macos", update}};
    return json::serialize(json::object{{"Links", links}, {"Files", files}, {"Updates", updates}});
}

std::vector<RecordedRequest> RigService::Requests() const {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can walk through it while new requests
    // arrive.
    return requests_;
}

std::vector<RecordedRequest> RigService::Requests(const std::string& action) const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : Requests()) {
        if (r.action == action) {
            // Moving is fine here because the loop runs over the private copy returned by
            // Requests(), not over requests_.
            out.push_back(std::move(r));
        }
    }
    return out;
}

bool RigService::WaitForRequests(const std::string& action, size_t count,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The wait releases mu_ so that Record can append, and each wake-up counts the whole list
    // again. Requests from before the call count too, so it returns true at once if enough have
    // arrived. On timeout the result is that of a last count.
    return cv_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const RecordedRequest& r : requests_) {
            n += r.action == action ? 1 : 0;
        }
        return n >= count;
    });
}

void RigService::Answered() {
    std::lock_guard lock(mu_);
    signAnswers_.push_back(std::chrono::system_clock::now());
}

std::vector<std::chrono::system_clock::time_point> RigService::SignAnswerTimes() const {
    std::lock_guard lock(mu_);
    return signAnswers_;
}

void RigService::Record(RecordedRequest r) {
    {
        // The lock covers the file writing as well, so the number in a file name and the position
        // in requests_ cannot drift apart when requests arrive together.
        std::lock_guard lock(mu_);
        if (options_.recordToFolder) {
            std::string dir = options_.folder + "/requests";
            fs::create_directories(dir);
            // Named after the action, or for a download the last part of its path; both come
            // from the request, so only their plain characters reach the file name.
            std::string from = r.action.empty() ? r.path.substr(r.path.rfind('/') + 1) : r.action;
            // At most 40 characters are kept, and others than letters, digits, "-" and "." become
            // "_": "a/b c" turns into "a_b_c".
            std::string name;
            for (char c : from.substr(0, 40)) {
                name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
            }
            char stem[64];
            // The number is one more than the index the request is about to get. A first request
            // for the configuration document yields "/0001-v1.json". With 40 characters of name
            // and even 20 digits the text needs 63 bytes with its terminator, so it fits.
            std::snprintf(stem, sizeof stem, "/%04zu-%s", requests_.size() + 1, name.c_str());
            std::string head = r.method + " " + r.path + "\n";
            for (const auto& [k, v] : r.headers) {
                head += k + ": " + v + "\n";
            }
            tessra::test::TryWriteFile(dir + stem + ".head", head);
            tessra::test::TryWriteFile(dir + stem + ".body", r.body);
        }
        requests_.push_back(std::move(r));
    }
    // Notified after the lock is released, so a woken waiter can take mu_ without delay.
    cv_.notify_all();
}

std::optional<std::string> RigService::DecryptBody(const std::string& body) {
    try {
        // The helper reports bad input by throwing; callers here get nullopt instead, which the
        // handler turns into a RequestDataErr answer.
        return AesHelper::DecryptBase64StringThenToString(body, BundleSettings::Key(), BundleSettings::IV());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool RigService::CheckCodeMatches(const std::string& plain) {
    // The member is written right after ScodeV3; a quotation mark inside a text is escaped, so
    // this pattern can only be the member itself.
    const std::string marker = ",\"CheckCode\":\"";
    // Works on the text as received. Parsing and writing it again could change order or spacing,
    // and with them the hash.
    size_t at = plain.find(marker);
    if (at == std::string::npos) {
        return false;
    }
    size_t start = at + marker.size();
    size_t end = plain.find('"', start);
    if (end == std::string::npos) {
        return false;
    }
    std::string sent = plain.substr(start, end - start);
    // Only the characters between the quotation marks are swapped. With constant C,
    // {"ScodeV3":"x","CheckCode":"AB"} is hashed as {"ScodeV3":"x","CheckCode":"C"} and the result
    // compared with AB, case included.
    std::string hashed = plain.substr(0, start) + BundleSettings::CheckConstant() + plain.substr(end);
    return CheckHelper::GetStringMD5_ToHex(hashed) == sent;
}

SignResultBundle RigService::HandleSign(const std::string& key, const std::string& plain) {
    SignRequestRead read;
    read.checkCodeOk = CheckCodeMatches(plain);
    try {
        read.bundle = Json::Read<SignRequestBundle>(plain);
    } catch (const std::exception& e) {
        read.readError = e.what();
    }
    SignedAnswer a = Answer(key, read, false);
    if (!a.file.empty()) {
        a.answer.DigestSigned = Base64::Encode(tessra::test::ReadFile(a.file));
    }
    std::error_code ec;
    fs::remove_all(a.workDir, ec);
    return a.answer;
}

RigService::SignedAnswer RigService::Answer(const std::string& key, const SignRequestRead& read,
                                            bool onDisk) {
    SignedAnswer out;
    SignResultBundle& answer = out.answer;
    RigAccount account;
    int work;
    std::int32_t recordId;
    {
        std::lock_guard lock(mu_);
        auto it = accounts_.find(key);
        if (it == accounts_.end()) {
            answer = Verdict(SignResult::CommonError, "Key 无效");
            return out;
        }
        account = it->second;
        work = nextWork_++;
        recordId = nextRecordId_++;
    }
    if (!read.checkCodeOk) {
        answer = Verdict(SignResult::RequestDataErr, "请求数据校验失败");
        return out;
    }
    if (!read.bundle) {
        answer = Verdict(SignResult::RequestDataErr, std::string("请求数据无法读取：") + read.readError);
        return out;
    }
    const SignRequestBundle& bundle = *read.bundle;

    answer.RecordId = recordId;
    if (account.password && bundle.Password != account.password) {
        answer.Result = SignResult::PwdNotMactch;
        answer.StringMessage = "签名密码错误";
        return out;
    }
    if (account.result) {
        answer.Result = *account.result;
        answer.StringMessage = account.message;
    } else {
        try {
            if (account.whitelist.empty()) {
                answer.Result = SignResult::UserWhiteListEmpty;
                answer.StringMessage = "白名单为空";
                return out;
            }
            std::vector<WhiteList> kept =
                ScodeHelper::FilterByFileSize(bundle, ScodeHelper::FilterByScode(bundle, account.whitelist));
            std::optional<WhiteList> best = ScodeHelper::FindBestMatchByNameSizeIcon(bundle, kept);
            if (!best) {
                answer.Result = SignResult::UserRuleNotMatch;
                answer.StringMessage = "此文件未审核";
                return out;
            }
            answer.RuleId = best->Id;
            answer.NotUploadReason = ScodeHelper::GetNotUploadString(bundle, *best);
        } catch (const std::exception& e) {
            answer = Verdict(SignResult::ServerException, std::string("规则匹配异常：") + e.what());
            return out;
        }
    }
    if (answer.Result != SignResult::OK) {
        return out;
    }

    std::vector<Authenticode::Digest> digests;
    const std::pair<const char*, const Text*> members[] = {{"sha1", &bundle.SHA1},
                                                           {"sha256", &bundle.SHA256},
                                                           {"sha384", &bundle.SHA384},
                                                           {"sha512", &bundle.SHA512}};
    for (const auto& [sha, value] : members) {
        const auto file = std::find_if(read.digestFiles.begin(), read.digestFiles.end(),
                                       [sha = sha](const auto& f) { return f.first == sha; });
        if (file != read.digestFiles.end()) {
            if (file->second.empty()) {
                answer = Verdict(SignResult::RequestDataErr, std::string("摘要不是 Base64：") + sha);
                return out;
            }
            digests.push_back({sha, "", file->second});
        } else if (*value && !(*value)->empty()) {
            try {
                Bytes data = Base64::Decode(**value);
                digests.push_back({sha, std::string(data.begin(), data.end()), ""});
            } catch (const std::exception&) {
                answer = Verdict(SignResult::RequestDataErr, std::string("摘要不是 Base64：") + sha);
                return out;
            }
        }
    }
    if (digests.empty()) {
        answer = Verdict(SignResult::RequestDataErr, "请求没有摘要");
        return out;
    }
    out.workDir = options_.folder + "/sign-" + std::to_string(work);
    fs::create_directories(out.workDir);
    bool wholeFile = bundle.Type == "cat" || bundle.Type == "cab";
    Authenticode::Signed s = wholeFile ? Authenticode::SignFile(options_.pki, digests, out.workDir, onDisk)
                                       : Authenticode::SignDigests(options_.pki, digests, out.workDir);
    if (!s.ok) {
        answer.Result = SignResult::ServerSignFail;
        answer.StringMessage = "服务器签名失败：" + s.err;
        return out;
    }
    if (!s.file.empty()) {
        out.file = s.file;
    } else {
        answer.DigestSigned = Base64::Encode(std::string_view(s.data));
    }
    return out;
}

std::optional<std::string> RigService::ServedFileData(const std::string& name) const {
    for (const ServedFile& f : kFiles) {
        if (name == f.name) {
            // Read from disk on each request, so a tool replaced while the service runs is served
            // in its new form.
            return tessra::test::TryReadFile(f.signingTool ? options_.signingTool : options_.verifyTool);
        }
    }
    return std::nullopt;
}

// Gives the fixed answer for an action, or "" for an unknown one. Apart from the account's key,
// whitelist and password state, nothing here depends on the request, and nothing is stored: an
// "update-user-limit" is confirmed but changes no account.
std::string RigService::Canned(const std::string& action, const RigAccount& account) const {
    if (action == "update-sign-record-limit" || action == "upload") {
        return "ok";
    }
    if (action == "get-user") {
        User u;
        u.Id = 1;
        u.Name = "rig";
        u.Key = account.key;
        return Json::Write(u);
    }
    if (action == "get-white-list") {
        // The same entries HandleSign matches against, so what the client lists and what gets
        // approved agree.
        return Json::Write(account.whitelist);
    }
    if (action == "get-my-cert" || action == "get-all-cert") {
        Cert c;
        c.Id = 1;
        c.Name = "Tessra Rig Code Signing";
        return Json::Write(std::vector<Cert>{c});
    }
    if (action == "get-pwd-status") {
        // Reports only whether a password is set. The error count is fixed at 0, even after
        // HandleSign has refused wrong passwords.
        return account.password ? R"({"status":"set","pwd_err_cnt":0})"
                                : R"({"status":"not_set","pwd_err_cnt":0})";
    }
    if (action == "tokenV3") {
        return "token===RIG001";
    }
    // Actions answered with a list get an empty JSON array, which differs from the "" that would
    // mean an unknown action.
    for (const char* list : {"get-user-by-cert", "get-user-by-group", "get-user-suspend", "get-sign-record",
                             "get-vt-result", "notice-v3", "admin-get-all", "admin-get-by-user"}) {
        if (action == list) {
            return "[]";
        }
    }
    for (const char* ok : {"update-user-limit", "set-password", "verify-password",
                           "resume-user-suspend-geo-lock", "update-notice", "request-real-name"}) {
        if (action == ok) {
            return "ok";
        }
    }
    for (const char* record : {"create-update-user-suspend", "get-my-contact", "create-update-user-contact",
                               "get-real-name", "admin-create", "admin-get-by-id", "admin-update"}) {
        if (action == record) {
            return "{}";
        }
    }
    return "";
}

}  // namespace tessra::rig
