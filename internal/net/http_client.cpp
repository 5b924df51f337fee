#include "internal/net/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "internal/net/url.h"
#include "internal/platform/proxy.h"

namespace picori::net {

namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string_view line(data, size * count);
    // A new status line (after 100 Continue) starts a new set of headers.
    if (line.substr(0, 5) == "HTTP/") {
        headers->clear();
        return size * count;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    headers->emplace_back(std::move(name), std::string(value));
    return size * count;
}

// The body of a request that must not be sent twice: libcurl has to rewind it before sending it
// again, and the rewind is refused.
struct OneShotBody {
    const std::string* text = nullptr;
    size_t offset = 0;
};

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* body = static_cast<OneShotBody*>(user);
    const size_t n = std::min(size * count, body->text->size() - body->offset);
    std::memcpy(buffer, body->text->data() + body->offset, n);
    body->offset += n;
    return n;
}

int refuse_rewind(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

// Cuts a transfer in which no byte went either way for the limit. libcurl's own low-speed check
// averages over several seconds, so its cut would come anywhere within five seconds past the limit.
struct StallWatch {
    std::chrono::milliseconds limit{0};
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    curl_off_t seen = 0;
    bool cut = false;
};

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* watch = static_cast<StallWatch*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (down + up != watch->seen) {
        watch->seen = down + up;
        watch->last_byte = now;
    } else if (now - watch->last_byte >= watch->limit) {
        watch->cut = true;
        return 1;
    }
    return 0;
}

std::string seconds_text(std::chrono::milliseconds d) {
    const long long tenths = (d.count() + 50) / 100;
    return tenths % 10 == 0 ? std::to_string(tenths / 10) : std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& h) {
        if (curl_slist* next = curl_slist_append(list, h.c_str())) list = next;
    }
};

std::string via(const std::string& proxy) {
    return proxy.empty() ? std::string() : "（プロキシサーバー " + proxy + " 経由）";
}

// What the failure says to someone who can check the network but not read libcurl.
TransportFailure classify(CURLcode rc, long connect_code, bool connected) {
    if (connect_code == 407) return TransportFailure::proxy_sign_in;
    // The proxy could not reach the host itself.
    if (connect_code == 502 || connect_code == 503 || connect_code == 504) return TransportFailure::offline;
    if (connect_code >= 300) return TransportFailure::proxy_refused;
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return TransportFailure::offline;
        case CURLE_OPERATION_TIMEDOUT:
            return connected ? TransportFailure::timeout : TransportFailure::offline;
        // Schannel reports a revocation check that could not be made, and an inspecting proxy's
        // certificate that Windows does not trust, as a failed handshake.
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return TransportFailure::tls;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return TransportFailure::dropped;
        default:
            return TransportFailure::other;
    }
}

}  // namespace

std::string transport_failure_text(TransportFailure kind, const std::string& host, const std::string& proxy,
                                   const std::string& detail, bool basic_only) {
    std::string text;
    switch (kind) {
        case TransportFailure::offline:
            text = proxy.empty()
                       ? host + " に接続できません。\nインターネットに接続されているか（LAN ケーブル、Wi-Fi）確認してから、"
                                "もう一度実行してください。"
                       : "プロキシサーバー " + proxy + " を通して " + host +
                             " に接続できません。\nインターネットに接続されているか、Windows のプロキシ設定が正しいか確認"
                             "してから、もう一度実行してください。";
            break;
        case TransportFailure::proxy_sign_in:
            text = "プロキシサーバー " + proxy + " はサインインが必要です。\n" +
                   (basic_only ? std::string("このプロキシはユーザー名とパスワードを求めていますが、このプログラムはパスワード"
                                             "を扱いません。Windows のサインインで認証できるプロキシ（Negotiate / NTLM）を使える"
                                             "よう、ネットワーク管理者にご相談ください。")
                               : std::string("Windows にサインインしているユーザーとして認証しましたが、プロキシに受け付けら"
                                             "れませんでした。ネットワーク管理者にお問い合わせください。"));
            break;
        case TransportFailure::proxy_refused:
            text = "プロキシサーバー " + proxy + " が " + host +
                   " への接続を許可しませんでした。\n会社のネットワークから Google に接続できるか、ネットワーク管理者にお問い"
                   "合わせください。";
            break;
        case TransportFailure::tls:
            text = host + " との接続が安全であることを確認できませんでした" + via(proxy) +
                   "。\n会社のネットワークが通信の内容を検査している（TLS インスペクション）場合、そのために確認できないこと"
                   "があります。ネットワーク管理者にお問い合わせください。";
            break;
        case TransportFailure::timeout:
            text = host + " からの応答が時間内にありませんでした" + via(proxy) +
                   "。\nネットワークが混み合っているか不安定な可能性があります。時間をおいて、もう一度実行してください。";
            break;
        case TransportFailure::dropped:
            text = host + " との接続が途中で切れました" + via(proxy) +
                   "。\nネットワークが不安定な可能性があります。もう一度実行してください。";
            break;
        case TransportFailure::other:
            text = host + " と通信できませんでした" + via(proxy) + "。";
            break;
    }
    if (!detail.empty()) text += "\n\n詳細: " + detail;
    return text;
}

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(),
                       [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }))
            return v;
    }
    return {};
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), proxy_(std::make_unique<platform::SystemProxy>()) {
    global_init_once();
    handle_ = curl_easy_init();
    if (!handle_) throw TransportError("通信の準備に失敗しました (curl_easy_init)");
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

HttpResponse HttpClient::perform(const HttpRequest& request) {
    CURL* h = static_cast<CURL*>(handle_);
    // Reset drops the previous request's options but keeps the live connections.
    curl_easy_reset(h);

    HttpResponse response;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    HeaderList headers;
    for (const auto& line : request.headers) headers.add(line);
    // Without this libcurl may wait for "100 Continue" before sending a large body.
    headers.add("Expect:");

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every encoding this libcurl decodes
    curl_easy_setopt(h, CURLOPT_USERAGENT, "picori_for_google/1.3.7 (gzip)");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#ifdef _WIN32
    // An OpenSSL build has no CA bundle on Windows; the system store also holds corporate roots.
    // A TLS-inspecting proxy's certificates often name no revocation list that can be reached:
    // a missing or offline list is no refusal, a revoked certificate still is.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
    // The proxy is set explicitly, direct included: an empty one also keeps libcurl from
    // reading the environment on its own.
    const platform::ProxyChoice route = proxy_->for_url(request.url);
    curl_easy_setopt(h, CURLOPT_PROXY, route.proxy.c_str());
    if (!route.proxy.empty()) {
        // Every request goes through a CONNECT tunnel, as https must: plain http (a local
        // service in tests) then takes the same way through the proxy.
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
#ifdef _WIN32
        // A proxy that asks for the Windows sign-in gets it through SSPI, with no password:
        // the empty user stands for the signed-in user. Basic is never offered a password.
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
        curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, ":");
#endif
    }

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    OneShotBody one_shot{request.body ? &*request.body : nullptr, 0};
    if (request.body && !request.replayable) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &one_shot);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, refuse_rewind);
    } else if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

    StallWatch watch;
    watch.limit = options_.stall_timeout;
    if (watch.limit.count() > 0) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    }

    CURLcode rc = curl_easy_perform(h);
    // The header list dies with this call; do not leave a dangling pointer in the handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK) {
        std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
        long connect_code = 0, offered = 0;
        // A reused connection reports no connect time, but it did get as far as sending.
        curl_off_t connected_after = 0, sending_after = 0;
        curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
        curl_easy_getinfo(h, CURLINFO_PROXYAUTH_AVAIL, &offered);
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_after);
        curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &sending_after);
        TransportFailure kind = classify(rc, connect_code, connected_after > 0 || sending_after > 0);
        if (rc == CURLE_ABORTED_BY_CALLBACK && watch.cut) {
            detail = "応答が " + seconds_text(watch.limit) + " 秒間止まったため、接続を切りました";
            kind = TransportFailure::timeout;
        } else if (rc == CURLE_SEND_FAIL_REWIND) {
            detail = "応答を受け取る前に接続が切れました";
            kind = TransportFailure::dropped;
        }
        const bool basic_only = (offered & static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM)) == 0;
        throw TransportError(transport_failure_text(kind, host_of(request.url), platform::proxy_display_name(route.proxy),
                                                    detail, basic_only),
                             kind, detail);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t retry_after = 0;
    if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0)
        response.retry_after = std::chrono::seconds(retry_after);
    return response;
}

}  // namespace picori::net
