// The patch decoder as the download feeds it: a patch made the way
// `zstd --patch-from` makes one, in pieces of any size, rebuilt into the
// new file's view; damaged, cut and misfitting patches never give Done;
// and the decoder's own memory stays small however large the files are.
#include <gtest/gtest.h>
#include <malloc.h>
// ZSTD_getFrameHeader: the window a patch asks for.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/mapping.h"
#include "process.h"
#include "temp_dir.h"
#include "update/patch_decoder.h"

// Steps by name in failure messages.
void PrintTo(PatchDecoder::Step step, std::ostream* os)
{
    *os << (step == PatchDecoder::Step::More ? "More" : step == PatchDecoder::Step::Done ? "Done" : "Broken");
}

namespace {

using Bytes = std::vector<unsigned char>;
using Step = PatchDecoder::Step;

Bytes randomBytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes bytes(size);
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const std::uint32_t word = rng();
        std::memcpy(bytes.data() + i, &word, 4);
    }
    for (std::size_t i = size - size % 4; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(rng());
    return bytes;
}

// A new release of the file: the old one with runs changed, bytes inserted
// and bytes taken out, here and there.
Bytes edited(const Bytes& old, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes next;
    next.reserve(old.size() + old.size() / 16);
    std::size_t at = 0;
    while (at < old.size()) {
        const std::size_t keep = std::min<std::size_t>(old.size() - at, 1 + rng() % (512 * 1024));
        next.insert(next.end(), old.begin() + static_cast<std::ptrdiff_t>(at),
                    old.begin() + static_cast<std::ptrdiff_t>(at + keep));
        at += keep;
        const std::size_t length = 1 + rng() % 8192;
        switch (rng() % 3) {
        case 0: // changed run
            at += length;
            [[fallthrough]];
        case 1: { // inserted run
            const Bytes fresh = randomBytes(length, static_cast<std::uint32_t>(rng()));
            next.insert(next.end(), fresh.begin(), fresh.end());
            break;
        }
        default: // deleted run
            at += length;
        }
    }
    return next;
}

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// The smallest window that reaches from the end of the new file back to
// the start of the old one.
int windowCovering(std::size_t oldSize, std::size_t newSize)
{
    const std::size_t reach = std::max<std::size_t>(oldSize + newSize, 1) - 1;
    return std::max(ZSTD_WINDOWLOG_MIN, static_cast<int>(std::bit_width(reach)));
}

// A patch as `zstd --patch-from=OLD NEW` makes it: the old file as the
// prefix, long-distance matching, a window over both files, the frame's
// checksum on. Without the new file's size in its header, the frame names
// the whole window itself instead of the file's size.
Bytes makePatch(const Bytes& old, const Bytes& next, bool withSize = true)
{
    std::unique_ptr<ZSTD_CCtx, CCtxFree> c(ZSTD_createCCtx());
    const std::size_t codes[] = {
        ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, 3),
        ZSTD_CCtx_setParameter(c.get(), ZSTD_c_enableLongDistanceMatching, 1),
        ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, windowCovering(old.size(), next.size())),
        ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1),
        ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, withSize ? 1 : 0),
        ZSTD_CCtx_refPrefix(c.get(), old.data(), old.size()),
    };
    for (std::size_t code : codes)
        EXPECT_FALSE(ZSTD_isError(code)) << ZSTD_getErrorName(code);
    Bytes patch(ZSTD_compressBound(next.size()));
    const std::size_t size = ZSTD_compress2(c.get(), patch.data(), patch.size(), next.data(), next.size());
    EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
    patch.resize(ZSTD_isError(size) ? 0 : size);
    return patch;
}

struct Fed {
    Step step = Step::More;
    bool everDone = false; // Done at any point, even if later Broken
    std::int64_t produced = 0;
    std::string error;
};

// Feeds the patch in pieces of random sizes, 1 byte among them, for as long
// as the decoder wants more.
Fed feedInPieces(PatchDecoder& decoder, std::span<const unsigned char> patch, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    Fed fed;
    std::size_t at = 0;
    while (at < patch.size() && fed.step == Step::More) {
        const std::size_t limits[] = {1, 2, 100, 70000};
        const std::size_t piece = std::min(patch.size() - at, 1 + rng() % limits[rng() % 4]);
        fed.step = decoder.feed(patch.subspan(at, piece));
        fed.everDone = fed.everDone || fed.step == Step::Done;
        at += piece;
    }
    if (fed.step == Step::Done && at < patch.size()) { // what is left arrives later
        fed.step = decoder.feed(patch.subspan(at));
    }
    fed.produced = decoder.produced();
    fed.error = decoder.errorText();
    return fed;
}

Fed decode(const Bytes& old, std::span<unsigned char> out, std::span<const unsigned char> patch,
           std::uint32_t seed = 1)
{
    PatchDecoder decoder(old, out);
    EXPECT_TRUE(decoder.ready()) << decoder.errorText();
    return feedInPieces(decoder, patch, seed);
}

// Old and new files of a few MiB and the patch between them, made once.
struct Release {
    Bytes old = randomBytes(3 * 1024 * 1024 + 123, 11);
    Bytes next = edited(old, 12);
    Bytes patch = makePatch(old, next);
};

const Release& release()
{
    static const Release made;
    return made;
}

} // namespace

TEST(PatchDecoder, RebuildsTheNewFileWhateverThePieces)
{
    const Release& r = release();
    ASSERT_FALSE(r.patch.empty());
    // A patch, not a copy: the old file's bytes come from the old file.
    EXPECT_LT(r.patch.size(), r.next.size() / 4);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Bytes out(r.next.size(), 0xee);
        Fed fed = decode(r.old, out, r.patch, seed);
        EXPECT_EQ(fed.step, Step::Done) << fed.error;
        EXPECT_EQ(fed.produced, static_cast<std::int64_t>(r.next.size()));
        EXPECT_TRUE(out == r.next);
    }
    // Bytes one at a time, each an empty piece apart: empty pieces wait.
    Bytes out(r.next.size());
    PatchDecoder decoder(r.old, out);
    Step step = Step::More;
    for (std::size_t at = 0; at < r.patch.size() && step == Step::More; ++at) {
        ASSERT_EQ(decoder.feed({}), Step::More);
        step = decoder.feed(std::span(r.patch).subspan(at, 1));
    }
    EXPECT_EQ(step, Step::Done) << decoder.errorText();
    EXPECT_EQ(decoder.feed({}), Step::Done);
    EXPECT_TRUE(out == r.next);
}

TEST(PatchDecoder, EmptyFilesOnEitherSide)
{
    const Bytes some = randomBytes(100000, 5);
    struct Case {
        const char* name;
        Bytes old, next;
    };
    for (const Case& c : {Case{"new file empty", some, {}}, Case{"old file empty", {}, some},
                          Case{"both empty", {}, {}}}) {
        SCOPED_TRACE(c.name);
        Bytes out(c.next.size());
        Fed fed = decode(c.old, out, makePatch(c.old, c.next));
        EXPECT_EQ(fed.step, Step::Done) << fed.error;
        EXPECT_TRUE(out == c.next);
    }
}

// What the operator's tool makes, as a real process: its own choice of
// window and matching, which the decoder must take.
TEST(PatchDecoder, TakesWhatTheZstdToolMakes)
{
    const Release& r = release();
    TempDir dir;
    writeFile(dir.path() / "old", std::string(r.old.begin(), r.old.end()));
    writeFile(dir.path() / "new", std::string(r.next.begin(), r.next.end()));
    ProcessResult made = runProcess({"zstd", "-q", "--patch-from=" + (dir.path() / "old").string(),
                                     (dir.path() / "new").string(), "-o", (dir.path() / "patch").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string patch = readFile(dir.path() / "patch");
    Bytes out(r.next.size());
    Fed fed = decode(r.old, out, std::span(reinterpret_cast<const unsigned char*>(patch.data()), patch.size()));
    EXPECT_EQ(fed.step, Step::Done) << fed.error;
    EXPECT_TRUE(out == r.next);
}

TEST(PatchDecoder, DamagedOrMisfittingPatchesAreNeverDone)
{
    const Release& r = release();
    const Bytes& patch = r.patch;
    const std::size_t n = patch.size();
    auto cut = [&](std::size_t size) { return Bytes(patch.begin(), patch.begin() + static_cast<std::ptrdiff_t>(size)); };
    auto flipped = [&](std::size_t at, unsigned char bits) {
        Bytes bytes = patch;
        bytes[at] ^= bits;
        return bytes;
    };
    auto followedBy = [&](const Bytes& tail) {
        Bytes bytes = patch;
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    const Bytes otherOld = edited(r.old, 99);

    struct Case {
        std::string name;
        Bytes patch;
        std::ptrdiff_t outDelta = 0; // the output view's size against the new file's
        const Bytes* old = nullptr;  // the old file the decoder is given; the right one when null
        Step expected;
    };
    std::vector<Case> cases = {
        // A patch cut anywhere, even just before its 4-byte checksum, waits
        // for the rest.
        {"cut after 1 byte", cut(1), 0, nullptr, Step::More},
        {"cut inside the frame header", cut(5), 0, nullptr, Step::More},
        {"cut at a third", cut(n / 3), 0, nullptr, Step::More},
        {"cut at two thirds", cut(2 * n / 3), 0, nullptr, Step::More},
        {"cut before the checksum", cut(n - 4), 0, nullptr, Step::More},
        {"cut inside the checksum", cut(n - 1), 0, nullptr, Step::More},
        // Damage that still decodes gives other bytes than were made, and
        // the frame's checksum (on in every patch) tells: Broken, never
        // Done with the wrong content.
        {"a byte flipped in the middle", flipped(n / 2, 0x10), 0, nullptr, Step::Broken},
        {"a byte flipped in the checksum", flipped(n - 2, 0x10), 0, nullptr, Step::Broken},
        {"a byte flipped in the magic number", flipped(0, 0x10), 0, nullptr, Step::Broken},
        // Without its checksum flag the frame ends 4 bytes early: those
        // bytes are past its end.
        {"the checksum flag cleared", flipped(4, 0x04), 0, nullptr, Step::Broken},
        {"garbage after the frame", followedBy({'j', 'u', 'n', 'k'}), 0, nullptr, Step::Broken},
        {"a second frame", followedBy(patch), 0, nullptr, Step::Broken},
        {"an output one byte too small", patch, -1, nullptr, Step::Broken},
        {"an output one byte too large", patch, +1, nullptr, Step::Broken},
        // Another old file gives another output: the checksum tells.
        {"made against another old file", patch, 0, &otherOld, Step::Broken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(r.next.size()) + c.outDelta));
        for (std::uint32_t seed : {1u, 2u}) {
            Fed fed = decode(c.old ? *c.old : r.old, out, c.patch, seed);
            EXPECT_FALSE(fed.everDone);
            EXPECT_EQ(fed.step, c.expected) << fed.error;
            EXPECT_EQ(fed.error.empty(), c.expected != Step::Broken) << fed.error;
        }
    }

    // Broken stays Broken, and Done takes no more bytes.
    Bytes out(r.next.size());
    PatchDecoder decoder(r.old, out);
    ASSERT_EQ(decoder.feed(patch), Step::Done);
    EXPECT_EQ(decoder.feed(patch), Step::Broken);
    EXPECT_EQ(decoder.feed({}), Step::Broken);
    EXPECT_FALSE(decoder.errorText().empty());
}

// The whole path as the download takes it: the old file mapped for reading,
// the new one mapped for writing, then read back from the disk.
TEST(PatchDecoder, RebuildsIntoAMappedFile)
{
    const Release& r = release();
    TempDir dir;
    const std::string oldPath = (dir.path() / "old").string();
    const std::string newPath = (dir.path() / "new").string();
    writeFile(oldPath, std::string(r.old.begin(), r.old.end()));
    std::error_code err;
    platform::File oldFile = platform::File::open(oldPath, platform::OpenMode::Read, 0, err);
    ASSERT_FALSE(err) << err.message();
    platform::ReadMapping old = platform::ReadMapping::of(oldFile, err);
    ASSERT_FALSE(err) << err.message();
    platform::File newFile = platform::File::open(newPath, platform::OpenMode::ReadWriteTruncate, 0644, err);
    ASSERT_FALSE(err) << err.message();
    platform::WriteMapping out = platform::WriteMapping::of(newFile, static_cast<std::int64_t>(r.next.size()), err);
    ASSERT_FALSE(err) << err.message();

    PatchDecoder decoder(old.bytes(), out.bytes());
    ASSERT_TRUE(decoder.ready());
    EXPECT_EQ(feedInPieces(decoder, r.patch, 4).step, Step::Done) << decoder.errorText();
    EXPECT_TRUE(out.flush(err)) << err.message();
    out = platform::WriteMapping();
    ASSERT_TRUE(newFile.close(err));
    EXPECT_TRUE(readFile(newPath) == std::string(r.next.begin(), r.next.end()));
}

namespace {

// What the heap holds, small blocks and mapped large ones together.
std::int64_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

} // namespace

// The decoder writes into the output view and reads the old file where it
// is; a window-sized buffer of its own (256 MiB here) would show at once.
TEST(PatchDecoder, MemoryStaysSmallWithAWindowOverLargeFiles)
{
    const Bytes old = randomBytes(66 * 1024 * 1024, 21);
    const Bytes next = edited(old, 22);
    const Bytes patch = makePatch(old, next, false);
    ASSERT_FALSE(patch.empty());
    Bytes out(next.size());
    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader(&header, patch.data(), patch.size()), 0u);
    ASSERT_GT(header.windowSize, 1ull << ZSTD_WINDOWLOG_LIMIT_DEFAULT); // beyond zstd's default limit

    const std::int64_t before = heapInUse();
    std::int64_t most = 0;
    {
        PatchDecoder decoder(old, out);
        ASSERT_TRUE(decoder.ready());
        most = heapInUse() - before;
        Step step = Step::More;
        for (std::size_t at = 0; at < patch.size() && step == Step::More; at += 64 * 1024) {
            step = decoder.feed(std::span(patch).subspan(at, std::min<std::size_t>(64 * 1024, patch.size() - at)));
            most = std::max(most, heapInUse() - before);
        }
        EXPECT_EQ(step, Step::Done) << decoder.errorText();
    }
    EXPECT_TRUE(out == next);
    RecordProperty("decoder_heap_bytes", std::to_string(most));
    std::printf("the decoder's heap at most: %lld bytes\n", static_cast<long long>(most));
    EXPECT_LT(most, 1024 * 1024);
}
