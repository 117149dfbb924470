#include "update/patch_decoder.h"

// ZSTD_d_stableOutBuffer is in zstd's experimental section; it is set
// through the stable ZSTD_DCtx_setParameter, which the shared library has.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <utility>

void PatchDecoder::Free::operator()(ZSTD_DCtx_s* state) const
{
    ZSTD_freeDCtx(state);
}

PatchDecoder::PatchDecoder(std::span<const unsigned char> old, std::span<unsigned char> out)
    : state_(ZSTD_createDCtx()), out_(out)
{
    if (!state_) {
        broken("not enough memory for the decoder");
        return;
    }
    ZSTD_DCtx* d = state_.get();
    // The output view is the one output buffer, never moved: zstd decodes
    // into it and finds its matches there and in the old file, so it keeps
    // no window of its own and the window may be as large as the encoder
    // chose for the two files.
    const std::size_t failed[] = {
        ZSTD_DCtx_setParameter(d, ZSTD_d_stableOutBuffer, 1),
        ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX),
        ZSTD_DCtx_refPrefix(d, old.data(), old.size()),
    };
    for (std::size_t code : failed) {
        if (ZSTD_isError(code)) {
            broken(ZSTD_getErrorName(code));
            state_.reset();
            return;
        }
    }
}

PatchDecoder::~PatchDecoder() = default;

PatchDecoder::Step PatchDecoder::broken(std::string why)
{
    if (step_ != Step::Broken)
        error_ = std::move(why);
    step_ = Step::Broken;
    return step_;
}

PatchDecoder::Step PatchDecoder::feed(std::span<const unsigned char> patch)
{
    if (step_ == Step::Broken || !state_)
        return broken("no decoder");
    if (step_ == Step::Done)
        return patch.empty() ? step_ : broken("data after the patch's end");
    // zstd counts calls without input as a stall and fails after a few.
    if (patch.empty())
        return step_;
    ZSTD_inBuffer in{patch.data(), patch.size(), 0};
    ZSTD_outBuffer out{out_.data(), out_.size(), produced_};
    for (;;) {
        const std::size_t taken = in.pos;
        const std::size_t made = out.pos;
        const std::size_t left = ZSTD_decompressStream(state_.get(), &out, &in);
        if (ZSTD_isError(left))
            return broken(ZSTD_getErrorName(left));
        produced_ = out.pos;
        if (left == 0) {
            // One frame, then nothing: a second frame or any other bytes
            // are not what the operator made.
            if (in.pos < in.size)
                return broken("data after the patch's end");
            if (produced_ != out_.size())
                return broken("the patch gives fewer bytes than the file has");
            step_ = Step::Done;
            return step_;
        }
        if (in.pos == in.size)
            return Step::More;
        if (in.pos == taken && out.pos == made)
            return broken("the patch gives more bytes than the file has");
    }
}
