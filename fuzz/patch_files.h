// The old copy and the two new files of the patch target, built the same
// way here and in fuzz/make-seeds (which makes the seed patches from them):
// a few KiB of text and noise, and new files that keep most of it in other
// places, one larger than the old copy and one smaller.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace patch_files {

using Bytes = std::vector<unsigned char>;

inline Bytes noise(std::uint32_t state, std::size_t size)
{
    Bytes bytes(size);
    for (unsigned char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(state >> 16);
    }
    return bytes;
}

inline void append(Bytes& to, const Bytes& from, std::size_t begin, std::size_t end)
{
    to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
              from.begin() + static_cast<std::ptrdiff_t>(end));
}

inline Bytes oldCopy()
{
    Bytes bytes;
    for (int i = 0; i < 64; ++i) {
        char line[80];
        const int n = std::snprintf(line, sizeof line, "line %03d of the old copy: runtime class module vault mire\n", i);
        bytes.insert(bytes.end(), line, line + n);
    }
    const Bytes tail = noise(1, 1536);
    append(bytes, tail, 0, tail.size());
    return bytes;
}

// Larger: a line added, a run of bytes changed, one dropped, noise after.
inline Bytes grown(const Bytes& old)
{
    Bytes bytes;
    append(bytes, old, 0, 600);
    static const char added[] = "a line the new copy adds in the middle of the text\n";
    bytes.insert(bytes.end(), added, added + sizeof added - 1);
    append(bytes, old, 600, 2000);
    for (std::size_t i = 2000; i < 2400; ++i)
        bytes.push_back(static_cast<unsigned char>(old[i] ^ 0x5a));
    append(bytes, old, 2600, old.size());
    const Bytes tail = noise(2, 700);
    append(bytes, tail, 0, tail.size());
    return bytes;
}

// Smaller: two pieces of the old copy in another order, and noise.
inline Bytes shrunk(const Bytes& old)
{
    Bytes bytes;
    append(bytes, old, 1000, 3000);
    append(bytes, old, 0, 500);
    const Bytes tail = noise(3, 300);
    append(bytes, tail, 0, tail.size());
    return bytes;
}

} // namespace patch_files
