/*
 * These tests drive TIEBitmap across its storage locations: one memory block, memory bands, a
 * temporary file and the platform TBitmap. They do this by changing the global switches and limits
 * between allocations (MemoryThreshold, AllocationFailureThreshold, AllowFileFallback, AllowBands,
 * TemporaryFilesFailForTesting, TempDirectoryOverride). The fixture's TempFiles() lists the files
 * on disk, so each test can check when a file is made and when it is removed. The helpers write a
 * pattern whose every byte depends on its row and column, so any row moved, dropped or shifted by
 * a relocation shows up when the pattern is read back.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "image/ieutils.h"
#include "platform/ieexception.h"
#include "tests/support/storagetest.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::FilesMatching;
using test::ScratchDir;

using StorageTest = test::ScratchStorageTest;

// Each byte becomes y * 7 + i, truncated to 8 bits. Row 3 starts with 21 and row 4 with 28, and
// the pin checks below rely on those two values.
void FillGradient(TIEBitmap& b) {
    for (int32_t y = 0; y < b.Height(); ++y) {
        uint8_t* row = b.RowAddress(y);
        for (int32_t i = 0; i < b.RowLength(); ++i) row[i] = static_cast<uint8_t>(y * 7 + i);
    }
}

// Only the first `bytes` bytes of each row are compared, so row padding is never checked. The
// ASSERT leaves this helper at the first bad byte, not the whole test.
void ExpectGradient(TIEBitmap& b, int32_t bytes) {
    for (int32_t y = 0; y < b.Height(); ++y) {
        const uint8_t* row = b.RowAddress(y);
        for (int32_t i = 0; i < bytes; ++i) ASSERT_EQ(row[i], static_cast<uint8_t>(y * 7 + i)) << "row " << y;
    }
}

// A 100 x 50 ie24RGB image needs 300 bytes a row, 15000 in all, which is well above the threshold
// of 1000, so its rows are placed in a temporary file.
TEST_F(StorageTest, AboveTheThresholdRowsLiveInANamedTemporaryFile) {
    std::filesystem::path name;
    {
        TIEBitmap b;
        b.MemoryThreshold = 1000;
        ASSERT_TRUE(b.Allocate(100, 50, ie24RGB));
        EXPECT_EQ(b.Location(), ieTempFile);
        const auto files = TempFiles();
        ASSERT_EQ(files.size(), 1u);
        name = files[0];
        EXPECT_EQ(b.TempFileName(), name);
        // Only the length of the file name is compared with the sample, not its characters.
        EXPECT_EQ(name.filename().string().size(), std::string("IMG-0A1B2C3D.tmp").size());
        // 300-byte rows are already a multiple of 4, so the file holds exactly 50 rows with no
        // padding.
        EXPECT_EQ(std::filesystem::file_size(name), 300u * 50u);
        FillGradient(b);
        ExpectGradient(b, b.RowLength());
        // Two rows at once through pins.
        uint8_t* r3 = b.PinRow(3);
        uint8_t* r4 = b.PinRow(4);
        EXPECT_EQ(r3[0], 21);
        EXPECT_EQ(r4[0], 28);
        r3[0] = 99;
        b.UnpinRow(3);
        b.UnpinRow(4);
        EXPECT_EQ(b.RowAddress(3)[0], 99);
        // The byte is set back to 21 so that the copies below still match the gradient.
        r3 = b.PinRow(3);
        r3[0] = 21;
        b.UnpinRow(3);
        // Copies between locations keep every byte.
        TIEBitmap inMemory;
        // The destination keeps its default threshold, so the copy lands in memory while the
        // source stays in its file.
        ASSERT_TRUE(inMemory.CopyFrom(b));
        EXPECT_EQ(inMemory.Location(), ieInMemory);
        ExpectGradient(inMemory, b.RowLength());
        TIEBitmap fileCopy;
        fileCopy.MemoryThreshold = 1000;
        // With the same low threshold the copy gets its own file, which is why two files are
        // counted next.
        ASSERT_TRUE(fileCopy.CopyFrom(b));
        EXPECT_EQ(fileCopy.Location(), ieTempFile);
        EXPECT_EQ(TempFiles().size(), 2u);
        ExpectGradient(fileCopy, b.RowLength());
        // Freeing the storage deletes the file at once, even though the bitmap object is still
        // alive.
        b.FreeStorage();
        EXPECT_FALSE(std::filesystem::exists(name));
    }
    // Leaving the scope destroys fileCopy, and that must remove the last temporary file as well.
    EXPECT_TRUE(TempFiles().empty());
}

// 100 x 50 ie8g is 5000 bytes. SetLocation reports success in both directions, but the threshold
// decides where the rows really end up.
TEST_F(StorageTest, SmallImagesComeBackToMemoryAndSetLocationMovesPixels) {
    TIEBitmap b;
    b.MemoryThreshold = 1000;
    ASSERT_TRUE(b.Allocate(100, 50, ie8g));
    ASSERT_EQ(b.Location(), ieTempFile);
    FillGradient(b);
    ASSERT_TRUE(b.SetLocation(ieInMemory));
    EXPECT_EQ(b.Location(), ieTempFile);  // above the threshold the allocation goes back to the file
    ExpectGradient(b, b.RowLength());
    b.MemoryThreshold = 1 << 20;
    ASSERT_TRUE(b.SetLocation(ieInMemory));
    EXPECT_EQ(b.Location(), ieInMemory);
    ExpectGradient(b, b.RowLength());
    EXPECT_TRUE(TempFiles().empty());
    ASSERT_TRUE(b.SetLocation(ieTempFile));
    EXPECT_EQ(b.Location(), ieInMemory);  // at or below the threshold the file is not used
    ExpectGradient(b, b.RowLength());
}

TEST_F(StorageTest, UnwritableTemporaryFolderFallsBackToMemory) {
    // The folder does not exist, so no temporary file can be created.
    TempDirectoryOverride = (scratch_.Path() / "missing").string();
    TIEBitmap b;
    b.MemoryThreshold = 10;
    // 64 x 64 x 3 = 12288 bytes is far above the threshold of 10, yet allocation still succeeds by
    // falling back to memory.
    ASSERT_TRUE(b.Allocate(64, 64, ie24RGB));
    EXPECT_EQ(b.Location(), ieInMemory);
    FillGradient(b);
    ExpectGradient(b, b.RowLength());
}

TEST_F(StorageTest, WhenOneBlockFailsBandsAreTriedThenTheFile) {
    // 4000 x 3000 x 3 = 36 MB: one block refused, four bands of 9 MB allowed.
    AllocationFailureThreshold = 10 * 1024 * 1024;
    {
        // 36,000,000 bytes exceed the 10,485,760 limit in one block. Four bands of 750 rows, each
        // 750 x 12000 = 9,000,000 bytes, fit under it.
        TIEBitmap b;
        ASSERT_TRUE(b.Allocate(4000, 3000, ie24RGB));
        EXPECT_EQ(b.Location(), ieInMemory);
        EXPECT_EQ(b.BandCount(), 4);
        EXPECT_EQ(b.RowsPerBand(), 750);
        EXPECT_EQ(b.RowAddress(751) - b.RowAddress(750), 12000);  // bands are top-down inside
        // Byte 11999 of the last row is the third byte of pixel 3999, which GetPixel24 reports as
        // .r.
        b.RowAddress(2999)[11999] = 5;
        EXPECT_EQ(b.GetPixel24(3999, 2999).r, 5);
    }
    AllocationFailureThreshold = 1000;  // no band fits: the temporary file takes it
    {
        TIEBitmap b;
        ASSERT_TRUE(b.Allocate(4000, 3000, ie24RGB));
        EXPECT_EQ(b.Location(), ieTempFile);
    }
    // With no file fallback and no band able to fit, Allocate has nowhere left to go, so it fails
    // and leaves the bitmap empty.
    AllowFileFallback = false;
    TIEBitmap c;
    EXPECT_FALSE(c.Allocate(4000, 3000, ie24RGB));
    EXPECT_TRUE(c.IsEmpty());
}

TEST_F(StorageTest, FailedStorageNeverGetsWrittenAndLeavesTheBufferEmpty) {
    AllowFileFallback = false;
    AllowBands = false;
    // Source and moved are allocated before the limits drop, so only the later operations meet the
    // failures.
    TIEBitmap source(300, ie24RGB, 300);
    source.Fill(0x808080);
    TIEBitmap moved(100, ie24RGB, 100);

    AllocationFailureThreshold = 1000;
    // The 4 x 4 target starts out allocated. Copying 270,000 bytes over the 1000-byte limit must
    // fail and release its old rows, leaving a null row address.
    TIEBitmap target(4, ie8g, 4);
    EXPECT_FALSE(target.CopyFrom(source));
    EXPECT_TRUE(target.IsEmpty());
    EXPECT_EQ(target.RowAddress(0), nullptr);

    TIEBitmap resized(4, ie8g, 4);
    AllocationFailureThreshold = 10;
    // A width of 1000 at 8 bits needs 4000 bytes over 4 rows, which is above the limit of 10, so
    // the resize fails and empties the bitmap.
    EXPECT_FALSE(resized.ChangeWidth(1000));
    EXPECT_TRUE(resized.IsEmpty());

    TemporaryFilesFailForTesting = true;
    moved.MemoryThreshold = 10;
    // The threshold of 10 sends the realigned rows to a file, and file creation is made to fail.
    // The bitmap ends up empty and no file is left behind.
    EXPECT_FALSE(moved.SetRowAlignment(8));
    EXPECT_TRUE(moved.IsEmpty());
    EXPECT_TRUE(TempFiles().empty());
}

// Row y of a 3 x 4 ie24RGB fixture holds the bytes 10 y + 0 .. 10 y + 8.
void FillRows(TIEBitmap& b) {
    // Only the 9 pixel bytes of each row are written; the padding bytes keep whatever they held.
    for (int32_t y = 0; y < b.Height(); ++y) {
        uint8_t* row = b.RowAddress(y);
        for (int32_t i = 0; i < 9; ++i) row[i] = static_cast<uint8_t>(10 * y + i);
    }
}

// Three 24-bit pixels take 9 bytes. At 8-bit alignment the row stays 9, at 16 it rounds up to 10,
// and at 32 it rounds up to 12. The platform bitmap keeps 12 throughout.
TEST_F(StorageTest, RowAlignmentChangesKeepEveryRowInEveryLocation) {
    struct Case {
        const char* what;
        TIEStorageLocation location;
        int32_t rowLength8, rowLength16;  // after SetRowAlignment(8) and (16)
    } cases[] = {
        {"memory", ieInMemory, 9, 10},
        {"temporary file", ieTempFile, 9, 10},
        {"platform bitmap", ieTBitmap, 12, 12},  // its rows stay 4-byte aligned
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIEBitmap b;
        // A threshold of 0 pushes even this 36-byte image into a temporary file.
        if (c.location == ieTempFile) b.MemoryThreshold = 0;
        if (c.location == ieTBitmap) {
            ASSERT_TRUE(b.SetLocation(ieTBitmap));
        }
        ASSERT_TRUE(b.Allocate(3, 4, ie24RGB));
        ASSERT_EQ(b.Location(), c.location);
        FillRows(b);
        for (const auto& [bits, length] : {std::pair{8, c.rowLength8}, std::pair{16, c.rowLength16}, std::pair{32, 12}}) {
            SCOPED_TRACE(bits);
            ASSERT_TRUE(b.SetRowAlignment(bits));
            EXPECT_EQ(b.RowAlignment(), bits);
            EXPECT_TRUE(b.ReallocPending());
            EXPECT_EQ(b.Location(), c.location);
            EXPECT_EQ(b.RowLength(), length);
            // Pixel x of row y starts at byte 3x, so its three bytes are 10y + 3x, + 1 and + 2,
            // whatever the row length.
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t x = 0; x < 3; ++x)
                    EXPECT_EQ(b.GetPixel24(x, y), (BgrColor{uint8_t(10 * y + 3 * x), uint8_t(10 * y + 3 * x + 1),
                                                            uint8_t(10 * y + 3 * x + 2)}))
                        << x << "," << y;
            if (c.location == ieTempFile) {
                const auto files = TempFiles();
                ASSERT_EQ(files.size(), 1u);
                // The file holds 4 rows at the new length, for example 40 bytes at 16-bit
                // alignment.
                EXPECT_EQ(std::filesystem::file_size(files[0]), 4u * static_cast<uintmax_t>(length));
            }
        }
        // Rows written after the change land where they are read back.
        ASSERT_TRUE(b.SetRowAlignment(8));
        // After the final realignment a write to (2, 3) must read back, and the neighbouring row 2
        // must keep 26, 27, 28 (10 x 2 + 6 onward).
        b.SetPixel24(2, 3, BgrColor{1, 2, 3});
        EXPECT_EQ(b.GetPixel24(2, 3), (BgrColor{1, 2, 3}));
        EXPECT_EQ(b.GetPixel24(2, 2), (BgrColor{26, 27, 28}));
    }
    EXPECT_TRUE(TempFiles().empty());
}

// ie16gray has no platform depth of its own, so it becomes pf8bit and the bitmap reports ie8g. Row
// addresses must be the platform scan lines themselves.
TEST(VclLocation, FormatMappingAndRowsOfThePlatformBitmap) {
    struct Case {
        PixelFormatCode format;
        TPixelFormat expected;
        PixelFormatCode resulting;
    };
    for (const Case& c : {Case{ie1g, pf1bit, ie1g}, Case{ie8g, pf8bit, ie8g}, Case{ie8p, pf8bit, ie8p},
                          Case{ie16gray, pf8bit, ie8g}, Case{ie24RGB, pf24bit, ie24RGB},
                          Case{ie32RGBX, pf32bit, ie32RGBX}}) {
        TIEBitmap b;
        ASSERT_TRUE(b.SetLocation(ieTBitmap));
        ASSERT_TRUE(b.Allocate(5, 3, c.format)) << PixelFormatName(c.format);
        ASSERT_NE(b.VclBitmap(), nullptr);
        EXPECT_EQ(b.VclBitmap()->PixelFormat(), c.expected);
        EXPECT_EQ(b.Format(), c.resulting);
        EXPECT_EQ(b.RowAddress(0), b.VclBitmap()->ScanLine(0));
        EXPECT_EQ(b.RowAddress(2), b.VclBitmap()->ScanLine(2));
    }
}

TEST(VclLocation, UnsupportedFormatsRaiseTheExactMessageAndFailAllocation) {
    for (PixelFormatCode f : {ie32f, ieCMYK, ieRGB48, ieCIELab}) {
        // Each format here is allocated in memory first, so a refused move can be checked to keep
        // the pixels.
        TIEBitmap b(2, f, 2);
        b.Fill(0);
        try {
            b.SetLocation(ieTBitmap);
            ADD_FAILURE() << "no error for " << PixelFormatName(f);
        } catch (const EIEException& e) {
            EXPECT_EQ(std::string(e.what()), std::string(PixelFormatName(f)) +
                                                 " pixel format not allowed when Location=ieTBitmap Please set "
                                                 "TImageView.LegacyBitmap=false.");
        }
        EXPECT_EQ(b.Location(), ieInMemory);  // nothing was lost
        EXPECT_EQ(b.Width(), 2);
        TIEBitmap v;
        // An empty bitmap can be switched to the platform location without an error. The refusal
        // then shows up as Allocate returning false, not as an exception.
        v.SetLocation(ieTBitmap);
        EXPECT_FALSE(v.Allocate(2, 2, f));
        EXPECT_EQ(v.Width(), 0);
    }
    EXPECT_EQ(NotAllowedInVclMessage(ieVirtual),
              "ieVirtual pixel format not allowed when Location=ieTBitmap Please set TImageView.LegacyBitmap=false.");
}

TEST(VclLocation, ResynchronisesWithChangesBehindTheBuffersBack) {
    TBitmap picture;
    picture.SetPixelFormat(pf8bit);
    picture.SetSize(4, 2);  // the default table is the gray ramp
    TIEBitmap b;
    // The attached picture is not owned, and its state is read on every query. Edits made directly
    // to the picture change the bitmap's format, size and row addresses.
    b.AttachVclBitmap(&picture);
    EXPECT_TRUE(b.VclBitmapNotOwned());
    EXPECT_EQ(b.Location(), ieTBitmap);
    EXPECT_EQ(b.Format(), ie8g);
    // Once table entry 7 differs from the gray ramp, the 8-bit picture counts as paletted.
    picture.ColorTable()[7] = TRGBQuad{1, 2, 3, 0};
    EXPECT_EQ(b.Format(), ie8p);
    EXPECT_EQ(b.GetPaletteEntry(7), (BgrColor{1, 2, 3}));
    picture.SetSize(10, 6);
    EXPECT_EQ(b.Width(), 10);
    EXPECT_EQ(b.Height(), 6);
    EXPECT_EQ(b.RowAddress(5), picture.ScanLine(5));
    picture.SetPixelFormat(pf4bit);  // an unmapped depth is rendered as 24-bit colour
    EXPECT_EQ(b.Format(), ie24RGB);
    EXPECT_EQ(picture.PixelFormat(), pf24bit);
    // Setting a palette entry on a 24-bit image must leave the image unchanged and must not throw.
    b.SetPaletteEntry(0, BgrColor{});  // no palette for ie24RGB: ignored
}

TEST(VclLocation, CopiesInAndOutOfThePlatformBitmap) {
    TIEBitmap source(3, ie24RGB, 2);
    source.SetPixel24(2, 1, BgrColor{1, 2, 3});
    TIEBitmap view;
    view.SetLocation(ieTBitmap);
    ASSERT_TRUE(view.CopyFrom(source));
    EXPECT_EQ(view.VclBitmap()->PixelFormat(), pf24bit);
    EXPECT_EQ(view.GetPixel24(2, 1), (BgrColor{1, 2, 3}));
    // Moving to memory drops the platform bitmap but keeps the pixel written through it.
    ASSERT_TRUE(view.SetLocation(ieInMemory));
    EXPECT_EQ(view.VclBitmap(), nullptr);
    EXPECT_EQ(view.GetPixel24(2, 1), (BgrColor{1, 2, 3}));

    TIEBitmap planeParent(3, ie24RGB, 2);
    planeParent.SetLocation(ieTBitmap);
    // Only the colour rows go to the platform bitmap; the alpha plane stays in memory.
    EXPECT_EQ(planeParent.AlphaPlane()->Location(), ieInMemory);
}

// The 1-bit case stays ie1g only with the default table. A custom table, 4-bit and 8-bit pictures
// become ie8p, 15, 16 and 24-bit become ie24RGB, and 32-bit becomes ie32RGBX. Every pixel of row 1
// must convert back to the picture's colour.
TEST(CopyFromPlatformBitmap, ConvertsByDepth) {
    struct Case {
        TPixelFormat depth;
        bool customTable;
        PixelFormatCode expected;
    };
    for (const Case& c : {Case{pf1bit, false, ie1g}, Case{pf1bit, true, ie8p}, Case{pf4bit, false, ie8p},
                          Case{pf8bit, false, ie8p}, Case{pf15bit, false, ie24RGB}, Case{pf16bit, false, ie24RGB},
                          Case{pf24bit, false, ie24RGB}, Case{pf32bit, false, ie32RGBX}}) {
        TBitmap picture;
        picture.SetPixelFormat(c.depth);
        picture.SetSize(9, 2);
        if (c.customTable) picture.ColorTable()[1] = TRGBQuad{0, 0, 200, 0};
        TIEBitmap b;
        ASSERT_TRUE(b.CopyFrom(picture));
        EXPECT_EQ(b.Format(), c.expected) << int(c.depth);
        EXPECT_EQ(b.Width(), 9);
        EXPECT_FALSE(b.IsFullyOpaque);
        for (int32_t x = 0; x < 9; ++x) {
            const uint32_t rgb = picture.PixelColor(x, 1);
            EXPECT_EQ(BgrToColor(b.PixelAsBgr(x, 1)), rgb) << int(c.depth) << " x " << x;
        }
    }
}

}  // namespace
}  // namespace quirelle
