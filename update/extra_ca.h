// Gives curl the build's extra certificate authority (PEM). With OpenSSL
// (extra_ca_openssl.cpp) it is trusted beside the system's store; with
// Windows' Schannel (extra_ca_schannel.cpp) curl then verifies against it
// alone. The build compiles the one that matches its curl.
#pragma once

#include <curl/curl.h>

#include <string>

// False when curl cannot take it; the pem must outlive the handle's use.
bool trustExtraCa(CURL* handle, const std::string& pem);
