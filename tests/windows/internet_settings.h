// The current user's proxy settings in the registry, as Windows' proxy
// settings page writes them: the values ProxyEnable, ProxyServer,
// ProxyOverride and AutoConfigURL under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings, and the
// binary record Connections\DefaultConnectionSettings, which is what
// WinHTTP reads (Wine reads nothing else).
#pragma once

#include <string>
#include <vector>

struct ProxySettings {
    bool useProxy = false;   // "Use a proxy server"
    std::string server;      // kept when the proxy is switched off, as Windows keeps it
    std::string bypass;      // the exceptions, "<local>" for names without a dot
    std::string scriptUrl;   // "Use setup script"
    bool detect = false;     // "Automatically detect settings"
};

// Writes the settings for as long as it lives; the values that were there
// before come back when it goes.
class InternetSettings {
public:
    InternetSettings();
    ~InternetSettings();
    InternetSettings(const InternetSettings&) = delete;
    InternetSettings& operator=(const InternetSettings&) = delete;

    void apply(const ProxySettings& settings);
    // No record at all, as on a system where nobody has opened the page.
    void clear();

private:
    struct Saved {
        std::wstring key;
        std::wstring name;
        bool present = false;
        unsigned long type = 0;
        std::vector<unsigned char> data;
    };
    std::vector<Saved> saved_;
    bool createdConnections_ = false;
    unsigned long counter_ = 1;
};
