// The streamed inflater as the extraction and the unpacking ahead feed it:
// in pieces of any size, told where its stream ends and what input was left
// past that end, and refusing what is not deflate.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "files/raw_inflate.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A raw deflate stream, as a zip entry holds one.
Bytes deflateRaw(const Bytes& data)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<unsigned char*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// Text that compresses, with back references well beyond one output buffer.
Bytes sample(std::size_t size)
{
    std::mt19937 rng(7);
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = i >= 5000 && rng() % 4 ? data[i - 5000 + rng() % 16] : static_cast<unsigned char>('a' + rng() % 26);
    return data;
}

struct Fed {
    RawInflate::Step step = RawInflate::Step::More;
    Bytes out;
    std::size_t unused = 0;
};

// Feeds the input in pieces of `piece` bytes, as long as the stream wants more.
Fed feedInPieces(const Bytes& input, std::size_t piece, std::size_t buffer = 4096)
{
    RawInflate inflate;
    EXPECT_TRUE(inflate.ready());
    Fed fed;
    Bytes out(buffer);
    for (std::size_t at = 0; at < input.size() && fed.step == RawInflate::Step::More; at += piece) {
        const std::size_t n = std::min(piece, input.size() - at);
        fed.step = inflate.feed(std::span<const unsigned char>(input.data() + at, n), out, [&](auto bytes) {
            fed.out.insert(fed.out.end(), bytes.begin(), bytes.end());
            return true;
        });
        if (fed.step == RawInflate::Step::Ended)
            fed.unused = inflate.unused() + (input.size() - at - n);
    }
    return fed;
}

TEST(RawInflate, GivesTheBytesWhateverThePiecesAndTellsWhatWasLeftPastTheEnd)
{
    const Bytes data = sample(300 * 1024);
    const Bytes packed = deflateRaw(data);
    for (std::size_t junk : {0, 1, 3, 8, 200}) {
        Bytes input = packed;
        input.insert(input.end(), junk, 0x5a);
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, input.size()}) {
            SCOPED_TRACE("junk " + std::to_string(junk) + ", pieces of " + std::to_string(piece));
            Fed fed = feedInPieces(input, piece);
            EXPECT_EQ(fed.step, RawInflate::Step::Ended);
            EXPECT_TRUE(fed.out == data);
            EXPECT_EQ(fed.unused, junk);
        }
    }
}

TEST(RawInflate, ACutStreamWantsMoreAndDamageIsRefused)
{
    const Bytes data = sample(64 * 1024);
    const Bytes packed = deflateRaw(data);

    Fed cut = feedInPieces(Bytes(packed.begin(), packed.begin() + packed.size() / 2), 1000);
    EXPECT_EQ(cut.step, RawInflate::Step::More);
    EXPECT_LT(cut.out.size(), data.size());

    // A reserved block type (binary 11) in the first header.
    EXPECT_EQ(feedInPieces(Bytes{0x07, 0x00, 0x00}, 3).step, RawInflate::Step::Broken);

    // A fixed-code block whose first symbol copies 3 bytes from distance 1,
    // with nothing written yet.
    EXPECT_EQ(feedInPieces(Bytes{0x03, 0x02, 0x00}, 3).step, RawInflate::Step::Broken);

    // The sink saying stop ends the stream as broken.
    RawInflate inflate;
    Bytes out(1024);
    EXPECT_EQ(inflate.feed(packed, out, [](auto) { return false; }), RawInflate::Step::Broken);
}

} // namespace
