#pragma once

// The client of the signing service. Every operation is a POST to ApiUrl() named by the header
// "X-Action" and authorised by "X-Key"; operations never raise, they return a small result whose
// first member is the success flag. A refused request carries the service's reply text (its
// status and "empty reply" when the service sent none), a transport failure its own message, and
// an error inside the operation (JSON, encryption) the text ApiErrorPrefix followed by the
// error's message. Requests go only to HTTPS addresses: any other address fails with
// PlainAddressText before anything is sent, so the access key never travels in clear; and they
// follow a redirect only to their own scheme, host and port, so the key never goes to another
// host (any other redirect fails as a transport error). Replies are read into memory up to a
// limit per operation; a longer one fails with the transport's "the reply is longer than N
// bytes".

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/DateTime.h"
#include "helpers/Result.h"
#include "helpers/UrlHelper.h"
#include "service/ServiceRecords.h"
#include "service/SignRequestBundle.h"
#include "service/SignResultBundle.h"

namespace tessra {

class CurlClient;
struct BodySink;
struct BodySource;
struct HttpResult;

struct [[nodiscard]] OkData {
    bool ok = false;
    std::string data;
};
struct [[nodiscard]] OkMsg {
    bool ok = false;
    std::string msg;
};
struct [[nodiscard]] BytesResult {
    bool ok = false;
    std::string err;
    std::optional<Bytes> data;
};

struct [[nodiscard]] SignResultReply {
    bool ok = false;
    std::string err;
    std::optional<SignResultBundle> bundle;
};
struct [[nodiscard]] UserReply {
    bool ok = false;
    std::string err;
    std::optional<User> user;
};
struct [[nodiscard]] UsersReply {
    bool ok = false;
    std::string err;
    std::optional<std::vector<User>> users;
};
struct [[nodiscard]] PasswordStatusReply {
    bool ok = false;
    std::string err;
    Text status;
    std::int32_t pwd_err_cnt = 0;
};
struct [[nodiscard]] SuspendReply {
    bool ok = false;
    std::string err;
    std::optional<UserSuspend> suspend;
};
struct [[nodiscard]] SuspendsReply {
    bool ok = false;
    std::string err;
    std::optional<std::vector<UserSuspend>> suspend;
};
struct [[nodiscard]] ContactReply {
    bool ok = false;
    std::string err;
    std::optional<UserContact> contact;
};
struct [[nodiscard]] RealNameReply {
    bool ok = false;
    std::string err;
    std::optional<UserRealName> realName;
};
struct [[nodiscard]] WhiteListReply {
    bool ok = false;
    std::string err;
    std::optional<std::vector<WhiteList>> list;
};
struct [[nodiscard]] SignRecordsReply {
    bool ok = false;
    std::string err;
    std::optional<std::vector<SignRecord>> record;
};
struct [[nodiscard]] VtRecordsReply {
    bool ok = false;
    std::string err;
    std::optional<std::vector<VtRecord>> records;
};
struct [[nodiscard]] NoticesReply {
    bool ok = false;
    std::string err;
    std::optional<std::vector<NoticeBundle>> bundles;
};
struct [[nodiscard]] CertsReply {
    bool ok = false;
    std::string error;
    std::optional<std::vector<Cert>> certs;
};
template <class T>
struct [[nodiscard]] AdminReply {
    bool ok = false;
    std::string err;
    std::optional<T> t;
};
template <class T>
struct [[nodiscard]] AdminArrayReply {
    bool ok = false;
    std::string err;
    std::optional<std::vector<T>> array;
};

class ApiHelper {
  public:
    // "请求 API 发生异常，调试信息:" — put before the message of an error inside an operation.
    static constexpr std::string_view ApiErrorPrefix = "请求 API 发生异常，调试信息:";
    static constexpr std::string_view LocalDebugUrl = "http://127.0.0.1:5000/v1";
    // Put before the refused address (without its query).
    static constexpr std::string_view PlainAddressText = UrlHelper::PlainAddressText;

    // Reply limits: the record update's and the upload's; every other operation's; and the
    // signing reply's, which carries a whole signed file for catalogs and cabinets and so grows
    // with the request.
    static constexpr std::size_t SmallReplyLimit = 1024 * 1024;
    static constexpr std::size_t ReplyLimit = 64 * 1024 * 1024;
    static constexpr std::size_t SignReplyLimit(std::size_t requestBytes) {
        return 16 * 1024 * 1024 + 2 * requestBytes;
    }

    // Never set by any build; when true, Init points at LocalDebugUrl and verification is skipped.
    static inline bool LocalDebug = false;

    // Process-wide state, initialised on first use: the access key, the API address (starting
    // as CommonLinks::ApiUrl()) and the client's version text "vX.Y.Z". Written by Init before
    // any request, only read afterwards.
    static std::string& License();
    static std::string& ApiUrl();
    static const std::string& Ver();

    static void Init(const std::string& license, const std::string& apiUrl = "");

    // The shared client: no proxy, 600 s for the whole exchange, each request on a connection of
    // its own (so that none is ever sent twice).
    static CurlClient& GetInstance();

    // A reply's body as the text of a failure: the body, or, when it holds nothing but blanks,
    // the status and "empty reply" ("HTTP 502 Bad Gateway: empty reply"), so that a failure
    // always says something.
    static std::string ReplyText(const HttpResult& reply);

    // Header values are form-URL-encoded; a null value is sent as an empty header. An absent
    // list counts as empty; lists of different lengths send nothing.
    static std::future<OkData> Post(const std::string& url,
                                    const std::optional<std::vector<std::string>>& key,
                                    const std::optional<std::vector<Text>>& value,
                                    const std::string& body = "");
    // Like Post, but header values go unchanged and the reply is bytes.
    static std::future<BytesResult> PostBytes(const std::string& url,
                                              const std::optional<std::vector<std::string>>& key,
                                              const std::optional<std::vector<Text>>& value,
                                              const std::string& body = "");

    // Form encoding of header values: letters, digits and -_.!*() stay, a space becomes "+",
    // every other UTF-8 byte "%" and two lower-case hex digits.
    static std::string UrlEncode(std::string_view text);
    // "MM/dd/yyyy HH:mm:ss" of the value's own clock time, the fraction cut off.
    static std::string DateHeaderText(const DateTime& dt);

    // Signing road. An empty license stands for License(); a null one sends an empty "X-Key".
    static std::future<SignResultReply> SignSingleFileDigestV3(SignRequestBundle& bundle,
                                                               Text license = std::string());
    // The same for a bundle the caller shares rather than copies: the request reads it while it
    // is sent and lets go of it then, so a caller that drops its own share does not keep whole
    // files alive through the reply.
    // With a signed folder, the signed data is decoded into a private file there as the reply
    // arrives, and the result keeps that file instead of the text (see SignResultReader).
    static std::future<SignResultReply> SignSingleFileDigestV3(std::shared_ptr<SignRequestBundle> bundle,
                                                               Text license = std::string(),
                                                               std::string signedFolder = "");
    static std::future<OkMsg> UpdateSignRecordLimit(const SignRecord& record, Text license = std::string());
    // Streams the stream from its position to its end; the caller keeps it open until the
    // future is ready, and closes it.
    static std::future<OkMsg> UploadFileV3(std::istream* stream, std::int32_t record_id,
                                           std::function<void(float)> OnProgressChange = nullptr,
                                           Text license = std::string());
    static std::future<BytesResult> DownloadFile(const std::string& file_name, Text license = std::string());
    static std::future<OkMsg> DownloadFile(const std::string& server, const std::string& link,
                                           const std::string& full_name);

    // Account.
    static std::future<UserReply> GetMyUserInfo(Text license = std::string());
    static std::future<UsersReply> GetUserByCert(Text cert, Text license = std::string());
    static std::future<UsersReply> GetUserByGroup(Text group, Text license = std::string());
    static std::future<OkData> SetUserName(Text name, Text license = std::string());
    static std::future<PasswordStatusReply> GetPasswordStatus(Text license = std::string());
    static std::future<OkData> SetPassword(Text lastPwd, Text newPwd, Text license = std::string());
    static std::future<OkData> VerifyPassword(Text password, Text license = std::string());
    static std::future<SuspendsReply> GetMySuspend(Text license = std::string());
    static std::future<OkData> ResumeUserSuspend_GeoLock(std::int32_t id, Text env,
                                                         Text license = std::string());
    static std::future<SuspendReply> CreateUpdateUserSuspend(const std::optional<UserSuspend>& item,
                                                             Text license = std::string());
    static std::future<ContactReply> GetMyContact(Text license = std::string());
    static std::future<ContactReply> CreateUpdateUserContact(const std::optional<UserContact>& item,
                                                             Text license = std::string());
    static std::future<OkData> GetTokenRowString(std::int32_t cert, Text license = std::string());
    static std::future<OkData> GetToken(std::int32_t cert, Text license = std::string());
    static std::future<OkData> RequestRealName();
    static std::future<RealNameReply> GetMyRealNameInfo(Text license = std::string());

    // Whitelist, records, scans, notices, certificates.
    static std::future<WhiteListReply> GetMyWhiteList(Text license = std::string());
    static std::future<SignRecordsReply> GetMySignRecord(std::optional<DateTime> from = std::nullopt,
                                                         std::optional<DateTime> end = std::nullopt);
    static std::future<VtRecordsReply> GetVtResultFromSignId(std::int32_t SignId);
    static std::future<VtRecordsReply> GetVtResultByDate(DateTime from);
    static std::future<NoticesReply> GetNoticeV3();
    static std::future<OkMsg> NotificationDisableToMe(const std::optional<Notification>& notice);
    static std::future<OkMsg> NotificationIncreaseView(const std::optional<Notification>& notice);
    static std::future<CertsReply> GetMyCerts(Text license = std::string());
    static std::future<CertsReply> GetAllCerts(Text license = std::string());

    // Generic administration over any service record type (X-Type = T::TypeName).
    template <class T>
    static std::future<AdminReply<T>> AdminCreate(const T& t);
    template <class T>
    static std::future<AdminArrayReply<T>> AdminGetAll();
    template <class T>
    static std::future<AdminReply<T>> AdminGetById(std::int32_t id);
    template <class T>
    static std::future<AdminArrayReply<T>> AdminGetByUser(std::int32_t userId);
    template <class T>
    static std::future<AdminReply<T>> AdminUpdate(const T& t);

  private:
    // The common operation pattern: headers "X-Key", "X-Action", then the operation's own; the
    // body as given; the reply read as V on success. Runs on the calling thread.
    struct Call {
        Text license;  // "" stands for License()
        std::string action;
        std::vector<std::string> names;
        std::vector<Text> values;
        std::string body;
    };
    template <class V>
    struct [[nodiscard]] Read {
        bool ok = false;
        std::string err;
        std::optional<V> value;
    };
    static Text ResolveKey(const Text& license);
    // The failure text for an address that is not HTTPS (LocalDebug allows its own); nullopt for
    // one that may be used.
    static std::optional<std::string> RefusedAddress(std::string_view url);
    static OkData Send(const Call& call, std::size_t replyLimit = ReplyLimit);
    // Send with a body made while it goes out; a 2xx reply's body goes to sink as it arrives,
    // any other is kept in the result.
    static HttpResult SendStream(const Call& call, const BodySource& body, const BodySink& sink,
                                 std::size_t replyLimit);
    static OkData PostNow(const std::string& url, const std::optional<std::vector<std::string>>& key,
                          const std::optional<std::vector<Text>>& value, const std::string& body,
                          std::size_t replyLimit = ReplyLimit);
    static BytesResult PostBytesNow(const std::string& url,
                                    const std::optional<std::vector<std::string>>& key,
                                    const std::optional<std::vector<Text>>& value, const std::string& body);
    template <class V>
    static Read<V> SendAndRead(const Call& call, std::size_t replyLimit = ReplyLimit);
    // Write the body first; an error there becomes the prefixed failure.
    template <class B>
    static OkData SendRecord(Call call, const B& body, std::size_t replyLimit = ReplyLimit);
    template <class V, class B>
    static Read<V> SendRecordAndRead(Call call, const B& body);
    static std::string Prefixed(const std::exception& e);
    template <class T>
    static std::future<AdminReply<T>> AdminWrite(const char* action, const T& t);
};

}  // namespace tessra

#include "service/ApiHelperAdmin.h"
