// The proxy of the current user's Internet settings (what Windows' proxy
// settings page writes), read through WinHTTP the way the system's own
// clients use them: automatic configuration first (detection, or the
// configuration script's address), then the fixed proxy with its
// exceptions. The list texts are read by platform/proxy_list.cpp.
#include "platform/platform.h"
#include "platform/proxy_list.h"
#include "platform/win32_internal.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <winhttp.h>

#include <memory>
#include <optional>

namespace platform {
namespace {

// WinHTTP's texts are ours to free with GlobalFree.
struct GlobalFreer {
    void operator()(wchar_t* text) const { GlobalFree(text); }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalFreer>;

struct InternetCloser {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

std::string narrowed(const GlobalText& text)
{
    return text ? win32Narrow(text.get()) : std::string();
}

// A configuration script's server that does not answer must not hold the
// loader for WinHTTP's default minute per step.
constexpr int kScriptTimeoutMs = 10000;

// What one way of automatic configuration says for the URL: a proxy, empty
// for a direct connection, nothing when it found no answer (no script
// detected, the script not reachable or failing).
std::optional<std::string> automaticProxy(const std::string& url, WINHTTP_AUTOPROXY_OPTIONS options)
{
    InternetHandle session(WinHttpOpen(L"Mirevault Loader", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        return std::nullopt;
    WinHttpSetTimeouts(session.get(), kScriptTimeoutMs, kScriptTimeoutMs, kScriptTimeoutMs, kScriptTimeoutMs);

    const std::wstring wideUrl = win32Widen(url);
    WINHTTP_PROXY_INFO info{};
    BOOL found = WinHttpGetProxyForUrl(session.get(), wideUrl.c_str(), &options, &info);
    // A script behind a login gets the user's own credentials, but only
    // when its server asks for them.
    if (!found && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        options.fAutoLogonIfChallenged = TRUE;
        found = WinHttpGetProxyForUrl(session.get(), wideUrl.c_str(), &options, &info);
    }
    if (!found)
        return std::nullopt;
    GlobalText proxy(info.lpszProxy);
    GlobalText bypass(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy)
        return std::string();
    if (bypass && bypassesProxy(url, narrowed(bypass)))
        return std::string();
    return proxyFromList(url, narrowed(proxy));
}

} // namespace

// Always a decision: the settings, not the environment, name the proxy
// on Windows, and settings that cannot be read mean a direct connection.
std::optional<std::string> proxyForUrl(const std::string& url)
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config))
        return std::string();
    GlobalText scriptUrl(config.lpszAutoConfigUrl);
    GlobalText proxy(config.lpszProxy);
    GlobalText bypass(config.lpszProxyBypass);
    // Detection first, then the script's address, each on its own: asked
    // for both at once, Wine gives up when detection finds nothing.
    if (config.fAutoDetect) {
        WINHTTP_AUTOPROXY_OPTIONS detect{};
        detect.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        detect.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        if (std::optional<std::string> automatic = automaticProxy(url, detect))
            return *automatic;
    }
    if (scriptUrl) {
        WINHTTP_AUTOPROXY_OPTIONS script{};
        script.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        script.lpszAutoConfigUrl = scriptUrl.get();
        if (std::optional<std::string> automatic = automaticProxy(url, script))
            return *automatic;
    }
    // Nothing found automatically: the fixed settings, as Windows' own
    // clients fall back to them.
    if (!proxy)
        return std::string();
    return manualProxy(url, narrowed(proxy), narrowed(bypass));
}

} // namespace platform
