// Windows' proxy settings as text, read the way the system's own HTTP
// clients read them: a proxy list ("host:port", or one entry per scheme as
// in "http=host:port;https=host2:port2") and a list of hosts that go direct
// ("*.corp.example;10.*;<local>"). Plain text work, so it is built and
// tested on every platform; only the reading of the settings is Win32.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The proxy the list names for the URL's scheme, as libcurl takes it
// ("http://host:port"): the entry for that scheme, else the one for every
// scheme, else (for https) the http entry; the first of each kind counts.
// A proxy without a port gets 80, as Windows gives it. Empty when the list
// names no proxy for the scheme.
std::string proxyFromList(std::string_view url, std::string_view list);

// Whether the bypass list sends the URL's host direct. Entries are
// separated by semicolons or white space and may hold '*' wildcards, a
// scheme ("https://*.example") and a port ("*.example:8443"); "<local>"
// takes host names without a dot. The loopback addresses (localhost,
// 127.*, ::1) always go direct unless the list holds "<-loopback>".
bool bypassesProxy(std::string_view url, std::string_view bypassList);

// The fixed settings together: the proxy from the list, or empty when the
// bypass list sends the URL direct.
std::string manualProxy(std::string_view url, std::string_view list, std::string_view bypassList);

} // namespace platform
