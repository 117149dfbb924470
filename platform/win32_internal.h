// What the Win32 sources of the platform layer share: UTF-8 and UTF-16, and
// Win32 error codes with the system's own text in UTF-8 (platform/win32.cpp).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace platform {

std::wstring win32Widen(std::string_view text);
std::string win32Narrow(std::wstring_view text);
std::error_code win32Error(unsigned long code);

} // namespace platform
