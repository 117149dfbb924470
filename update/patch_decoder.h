// Rebuilds a file from its old copy and a patch made by
// `zstd --patch-from=OLD NEW` (one zstd frame whose prefix is the old file),
// fed as the patch arrives and written straight into the new file's view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct ZSTD_DCtx_s;

class PatchDecoder {
public:
    enum class Step { More, Done, Broken };

    // Both views stay valid and in place while the decoder lives: the
    // decoder reads its matches from them and keeps no copy of either.
    PatchDecoder(std::span<const unsigned char> old, std::span<unsigned char> out);
    PatchDecoder(const PatchDecoder&) = delete;
    PatchDecoder& operator=(const PatchDecoder&) = delete;
    ~PatchDecoder();

    // False when the decoder could not be made (no memory).
    bool ready() const { return state_ != nullptr; }

    // More while the patch has not ended; Done once its frame has ended,
    // checked whole, and filled the output exactly; Broken for anything
    // else (a damaged patch, one for another old file, more or less output
    // than the view holds, bytes past the frame), and Broken from then on.
    Step feed(std::span<const unsigned char> patch);

    std::int64_t produced() const { return static_cast<std::int64_t>(produced_); }
    // What made it Broken, in a few words for the log.
    std::string errorText() const { return error_; }

private:
    struct Free {
        void operator()(ZSTD_DCtx_s* state) const;
    };

    Step broken(std::string why);

    std::unique_ptr<ZSTD_DCtx_s, Free> state_;
    std::span<unsigned char> out_;
    std::size_t produced_ = 0;
    Step step_ = Step::More;
    std::string error_;
};
