#include "files/unzip.h"
#include <string>
void unpackZip(const std::string&, const std::string&) {}
std::string normalizePath(std::string_view p, char) { return std::string(p); }
