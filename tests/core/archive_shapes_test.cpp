// Archives whose directory and local headers disagree in ways no archiver
// writes, but a signed archive may still hold. Unpacking ahead reads the
// local headers as they arrive, the extraction reads the directory: with or
// without the unpacking ahead, the same archive must install the same files
// or be refused the same way.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "files/unpack_ahead.h"
#include "files/unzip.h"
#include "shown_failure.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kPlenty = 1 << 30;
constexpr std::uint32_t kAll32 = 0xffffffff;

// ---- Archives byte by byte ----

void put16(std::string& out, std::uint32_t value)
{
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8 & 0xff);
}

void put32(std::string& out, std::uint32_t value)
{
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

void put64(std::string& out, std::uint64_t value)
{
    put32(out, static_cast<std::uint32_t>(value));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t crc32Of(const std::string& bytes)
{
    return static_cast<std::uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size()));
}

// Verbatim: a deflate stream of stored blocks, whose length depends on the
// content's length alone, so that two contents of one length and CRC-32
// agree in every field of their headers.
enum class Packing { Stored, Deflated, Verbatim };

std::string deflate(const std::string& content, int level)
{
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    std::string out(libdeflate_deflate_compress_bound(compressor, content.size()), '\0');
    const std::size_t n =
        libdeflate_deflate_compress(compressor, content.data(), content.size(), out.data(), out.size());
    libdeflate_free_compressor(compressor);
    out.resize(n);
    return out;
}

// A local header with its data, and what a directory entry for it says.
struct Record {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t packed = 0;
    std::uint64_t size = 0;
    std::string bytes; // header, name, extra field, data
};

// claimed: an uncompressed size for both headers to state in a ZIP64 extra
// field instead of the content's own.
Record record(const std::string& name, const std::string& content, Packing packing,
              std::optional<std::uint64_t> claimed = std::nullopt)
{
    const std::string data = packing == Packing::Stored     ? content
                             : packing == Packing::Deflated ? deflate(content, 6)
                                                            : deflate(content, 0);
    Record r{name, static_cast<std::uint16_t>(packing == Packing::Stored ? 0 : 8), crc32Of(content), data.size(),
             claimed.value_or(content.size()), {}};
    std::string extra;
    if (claimed) { // a local ZIP64 field holds both sizes
        put16(extra, 0x0001);
        put16(extra, 16);
        put64(extra, r.size);
        put64(extra, r.packed);
    }
    std::string& out = r.bytes;
    put32(out, 0x04034b50);
    put16(out, claimed ? 45 : 20);
    put16(out, 0);        // flags
    put16(out, r.method);
    put16(out, 0x1820);   // 03:01:00
    put16(out, 0x5822);   // 2024-01-02
    put32(out, r.crc);
    put32(out, claimed ? kAll32 : static_cast<std::uint32_t>(r.packed));
    put32(out, claimed ? kAll32 : static_cast<std::uint32_t>(r.size));
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, static_cast<std::uint32_t>(extra.size()));
    out += name;
    out += extra;
    out += data;
    return r;
}

// Local headers laid down in any order, with anything between them, and a
// directory naming any of them, under any name, any number of times.
class RawZip {
public:
    // Appends the record; returns where its local header starts.
    std::size_t put(const Record& r)
    {
        const std::size_t offset = body_.size();
        body_ += r.bytes;
        return offset;
    }

    // A directory entry saying what r says, for the local header at offset,
    // named name (r's own name when empty). A name ending in '/' is a folder.
    void list(std::size_t offset, const Record& r, const std::string& name = {})
    {
        const std::string shown = name.empty() ? r.name : name;
        const bool big = r.size >= kAll32;
        std::string extra;
        if (big) { // only the fields that do not fit
            put16(extra, 0x0001);
            put16(extra, 8);
            put64(extra, r.size);
        }
        const bool folder = shown.back() == '/';
        std::string& out = directory_;
        put32(out, 0x02014b50);
        put16(out, 0x0300 | 45); // made on Unix
        put16(out, big ? 45 : 20);
        put16(out, 0);
        put16(out, r.method);
        put16(out, 0x1820);
        put16(out, 0x5822);
        put32(out, r.crc);
        put32(out, static_cast<std::uint32_t>(r.packed));
        put32(out, big ? kAll32 : static_cast<std::uint32_t>(r.size));
        put16(out, static_cast<std::uint32_t>(shown.size()));
        put16(out, static_cast<std::uint32_t>(extra.size()));
        put16(out, 0); // comment
        put16(out, 0); // disk
        put16(out, 0); // internal attributes
        put32(out, (folder ? 040755u : 0100644u) << 16);
        put32(out, static_cast<std::uint32_t>(offset));
        out += shown;
        out += extra;
        ++listed_;
    }

    // The whole archive; zip64End adds the ZIP64 end records a ZIP64 writer
    // puts before the plain one.
    std::string bytes(bool zip64End = false) const
    {
        std::string out = body_ + directory_;
        if (zip64End) {
            const std::size_t record = out.size();
            put32(out, 0x06064b50);
            put64(out, 44);
            put16(out, 45);
            put16(out, 45);
            put32(out, 0);
            put32(out, 0);
            put64(out, listed_);
            put64(out, listed_);
            put64(out, directory_.size());
            put64(out, body_.size());
            put32(out, 0x07064b50);
            put32(out, 0);
            put64(out, record);
            put32(out, 1);
        }
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        put16(out, static_cast<std::uint32_t>(listed_));
        put16(out, static_cast<std::uint32_t>(listed_));
        put32(out, static_cast<std::uint32_t>(directory_.size()));
        put32(out, static_cast<std::uint32_t>(body_.size()));
        put16(out, 0);
        return out;
    }

private:
    std::string body_;
    std::string directory_;
    std::size_t listed_ = 0;
};

// prefix and four bytes more: text of the original's length and CRC-32.
// After four bytes the register holds nothing of what came before them,
// only T[k3] ^ T[k2] >> 8 ^ T[k1] >> 16 ^ T[k0] >> 24 for the table indices
// they pick; the table's top bytes all differ, so the wanted register
// gives k3, then k2, k1 and k0, and each byte is chosen to pick its index.
std::string crcTwin(const std::string& original, std::string prefix)
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::array<std::uint8_t, 4> picks{};
    std::uint32_t wanted = ~crc32Of(original);
    for (int i = 3; i >= 0; --i) {
        std::uint32_t k = 0;
        while ((table[k] >> 24) != (wanted >> 24))
            ++k;
        picks[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(k);
        wanted = (wanted ^ table[k]) << 8;
    }
    std::uint32_t state = ~crc32Of(prefix);
    for (std::uint8_t k : picks) {
        prefix += static_cast<char>((state ^ k) & 0xff);
        state = (state >> 8) ^ table[k];
    }
    return prefix;
}

// ---- Extracting, in a process of its own ----

// What a run left: an install, or a refusal with its line. Destinations
// differ between runs, so the line says DEST for this run's.
struct Outcome {
    int status = 0;       // the exit status, or 128 + the signal that ended it
    std::string lastLine; // the last line logged by a run that failed, without its time
    std::map<std::string, std::string> installed; // below the destination; a folder ends in '/'
    std::vector<std::string> leftBeside;          // loader folders beside the destination after a good run

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out)
{
    *out << "{status " << o.status << ", last line \"" << o.lastLine << "\", installed {";
    for (const auto& [name, content] : o.installed)
        *out << " " << name << " (" << content.size() << " bytes: \"" << content.substr(0, 24) << "\")";
    *out << " }, left beside {";
    for (const std::string& name : o.leftBeside)
        *out << " " << name;
    *out << " }}";
}

std::map<std::string, std::string> installedIn(const fs::path& destination)
{
    std::map<std::string, std::string> files;
    std::error_code err;
    if (!fs::exists(destination, err))
        return files;
    for (const auto& item : fs::recursive_directory_iterator(destination)) {
        const std::string name = fs::relative(item.path(), destination).generic_string();
        if (item.is_directory())
            files[name + "/"] = "";
        else
            files[name] = readFile(item.path());
    }
    return files;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// unpackZip in a child, since a refusal ends the process (and a fault may
// crash it); its log lines are written to a file beside the destination.
Outcome extract(const std::string& archive, const std::string& destination, AheadEntries ahead)
{
    const std::string log = destination + ".log";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0)
            ::_exit(120);
        endAfter([&] { unpackZip(archive, destination, std::move(ahead)); });
    }
    EXPECT_GT(child, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);

    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (o.status != 0) {
        std::string text = readFile(log);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        const std::size_t start = text.rfind('\n') + 1; // npos + 1: the only line
        const std::string line = text.substr(start);
        constexpr std::size_t kTime = 20; // "YYYY/MM/DD HH:MM:SS "
        o.lastLine = replaceAll(line.size() > kTime ? line.substr(kTime) : line, destination, "DEST");
        // What the volume has free moves with everything else on it.
        o.lastLine = std::regex_replace(o.lastLine, std::regex("[0-9.]+ MB free"), "F MB free");
    }
    o.installed = installedIn(destination);
    if (o.status == 0)
        for (const std::string& beside : {aheadFolder(destination), destination + ".staging"})
            if (fs::exists(beside))
                o.leftBeside.push_back(replaceAll(beside, destination, "DEST"));
    return o;
}

// ---- The shapes ----

// Contents that agree in length and CRC-32, and so, stored or verbatim, in
// every field of their headers but the name.
const std::string kFirst = "the first file's own content\n";
const std::string kSecond = crcTwin(kFirst, "A LOOKALIKE, NOT THE SAME");
const std::string kJava = "#!/bin/sh\necho java\n";
const std::string kRelease = "JAVA_VERSION=\"1.8.0\"\n";
const std::string kZeros(2 * 1024 * 1024, '\0'); // inflates well past what is inflated whole

struct Shape {
    const char* what;
    std::function<std::string()> archive;
    // An install (file -> content, folders ending in '/'), or else the
    // refusal's line as a regular expression.
    std::map<std::string, std::string> installs;
    std::string refusal = {};
};

// Two files and a folder, listed as written: what every archiver makes.
std::string wellFormed()
{
    RawZip zip;
    const Record java = record("bin/java", kJava, Packing::Deflated);
    const Record folder = record("lib/", "", Packing::Stored);
    const Record first = record("lib/first", kFirst, Packing::Stored);
    const Record release = record("release", kRelease, Packing::Deflated);
    for (const Record* r : {&java, &folder, &first, &release})
        zip.list(zip.put(*r), *r);
    return zip.bytes();
}

// The directory lists the two lookalike entries the other way round.
std::string reordered()
{
    RawZip zip;
    const Record first = record("lib/first", kFirst, Packing::Stored);
    const Record second = record("lib/second", kSecond, Packing::Stored);
    const Record release = record("release", kRelease, Packing::Deflated);
    const std::size_t at1 = zip.put(first), at2 = zip.put(second), at3 = zip.put(release);
    zip.list(at2, second);
    zip.list(at1, first);
    zip.list(at3, release);
    return zip.bytes();
}

// A local header first that the directory never names, a lookalike of the
// first entry it does name.
std::string unlistedFirst()
{
    RawZip zip;
    const Record stray = record("lib/first", kSecond, Packing::Verbatim);
    const Record first = record("lib/first", kFirst, Packing::Verbatim);
    const Record release = record("release", kRelease, Packing::Deflated);
    zip.put(stray);
    const std::size_t at1 = zip.put(first), at2 = zip.put(release);
    zip.list(at1, first);
    zip.list(at2, release);
    return zip.bytes();
}

// Two directory entries for the first local header; the second local
// header, a lookalike, is listed after them. copyName empty: both entries
// under the header's own name.
std::string twoForOneHeader(const std::string& copyName)
{
    RawZip zip;
    const Record first = record("lib/first", kFirst, Packing::Stored);
    const Record second = record("lib/second", kSecond, Packing::Stored);
    const std::size_t at1 = zip.put(first), at2 = zip.put(second);
    zip.list(at1, first);
    zip.list(at1, first, copyName);
    zip.list(at2, second);
    return zip.bytes();
}

// A stored entry whose data is a whole local header with its own data,
// which the directory lists as an entry of its own; a lookalike of that
// inner entry follows, unlisted.
std::string nestedHeader()
{
    RawZip zip;
    const Record inner = record("lib/inner", kFirst, Packing::Stored);
    const Record outer = record("lib/outer", inner.bytes, Packing::Stored);
    const Record stray = record("lib/stray", kSecond, Packing::Stored);
    const std::size_t at = zip.put(outer);
    zip.put(stray);
    zip.list(at, outer);
    zip.list(at + 30 + outer.name.size(), inner);
    return zip.bytes();
}

// A small entry, then one whose ZIP64 fields state the size given; its data
// is a few KiB that inflate to 2 MiB.
std::string claimedSize(std::uint64_t size)
{
    RawZip zip;
    const Record release = record("release", kRelease, Packing::Deflated);
    const Record modules = record("lib/modules", kZeros, Packing::Deflated, size);
    const std::size_t at1 = zip.put(release), at2 = zip.put(modules);
    zip.list(at1, release);
    zip.list(at2, modules);
    return zip.bytes(true);
}

constexpr std::uint64_t kInt64Max = 0x7fffffffffffffff;

const std::vector<Shape>& shapes()
{
    static const std::vector<Shape> rows = {
        {"a well-formed archive", wellFormed,
         {{"bin/", ""}, {"bin/java", kJava}, {"lib/", ""}, {"lib/first", kFirst}, {"release", kRelease}}},
        {"the directory in another order than the local headers", reordered,
         {{"lib/", ""}, {"lib/first", kFirst}, {"lib/second", kSecond}, {"release", kRelease}}},
        {"a local header the directory does not list", unlistedFirst,
         {{"lib/", ""}, {"lib/first", kFirst}, {"release", kRelease}}},
        {"two directory entries for one header, one name", [] { return twoForOneHeader(""); },
         {{"lib/", ""}, {"lib/first", kFirst}, {"lib/second", kSecond}}},
        {"two directory entries for one header, two names", [] { return twoForOneHeader("lib/copy"); },
         {{"lib/", ""}, {"lib/first", kFirst}, {"lib/copy", kFirst}, {"lib/second", kSecond}}},
        {"a local header inside another entry's data", nestedHeader,
         {{"lib/", ""}, {"lib/outer", record("lib/inner", kFirst, Packing::Stored).bytes}, {"lib/inner", kFirst}}},
        // The largest size a signed 64-bit count holds is read, and no disk
        // has room for it.
        {"a size of 2^63 - 1", [] { return claimedSize(kInt64Max); },
         {}, "  -> Error, not enough disk space for 'DEST': .+"},
        {"a size of 2^63", [] { return claimedSize(kInt64Max + 1); },
         {}, "  -> Error opening file in zip: lib/modules: .+"},
        {"a size of 2^64 - 1", [] { return claimedSize(~std::uint64_t{0}); },
         {}, "  -> Error opening file in zip: lib/modules: .+"},
    };
    return rows;
}

void PrintTo(const Shape& shape, std::ostream* out)
{
    *out << shape.what;
}

// The rows below show a fault only while the lookalikes are lookalikes.
TEST(ArchiveShapeFixtures, LookalikesAgreeInLengthAndCrc)
{
    EXPECT_NE(kSecond, kFirst);
    EXPECT_EQ(kSecond.size(), kFirst.size());
    EXPECT_EQ(crc32Of(kSecond), crc32Of(kFirst));
}

class ArchiveShapes : public testing::TestWithParam<Shape> {};

// Extracted once plainly and once after the whole archive went through the
// unpacking ahead in pieces: the same files, or the same refusal and
// nothing installed.
TEST_P(ArchiveShapes, InstallTheSameWithOrWithoutUnpackingAhead)
{
    const Shape& shape = GetParam();
    TempDir dir;
    const std::string archive = dir.dir() + "runtime.zip";
    writeFile(archive, shape.archive());
    const std::string plainDestination = dir.dir() + "plain/runtime";
    const std::string aheadDestination = dir.dir() + "ahead/runtime";
    fs::create_directories(dir.path() / "plain");
    fs::create_directories(dir.path() / "ahead");

    const Outcome plain = extract(archive, plainDestination, {});

    const std::string bytes = readFile(archive);
    UnpackAhead ahead(aheadFolder(aheadDestination), kPlenty);
    ahead.restart();
    for (std::size_t at = 0; at < bytes.size(); at += 7)
        ahead.add({reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                   std::min<std::size_t>(7, bytes.size() - at)});
    AheadEntries entries = ahead.finish();
    ASSERT_FALSE(fs::is_empty(aheadFolder(aheadDestination))) << "nothing unpacked ahead: nothing to compare";
    const Outcome withAhead = extract(archive, aheadDestination, std::move(entries));

    EXPECT_EQ(withAhead, plain);
    if (shape.refusal.empty()) {
        EXPECT_EQ(plain.status, 0) << plain.lastLine;
        EXPECT_EQ(plain.installed, shape.installs);
    } else {
        EXPECT_THAT(plain.status, testing::AnyOf(1, kShownStatus)); // fatal, or shown to the player
        EXPECT_THAT(plain.lastLine, testing::MatchesRegex(shape.refusal));
        EXPECT_THAT(plain.installed, testing::IsEmpty());
    }
}

std::string rowName(const testing::TestParamInfo<Shape>& info)
{
    std::string name;
    for (const char* c = info.param.what; *c != '\0'; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ArchiveShapes, testing::ValuesIn(shapes()), rowName);

} // namespace
