// What the client does with the proxy the system's settings decide on,
// with a real forward proxy (tinyproxy) named in the environment too: a
// direct connection stays direct, a proxy named by the settings is used
// whatever the environment excepts, and only where the system leaves it
// open does the environment decide.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "distribution.h"
#include "forward_proxy.h"
#include "test_server.h"
#include "update/http_client.h"

namespace {

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Sets variables for as long as it lives; what was there comes back after.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::string>& values)
    {
        for (const auto& [name, value] : values) {
            const char* before = std::getenv(name.c_str());
            saved_[name] = before ? std::optional<std::string>(before) : std::nullopt;
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ProxyChoice, DirectStaysDirectAndOnlyAnOpenChoiceIsTheEnvironments)
{
    TestServer server;
    server.serve("f", "payload");
    ForwardProxy proxy(server.port());
    const std::string closed = "http://127.0.0.1:" + std::to_string(freePort());
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";
    const struct {
        const char* name;
        std::string environmentProxy;
        std::string environmentExceptions;
        std::optional<std::string> decided;
        bool throughTheProxy;
    } cases[] = {
        {"left to the environment", proxy.url(), "", std::nullopt, true},
        {"direct, the environment naming a proxy", proxy.url(), "", "", false},
        {"the settings' proxy, the environment excepting every host", closed, "*", proxy.url(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty variables count as unset for libcurl.
        ScopedEnvironment environment({{"https_proxy", c.environmentProxy},
                                       {"HTTPS_PROXY", ""},
                                       {"all_proxy", ""},
                                       {"ALL_PROXY", ""},
                                       {"no_proxy", c.environmentExceptions},
                                       {"NO_PROXY", ""}});
        HttpClient client(testCaPem());
        client.setProxyChoice([&c](const std::string&) { return c.decided; });
        const std::size_t tunnelsBefore = count(proxy.log(), tunnel);
        const std::size_t requestsBefore = count(server.requests(), R"("method": "HEAD")");
        TransferError error;
        std::optional<HttpResponse> response = client.head(server.url("/f"), error);
        ASSERT_TRUE(response) << error.text;
        EXPECT_EQ(response->status(), 200);
        response.reset();
        EXPECT_EQ(count(server.requests(), R"("method": "HEAD")"), requestsBefore + 1);
        EXPECT_EQ(count(proxy.log(), tunnel) - tunnelsBefore, c.throughTheProxy ? 1u : 0u) << proxy.log();
    }
}

} // namespace
