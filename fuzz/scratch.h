// A folder of the target's own under $TMPDIR (else /tmp), made once and
// removed when the process exits; a target that cannot have one stops.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/platform.h"

inline std::string makeScratch(const char* target)
{
    static std::string made;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/mirevault-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "%s: ", target);
        std::perror("mkdtemp");
        std::exit(2);
    }
    made = pattern;
    std::atexit([] {
        std::error_code err;
        platform::removeTree(made, err);
    });
    return made;
}
