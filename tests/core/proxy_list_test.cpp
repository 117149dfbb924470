// Windows' proxy and bypass lists, as the settings dialog, group policies
// and configuration scripts write them.
#include <gtest/gtest.h>

#include "platform/proxy_list.h"

namespace {

const char* const kServer = "https://files.mirevault.example:8443/Loader.exe";

TEST(ProxyFromList, PicksTheHttpsEntryElseTheCommonOneAndWritesItForLibcurl)
{
    struct Case {
        const char* list;
        const char* expected;
    };
    const Case cases[] = {
        {"proxy.corp:3128", "http://proxy.corp:3128"},
        {"  proxy.corp:3128  ", "http://proxy.corp:3128"},
        {"proxy.corp", "http://proxy.corp:80"}, // Windows' default port, not libcurl's 1080
        {"10.0.0.5:8080", "http://10.0.0.5:8080"},
        {"[fd00::5]:8080", "http://[fd00::5]:8080"},
        {"[fd00::5]", "http://[fd00::5]:80"},
        {"http://proxy.corp:3128/", "http://proxy.corp:3128"},
        {"HTTPS://secure.corp", "https://secure.corp"}, // libcurl knows the TLS proxy's port
        {"http=web.corp:80;https=tls.corp:8443", "http://tls.corp:8443"},
        {"HTTPS=tls.corp:8443;http=web.corp:80", "http://tls.corp:8443"},
        {"https=http://tls.corp:8443", "http://tls.corp:8443"},
        {"http=web.corp:80;ftp=files.corp:21", "http://web.corp:80"}, // no https entry: the http one
        {"http=web.corp:80 common.corp:3128", "http://common.corp:3128"}, // the common one before http
        {"https=;common.corp:3128", "http://common.corp:3128"},
        {"first.corp:1;second.corp:2", "http://first.corp:1"}, // a script's answer: the first
        {"https=tls.corp:1;https=other.corp:2", "http://tls.corp:1"},
        {"ftp=files.corp:21;socks=socks.corp:1080", ""},
        {"", ""},
        {" ; ", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::proxyFromList(kServer, c.list), c.expected) << c.list;
}

TEST(ProxyFromList, AnHttpUrlTakesTheHttpEntry)
{
    EXPECT_EQ(platform::proxyFromList("http://a.example/", "https=tls.corp:1;http=web.corp:2"), "http://web.corp:2");
    EXPECT_EQ(platform::proxyFromList("http://a.example/", "https=tls.corp:1"), "");
}

TEST(BypassesProxy, FollowsTheExceptionListsOfWindows)
{
    struct Case {
        const char* url;
        const char* list;
        bool direct;
    };
    const Case cases[] = {
        {kServer, "", false},
        {kServer, "files.mirevault.example", true},
        {kServer, "FILES.Mirevault.Example", true},
        {"https://FILES.MIREVAULT.EXAMPLE/", "files.mirevault.example", true},
        {kServer, "mirevault.example", false}, // a name is the whole name
        {kServer, "*.mirevault.example", true},
        {kServer, ".mirevault.example", true},
        {kServer, "*.other.example;*.mirevault.example", true},
        {kServer, "*.other.example *.mirevault.example", true},
        {kServer, "*.other.example", false},
        {kServer, "files.*", true},
        {kServer, "f*s.mir*ample", true},
        {kServer, "*vault", false},
        {kServer, "*", true},
        {kServer, "https://*.mirevault.example", true},
        {kServer, "http://*.mirevault.example", false},
        {kServer, "*.mirevault.example:8443", true},
        {kServer, "*.mirevault.example:443", false},
        {"https://files.mirevault.example/x", "*.mirevault.example:443", true},
        {"https://user:secret@files.mirevault.example/x", "files.mirevault.example", true},
        {"https://10.1.2.3/x", "10.*", true},
        {"https://10.1.2.3/x", "192.168.*", false},
        {"https://[fd00::7]:8443/x", "[fd00::7]", true},
        // <local>: names without a dot
        {"https://gameserver:8443/x", "<local>", true},
        {"https://GameServer/x", "<LOCAL>", true},
        {kServer, "<local>", false},
        {"https://10.1.2.3/x", "<local>", false},
        // loopback goes direct unless the list says otherwise
        {"https://localhost:8443/x", "", true},
        {"https://127.0.0.1:8443/x", "", true},
        {"https://127.5.6.7/x", "*.corp", true},
        {"https://[::1]:8443/x", "", true},
        {"https://localhost:8443/x", "<-loopback>", false},
        {"https://127.0.0.1:8443/x", "<-loopback>;*.corp", false},
        {"https://127.0.0.1:8443/x", "<-loopback>;127.*", true},
        {"https://localhost:8443/x", "<-loopback>;<local>", true},
        {"https://127.example/x", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::bypassesProxy(c.url, c.list), c.direct) << c.url << " with '" << c.list << "'";
}

TEST(ManualProxy, IsTheListsProxyUnlessTheHostGoesDirect)
{
    EXPECT_EQ(platform::manualProxy(kServer, "proxy.corp:3128", "<local>;*.corp"), "http://proxy.corp:3128");
    EXPECT_EQ(platform::manualProxy(kServer, "proxy.corp:3128", "*.example"), "");
    EXPECT_EQ(platform::manualProxy("https://localhost:8443/x", "proxy.corp:3128", ""), "");
    EXPECT_EQ(platform::manualProxy("https://localhost:8443/x", "proxy.corp:3128", "<-loopback>"),
              "http://proxy.corp:3128");
}

} // namespace
