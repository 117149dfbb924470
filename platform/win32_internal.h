// What the Win32 sources of the platform layer share: UTF-8 and UTF-16, and
// Win32 error codes with the system's own text in UTF-8 (platform/win32.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

std::wstring win32Widen(std::string_view text);
std::string win32Narrow(std::wstring_view text);
std::error_code win32Error(unsigned long code);

// A Win32 handle (HANDLE), closed when its owner goes away; null and
// INVALID_HANDLE_VALUE are closed as nothing.
struct HandleCloser {
    void operator()(void* handle) const;
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The TOKEN_USER record of the account running this process; empty when
// it cannot be read.
std::vector<unsigned char> win32TokenUser();

// Renames the entry an open handle (with DELETE access) stands for to the
// full path target, replacing what is there only when asked to: the
// handle's own file, whatever its old name has come to mean. False with
// GetLastError set.
bool win32RenameHandle(void* handle, std::wstring_view target, bool replace = false);

// The same, replacing the file at the full path `to`, with replaceFile's
// patience for a passing hold and its way with a read-only target.
bool win32ReplaceThroughHandle(void* handle, const std::string& to, std::error_code& err);

} // namespace platform
