/*
 * Tests the platform stream layer: file streams (overwrite on create, seek, resize, short reads,
 * sharing, error messages), memory mapping of regular files, in-memory streams, and buffered read
 * and write wrappers that sit over another stream and keep its position in step. It also covers
 * temporary files, the choice of temporary folder, and the block allocators. Several tests change
 * process-wide settings (TempDirectoryOverride, TMPDIR, AllocationFailureThreshold) and set them
 * back before they end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/ieexception.h"
#include "platform/iemappedfile.h"
#include "platform/iestreams.h"
#include "platform/iesystem.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::ScratchDir;

// Runs the action and returns the text of the EIEException it throws, or an empty string if it
// throws nothing; other exception types pass through and fail the test.
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EIEException& e) {
        return e.what();
    }
    return "";
}

TEST(FileStream, CreateWriteSeekReadAndResize) {
    ScratchDir dir;
    const auto path = dir / "a.bin";
    {
        TIEWideFileStream f(path, OpenCreate);
        f.WriteString("hello world");
        EXPECT_EQ(f.Size(), 11);
        // Seek returns the position from the start: 11 - 5 = 6, so "world" follows.
        EXPECT_EQ(f.Seek(-5, soEnd), 6);
        char word[5];
        f.ReadBuffer(word, 5);
        EXPECT_EQ(std::string(word, 5), "world");
        // After reading five bytes the position is 11, so going back 11 from the current position
        // lands on 0.
        EXPECT_EQ(f.Seek(-11, soCurrent), 0);
        // Truncates to "hello" while the position stays at 0, so the next read finds 5 bytes.
        f.SetSize(5);
        EXPECT_EQ(f.Size(), 5);
        char more[8];
        EXPECT_EQ(f.Read(more, 8), 5);  // short read at the end is not an error
        // ReadBuffer needs the full count, unlike Read, so one byte past the end throws.
        EXPECT_THROW(f.ReadBuffer(more, 1), EIEStreamError);
    }
    {
        // Create always overwrites an existing file.
        TIEWideFileStream f(path, OpenCreate);
        EXPECT_EQ(f.Size(), 0);
    }
}

TEST(FileStream, FailuresNameTheExpandedPathAndTheSystemReason) {
    ScratchDir dir;
    // The parent folder "nowhere" does not exist, so creation fails with the system's no-such-file
    // reason.
    const auto missing = dir.Path() / "nowhere" / "x.ps";
    EXPECT_EQ(MessageOf([&] { TIEWideFileStream f(missing, OpenCreate); }),
              "Cannot create file \"" + missing.string() + "\". No such file or directory");
    EXPECT_EQ(MessageOf([&] { TIEWideFileStream f(dir / "absent.jpg", OpenRead); }),
              "Cannot open file \"" + (dir / "absent.jpg").string() + "\". No such file or directory");
    EXPECT_EQ(MessageOf([&] { TIEWideFileStream f(dir.Path(), OpenRead); }),
              "Cannot open file \"" + dir.Path().string() + "\". Is a directory");
}

TEST(FileStream, RelativePathsAreExpandedInMessages) {
    // A relative path must appear in the message joined to the current working directory.
    const std::string message = MessageOf([] { TIEWideFileStream f("no-such-dir-xyz/a.pdf", OpenCreate); });
    EXPECT_EQ(message, "Cannot create file \"" + (std::filesystem::current_path() / "no-such-dir-xyz/a.pdf").string() +
                           "\". No such file or directory");
}

TEST(FileStream, SharingRules) {
    ScratchDir dir;
    const auto path = dir / "shared.bin";
    {
        TIEWideFileStream writer(path, OpenCreate);
        // A file open for writing is not shared: neither readers nor writers get in.
        EXPECT_THROW(TIEWideFileStream(path, OpenRead), EIEFileError);
        // Creating over a file already open for writing fails with a message that says it is in
        // use.
        EXPECT_NE(MessageOf([&] { TIEWideFileStream f(path, OpenCreate); }).find("in use"), std::string::npos);
    }
    TIEWideFileStream reader1(path, OpenRead);
    TIEWideFileStream reader2(path, OpenRead);                           // readers share
    EXPECT_THROW(TIEWideFileStream(path, OpenReadWrite), EIEFileError);  // write sharing denied
}

// A regular file is mapped whole; anything else is left to be read as a stream, which says why
// it cannot be.
TEST(MappedFile, MapsRegularFilesOnly) {
    test::ScratchDir dir;
    test::WriteFileBytes(dir / "data.bin", {1, 2, 3, 4, 5});
    test::WriteFileBytes(dir / "empty.bin", {});
    // A named pipe is a file that is not regular; the assert makes sure it exists before Open is
    // tried on it.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const auto mapped = MappedFile::Open(dir / "data.bin");
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(mapped->Bytes().begin(), mapped->Bytes().end()),
              (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // An empty file, a pipe, a missing file and an empty name all give nullptr rather than an
    // exception.
    for (const char* name : {"empty.bin", "pipe", "gone.bin", ""})
        EXPECT_EQ(MappedFile::Open(dir / name), nullptr) << name;
}

TEST(MemoryStreams, GrowReadSeekAndReadOnlyBlock) {
    TMemoryStream m;
    m.WriteString("abc");
    // Seeking past the end and writing grows the stream to 11 bytes and fills the gap at 3..9 with
    // zeros.
    m.Seek(10, soBeginning);
    m.WriteString("z");
    EXPECT_EQ(m.Size(), 11);
    EXPECT_EQ(m.Memory()[3], 0);
    m.SetPosition(0);
    char b[3];
    m.ReadBuffer(b, 3);
    EXPECT_EQ(std::string(b, 3), "abc");

    const char block[] = "0123456789";
    MemoryReadStream r(block, 10);
    EXPECT_EQ(r.Size(), 10);
    r.Seek(-3, soEnd);
    // Zeroed beforehand, so the three bytes read are followed by a NUL for EXPECT_STREQ.
    char tail[4] = {};
    EXPECT_EQ(r.Read(tail, 4), 3);
    EXPECT_STREQ(tail, "789");
    // Write on a read-only block reports 0 bytes, while WriteBuffer and SetSize throw.
    EXPECT_EQ(r.Write("x", 1), 0);
    EXPECT_THROW(r.WriteBuffer("x", 1), EIEStreamError);
    EXPECT_THROW(r.SetSize(3), EIEStreamError);
}

TEST(BufferedReadStream, ReadsSeeksAndLeavesTheSourceAtItsPosition) {
    std::string data;
    // The repeating alphabet makes each byte's value follow from its index, so every read can be
    // checked against data.
    for (int i = 0; i < 5000; ++i) data += static_cast<char>('a' + i % 26);
    MemoryReadStream source(data.data(), static_cast<int64_t>(data.size()));
    source.SetPosition(7);
    {
        // The wrapper starts at the source's position 7, so its first byte is data[7], 'h'.
        TIEBufferedReadStream b(source, 64);
        EXPECT_EQ(b.Position(), 7);
        EXPECT_EQ(b.ReadByte(), 'h');
        std::string chunk(200, '\0');
        b.ReadBuffer(chunk.data(), 200);
        EXPECT_EQ(chunk, data.substr(8, 200));
        // Only 10 bytes remain after 4990, so the 20-byte Read returns 10 and the next ReadByte
        // gives -1.
        b.Seek(4990, soBeginning);
        std::string rest(20, '\0');
        EXPECT_EQ(b.Read(rest.data(), 20), 10);
        EXPECT_EQ(b.ReadByte(), -1);
        b.Seek(100, soBeginning);
        EXPECT_EQ(b.ReadByte(), data[100]);
        std::string big(3000, '\0');  // larger than the buffer: read straight through
        b.ReadBuffer(big.data(), 3000);
        EXPECT_EQ(big, data.substr(101, 3000));
    }
    // 100 + 1 + 3000 = 3101: once destroyed, the wrapper leaves the source just past what was
    // consumed, not past what it had buffered ahead.
    EXPECT_EQ(source.Position(), 3101);
}

// A memory stream that counts the writes that reach it.
class CountingStream : public TMemoryStream {
public:
    // Counts each call that reaches the target, so the test can see how the buffer gathers writes.
    int64_t Write(const void* buffer, int64_t count) override {
        ++writes;
        return TMemoryStream::Write(buffer, count);
    }
    int writes = 0;
};

TEST(BufferedWriteStream, GathersSmallWritesWithTheTargetsPositions) {
    CountingStream target;
    target.WriteString("head");
    std::string expected = "head";
    {
        // Starts at the target's position 4, after "head".
        TIEBufferedWriteStream out(target, 64);
        EXPECT_EQ(out.Position(), 4);
        for (int i = 0; i < 100; ++i) {
            const std::string token = std::to_string(i) + " ";
            out.WriteString(token);
            expected += token;
            EXPECT_EQ(out.Position(), static_cast<int64_t>(expected.size()));
        }
        // 290 bytes through a 64-byte buffer: a write per buffer-full, not per token.
        EXPECT_LE(target.writes, 1 + 290 / 64 + 1);
        // A writer that goes back to fill in a field (a page count, say) and returns to the end.
        out.Seek(4, soBeginning);
        // Overwrites bytes 4 and 5, the first token "0 ".
        out.WriteString("XY");
        expected.replace(4, 2, "XY");
        // 4 + 290 = 294: seeking to the end returns the full size, including what is still
        // gathered.
        EXPECT_EQ(out.Seek(0, soEnd), static_cast<int64_t>(expected.size()));
        // What would fill the buffer by itself goes straight through, after what is gathered.
        out.WriteString("ab");
        const std::string big(200, 'q');
        // "ab" is still gathered; the 200-byte write, too big for the buffer, first passes on "ab"
        // and then goes straight through, which makes two writes.
        const int before = target.writes;
        out.WriteString(big);
        EXPECT_EQ(target.writes, before + 2);
        expected += "ab" + big;
        EXPECT_EQ(out.Size(), static_cast<int64_t>(expected.size()));
        out.WriteString("tail");
        expected += "tail";
        out.Seek(-4, soEnd);
        char back[4];
        // Reading back through the writer sees "tail" even though it may not yet have reached the
        // target.
        out.ReadBuffer(back, 4);
        EXPECT_EQ(std::string(back, 4), "tail");
        out.Finish();
    }
    EXPECT_EQ(std::string(target.Bytes().begin(), target.Bytes().end()), expected);
    EXPECT_EQ(target.Position(), static_cast<int64_t>(expected.size()));
}

TEST(BufferedWriteStream, AFailedWriteIsReportedAndAnAbandonedOneDropped) {
    // A target that stores nothing: the failure shows when the gathered bytes are passed on.
    const char block[] = "0123456789";
    // A read-only block as the target refuses every write.
    MemoryReadStream full(block, 10);
    {
        TIEBufferedWriteStream out(full, 64);
        // Five bytes fit in the buffer, so nothing reaches the target yet.
        EXPECT_NO_THROW(out.WriteString("small"));
        EXPECT_THROW(out.Finish(), EIEStreamError);
        EXPECT_NO_THROW(out.Finish());  // what failed is not written twice
    }

    // Destroyed without Finish(): passed on, unless an exception is unwinding.
    TMemoryStream kept;
    { TIEBufferedWriteStream(kept, 64).WriteString("kept"); }
    // Leaving the scope without Finish still passed "kept" on.
    EXPECT_EQ(kept.Size(), 4);
    TMemoryStream abandoned;
    try {
        TIEBufferedWriteStream out(abandoned, 64);
        out.WriteString("half a page");
        // Thrown while the writer is alive, so its destructor drops the gathered bytes and the
        // target stays empty.
        throw EIEException("the encoder failed");
    } catch (const EIEException&) {
    }
    EXPECT_EQ(abandoned.Size(), 0);
}

TEST(TemporaryFiles, NamedInTheTemporaryFolderAndDeletedOnClose) {
    ScratchDir dir;
    TempDirectoryOverride = dir.Path().string();
    std::filesystem::path name;
    {
        TIETemporaryFileStream t("ietemp");
        name = t.FileName();
        EXPECT_EQ(name.parent_path(), dir.Path());
        const std::string file = name.filename().string();
        // Name shape: "ietemp-", eight hex digits, ".tmp".
        ASSERT_EQ(file.size(), std::string("ietemp-XXXXXXXX.tmp").size());
        EXPECT_EQ(file.substr(0, 7), "ietemp-");
        // The first character that is not an uppercase hex digit is at 15, so positions 7 to 14
        // are all hex.
        EXPECT_EQ(file.find_first_not_of("0123456789ABCDEF", 7), 15u);
        EXPECT_EQ(file.substr(15), ".tmp");
        t.WriteString("data");
        EXPECT_TRUE(std::filesystem::exists(name));
    }
    // Closing the stream deleted the file.
    EXPECT_FALSE(std::filesystem::exists(name));

    TempDirectoryOverride = (dir / "missing").string();
    const std::string message = MessageOf([] { TIETemporaryFileStream t("IMG"); });
    // rfind at 0 checks that the message starts with the folder and the "IMG-" prefix.
    EXPECT_EQ(message.rfind("Unable to create " + (dir / "missing").string() + "/IMG-", 0), 0u) << message;
    TempDirectoryOverride.clear();
}

TEST(TemporaryFolder, OverrideThenTmpdirThenTmp) {
    // Saved so that TMPDIR can be put back at the end.
    const char* saved = std::getenv("TMPDIR");
    const std::string savedValue = saved ? saved : "";
    setenv("TMPDIR", "/var/tmp", 1);
    // The folder is returned with a trailing separator.
    EXPECT_EQ(TempDirectory(), std::filesystem::path("/var/tmp/"));
    unsetenv("TMPDIR");
    EXPECT_EQ(TempDirectory(), std::filesystem::path("/tmp/"));
    // Set with TMPDIR unset, so the override takes the place of the /tmp fallback.
    TempDirectoryOverride = "/srv/scratch";
    EXPECT_EQ(TempDirectory(), std::filesystem::path("/srv/scratch/"));
    TempDirectoryOverride.clear();
    if (saved) setenv("TMPDIR", savedValue.c_str(), 1);
}

TEST(Allocators, EveryKindAllocatesAndFreesAndTheTestLimitRefuses) {
    for (BlockAllocator kind : {AllocHeap, AllocGlobal, AllocMixed}) {
        // Sizes of 1 byte, 4 KiB and 2 MiB.
        for (size_t size : {size_t{1}, size_t{4096}, size_t{2} << 20}) {
            void* p = AllocateBlock(kind, size);
            ASSERT_NE(p, nullptr);
            // Only the kinds other than heap, at sizes over 1 MiB, are expected zeroed; the last
            // byte is sampled.
            if (kind != AllocHeap && size > (1u << 20)) {
                EXPECT_EQ(static_cast<uint8_t*>(p)[size - 1], 0);  // zeroed
            }
            // Writing the whole block shows that all of it can be used.
            std::memset(p, 0xAB, size);
            FreeBlock(kind, p);
        }
    }
    // With a threshold of 100, a 101-byte request returns nullptr while exactly 100 still
    // succeeds; it is set back to -1 before the test ends.
    AllocationFailureThreshold = 100;
    EXPECT_EQ(AllocateBlock(AllocMixed, 101), nullptr);
    void* small = AllocateBlock(AllocMixed, 100);
    EXPECT_NE(small, nullptr);
    FreeBlock(AllocMixed, small);
    AllocationFailureThreshold = -1;
    EXPECT_GT(TotalPhysicalMemory(), 0);
}

}  // namespace
}  // namespace quirelle
