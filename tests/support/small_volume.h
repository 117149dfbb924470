// A small file system of a test's own (tmpfs), mounted over a folder, that
// another program can fill or turn read-only; unmounted when it goes.
// Mounting needs the rights to: mounted() says whether it worked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

class SmallVolume {
public:
    SmallVolume(const std::filesystem::path& at, const std::string& size);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Another program takes all but about `leave` bytes of it.
    void fill(std::int64_t leave = 0) const;
    // Once no program writes to it any more; the error when it could not.
    std::string makeReadOnly() const;

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string error_;
};
