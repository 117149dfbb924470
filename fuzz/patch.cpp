// The patch path of a download: a patch nobody has verified, fed to
// PatchDecoder as it arrives, rebuilding a file from a fixed old copy
// straight into the new file's view. The input is one byte that steers
// the feeding, then the patch:
//   byte 0  bit 7 chooses the file the patch is meant to make, and so the
//           output view's size (the grown or the shrunk new file of
//           fuzz/patch_files.h: the announced size, as the download maps
//           it); the low two bits the longest piece the patch is cut into
//           (1, 16, 512 bytes or all at once), the rest seed the lengths.
// Whatever the patch: no crash, no byte read or written outside the old
// copy and the view (ASan, both exactly their size on the heap); Done only
// with exactly the view's size produced, Broken for good, nothing taken
// after Done; the bytes hashed as they are produced (as the download does)
// are the bytes left in the view; and a Done output is installable, its
// digest the announced one, exactly when it is the intended new file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/patch_files.h"
#include "update/patch_decoder.h"
#include "update/sha256_stream.h"

namespace {

constexpr std::size_t kLongestPiece[] = {1, 16, 512, SIZE_MAX};

class Pieces {
public:
    explicit Pieces(std::uint8_t control) : longest_(kLongestPiece[control & 3]), state_(control | 0x100u) {}

    std::size_t next(std::size_t left)
    {
        if (longest_ == SIZE_MAX)
            return left;
        state_ = state_ * 1103515245u + 12345u;
        return std::min<std::size_t>(left, 1 + (state_ >> 16) % longest_);
    }

private:
    std::size_t longest_;
    std::uint32_t state_;
};

struct Target {
    patch_files::Bytes bytes;
    std::string sha256;
};

patch_files::Bytes oldCopy;
Target targets[2];

std::string digestOf(std::span<const unsigned char> bytes)
{
    Sha256Stream digest;
    digest.add(bytes);
    return digest.hex();
}

// What update/download.cpp decides once the decoder is Done.
bool installable(const std::string& producedDigest, const std::string& announced)
{
    return producedDigest == announced;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    oldCopy = patch_files::oldCopy();
    targets[0].bytes = patch_files::grown(oldCopy);
    targets[1].bytes = patch_files::shrunk(oldCopy);
    for (Target& target : targets)
        target.sha256 = digestOf(target.bytes);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::span<const unsigned char> patch(data + 1, size - 1);
    const Target& intended = targets[(data[0] & 0x80) != 0 ? 1 : 0];

    // Both views exactly their size on the heap, so that ASan sees any
    // byte past either end.
    const std::vector<unsigned char> old(oldCopy);
    std::vector<unsigned char> out(intended.bytes.size(), 0xa5);
    const std::span<unsigned char> view(out);

    PatchDecoder decoder(old, view);
    mustHold(decoder.ready(), "the decoder could not be made");
    Sha256Stream asProduced;
    std::int64_t hashed = 0;
    PatchDecoder::Step step = PatchDecoder::Step::More;
    Pieces pieces(data[0]);
    for (std::size_t at = 0; at < patch.size();) {
        const std::size_t n = pieces.next(patch.size() - at);
        const PatchDecoder::Step now = decoder.feed(patch.subspan(at, n));
        at += n;
        const std::int64_t produced = decoder.produced();
        mustHold(produced >= hashed, "produced went back");
        mustHold(produced <= static_cast<std::int64_t>(view.size()), "produced past the view");
        if (step == PatchDecoder::Step::Broken)
            mustHold(now == PatchDecoder::Step::Broken, "Broken did not stay");
        if (step == PatchDecoder::Step::Done)
            mustHold(now == PatchDecoder::Step::Broken, "bytes after the end taken");
        if (now == PatchDecoder::Step::Done)
            mustHold(produced == static_cast<std::int64_t>(view.size()), "Done short of the view's size");
        if (now == PatchDecoder::Step::Broken)
            mustHold(!decoder.errorText().empty(), "Broken without a reason");
        // As the download does: what was produced goes to the digest now.
        asProduced.add(view.subspan(static_cast<std::size_t>(hashed), static_cast<std::size_t>(produced - hashed)));
        hashed = produced;
        step = now;
    }
    // The response ends: an empty feed changes nothing.
    const PatchDecoder::Step last = decoder.feed({});
    mustHold(last == step, "an empty feed changed the step");
    mustHold(decoder.produced() == hashed, "an empty feed produced bytes");

    if (step != PatchDecoder::Step::Done)
        return 0; // the download falls back to the whole file
    const std::string digest = asProduced.hex();
    mustHold(digest == digestOf(view), "bytes changed in the view after they were produced");
    const bool intendedFile = std::memcmp(out.data(), intended.bytes.data(), out.size()) == 0;
    mustHold(installable(digest, intended.sha256) == intendedFile,
             intendedFile ? "the intended file would be refused" : "a wrong file would be installed");
    return 0;
}
