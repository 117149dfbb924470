/*
 * Builds a patch's address by text alone, checking neither digest.
 */
#include "update/patch_url.h"

#include <algorithm>

std::string patchUrl(std::string_view url, std::string_view fromSha256, std::string_view toSha256)
{
    // npos is the largest value, so min gives the earlier mark, or npos when neither occurs;
    // substr(npos) would throw.
    const std::size_t pathEnd = std::min(url.find('?'), url.find('#'));
    const std::string_view path = url.substr(0, pathEnd);
    const std::string_view rest = pathEnd == std::string_view::npos ? std::string_view() : url.substr(pathEnd);
    std::string patch(path);
    patch += ".patches/";
    patch += fromSha256;
    patch += '-';
    patch += toSha256;
    patch += ".zst";
    patch += rest;
    return patch;
}
