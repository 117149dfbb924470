/*
 * Saves five proxy values of the current user, lets a test write others over them and puts the old
 * ones back at the end. The constructor reads the values into saved_; apply and clear then change
 * or delete those same values, in whatever order and as often as a test likes, without touching
 * saved_; the destructor walks saved_ to undo it all. Each apply writes the settings in two forms,
 * as separate values and as one binary record, which takes its number from counter_. A key that
 * cannot be opened or a value that cannot be set throws.
 */
#include "internet_settings.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "support.h"

namespace {

const wchar_t* const kSettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t* const kConnectionsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t* const kRecord = L"DefaultConnectionSettings";

// The record's version and its flags.
constexpr std::uint32_t kRecordVersion = 0x46;
// Single bits, so that apply can combine them: a proxy with a setup script and no detection gives
// 1 | 2 | 4 = 7.
constexpr std::uint32_t kDirect = 1;
constexpr std::uint32_t kProxy = 2;
constexpr std::uint32_t kScript = 4;
constexpr std::uint32_t kDetect = 8;

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// RegCreateKeyExW opens the key or creates it when it is absent, so writing works before the
// Connections key exists. Reading or deleting through here can therefore leave a new, empty key
// behind too.
UniqueKey openKey(const wchar_t* path)
{
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                                     nullptr);
    if (status != ERROR_SUCCESS)
        throw std::runtime_error("cannot open " + narrow(path) + ": error " + std::to_string(status));
    return UniqueKey(key);
}

void setValue(const wchar_t* path, const wchar_t* name, DWORD type, const void* data, std::size_t size)
{
    UniqueKey key = openKey(path);
    LSTATUS status = RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
    if (status != ERROR_SUCCESS)
        throw std::runtime_error("cannot set " + narrow(name) + ": error " + std::to_string(status));
}

void setText(const wchar_t* name, const std::string& text)
{
    std::wstring wide = widen(text);
    // The size of REG_SZ data is in bytes and includes the final null: "ab" takes (2 + 1) * 2 = 6.
    setValue(kSettingsKey, name, REG_SZ, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
}

void deleteValue(const wchar_t* path, const wchar_t* name)
{
    UniqueKey key = openKey(path);
    // The result is ignored: deleting a value that is not there reports an error, yet leaves just
    // what the caller wants.
    RegDeleteValueW(key.get(), name);
}

void appendWord(std::vector<unsigned char>& record, std::uint32_t word)
{
    unsigned char bytes[4];
    std::memcpy(bytes, &word, sizeof bytes); // little-endian, as the record is
    record.insert(record.end(), bytes, bytes + sizeof bytes);
}

void appendText(std::vector<unsigned char>& record, const std::string& text)
{
    appendWord(record, static_cast<std::uint32_t>(text.size()));
    record.insert(record.end(), text.begin(), text.end());
}

} // namespace

InternetSettings::InternetSettings()
{
    HKEY existing = nullptr;
    // Must come before the loop below, whose openKey creates the key; after that its absence could
    // no longer be seen.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, KEY_READ, &existing) == ERROR_SUCCESS)
        RegCloseKey(existing);
    else
        createdConnections_ = true;
    for (auto [key, name] : {std::pair{kSettingsKey, L"ProxyEnable"}, std::pair{kSettingsKey, L"ProxyServer"},
                             std::pair{kSettingsKey, L"ProxyOverride"}, std::pair{kSettingsKey, L"AutoConfigURL"},
                             std::pair{kConnectionsKey, kRecord}}) {
        Saved saved{.key = key, .name = name};
        UniqueKey open = openKey(key);
        DWORD size = 0;
        // The first call passes no buffer and gets only the size, the second fills the buffer.
        // Type and bytes are kept raw, so a value goes back as it was, whatever its type.
        if (RegQueryValueExW(open.get(), name, nullptr, &saved.type, nullptr, &size) == ERROR_SUCCESS) {
            saved.data.resize(size);
            saved.present = RegQueryValueExW(open.get(), name, nullptr, &saved.type, saved.data.data(), &size) ==
                            ERROR_SUCCESS;
            saved.data.resize(size);
        }
        saved_.push_back(std::move(saved));
    }
}

InternetSettings::~InternetSettings()
{
    for (const Saved& saved : saved_) {
        // The try stands inside the loop so that one value that fails does not keep the others
        // from being restored, and no exception leaves the destructor.
        try {
            if (saved.present)
                setValue(saved.key.c_str(), saved.name.c_str(), saved.type, saved.data.data(), saved.data.size());
            else
                deleteValue(saved.key.c_str(), saved.name.c_str());
        } catch (const std::exception&) {
            // Nothing to do about it here; the next run saves what it finds.
        }
    }
    // Comes last, because deleteValue in the loop opens the key through openKey and would create
    // it again.
    if (createdConnections_)
        RegDeleteKeyW(HKEY_CURRENT_USER, kConnectionsKey);
}

void InternetSettings::apply(const ProxySettings& settings)
{
    DWORD enable = settings.useProxy ? 1 : 0;
    setValue(kSettingsKey, L"ProxyEnable", REG_DWORD, &enable, sizeof enable);
    setText(L"ProxyServer", settings.server);
    setText(L"ProxyOverride", settings.bypass);
    if (settings.scriptUrl.empty())
        deleteValue(kSettingsKey, L"AutoConfigURL");
    else
        setText(L"AutoConfigURL", settings.scriptUrl);

    // Version, a change counter, the flags; the proxy, its exceptions and
    // the script's address, each with its length; then what detection
    // last found, nothing here.
    std::vector<unsigned char> record;
    appendWord(record, kRecordVersion);
    appendWord(record, counter_++);
    appendWord(record, kDirect | (settings.useProxy ? kProxy : 0) | (settings.scriptUrl.empty() ? 0 : kScript) |
                           (settings.detect ? kDetect : 0));
    appendText(record, settings.server);
    appendText(record, settings.bypass);
    appendText(record, settings.scriptUrl);
    record.resize(record.size() + 32, 0);
    setValue(kConnectionsKey, kRecord, REG_BINARY, record.data(), record.size());
}

void InternetSettings::clear()
{
    for (const Saved& saved : saved_)
        deleteValue(saved.key.c_str(), saved.name.c_str());
}
