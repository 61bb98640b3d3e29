/*
 * Checks byte reads, string reads, scan limits and one-time parsing at the exact edges of small
 * buffers. The parameterised fixture puts the same bytes behind either a file descriptor or an
 * in-memory stream, so both must give identical answers through IRawFile. Load has to run before
 * File, because it creates the object that File returns. The budget and parser tests need only one
 * stream kind and read through Raw directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "pe/PeErrors.h"
#include "pe/SafeParser.h"
#include "pe/ScanBudget.h"
#include "pe/StreamFile.h"
#include "tests/pe/PeTestSupport.h"

namespace tessra::pe {
namespace {

using testing::Bytes;
using testing::Raw;

// Runs the same checks over both kinds of stream.
class StreamKinds : public ::testing::TestWithParam<bool> {
  protected:
    void Load(const Bytes& bytes) {
        // True selects the descriptor variant and false the istream one, matching the names given
        // where the suite is instantiated.
        if (GetParam()) {
            std::string tmpl = (std::filesystem::temp_directory_path() / "pe-raw-XXXXXX").string();
            // mkstemp replaces the X characters in place, so it needs the string's writable
            // buffer, and the unlink below then uses the real name.
            fd_ = ::mkstemp(tmpl.data());
            ASSERT_GE(fd_, 0);
            ::unlink(tmpl.c_str());
            ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            // The file no longer has a name by now and exists only as long as fd_ stays open. The
            // write also left the position at the end, so a read cannot rely on where the
            // descriptor stands.
            file_ = std::make_unique<StreamFile>(fd_);
        } else {
            raw_ = std::make_unique<Raw>(bytes);
        }
    }
    void TearDown() override {
        // fd_ stays -1 in the istream variant, which leaves nothing to close.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Load fills exactly one of file_ and raw_, so a null file_ means the bytes are in raw_.
    IRawFile& File() { return file_ ? static_cast<IRawFile&>(*file_) : *raw_->file; }

    int fd_ = -1;
    std::unique_ptr<StreamFile> file_;
    std::unique_ptr<Raw> raw_;
};

TEST_P(StreamKinds, FixedWidthReadsAreLittleEndianAndStopAtTheEnd) {
    Load({1, 2, 3, 4, 5, 6, 7, 8, 9});
    IRawFile& f = File();
    EXPECT_EQ(f.Length(), 9u);
    EXPECT_EQ(f.ReadByteAt(8), 9);
    // A single byte past the end reads as 255 instead of throwing, unlike the wider reads below.
    EXPECT_EQ(f.ReadByteAt(9), 255);
    EXPECT_EQ(f.ReadByteAt(~0ULL), 255);
    EXPECT_EQ(f.ReadUInt16At(7), 0x0908);
    EXPECT_EQ(f.ReadUInt32At(0), 0x04030201u);
    EXPECT_EQ(f.ReadUInt64At(1), 0x0908070605040302ULL);
    EXPECT_THROW(f.ReadUInt16At(8), EndOfDataError);
    EXPECT_THROW(f.ReadUInt32At(6), EndOfDataError);
    EXPECT_THROW(f.ReadUInt64At(2), EndOfDataError);
    // 2^64 - 4 plus 8 wraps to 4, which a plain offset + size check would accept as inside the 9
    // bytes.
    EXPECT_THROW(f.ReadUInt64At(~0ULL - 3), EndOfDataError);  // offset + size overflows
    EXPECT_EQ(f.ReadSpan(5, 4), (Bytes{6, 7, 8, 9}));
    // An empty span may start at the end, offset 9, but not beyond it at offset 10.
    EXPECT_EQ(f.ReadSpan(9, 0), Bytes{});
    EXPECT_THROW(f.ReadSpan(6, 4), EndOfDataError);
    EXPECT_THROW(f.ReadSpan(10, 0), EndOfDataError);
    EXPECT_THROW(f.ReadSpan(1, 0xFFFFFFFFu), EndOfDataError);  // refused before allocating
}

TEST_P(StreamKinds, StringsEndAtTheirTerminatorOrReadEmpty) {
    Bytes data = {'a', 'b', 0xE9, 0, 'x', 0, 'y', 0, 0, 0, 'z'};
    Load(data);
    IRawFile& f = File();
    struct Case {
        std::uint64_t offset;
        std::string ascii;
    } cases[] = {
        {0, "ab?"},  // bytes above 0x7F become "?"
        {3, ""},     // the terminator itself
        {10, ""},    // the last byte, with no terminator after it
        {11, ""},    // the end
        {500, ""},   // past the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.ReadAsciiString(c.offset), c.ascii) << c.offset;
    }
    // Pairs are little-endian: 'x' 0 and 'y' 0 give two characters, and the zero pair at offset 8
    // ends the string.
    EXPECT_EQ(f.ReadUnicodeString(4), "xy");
    EXPECT_EQ(f.ReadUnicodeString(10), "");  // one byte left: no pair
    EXPECT_EQ(f.ReadUnicodeString(4, 2), "xy");
    // A counted string reads past the end as 0xFF bytes: "z" and one 0xFF make U+FF7A.
    EXPECT_EQ(f.ReadUnicodeString(10, 1), "\xEF\xBD\xBA");
    // Each missing pair reads as 0xFFFF, which is EF BF BF in UTF-8, so the count of 2 yields it
    // twice.
    EXPECT_EQ(f.ReadUnicodeString(200, 2), "\xEF\xBF\xBF\xEF\xBF\xBF");
}

TEST_P(StreamKinds, LongStringsAcrossReadChunks) {
    Bytes data(1000, 'q');
    data[700] = 0;
    Load(data);
    // Offsets 1 to 699 hold the 699 letters before the zero at 700.
    EXPECT_EQ(File().ReadAsciiString(1), std::string(699, 'q'));
    EXPECT_EQ(File().ReadAsciiString(701), "");  // runs to the end unterminated
}

INSTANTIATE_TEST_SUITE_P(Pe, StreamKinds, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "fd" : "istream"; });

// A scan costs the bytes it looks at, including the terminator. The string at offset 5 has five
// letters, so it costs six and a budget of 5 is refused.
TEST(ScanBudget, ChargesTheBytesAStringScans) {
    Raw raw(Bytes{'a', 'b', 'c', 'd', 0, 'e', 'f', 'g', 'h', 'i', 0, 'j', 'k'});
    struct Case {
        std::uint64_t budget;
        std::uint64_t offset;
        std::optional<std::string> text;  // absent: the budget runs out
    } cases[] = {
        {5, 0, "abcd"},                               // four letters and the terminator
        {4, 0, std::nullopt},  {5, 5, std::nullopt},  // six bytes needed
        {2, 11, ""},                                  // unterminated: scans to the end, two bytes
        {1, 11, std::nullopt}, {0, 13, ""},           // at the end: nothing to scan
    };
    for (const auto& c : cases) {
        // Each case gets a new budget, since charges add up over the life of the object.
        ScanBudget budget(c.budget);
        if (c.text) {
            EXPECT_EQ(budget.AsciiString(*raw.file, c.offset), *c.text) << c.budget << " " << c.offset;
        } else {
            EXPECT_THROW(budget.AsciiString(*raw.file, c.offset), LimitExceededError)
                << c.budget << " " << c.offset;
        }
    }
    ScanBudget items(3);
    // Spending the exact budget is allowed; only the next unit throws.
    items.Spend(3);
    EXPECT_THROW(items.Spend(1), LimitExceededError);
}

// Counts how often the base class really calls ParseTarget, and can be told to fail with an error
// that GetTarget has to absorb.
class CountingParser : public SafeParser<int> {
  public:
    CountingParser(IRawFile* file, std::uint64_t offset, bool fail) : SafeParser(file, offset), fail_(fail) {}
    int calls = 0;

  protected:
    std::optional<int> ParseTarget() override {
        ++calls;
        if (fail_) {
            throw EndOfDataError();
        }
        return 42;
    }

  private:
    bool fail_;
};

TEST(SafeParser, ParsesOnceAndAbsorbsErrors) {
    Raw raw(Bytes(10, 0));
    struct Case {
        const char* name;
        std::uint64_t offset;
        bool fail;
        bool present;
        int calls;
    } cases[] = {
        {"inside", 3, false, true, 1},
        {"at the end is still parsed", 10, false, true, 1},
        {"past the end is not parsed", 11, false, false, 0},
        {"an error makes it absent for good", 0, true, false, 1},
    };
    for (const auto& c : cases) {
        CountingParser p(raw.file.get(), c.offset, c.fail);
        // Asking three times shows that the outcome is remembered, failure included: calls stays
        // at 1, or at 0 when the offset lies past the 10 bytes.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(p.GetTarget() != nullptr, c.present) << c.name;
        }
        EXPECT_EQ(p.calls, c.calls) << c.name;
    }
}

}  // namespace
}  // namespace tessra::pe
