#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/ServiceRecords.h"
#include "service/SignRequestBundle.h"
#include "service/SignResultBundle.h"
#include "tests/support/HttpServer.h"
#include "tests/support/TestPki.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace tessra::rig {

// One account of the stand-in service.
struct RigAccount {
    std::string key;
    std::optional<std::string> password;  // when set, a request must carry exactly this password
    std::vector<WhiteList> whitelist;     // the approved files the whitelist rules match against
    std::optional<SignResult> result;     // answer this instead of the rules' verdict
    std::string message;                  // the StringMessage of a forced answer

    // An account whose one whitelist entry approves every file and wants the upload.
    static RigAccount ApproveAll(const std::string& key);
    // An account that is always answered result, with message as its StringMessage.
    static RigAccount Answering(const std::string& key, SignResult result, std::string message);
};

// A request as it arrived: header values as sent, the body byte for byte. A body longer than the
// service keeps (Options::keptBody) is left out, and so is its decrypted text; bodySize tells.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string action;  // "X-Action", decoded; empty for downloads by address
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string plain;  // for "signV3": the decrypted request text
    std::uint64_t bodySize = 0;

    // The first value of a header (name compared ignoring case), "" when absent.
    std::string Header(const std::string& name) const;
};

// The stand-in signing service over HTTPS on 127.0.0.1: the remote configuration document at
// "/config/v1.json", the tools under "/other/", the API at "/v1" and its CDN twin at "/cdn/v1".
class RigService {
  public:
    struct Options {
        tessra::test::PkiFiles pki;
        std::string folder;         // private working folder (created when missing)
        std::string signingTool;    // served as every platform's signing tool
        std::string verifyTool;     // served as the verification tool
        std::string latestVersion;  // the update entry's newest version, e.g. "v1.0.1"
        std::string minVersion = "v0.1.0";
        bool recordToFolder = false;  // also write every API request under folder/requests/
        // API bodies up to this long are kept and read whole; longer ones (a whole file per digest
        // for large catalogs and cabinets) are taken as they arrive, and a signing reply that
        // carries a whole file then goes out from the file.
        std::size_t keptBody = 64 * 1024 * 1024;
    };

    explicit RigService(Options options);
    ~RigService();

    void AddAccount(RigAccount account);
    void Start();
    void Stop();

    std::string BaseUrl() const { return http_.BaseUrl(); }
    std::string ConfigUrl() const { return BaseUrl() + "/config/v1.json"; }
    std::string ApiUrl() const { return BaseUrl() + "/v1"; }
    std::string CdnUrl() const { return BaseUrl() + "/cdn/v1"; }

    // The document served at ConfigUrl; the default is built at Start from this service's address.
    std::string RemoteConfig() const;
    void SetRemoteConfig(std::string text);

    // Every request so far, in the order received (downloads of files and the document too).
    std::vector<RecordedRequest> Requests() const;
    std::vector<RecordedRequest> Requests(const std::string& action) const;
    bool WaitForRequests(const std::string& action, size_t count, std::chrono::milliseconds timeout) const;
    // When each signing answer began to go out, in order (for benchmarks that time the reply).
    std::vector<std::chrono::system_clock::time_point> SignAnswerTimes() const;

    // The verdict and signature for one decrypted request text; what "signV3" answers.
    SignResultBundle HandleSign(const std::string& key, const std::string& plain);
    // Decrypts a request body as sent; nullopt when it is not Base64 or does not decrypt.
    static std::optional<std::string> DecryptBody(const std::string& body);
    // True when the text's "CheckCode" is the MD5 of the text with the check constant in its place.
    static bool CheckCodeMatches(const std::string& plain);

  private:
    // A request as read, from its whole text or as it arrived (SignRequestStream).
    struct SignRequestRead {
        bool checkCodeOk = false;
        std::optional<SignRequestBundle> bundle;
        std::string readError;
        std::vector<std::pair<std::string, std::string>> digestFiles;  // sha, file ("" when no Base64)
    };
    // The answer; with onDisk a signed cabinet stays in its file for the reply to stream. The
    // work folder goes once the answer has been sent.
    struct SignedAnswer {
        SignResultBundle answer;
        std::string file;
        std::string workDir;
    };
    SignedAnswer Answer(const std::string& key, const SignRequestRead& read, bool onDisk);
    void Api(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content);
    static void SendAnswer(SignedAnswer a, httplib::Response& res);
    void Record(RecordedRequest r);
    void Answered();
    std::string DefaultRemoteConfig() const;
    std::string Canned(const std::string& action, const RigAccount& account) const;
    std::optional<std::string> ServedFileData(const std::string& name) const;

    Options options_;
    tessra::test::HttpServer http_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::string, RigAccount> accounts_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::chrono::system_clock::time_point> signAnswers_;
    std::optional<std::string> remoteConfig_;
    std::int32_t nextRecordId_ = 1000;
    int nextWork_ = 0;
    std::atomic<int> nextStream_{0};
};

}  // namespace tessra::rig
