// platform::proxyForUrl against the current user's proxy settings, written
// into the registry the way Windows' settings page writes them, and read
// back through WinHTTP: the fixed proxy with its exceptions, a switched-off
// proxy, no settings at all, and a configuration script served here. A
// direct connection is an answer of its own (empty), never nothing, so
// the environment cannot add a proxy.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <atomic>
#include <thread>

#include "internet_settings.h"
#include "platform/platform.h"
#include "support.h"

namespace {

// Serves one text as a proxy configuration script on 127.0.0.1, to every
// request, until it goes.
class ScriptServer {
public:
    // The address is bound with port 0, so Windows picks a free port and getsockname reads it back
    // for url(). The socket already listens when the constructor returns, so a client may connect
    // at once.
    explicit ScriptServer(std::string script) : script_(std::move(script))
    {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
            throw std::runtime_error("WSAStartup failed");
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname takes the size of the buffer through this variable and writes the size it
        // used back into it.
        int length = sizeof address;
        if (listener_ == INVALID_SOCKET || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen: " + std::to_string(WSAGetLastError()));
        port_ = ntohs(address.sin_port);
        // The thread starts last because it reads the script and the listening socket without a
        // lock; both are set by now and stay unchanged until it has been joined.
        thread_ = std::thread([this] { serve(); });
    }

    // The flag must be set before the wake connection is made. Otherwise serve() could take that
    // connection for an ordinary client and wait in recv for a request that never comes, while
    // join waits for serve(). The listening socket is closed only after the join, when nothing is
    // in accept any more.
    ~ScriptServer()
    {
        // The last connection only wakes the waiting accept.
        stopping_ = true;
        SOCKET wake = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<u_short>(port_));
        connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address);
        thread_.join();
        closesocket(wake);
        closesocket(listener_);
        WSACleanup();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }

private:
    void serve()
    {
        for (;;) {
            SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET || stopping_) {
                if (client != INVALID_SOCKET)
                    closesocket(client);
                return;
            }
            std::string request;
            char block[1024];
            int received = 0;
            // A request may arrive in pieces, so the search runs over all that has come so far and
            // also finds a blank line split between two blocks. The request itself is not looked
            // at: whatever the path, the script is the answer.
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (received = recv(client, block, sizeof block, 0)) > 0)
                request.append(block, static_cast<std::size_t>(received));
            std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                   "Content-Length: " + std::to_string(script_.size()) +
                                   "\r\nConnection: close\r\n\r\n" + script_;
            send(client, response.data(), static_cast<int>(response.size()), 0);
            // Ending the sending side first tells the client that the response is complete.
            shutdown(client, SD_SEND);
            closesocket(client);
        }
    }

    std::string script_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    // Written by the destructor while the serving thread reads it, hence atomic.
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

// A loopback port nothing listens on.
int closedPort()
{
    ScriptServer probe("");
    std::string url = probe.url();
    return std::stoi(url.substr(url.rfind(':') + 1));
}

// This host has dots, is not loopback and matches none of the exceptions below, so its answer
// shows which proxy is in force.
const std::string kServer = "https://files.mirevault.example:8443/Loader.exe";

struct Expectation {
    std::string url;
    std::string proxy; // empty: direct
};

// Applies the settings once and then asks for each URL. The expected value is an optional that
// holds a string, so a result of nullopt fails even where a direct connection, the empty string,
// is expected.
void expectProxies(const ProxySettings& settings, const std::vector<Expectation>& expectations)
{
    InternetSettings saved;
    saved.apply(settings);
    for (const Expectation& e : expectations)
        EXPECT_EQ(platform::proxyForUrl(e.url), std::optional<std::string>(e.proxy))
            << e.url << " with proxy '" << settings.server << "' (" << (settings.useProxy ? "on" : "off")
            << "), exceptions '" << settings.bypass << "', script '" << settings.scriptUrl << "'"
            << (settings.detect ? ", detection" : "");
}

} // namespace

TEST(ProxyForUrl, TheFixedProxyWithItsExceptions)
{
    expectProxies({.useProxy = true, .server = "127.0.0.1:3128", .bypass = "<local>;*.intranet.example"},
                  {{kServer, "http://127.0.0.1:3128"},
                   {"https://build.intranet.example/x", ""},
                   {"https://gameserver:8443/x", ""},
                   {"https://localhost:8443/x", ""},
                   {"https://127.0.0.1:8443/x", ""}});
    expectProxies({.useProxy = true, .server = "http=127.0.0.1:8080;https=127.0.0.1:8443"},
                  {{kServer, "http://127.0.0.1:8443"}});
    // Loopback through the proxy only when the exceptions say so.
    expectProxies({.useProxy = true, .server = "127.0.0.1:3128", .bypass = "<-loopback>"},
                  {{"https://localhost:8443/x", "http://127.0.0.1:3128"}});
}

TEST(ProxyForUrl, DirectWhenTheProxyIsOffOrNothingIsSet)
{
    // The server stays filled in, so only the switch can make the answer direct; <-loopback> rules
    // out the default loopback exception as the reason for localhost.
    expectProxies({.useProxy = false, .server = "127.0.0.1:3128", .bypass = "<-loopback>"},
                  {{kServer, ""}, {"https://localhost:8443/x", ""}});
    InternetSettings saved;
    saved.clear();
    EXPECT_EQ(platform::proxyForUrl(kServer), std::optional<std::string>(""));
}

TEST(ProxyForUrl, AConfigurationScriptDecidesBeforeTheFixedProxy)
{
    ScriptServer script(R"(function FindProxyForURL(url, host) {
        if (dnsDomainIs(host, ".direct.example")) return "DIRECT";
        return "PROXY 127.0.0.1:3129; PROXY 127.0.0.1:3130";
    })");
    // The script names two proxies for kServer and the first one, port 3129, is expected.
    // a.direct.example ends in the suffix the script tests for, so DIRECT becomes the empty
    // string.
    const std::vector<Expectation> decided = {{kServer, "http://127.0.0.1:3129"}, {"https://a.direct.example/x", ""}};
    expectProxies({.scriptUrl = script.url()}, decided);
    // The fixed proxy has port 3128 and the script names 3129, so the answer tells which of the
    // two decided.
    expectProxies({.useProxy = true, .server = "127.0.0.1:3128", .scriptUrl = script.url()}, decided);
    expectProxies({.useProxy = true, .server = "127.0.0.1:3128", .scriptUrl = script.url(), .detect = true},
                  decided);
}

TEST(ProxyForUrl, TheFixedProxyWhenNoScriptAnswers)
{
    std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort()) + "/proxy.pac";
    expectProxies({.useProxy = true, .server = "127.0.0.1:3128", .scriptUrl = unreachable},
                  {{kServer, "http://127.0.0.1:3128"}});
    // Detection finds no script on a network without one.
    expectProxies({.useProxy = true, .server = "127.0.0.1:3128", .detect = true}, {{kServer, "http://127.0.0.1:3128"}});
    // With no fixed proxy to fall back on, a script that cannot be fetched leaves a direct
    // connection, not a missing answer.
    expectProxies({.scriptUrl = unreachable, .detect = true}, {{kServer, ""}});
}
