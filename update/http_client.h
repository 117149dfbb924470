// The loader's HTTPS client: HEAD and streaming GET over libcurl, with
// certificate verification always on and redirects only to https. One
// client runs one request at a time; it belongs to the pipeline thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "update/retry.h"

class HttpClient;

// Why a request or a body failed: the client's error text, and whether a
// new attempt may heal it (a refused, reset or dropped connection, a stall,
// a handshake that broke off) rather than not (a certificate refused, a
// malformed address).
struct TransferError {
    std::string text;
    bool transient = false;
};

// A GET for the rest of a file: "Range: bytes=from-", and "If-Range" with
// the validator when one is known, so a changed file comes whole.
struct RangeRequest {
    std::int64_t from = 0; // 0: the whole file
    std::string ifRange;
};

// A response whose headers have arrived. For GET the body is read with
// read(); the transfer is released when the response goes away.
class HttpResponse {
public:
    HttpResponse(HttpResponse&& other) noexcept;
    HttpResponse& operator=(HttpResponse&&) = delete;
    HttpResponse(const HttpResponse&) = delete;
    ~HttpResponse();

    long status() const;
    // Code and reason phrase, such as "404 Not Found".
    std::string statusText() const;
    // The announced body length, -1 when none was announced.
    std::int64_t contentLength() const;
    // The first value of a header, matched in any letter case; empty when absent.
    std::string header(std::string_view name) const;

    struct Read {
        std::size_t count = 0; // bytes placed in the buffer, possibly 0
        bool end = false;      // the body is complete
        std::string error;     // set when the transfer failed
        bool transient = false; // the failure may heal on a new attempt
    };
    // Reads what the network has delivered, waiting for at least one byte
    // or the end. The buffer must hold at least kMinReadBuffer bytes.
    Read read(unsigned char* buffer, std::size_t size);

    static constexpr std::size_t kMinReadBuffer = 256 * 1024;

private:
    friend class HttpClient;
    explicit HttpResponse(HttpClient* client) : client_(client) {}
    HttpClient* client_;
};

class HttpClient {
public:
    // extraCaPem: an additional certificate authority (PEM), trusted beside
    // the system's store on Linux and as the only root on Windows
    // (update/extra_ca.h); empty for none.
    explicit HttpClient(std::string extraCaPem = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Whole-request limit for the following requests; zero lifts it.
    void setTimeLimit(std::chrono::milliseconds limit);
    // A transfer slower than kStallFloor bytes a second for this long
    // fails as stalled.
    void setStallLimit(std::chrono::seconds limit);
    static constexpr long kStallFloor = 1024;
    // How the callers of this client keep trying through transient
    // failures; by default they do not.
    void setRetryPolicy(const RetryPolicy& policy) { retryPolicy_ = policy; }
    const RetryPolicy& retryPolicy() const { return retryPolicy_; }
    // Where each request's proxy comes from (platform::proxyForUrl's
    // answer): the system's settings, unless a test stands in for them.
    using ProxyChoice = std::function<std::optional<std::string>(const std::string& url)>;
    void setProxyChoice(ProxyChoice choice);

    // On failure the client's error text is put in error.
    std::optional<HttpResponse> head(const std::string& url, TransferError& error);
    std::optional<HttpResponse> get(const std::string& url, TransferError& error, const RangeRequest& range = {});

private:
    friend class HttpResponse;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    RetryPolicy retryPolicy_;
};

// The standard reason phrase of a status code, empty when unknown.
std::string_view reasonPhrase(long status);
