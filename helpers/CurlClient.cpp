#include "helpers/CurlClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "helpers/Environment.h"
#include "helpers/Text.h"
#include "helpers/UrlHelper.h"

namespace tessra {
namespace {

constexpr long kMaxRedirects = 20;
// Idle handles kept per client; each may hold open connections. More than the program ever runs
// at once, few enough that a burst does not leave many sockets open.
constexpr std::size_t kMaxIdleHandles = 16;
// What a refused streamed GET keeps of its body, for the caller's message.
constexpr std::size_t kRefusedBodyLimit = 64 * 1024;
// The reply headers of one request, redirects included; real ones are a few KiB. Below
// libcurl's own bound (300 KB in recent versions), so that the failure reads the same everywhere.
constexpr std::size_t kHeaderBytesLimit = 256 * 1024;
// Receive buffer for streamed bodies, as the curl tool uses: larger ones measured slower on big
// loopback downloads (bench/download).
constexpr long kStreamBufferSize = 100 * 1024;
// Send buffer for streamed request bodies: libcurl waits for the socket once per buffer, so
// its default of 64 KiB costs a signing request of a large file thousands of waits.
constexpr long kUploadBufferSize = 512 * 1024;

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && AsciiEqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// The characters HTTP allows in a header name. Colon, semicolon and space are not among them, so a
// name cannot alter the "Name: value" or "Name;" line that Perform builds.
bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsValidHeaderName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

bool IsValidHeaderValue(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set. A line break would start another header, and
    // a NUL would cut the line short when it is passed on as a C string.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view TrimWhitespace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// libcurl follows every 3xx reply that names a Location, not only the usual five.
bool IsFollowedRedirect(long status) {
    return status >= 300 && status <= 399;
}

// Used when no callback has noted a cause of its own; Perform looks at abortKind first, because
// libcurl reports a stopped callback just as a general write, read or abort error.
HttpErrorKind KindOf(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::Timeout;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_UNKNOWN_OPTION:
            return HttpErrorKind::Argument;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return HttpErrorKind::Tls;
        case CURLE_WRITE_ERROR:
        case CURLE_READ_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
            return HttpErrorKind::FileSystem;
        case CURLE_TOO_MANY_REDIRECTS:
            return HttpErrorKind::HttpStatus;
        // Covers what is not listed above, such as a name that does not resolve or a connection
        // that breaks.
        default:
            return HttpErrorKind::Connect;
    }
}

HttpResult Failure(HttpErrorKind kind, std::string message) {
    HttpResult r;
    r.kind = kind;
    r.error = std::move(message);
    return r;
}

// Gives "HTTP 404 Not Found", or just "HTTP 404" where the reply has no reason text, as with
// HTTP/2.
std::string StatusText(long status, const std::string& reason) {
    std::string text = "HTTP " + std::to_string(status);
    if (!reason.empty()) {
        text += " " + reason;
    }
    return text;
}

// Clients may be created on several threads at once; call_once lets one do the set-up while the
// others wait for it.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string TooLong(std::uint64_t limit) {
    return "the reply is longer than " + std::to_string(limit) + " bytes";
}

// What the callbacks of one transfer share.
struct Transfer {
    using Clock = std::chrono::steady_clock;

    CURL* easy = nullptr;
    HttpResult* result = nullptr;
    const BodySink* sink = nullptr;
    const BodySource* source = nullptr;
    std::size_t memoryLimit = 0;   // the reply body read into memory
    bool sameOrigin = false;       // redirects only to the current scheme, host and port
    bool refusedToMemory = false;  // a refused reply is read as it is without a sink
    std::size_t headerBytes = 0;
    std::uint64_t sunk = 0;  // body bytes handed to the sink
    // Still false after a good reply with an empty body, which is how Perform knows that it must
    // open the sink itself.
    bool sinkOpened = false;
    // Marks a stop made on purpose in a refused reply, so that Perform reports the status and not
    // a write error.
    bool refusedBodyCut = false;
    HttpErrorKind abortKind = HttpErrorKind::None;
    std::string abortMessage;
    // Moves OnProgress from the wait for the headers to the check of the body's speed.
    bool headersDone = false;
    Clock::time_point start;
    std::chrono::milliseconds headerTimeout{0};
    // The body's speed check: each window of lowSpeedTime from the last mark must bring at least
    // lowSpeedLimit bytes a second.
    std::size_t lowSpeedLimit = 0;
    std::chrono::seconds lowSpeedTime{0};
    Clock::time_point markTime;
    curl_off_t markBytes = 0;
    bool marked = false;

    // The code of the latest reply, 0 as long as none has come.
    long Status() const {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    // Only notes the cause. The callback must still return its own stop value to libcurl; the
    // false returned here lets OpenSink join it to a condition.
    bool Abort(HttpErrorKind kind, std::string message) {
        abortKind = kind;
        abortMessage = std::move(message);
        return false;
    }

    // A body read into memory gets room for its announced length at once (within the limit):
    // grown piece by piece, a large one is copied again and again, and the heap keeps the blocks
    // it leaves behind.
    void ReserveBody() {
        const std::optional<std::string> length = result->ReplyHeader("Content-Length");
        std::size_t n = 0;
        // The announced length is just a hint: one that is missing, unreadable or over the limit
        // reserves nothing, and OnWrite enforces the limit on what really arrives.
        if (length && std::from_chars(length->data(), length->data() + length->size(), n).ec == std::errc() &&
            n <= memoryLimit) {
            result->body.reserve(n);
        }
    }

    bool OpenSink() {
        // Set before the call, so open is tried at most once even when it fails. A sink without an
        // open function counts as opened.
        sinkOpened = true;
        OkErr r = sink->open ? sink->open() : OkErr{true, ""};
        return r.ok || Abort(HttpErrorKind::FileSystem, r.err);
    }
};

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct Origin {
    std::string scheme, host, port;
};

// The scheme, host and port (the scheme's default when none is given) of the address in url.
std::optional<Origin> OriginOf(CURLU* url) {
    Origin origin;
    for (auto [part, into] :
         {std::pair{CURLUPART_SCHEME, &origin.scheme}, std::pair{CURLUPART_HOST, &origin.host},
          std::pair{CURLUPART_PORT, &origin.port}}) {
        char* text = nullptr;
        if (curl_url_get(url, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || text == nullptr) {
            return std::nullopt;
        }
        *into = AsciiLower(text);
        curl_free(text);
    }
    return origin;
}

// Where a redirect from the request that easy is making goes, when that is not the request's own
// scheme, host and port; nullopt when it is. Resolved as libcurl resolves it to follow it, and a
// target that cannot be resolved counts as elsewhere.
std::optional<std::string> ForeignTarget(CURL* easy, const std::string& location) {
    char* current = nullptr;
    UrlPtr url(curl_url());
    if (!url || curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr ||
        curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK) {
        return location;
    }
    const std::optional<Origin> from = OriginOf(url.get());
    if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
        CURLUE_OK) {
        return location;
    }
    const std::optional<Origin> to = OriginOf(url.get());
    if (from && to && from->scheme == to->scheme && from->host == to->host && from->port == to->port) {
        return std::nullopt;
    }
    char* target = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &target, 0) != CURLUE_OK || target == nullptr) {
        return location;
    }
    std::string text(target);
    curl_free(target);
    return text;
}

// The Location that libcurl follows: the first that is not empty.
std::optional<std::string> FirstLocation(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (!value.empty() && AsciiEqualsIgnoreCase(name, "Location")) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t total = size * count;
    t.headerBytes += total;
    if (t.headerBytes > kHeaderBytesLimit) {
        t.Abort(HttpErrorKind::Size,
                "the reply headers are longer than " + std::to_string(kHeaderBytesLimit) + " bytes");
        return 0;
    }
    std::string_view line(data, total);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    if (line.substr(0, 5) == "HTTP/") {
        // A new reply (after a 1xx or a redirect): only the last one counts.
        t.result->replyHeaders.clear();
        t.result->reason.clear();
        const auto codeStart = line.find(' ');
        const auto reasonStart =
            codeStart == std::string_view::npos ? codeStart : line.find(' ', codeStart + 1);
        if (reasonStart != std::string_view::npos) {
            t.result->reason = std::string(TrimWhitespace(line.substr(reasonStart + 1)));
        }
    } else if (line.empty()) {
        const long status = t.Status();
        const std::optional<std::string> location = FirstLocation(t.result->replyHeaders);
        const bool followed = IsFollowedRedirect(status) && location.has_value();
        if (followed && t.sameOrigin) {
            // Refused here, before libcurl goes on to the target with the headers and the body.
            if (const std::optional<std::string> elsewhere = ForeignTarget(t.easy, *location)) {
                t.Abort(HttpErrorKind::HttpStatus, StatusText(status, t.result->reason) + ": redirect to " +
                                                       UrlHelper::WithoutQuery(*elsewhere) +
                                                       " refused: not the same scheme, host and port");
                return 0;
            }
        }
        if (status >= 200 && !followed) {
            t.headersDone = true;
            if (t.sink == nullptr) {
                t.ReserveBody();
            }
            if (t.source != nullptr && t.source->answered) {
                t.source->answered();
            }
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        t.result->replyHeaders.emplace_back(std::string(TrimWhitespace(line.substr(0, colon))),
                                            std::string(TrimWhitespace(line.substr(colon + 1))));
    }
    return total;
}

std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t total = size * count;
    if (t.sink == nullptr) {
        if (total > t.memoryLimit - t.result->body.size()) {
            t.Abort(HttpErrorKind::Size, TooLong(t.memoryLimit));
            return 0;
        }
        t.result->body.append(data, total);
        return total;
    }
    if (!t.sinkOpened) {
        const long status = t.Status();
        if (status < 200 || status > 299) {
            if (t.refusedToMemory) {
                if (total > t.memoryLimit - t.result->body.size()) {
                    t.Abort(HttpErrorKind::Size, TooLong(t.memoryLimit));
                    return 0;
                }
                t.result->body.append(data, total);
                return total;
            }
            // Refused: keep the start of the body for the message, never hand it to the sink.
            const std::size_t room = kRefusedBodyLimit - t.result->body.size();
            if (total > room) {
                t.result->body.append(data, room);
                t.refusedBodyCut = true;
                return 0;
            }
            t.result->body.append(data, total);
            return total;
        }
        if (!t.OpenSink()) {
            return 0;
        }
    }
    if (t.sink->limit && total > *t.sink->limit - t.sunk) {
        t.Abort(HttpErrorKind::Size, TooLong(*t.sink->limit));
        return 0;
    }
    OkErr r = t.sink->write(std::string_view(data, total));
    if (!r.ok) {
        t.Abort(HttpErrorKind::FileSystem, r.err);
        return 0;
    }
    t.sunk += total;
    return total;
}

std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string err;
    const std::size_t got = t.source->read(buffer, size * count, err);
    // A message in err outweighs the byte count. Without one, 0 bytes tells libcurl that the body
    // has ended.
    if (!err.empty()) {
        t.Abort(HttpErrorKind::FileSystem, err);
        return CURL_READFUNC_ABORT;
    }
    return got;
}

// libcurl asks for this when it must send the body again, for instance after a 307 redirect or on
// a reused connection that turned out dead. Going back to the start is the one move supported.
int OnSeek(void* user, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(user);
    if (offset == 0 && origin == SEEK_SET && t.source->rewind && t.source->rewind()) {
        return CURL_SEEKFUNC_OK;
    }
    return CURL_SEEKFUNC_CANTSEEK;
}

// Installed for transfers with a sink only. libcurl calls it about once a second even when no data
// moves, so a silent server is noticed too; a non-zero return ends the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    const auto now = Transfer::Clock::now();
    if (!t.headersDone) {
        if (t.headerTimeout.count() > 0 && now - t.start > t.headerTimeout) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.headerTimeout).count();
            t.Abort(HttpErrorKind::Timeout, "no reply within " + std::to_string(seconds) + " seconds");
            return 1;
        }
        return 0;
    }
    // A zero time switches the speed check off.
    if (t.lowSpeedTime.count() <= 0) {
        return 0;
    }
    // A body that drips keeps the transfer (and whoever waits for it) going for good.
    const auto windowBytes =
        static_cast<curl_off_t>(t.lowSpeedLimit) * static_cast<curl_off_t>(t.lowSpeedTime.count());
    // The first call after the headers just sets the mark. With a limit of 1000 bytes a second
    // over 30 seconds, a window needs 30000 bytes: reaching them early starts a new window at
    // once, and missing them for 30 seconds ends the transfer.
    if (!t.marked || dlnow - t.markBytes >= windowBytes) {
        t.marked = true;
        t.markTime = now;
        t.markBytes = dlnow;
    } else if (now - t.markTime >= t.lowSpeedTime) {
        t.Abort(HttpErrorKind::Timeout, "the body arrived slower than " + std::to_string(t.lowSpeedLimit) +
                                            " bytes a second for " + std::to_string(t.lowSpeedTime.count()) +
                                            " seconds");
        return 1;
    }
    return 0;
}

using ShareLocks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;

// One mutex for each kind of shared data. The access mode is ignored, so readers also take turns;
// the unlock callback is not told the mode.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ShareLocks*>(user)->at(static_cast<std::size_t>(data)).lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<ShareLocks*>(user)->at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace

// The handles and caches of one client, used by several threads at once. The pool and the share
// have separate locks, so taking a handle does not wait for a DNS or TLS cache access.
struct CurlClient::Impl {
    // DNS cache and TLS sessions, shared by the client's handles under these locks.
    CURLSH* share = nullptr;
    // libcurl holds the address of this array. It must outlive curl_share_cleanup, and does, as
    // members are destroyed after the destructor's body.
    ShareLocks locks;

    std::mutex poolMutex;
    std::vector<EasyPtr> idle;

    Impl() {
        share = curl_share_init();
        // Without a share the client still works; its handles then keep caches of their own.
        if (share != nullptr) {
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
            curl_share_setopt(share, CURLSHOPT_USERDATA, &locks);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }

    ~Impl() {
        // curl_share_cleanup refuses to free a share that a handle is still attached to.
        idle.clear();  // handles go before the share they use
        if (share != nullptr) {
            curl_share_cleanup(share);
        }
    }

    // A handle, and whether it comes from the pool.
    std::pair<EasyPtr, bool> Acquire() {
        {
            std::lock_guard lock(poolMutex);
            if (!idle.empty()) {
                // Takes the handle returned last, whose connections are the likeliest to be still
                // open.
                EasyPtr easy = std::move(idle.back());
                idle.pop_back();
                return {std::move(easy), true};
            }
        }
        // Created outside the lock, so other threads need not wait for it. The handle may be null,
        // which Perform checks.
        return {EasyPtr(curl_easy_init()), false};
    }

    // Back to the pool with its connections; options and callbacks are cleared first. Only for a
    // handle whose transfer went through: after some failures libcurl keeps state that a reset
    // does not clear and that makes it refuse options on the next request.
    void Release(EasyPtr easy) {
        // Also drops the handle's pointers to locals of Perform, such as the error buffer and the
        // Transfer, which are gone once it returns.
        curl_easy_reset(easy.get());
        std::lock_guard lock(poolMutex);
        // When the pool is full the handle is destroyed on return, and its connections close with
        // it.
        if (idle.size() < kMaxIdleHandles) {
            idle.push_back(std::move(easy));
        }
    }
};

struct CurlClient::Request {
    std::string_view url;
    const HttpHeaders* headers = nullptr;
    bool post = false;
    std::string_view body;
    const BodySource* source = nullptr;
    std::string_view contentType;
    const BodySink* sink = nullptr;
    bool streamTimeouts = true;    // with a sink: the time-out bounds the headers, the speed the body
    bool refusedToMemory = false;  // with a sink: a refused reply's body is kept whole
    std::size_t replyLimit = 0;
    Redirects redirects = Redirects::Follow;
};

std::string_view HttpErrorKindName(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::None:
            return "";
        case HttpErrorKind::HttpStatus:
            return "HttpStatus";
        case HttpErrorKind::Connect:
            return "Connect";
        case HttpErrorKind::Timeout:
            return "Timeout";
        case HttpErrorKind::Tls:
            return "Tls";
        case HttpErrorKind::FileSystem:
            return "FileSystem";
        case HttpErrorKind::Argument:
            return "Argument";
        case HttpErrorKind::Size:
            return "Size";
    }
    return "";
}

// For example "[Timeout] no reply within 30 seconds"; empty when there was no error.
std::string HttpResult::Describe() const {
    if (kind == HttpErrorKind::None) {
        return "";
    }
    return "[" + std::string(HttpErrorKindName(kind)) + "] " + error;
}

std::optional<std::string> HttpResult::ReplyHeader(std::string_view name) const {
    for (const auto& [n, v] : replyHeaders) {
        if (AsciiEqualsIgnoreCase(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

// Keeps a reference to the stream, so the stream must outlive the source and must not be used
// elsewhere during the transfer.
BodySource BodySource::FromStream(std::istream& in) {
    BodySource source;
    source.read = [&in](char* buf, std::size_t len, std::string& err) -> std::size_t {
        in.read(buf, static_cast<std::streamsize>(len));
        // A short read at the end sets the eof and fail bits but not bad, and gcount still tells
        // how many bytes came. The read after that yields 0, which ends the body.
        if (in.bad()) {
            err = "reading the request body failed";
            return 0;
        }
        return static_cast<std::size_t>(in.gcount());
    };
    const std::istream::pos_type start = in.tellg();
    // A stream that cannot tell its position gets neither size nor rewind. Otherwise the body is
    // what follows the current position: at 10 of 100 bytes the size is 90.
    if (start != std::istream::pos_type(-1)) {
        in.seekg(0, std::ios::end);
        const std::istream::pos_type end = in.tellg();
        in.seekg(start);
        if (end != std::istream::pos_type(-1) && end >= start) {
            source.size = static_cast<std::uint64_t>(end - start);
            source.rewind = [&in, start] {
                // Reading to the end leaves the fail bit set, and seekg would fail unless it is
                // cleared first.
                in.clear();
                in.seekg(start);
                return !in.fail();
            };
        }
    }
    // The probing may have set the fail bit, which would make the first read return nothing. A bad
    // stream stays bad, so that read reports it.
    if (!in.bad()) {
        in.clear();
    }
    return source;
}

CurlClient::CurlClient(CurlClientOptions options) : options_(options) {
    // Must come before Impl, whose constructor already calls libcurl.
    GlobalInit();
    impl_ = std::make_unique<Impl>();
}

// Defined here because destroying the unique_ptr needs the complete Impl.
CurlClient::~CurlClient() = default;

CurlClient& CurlClient::SystemProxyClient() {
    // Never destroyed: a request may still run on a worker thread while the process exits.
    static CurlClient* client = new CurlClient({ProxyMode::System, kDefaultTimeout});
    return *client;
}

CurlClient& CurlClient::DirectClient() {
    static CurlClient* client = new CurlClient({ProxyMode::Direct, kDefaultTimeout});
    return *client;
}

HttpResult CurlClient::Get(std::string_view url, const HttpHeaders& headers,
                           std::optional<std::size_t> replyLimit) {
    Request request;
    request.url = url;
    request.headers = &headers;
    request.replyLimit = replyLimit.value_or(options_.replyLimit);
    return Perform(request);
}

HttpResult CurlClient::GetToSink(std::string_view url, const HttpHeaders& headers, const BodySink& sink,
                                 Redirects redirects) {
    Request request;
    request.url = url;
    request.headers = &headers;
    request.sink = &sink;
    request.redirects = redirects;
    return Perform(request);
}

HttpResult CurlClient::Post(std::string_view url, const HttpHeaders& headers, std::string_view body,
                            std::string_view contentType, std::optional<std::size_t> replyLimit,
                            Redirects redirects) {
    Request request;
    request.url = url;
    request.headers = &headers;
    request.replyLimit = replyLimit.value_or(options_.replyLimit);
    request.post = true;
    request.body = body;
    request.contentType = body.empty() ? std::string_view() : contentType;
    request.redirects = redirects;
    return Perform(request);
}

HttpResult CurlClient::PostStream(std::string_view url, const HttpHeaders& headers, const BodySource& source,
                                  std::string_view contentType, std::optional<std::size_t> replyLimit,
                                  Redirects redirects) {
    if (!source.read) {
        return Failure(HttpErrorKind::Argument, "no request body source");
    }
    return Perform(StreamedPost(url, headers, source, contentType, replyLimit, redirects));
}

HttpResult CurlClient::PostStreamToSink(std::string_view url, const HttpHeaders& headers,
                                        const BodySource& source, std::string_view contentType,
                                        const BodySink& sink, std::optional<std::size_t> replyLimit,
                                        Redirects redirects) {
    if (!source.read) {
        return Failure(HttpErrorKind::Argument, "no request body source");
    }
    Request request = StreamedPost(url, headers, source, contentType, replyLimit, redirects);
    request.sink = &sink;
    request.streamTimeouts = false;
    request.refusedToMemory = true;
    return Perform(request);
}

CurlClient::Request CurlClient::StreamedPost(std::string_view url, const HttpHeaders& headers,
                                             const BodySource& source, std::string_view contentType,
                                             std::optional<std::size_t> replyLimit,
                                             Redirects redirects) const {
    Request request;
    request.url = url;
    request.headers = &headers;
    request.replyLimit = replyLimit.value_or(options_.replyLimit);
    request.post = true;
    request.source = &source;
    request.contentType = contentType;
    request.redirects = redirects;
    return request;
}

HttpResult CurlClient::Perform(const Request& rq) {
    // The header list is checked whole before anything is sent.
    SlistPtr list;
    auto append = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) {
            return false;
        }
        list.release();
        list.reset(grown);
        return true;
    };
    for (const auto& [name, value] : *rq.headers) {
        if (!IsValidHeaderName(name)) {
            return Failure(HttpErrorKind::Argument, "invalid header name \"" + name + "\"");
        }
        if (!IsValidHeaderValue(value)) {
            return Failure(HttpErrorKind::Argument,
                           "the value of header \"" + name + "\" holds a line break");
        }
        // libcurl drops a header written "Name:", and sends "Name;" as an empty one.
        if (!append(value.empty() ? name + ";" : name + ": " + value)) {
            return Failure(HttpErrorKind::Argument, "out of memory for the request headers");
        }
    }
    if (rq.post) {
        const bool ok = append(rq.contentType.empty() ? std::string("Content-Type:")
                                                      : "Content-Type: " + std::string(rq.contentType)) &&
                        append("Expect:");
        if (!ok) {
            return Failure(HttpErrorKind::Argument, "out of memory for the request headers");
        }
    }

    if (rq.url.find('\0') != std::string_view::npos) {
        return Failure(HttpErrorKind::Argument, "the address holds a NUL character");
    }

    HttpResult result;
    Transfer t;
    t.result = &result;
    t.sink = rq.sink;
    t.source = rq.source;
    t.memoryLimit = rq.replyLimit;
    t.sameOrigin = rq.redirects == Redirects::SameOrigin;
    t.refusedToMemory = rq.refusedToMemory;

    const std::string url(rq.url);
    const bool https = StartsWithIgnoreCase(url, "https:");
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    auto configure = [&](CURL* h) {
        CURLcode rc = CURLE_OK;
        auto set = [&rc, h](CURLoption option, auto value) {
            if (rc == CURLE_OK) {
                rc = curl_easy_setopt(h, option, value);
            }
        };
        set(CURLOPT_ERRORBUFFER, errbuf.data());
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, kMaxRedirects);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
        if (const std::optional<std::string> caFile = EnvironmentValue("SSL_CERT_FILE")) {
            set(CURLOPT_CAINFO, caFile->c_str());
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
            set(CURLOPT_PROXY_CAINFO, caFile->c_str());
            set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
        }
        if (impl_->share != nullptr) {
            set(CURLOPT_SHARE, impl_->share);
        }
        if (options_.proxy == ProxyMode::Direct) {
            set(CURLOPT_PROXY, "");
            set(CURLOPT_NOPROXY, "*");
        }
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_HEADERFUNCTION, OnHeader);
        set(CURLOPT_HEADERDATA, &t);
        set(CURLOPT_WRITEFUNCTION, OnWrite);
        set(CURLOPT_WRITEDATA, &t);
        if (list) {
            set(CURLOPT_HTTPHEADER, list.get());
        }
        if (rq.sink != nullptr) {
            set(CURLOPT_BUFFERSIZE, kStreamBufferSize);
        }
        if (rq.sink != nullptr && rq.streamTimeouts) {
            // The time-out bounds the wait for the headers; the body may take longer as long as
            // it keeps flowing.
            t.start = Transfer::Clock::now();
            t.headerTimeout = options_.timeout;
            t.lowSpeedLimit = options_.lowSpeedLimit;
            t.lowSpeedTime = options_.lowSpeedTime;
            set(CURLOPT_NOPROGRESS, 0L);
            set(CURLOPT_XFERINFOFUNCTION, OnProgress);
            set(CURLOPT_XFERINFODATA, &t);
        } else {
            set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
        }
        if (rq.post) {
            // libcurl sends a request again on a fresh connection when a kept one closes before
            // any reply: for a POST the server may already have acted on, that is a second
            // record. On a connection of its own, which it does not leave behind, a POST goes
            // out once.
            set(CURLOPT_FRESH_CONNECT, 1L);
            set(CURLOPT_FORBID_REUSE, 1L);
            set(CURLOPT_POST, 1L);
            if (rq.source != nullptr) {
                set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
                set(CURLOPT_READFUNCTION, OnRead);
                set(CURLOPT_READDATA, &t);
                if (rq.source->rewind) {
                    set(CURLOPT_SEEKFUNCTION, OnSeek);
                    set(CURLOPT_SEEKDATA, &t);
                }
                set(CURLOPT_POSTFIELDSIZE_LARGE, rq.source->size ? static_cast<curl_off_t>(*rq.source->size)
                                                                 : static_cast<curl_off_t>(-1));
            } else {
                // Never a null pointer: libcurl would read the body from stdin instead.
                set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
                set(CURLOPT_POSTFIELDS, rq.body.empty() ? "" : rq.body.data());
            }
        }
        return rc;
    };

    auto [easy, pooled] = impl_->Acquire();
    if (!easy) {
        return Failure(HttpErrorKind::Connect, "libcurl could not create a transfer");
    }
    CURLcode rc = configure(easy.get());
    if (rc != CURLE_OK && pooled) {
        // A pooled handle may hold state that makes libcurl refuse an option: start afresh.
        easy.reset(curl_easy_init());
        if (!easy) {
            return Failure(HttpErrorKind::Connect, "libcurl could not create a transfer");
        }
        rc = configure(easy.get());
    }
    if (rc != CURLE_OK) {
        return Failure(HttpErrorKind::Argument, curl_easy_strerror(rc));
    }
    CURL* h = easy.get();
    t.easy = h;

    rc = curl_easy_perform(h);
    result.status = t.Status();

    if (t.abortKind != HttpErrorKind::None) {
        result.kind = t.abortKind;
        result.error = t.abortMessage;
    } else if (t.refusedBodyCut) {
        result.kind = HttpErrorKind::HttpStatus;
        result.error = StatusText(result.status, result.reason);
    } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && IsFollowedRedirect(result.status)) {
        result.kind = HttpErrorKind::HttpStatus;
        result.error =
            StatusText(result.status, result.reason) + ": redirect from HTTPS to plain HTTP refused";
    } else if (rc != CURLE_OK) {
        result.kind = KindOf(rc);
        std::string message = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.pop_back();
        }
        result.error = std::move(message);
    } else if (rq.sink != nullptr) {
        if (result.status < 200 || result.status > 299) {
            if (!rq.refusedToMemory) {
                result.kind = HttpErrorKind::HttpStatus;
                result.error = StatusText(result.status, result.reason);
            }
        } else if (!t.sinkOpened && !t.OpenSink()) {
            result.kind = t.abortKind;
            result.error = t.abortMessage;
        }
    }
    if (rc == CURLE_OK) {
        impl_->Release(std::move(easy));
    }
    return result;
}

}  // namespace tessra
