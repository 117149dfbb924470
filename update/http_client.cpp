/*
 * Drives libcurl's multi interface by hand, turning its push-style body callbacks into reads that
 * the caller pulls. A request sets up the client's one easy handle, adds it to the multi handle
 * and pumps until the headers are in; a HEAD is then pumped to its end, while a GET returns with
 * its body still to come. Body chunks are copied straight into the buffer of the running read, and
 * a chunk that finds no room pauses the transfer. A response keeps no data itself but reads the
 * client's state, so it must be used before the next request and within the client's lifetime.
 */
#include "update/http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "app/log.h"
#include "platform/platform.h"
#include "update/extra_ca.h"
#include "update/response_headers.h"

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

constexpr long kConnectTimeoutSeconds = 30;
// One redirect more fails with CURLE_TOO_MANY_REDIRECTS, which isTransient() does not list, so it
// is not worth a retry.
constexpr long kMaxRedirects = 5;
// Chunks never exceed this, so one always fits an empty read buffer.
constexpr long kChunkSize = static_cast<long>(HttpResponse::kMinReadBuffer);

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Failures a new attempt may heal: the link, not the request, went wrong.
// A refused certificate is never among them.
bool isTransient(CURLcode code)
{
    // CURLE_OPERATION_TIMEDOUT stands for the connect, whole-request and stall limits alike. A
    // refused certificate arrives as CURLE_PEER_FAILED_VERIFICATION and falls to the default.
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
        return true;
    default:
        return false;
    }
}

// Must run before the first handle is made; call_once lets several clients be constructed, even on
// different threads.
void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            fatal("  -> Failed to initialise the HTTPS client.");
    });
}

} // namespace

// The callbacks hold a raw pointer to this object, so it must stay at one address; the client
// keeps it on the heap. multi is declared after easy and is therefore cleaned up first.
struct HttpClient::Impl {
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::string extraCaPem;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    long timeLimitMs = 0;
    long stallSeconds = 30;
    HttpClient::ProxyChoice proxyChoice = platform::proxyForUrl;

    // The running transfer.
    bool active = false;
    // Set when the transfer has ended, well or badly; result means nothing before that.
    bool done = false;
    CURLcode result = CURLE_OK;
    std::string multiError;
    HeaderState headers;
    // Non-null just while read() runs, since the buffer is the caller's.
    unsigned char* target = nullptr;
    std::size_t capacity = 0;
    std::size_t filled = 0;
    bool paused = false;
    // libcurl does not copy this list, so it must live as long as the transfer that uses it.
    std::unique_ptr<curl_slist, SlistDeleter> requestHeaders;
    std::string rangeText;

    // Returning any other count than the one received would make libcurl abort the transfer.
    static size_t onHeader(char* data, size_t size, size_t count, void* self)
    {
        static_cast<Impl*>(self)->header(std::string_view(data, size * count));
        return size * count;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self)
    {
        return static_cast<Impl*>(self)->body(reinterpret_cast<unsigned char*>(data), size * count);
    }

    void header(std::string_view line)
    {
        parseHeaderLine(headers, line);
    }

    // Takes a chunk whole or not at all. With a 262144-byte buffer already holding 16384, a chunk
    // of up to 245760 is copied; a larger one waits for the next read. filled never exceeds
    // capacity, so the subtraction cannot wrap.
    size_t body(unsigned char* data, size_t length)
    {
        headers.headersDone = true;
        if (target == nullptr || length > capacity - filled) {
            paused = true;
            return CURL_WRITEFUNC_PAUSE; // curl keeps the chunk for the next read
        }
        std::memcpy(target + filled, data, length);
        filled += length;
        return length;
    }

    // These options stay on the handle for all requests; what varies from one to the next is set
    // in start().
    void configure()
    {
        CURL* h = easy.get();
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kChunkSize);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        // A build that cannot trust the extra authority must not run as if it did.
        if (!extraCaPem.empty() && !trustExtraCa(h, extraCaPem))
            fatal("  -> The HTTPS client cannot add the extra certificate authority.");
    }

    // True means that headers came, whatever the status: a 404 is a success here. On false the
    // error is filled in and the handle is free again.
    bool start(const std::string& url, bool headOnly, const RangeRequest& range, TransferError& error)
    {
        // The handle can be in the multi handle once at a time, so an earlier transfer is dropped
        // first, read to its end or not.
        finish();
        CURL* h = easy.get();
        errorBuffer[0] = '\0';
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // Where the system's settings decide (Windows), libcurl is told
        // the proxy or, with "", to go direct, and the environment has no
        // say; otherwise libcurl reads https_proxy and no_proxy itself.
        std::optional<std::string> proxy = proxyChoice(url);
        curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : nullptr);
        curl_easy_setopt(h, CURLOPT_NOPROXY, proxy ? "" : nullptr);
        // CURLOPT_HTTPGET also switches CURLOPT_NOBODY off, so a GET that follows a HEAD gets its
        // body.
        if (headOnly)
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        else
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // A from of 1000 gives "1000-", everything from byte 1000 on. With 0 the option is set to
        // null, which clears a range left by the request before.
        rangeText = range.from > 0 ? std::to_string(range.from) + "-" : std::string();
        curl_easy_setopt(h, CURLOPT_RANGE, rangeText.empty() ? nullptr : rangeText.c_str());
        // Until CURLOPT_HTTPHEADER is set below, the handle still points at the freed list, so no
        // transfer may run in between.
        requestHeaders.reset();
        if (range.from > 0 && !range.ifRange.empty()) {
            std::string line = "If-Range: " + range.ifRange;
            requestHeaders.reset(curl_slist_append(nullptr, line.c_str()));
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, requestHeaders.get());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeLimitMs);
        // A trickle counts as a stall too: it would hold the player for hours.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, HttpClient::kStallFloor);
        // At the defaults, 30 seconds below 1024 bytes a second end in CURLE_OPERATION_TIMEDOUT,
        // which counts as transient.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stallSeconds);
        // Cleared before the pump: a stale done or headersDone would end it before the new request
        // had sent anything.
        done = false;
        result = CURLE_OK;
        multiError.clear();
        headers = {};
        target = nullptr;
        capacity = filled = 0;
        paused = false;
        if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
            error = {"cannot start the request", false};
            return false;
        }
        active = true;
        pump([this] { return headers.headersDone; });
        // A reply without a body may already be complete here; done then stays set and the next
        // read() reports the end at once.
        if (done && result != CURLE_OK) {
            error = failure();
            finish();
            return false;
        }
        return true;
    }

    TransferError failure() const
    {
        // A failing multi interface is this process's trouble, not the link's.
        return {errorText(), multiError.empty() && isTransient(result)};
    }

    // Runs the transfer until it ends or the condition holds. Callbacks fire inside
    // curl_multi_perform, on the calling thread, so the condition can change only there.
    template <typename Until>
    void pump(Until until)
    {
        while (!done && !until()) {
            int running = 0;
            CURLMcode code = curl_multi_perform(multi.get(), &running);
            if (code != CURLM_OK) {
                done = true;
                // Any code but CURLE_OK would do to mark the failure; multiError keeps failure()
                // from calling it transient.
                result = CURLE_RECV_ERROR;
                multiError = curl_multi_strerror(code);
                return;
            }
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                if (message->msg == CURLMSG_DONE) {
                    done = true;
                    result = message->data.result;
                }
            }
            // Asked again before the wait, or data already delivered could sit for up to a second.
            if (done || until())
                return;
            // The 1000 ms are an upper bound; socket activity ends the wait sooner.
            curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        }
    }

    // From the most specific text to the most general; start() empties the first two, so no
    // earlier request's message shows through.
    std::string errorText() const
    {
        if (!multiError.empty())
            return multiError;
        if (errorBuffer[0] != '\0')
            return errorBuffer;
        return curl_easy_strerror(result);
    }

    // Harmless to repeat. Removing an unfinished transfer aborts it.
    void finish()
    {
        if (active)
            curl_multi_remove_handle(multi.get(), easy.get());
        active = false;
    }
};

HttpClient::HttpClient(std::string extraCaPem) : impl_(std::make_unique<Impl>())
{
    initCurlOnce();
    impl_->easy.reset(curl_easy_init());
    impl_->multi.reset(curl_multi_init());
    if (!impl_->easy || !impl_->multi)
        fatal("  -> Failed to initialise the HTTPS client.");
    // Must be stored before configure(), which reads it.
    impl_->extraCaPem = std::move(extraCaPem);
    impl_->configure();
}

HttpClient::~HttpClient()
{
    // The easy handle has to leave the multi handle before either is cleaned up.
    impl_->finish();
}

void HttpClient::setTimeLimit(std::chrono::milliseconds limit)
{
    // Read by the next start(); a transfer already running keeps its old limit.
    impl_->timeLimitMs = static_cast<long>(limit.count());
}

void HttpClient::setStallLimit(std::chrono::seconds limit)
{
    impl_->stallSeconds = static_cast<long>(limit.count());
}

void HttpClient::setProxyChoice(ProxyChoice choice)
{
    // An empty function must not be passed: start() calls it unchecked, and std::function would
    // throw.
    impl_->proxyChoice = std::move(choice);
}

std::optional<HttpResponse> HttpClient::head(const std::string& url, TransferError& error)
{
    if (!impl_->start(url, true, {}, error))
        return std::nullopt;
    // start() stopped at the headers; running on to the end brings out late failures before a
    // response is handed over.
    impl_->pump([] { return false; });
    if (impl_->result != CURLE_OK) {
        error = impl_->failure();
        impl_->finish();
        return std::nullopt;
    }
    return HttpResponse(this);
}

std::optional<HttpResponse> HttpClient::get(const std::string& url, TransferError& error, const RangeRequest& range)
{
    if (!impl_->start(url, false, range, error))
        return std::nullopt;
    return HttpResponse(this);
}

HttpResponse::HttpResponse(HttpResponse&& other) noexcept : client_(other.client_)
{
    // The emptied source no longer ends the transfer when destroyed. Its other methods must not be
    // called, as they use client_ unchecked.
    other.client_ = nullptr;
}

HttpResponse::~HttpResponse()
{
    // Ends whatever the client is running, so an old response must be gone before the next request
    // starts.
    if (client_ != nullptr)
        client_->impl_->finish();
}

long HttpResponse::status() const
{
    return client_->impl_->headers.status;
}

std::string HttpResponse::statusText() const
{
    const HeaderState& headers = client_->impl_->headers;
    // HTTP/2 sends no reason phrase, so the table fills in: 404 becomes "404 Not Found", while an
    // unlisted 599 stays "599".
    std::string reason = headers.reason.empty() ? std::string(reasonPhrase(headers.status)) : headers.reason;
    std::string text = std::to_string(headers.status);
    if (!reason.empty())
        text += " " + reason;
    return text;
}

std::int64_t HttpResponse::contentLength() const
{
    curl_off_t length = -1;
    if (curl_easy_getinfo(client_->impl_->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        return -1;
    return static_cast<std::int64_t>(length);
}

std::string HttpResponse::header(std::string_view name) const
{
    curl_header* found = nullptr;
    std::string key(name);
    // Index 0 is the first value, and -1 picks the last request of a redirect chain, so headers of
    // the redirects themselves are not seen.
    if (curl_easy_header(client_->impl_->easy.get(), key.c_str(), 0, CURLH_HEADER, -1, &found) != CURLHE_OK)
        return {};
    return found->value;
}

HttpResponse::Read HttpResponse::read(unsigned char* buffer, std::size_t size)
{
    auto& impl = *client_->impl_;
    Read outcome;
    // A smaller buffer might never fit the held chunk, and the transfer would pause again on each
    // read.
    if (size < kMinReadBuffer) {
        outcome.error = "read buffer too small";
        return outcome;
    }
    impl.target = buffer;
    impl.capacity = size;
    impl.filled = 0;
    if (impl.paused) {
        // Cleared before the call, because body() may run inside it and set the flag again for a
        // further chunk.
        impl.paused = false;
        curl_easy_pause(impl.easy.get(), CURLPAUSE_CONT); // may deliver the kept chunk at once
    }
    impl.pump([&impl] { return impl.filled > 0; });
    outcome.count = impl.filled;
    impl.target = nullptr;
    impl.capacity = impl.filled = 0;
    // Bytes can come together with the end or a failure, so the caller must use count before
    // looking at either. Reading again after the end gives 0 bytes and end once more.
    if (impl.done) {
        if (impl.result == CURLE_OK) {
            outcome.end = true;
        } else {
            TransferError failure = impl.failure();
            outcome.error = failure.text;
            outcome.transient = failure.transient;
        }
    }
    return outcome;
}

std::string_view reasonPhrase(long status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}
