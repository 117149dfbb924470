#pragma once

#include <string>
#include <vector>

// A named in-memory resource, filled once before main runs.
struct StaticResource {
    std::string name;
    std::vector<unsigned char> content;
};

// The window's icon: the bytes of runtime/favicon.png.
const StaticResource& iconResource();
