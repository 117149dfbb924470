// What a response's header lines say, as curl hands them over one at a
// time: the status line, whether a redirect names its target, and when the
// headers of the final response are complete. Plain text work, kept apart
// from the transfer so that it can be tested and fuzzed without a server;
// inline, so every build that has the client has it too.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

struct HeaderState {
    long status = 0;
    std::string reason;       // the reason phrase as sent, without the line end
    bool sawLocation = false; // the current response carries a Location header
    bool headersDone = false; // the final response's headers have all arrived
};

// Whether text begins with prefix, compared without regard to ASCII case.
inline bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    // Bytes above 0x7f are negative chars; std::tolower wants them as unsigned char.
    auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

// Takes one raw header line, its line end included.
inline void parseHeaderLine(HeaderState& state, std::string_view line)
{
    if (startsWithNoCase(line, "HTTP/")) {
        // A new response begins: a redirect's target, or the first one.
        std::size_t space = line.find(' ');
        std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
        state.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
        state.reason = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
        while (!state.reason.empty() &&
               (state.reason.back() == '\r' || state.reason.back() == '\n' || state.reason.back() == ' '))
            state.reason.pop_back();
        state.sawLocation = false;
        state.headersDone = false;
    } else if (startsWithNoCase(line, "location:")) {
        state.sawLocation = true;
    } else if (line == "\r\n" || line == "\n") {
        // curl goes on to the next response after an interim answer
        // (100 Continue, 103 Early Hints) and when it follows a redirect.
        bool interim = state.status >= 100 && state.status < 200;
        state.headersDone = !interim && !(state.status >= 300 && state.status < 400 && state.sawLocation);
    }
}
