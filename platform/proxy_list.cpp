/*
 * Decides from settings text whether a URL goes direct or through a proxy, and which one. The URL
 * is split into lower-case scheme and host plus a port, and both lists are cut into entries by the
 * same splitter. Bypass rules are tried first; the proxy list is read only when none of them
 * applies, and its chosen entry is then completed into an address for libcurl. The functions keep
 * no state between calls, and an empty result means no proxy.
 */
#include "platform/proxy_list.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform {
namespace {

constexpr auto npos = std::string_view::npos;

std::string lower(std::string_view text)
{
    // Changes ASCII letters only, so the result does not depend on the locale.
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// The settings dialog writes semicolons; people and policies also use
// spaces.
std::vector<std::string_view> entries(std::string_view list)
{
    // The views point into the caller's text, which must outlive them. Runs of separators yield no
    // empty entries: "a; b" gives "a" from 0 to 1, then "b" from 3 to 4, where min turns npos into
    // the end of the text.
    std::vector<std::string_view> result;
    constexpr std::string_view separators = "; \t\r\n";
    for (std::size_t at = list.find_first_not_of(separators); at != npos;
         at = list.find_first_not_of(separators, at)) {
        std::size_t end = std::min(list.find_first_of(separators, at), list.size());
        result.push_back(list.substr(at, end - at));
        at = end;
    }
    return result;
}

// "host:port", "[v6]:port", "host" or "[v6]": the host without brackets and
// the port, if any. A bare IPv6 address has no port.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view text)
{
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        if (close == npos)
            return {text.substr(1), {}};
        // For "[::1]:8080" the bracket closes at 4, so the host is "::1" and the rest, ":8080",
        // gives port "8080".
        std::string_view rest = text.substr(close + 1);
        return {text.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view()};
    }
    std::size_t colon = text.find(':');
    if (colon == npos || text.find(':', colon + 1) != npos)
        return {text, {}};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

struct UrlParts {
    std::string scheme; // lower case
    std::string host;   // lower case, IPv6 without brackets
    std::string port;   // the scheme's default when the URL names none
};

UrlParts parseUrl(std::string_view url)
{
    UrlParts parts;
    if (std::size_t separator = url.find("://"); separator != npos) {
        parts.scheme = lower(url.substr(0, separator));
        url.remove_prefix(separator + 3);
    }
    url = url.substr(0, url.find_first_of("/?#"));
    if (std::size_t at = url.rfind('@'); at != npos)
        url.remove_prefix(at + 1);
    auto [host, port] = splitHostPort(url);
    parts.host = lower(host);
    // Filling in the default lets a bypass rule such as "host:443" match an https URL that names
    // no port.
    if (!port.empty())
        parts.port = port;
    else if (parts.scheme == "https")
        parts.port = "443";
    else if (parts.scheme == "http")
        parts.port = "80";
    return parts;
}

// A list entry's address for libcurl. Without a scheme it is an HTTP proxy;
// without a port, libcurl would take 1080 where Windows takes 80.
std::string proxyAddress(std::string_view value)
{
    std::string scheme = "http";
    if (std::size_t separator = value.find("://"); separator != npos) {
        scheme = lower(value.substr(0, separator));
        value.remove_prefix(separator + 3);
    }
    while (value.ends_with('/'))
        value.remove_suffix(1);
    std::string address = scheme + "://" + std::string(value);
    // Other schemes, such as socks5, keep libcurl's own default port.
    if (scheme == "http" && splitHostPort(value).second.empty())
        address += ":80";
    return address;
}

// '*' stands for any run of characters; both sides are in lower case.
bool wildcardMatch(std::string_view pattern, std::string_view text)
{
    // star is the place of the latest '*', resume the text position where its run currently ends.
    // On a mismatch the run grows by one character and matching restarts just after the star. With
    // "*.ab" and "x.a.ab", the try at the first dot fails at the second one, and the star then
    // grows to take "x.a".
    std::size_t p = 0, t = 0, star = npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match an empty run, so "10.*" accepts "10.".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool matchesRule(const UrlParts& target, std::string_view rule)
{
    // The rule must arrive in lower case, as bypassesProxy passes it. A scheme or port it leaves
    // out matches any.
    if (std::size_t separator = rule.find("://"); separator != npos) {
        if (rule.substr(0, separator) != target.scheme)
            return false;
        rule.remove_prefix(separator + 3);
    }
    auto [host, port] = splitHostPort(rule);
    if (!port.empty() && port != target.port)
        return false;
    std::string pattern(host);
    // The dot stays part of the pattern, so ".example.com" matches "a.example.com" but not
    // "example.com".
    if (pattern.starts_with('.')) // ".example.com" as "*.example.com"
        pattern.insert(0, "*");
    return wildcardMatch(pattern, target.host);
}

bool isLoopback(const std::string& host)
{
    if (host == "localhost" || host == "loopback" || host == "::1")
        return true;
    // The character check keeps names such as "127.example.com" from passing as loopback
    // addresses.
    return host.starts_with("127.") && host.find_first_not_of("0123456789.") == npos;
}

} // namespace

std::string proxyFromList(std::string_view url, std::string_view list)
{
    const std::string scheme = parseUrl(url).scheme;
    std::string_view own, every, http;
    for (std::string_view entry : entries(list)) {
        std::size_t equals = entry.find('=');
        // An '=' after "://" belongs to the address and is no key. npos is the largest value, so
        // "http=p:80", which has no "://", still counts as keyed.
        if (equals == npos || equals > entry.find("://")) {
            if (every.empty())
                every = entry;
            continue;
        }
        std::string key = lower(entry.substr(0, equals));
        std::string_view value = entry.substr(equals + 1);
        // An empty value does not take the slot; a later entry for the same scheme can still fill
        // it.
        if (value.empty())
            continue;
        if (key == scheme && own.empty())
            own = value;
        if (key == "http" && http.empty())
            http = value;
    }
    // For an https URL, "http=a:1;https=b:2" gives "b:2", while "http=a:1" alone gives "a:1". An
    // ftp URL gets nothing from either list.
    std::string_view chosen = !own.empty() ? own : !every.empty() ? every : scheme == "https" ? http : "";
    return chosen.empty() ? std::string() : proxyAddress(chosen);
}

bool bypassesProxy(std::string_view url, std::string_view bypassList)
{
    const UrlParts target = parseUrl(url);
    bool loopbackDirect = true;
    for (std::string_view entry : entries(bypassList)) {
        std::string rule = lower(entry);
        // Only switches off the final loopback default, wherever it stands in the list; an
        // ordinary rule can still send a loopback host direct.
        if (rule == "<-loopback>") {
            loopbackDirect = false;
        } else if (rule == "<local>") {
            // The colon keeps IPv6 addresses, which may have no dot, from counting as local names.
            if (target.host.find_first_of(".:") == npos)
                return true;
        } else if (matchesRule(target, rule)) {
            return true;
        }
    }
    return loopbackDirect && isLoopback(target.host);
}

std::string manualProxy(std::string_view url, std::string_view list, std::string_view bypassList)
{
    return bypassesProxy(url, bypassList) ? std::string() : proxyFromList(url, list);
}

} // namespace platform
