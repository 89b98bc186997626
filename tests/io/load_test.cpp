// Loading through TImageIO with stand-in readers registered by the tests (the real readers plug in
// the same way) and with application-registered formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "image/iebitmap.h"
#include "io/ieengine.h"
#include "io/ieformats.h"
#include "io/ieloadexplain.h"
#include "codecs/jpegfilt.h"
#include "io/imageio.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"
#include "platform/ietext.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using Bytes = std::vector<uint8_t>;

// The string's bytes, with no terminating zero.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Takes a by value, so the caller's vector is unchanged and the joined copy is returned.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Least significant byte first; for example 19 becomes {19, 0, 0, 0}, the length field of the
// stream headers built below.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// What the stand-in readers saw and what they should do.
struct ReaderLog {
    int calls = 0;
    bool paramsOnly = false;
    // The stream position when the reader was entered; -1 until a reader runs.
    int64_t positionAtCall = -1;
    // The ReaderExtra::DataSize passed to the readers registered with RegisterReaderEx.
    int64_t dataSize = -1;
    // The PNG background as the PNG reader found it before reading, which shows what the loader
    // put in from io.Background.
    BgrColor pngBackgroundSeen{};
    int32_t dpiX = 0, dpiY = 0;  // resolution the readers report (0: none)
    // Makes every PGM-based test reader throw EIEException as soon as it is entered.
    bool raise = false;
};
// Shared by all test readers; Loading::SetUp resets it before each fixture test.
ReaderLog gLog;

// Reads "P5 <w> <h> 255" and one whitespace byte, then w x h gray bytes.
bool ReadPgmHeader(TStream& s, int32_t& w, int32_t& h) {
    // Collects four whitespace-separated tokens; the whitespace byte after the fourth ends the
    // loop, so the stream is then at the first pixel byte.
    std::string tokens[4];
    int n = 0;
    char c;
    while (n < 4 && s.Read(&c, 1) == 1) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // A run of whitespace advances only once, because a token index moves on only when its
            // token is non-empty.
            if (!tokens[n].empty()) ++n;
        } else {
            tokens[n] += c;
        }
    }
    // The fourth token, the maximum sample value, is read but not checked.
    if (n < 4 || tokens[0] != "P5") return false;
    // Width and height must be one to six digits, so std::stoi cannot overflow (at most 999999).
    for (int i = 1; i < 3; ++i)
        if (tokens[i].empty() || tokens[i].size() > 6 ||
            !std::all_of(tokens[i].begin(), tokens[i].end(), [](unsigned char ch) { return std::isdigit(ch); }))
            return false;
    w = std::stoi(tokens[1]);
    h = std::stoi(tokens[2]);
    return w > 0 && h > 0;
}

// Logs the call, can throw on request, and reports a bad header or short data through
// progress.Cancel rather than an exception. The resolution comes from gLog, so each test chooses
// what the file reports.
void StandInPgmReader(TStream& s, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress) {
    ++gLog.calls;
    gLog.paramsOnly = paramsOnly;
    gLog.positionAtCall = s.Position();
    if (gLog.raise) throw EIEException("stand-in reader failed");
    int32_t w = 0, h = 0;
    if (!ReadPgmHeader(s, w, h)) {
        progress.Cancel();
        return;
    }
    params.PixelWidth = w;
    params.PixelHeight = h;
    params.ResolutionX = gLog.dpiX;
    params.ResolutionY = gLog.dpiY;
    // A parameters-only read stops after the header, leaving the bitmap untouched.
    if (paramsOnly) return;
    if (!bitmap.Allocate(w, h, ie8g)) {
        progress.Cancel();
        return;
    }
    for (int32_t y = 0; y < h; ++y) {
        if (s.Read(bitmap.RowAddress(y), w) != w) {
            progress.Cancel();
            return;
        }
        // Progress is the percentage of rows read; for h = 2 it reports 50 and then 100.
        progress.Notify(100 * (y + 1) / h);
    }
}

// Pixel i gets first + i, so pixel (x, y) holds first + y * w + x, wrapping at 256; for Pgm(4, 2),
// (3, 1) holds 10 + 4 + 3 = 17.
Bytes Pgm(int32_t w, int32_t h, uint8_t first = 10) {
    Bytes b = Text("P5 " + std::to_string(w) + " " + std::to_string(h) + " 255\n");
    for (int32_t i = 0; i < w * h; ++i) b.push_back(static_cast<uint8_t>(first + i));
    return b;
}

// Mask-delivering reader (used as the BMP reader): a PGM picture plus a mask whose left column is
// transparent.
void StandInMaskReader(TStream& s, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress,
                       ReaderExtra& extra) {
    // The picture is read first; a mask is built only when the pixels were read.
    StandInPgmReader(s, bitmap, params, paramsOnly, progress);
    gLog.dataSize = extra.DataSize;
    if (paramsOnly || progress.Cancelled()) return;
    extra.Mask = std::make_unique<TIEBitmap>();
    // A 1-bit mask of the same size as the picture.
    ASSERT_TRUE(extra.Mask->Allocate(bitmap.Width(), bitmap.Height(), ie1g));
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        uint8_t* row = extra.Mask->RowAddress(y);
        // All bits set marks every pixel opaque; clearing the top bit of each row's first byte
        // makes only x = 0 transparent, matching alpha 0 at x = 0 and 255 at x = 1.
        std::memset(row, 0xFF, static_cast<size_t>(extra.Mask->RowLength()));
        row[0] &= 0x7F;
    }
}

void StandInPngReader(TStream& s, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress) {
    // Recorded before reading, so the test sees what the loader passed in rather than what this
    // reader sets.
    gLog.pngBackgroundSeen = params.PngBackgroundColor;
    // Skips the 8-byte PNG signature that the content probe matched.
    s.Seek(8, soCurrent);
    StandInPgmReader(s, bitmap, params, paramsOnly, progress);
    // Set after reading; BackgroundColours expects the loader to copy it back into io.Background.
    params.PngBackgroundColor = BgrColor{1, 2, 3};
}

void StandInGifReader(TStream& s, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress) {
    // Skips the 6-byte "GIF89a" signature.
    s.Seek(6, soCurrent);
    StandInPgmReader(s, bitmap, params, paramsOnly, progress);
    // Both a background and a transparent colour are reported, so the test can see which one the
    // loader prefers.
    params.GifBackgroundColor = BgrColor{9, 9, 9};
    params.GifHasTransparency = true;
    params.GifTransparentColor = BgrColor{0, 0, 255};
}

// Readers behind an engine stream header: they skip their own 4-byte signature, then read PGM.
void StandInSignedReader(TStream& s, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress,
                         ReaderExtra& extra) {
    gLog.dataSize = extra.DataSize;
    // Taken before the 4-byte skip.
    const int64_t start = s.Position();
    s.Seek(4, soCurrent);
    StandInPgmReader(s, bitmap, params, paramsOnly, progress);
    // Overwrites the position that the PGM reader logged 4 bytes later, so tests see where the
    // loader left the stream, for example 12 after an engine header.
    gLog.positionAtCall = start;
}

// Counts update brackets and updates; a DPI of -1 means the view was never told.
class ViewRecorder : public IImageViewLink {
public:
    void BeginUpdate() override { ++begins; }
    void EndUpdate() override { ++ends; }
    void SetDpiX(int32_t dpi) override { dpiX = dpi; }
    void SetDpiY(int32_t dpi) override { dpiY = dpi; }
    void Update() override { ++updates; }
    int begins = 0, ends = 0, updates = 0;
    int32_t dpiX = -1, dpiY = -1;
};

class Loading : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh log for every test, so counts and positions never carry over.
        gLog = ReaderLog{};
        // The stand-ins replace the real readers for the test; TearDown puts those back.
        RegisterReader(iofmtPXM, StandInPgmReader);
        // The Ex registrations receive ReaderExtra, with DataSize and the Mask slot.
        RegisterReaderEx(iofmtBMP, StandInMaskReader);
        RegisterReader(iofmtPNG, StandInPngReader);
        RegisterReader(iofmtGIF, StandInGifReader);
        RegisterReaderEx(iofmtJPEG, StandInSignedReader);
        RegisterReaderEx(iofmtTIFF, StandInSignedReader);
        RegisterReaderEx(iofmtPCX, StandInSignedReader);
        RegisterReader(iofmtWBMP, StandInPgmReader);
        // Counts finish notices, which every load that got as far as preparing must send exactly
        // once.
        io.OnFinishWork = [this](TImageIO*) { ++finishes; };
    }
    // Every format registered in SetUp must be listed in kStoodIn, or its test reader stays
    // registered for later tests.
    void TearDown() override {
        for (ImageFormatId id : kStoodIn) RestoreBuiltInReader(id);
    }
    static constexpr ImageFormatId kStoodIn[] = {iofmtPXM, iofmtBMP, iofmtPNG, iofmtGIF,
                                                 iofmtJPEG, iofmtTIFF, iofmtPCX, iofmtWBMP};
    // Writes into the scratch directory and returns the full path.
    std::filesystem::path Write(const std::string& name, const Bytes& data) {
        const auto path = dir / name;
        test::WriteFileBytes(path, data);
        return path;
    }

    test::ScratchDir dir;
    TImageIO io;
    int finishes = 0;
};

TEST_F(Loading, LoadFileChoosesTheReaderByExtension) {
    const auto path = Write("Picture.PGM", Pgm(4, 2));
    // A preset id proves that the load overwrites FormatId.
    io.Params().FormatId = 77;
    // With -1 the extension chooses the reader, and the upper-case ".PGM" still maps to PXM.
    io.LoadFile(path, -1);
    EXPECT_EQ(io.CancelRequested, 0);
    EXPECT_EQ(io.LastError, "");
    EXPECT_EQ(gLog.calls, 1);
    EXPECT_FALSE(gLog.paramsOnly);
    EXPECT_EQ(io.Params().FormatId, iofmtPXM);
    EXPECT_EQ(io.Params().SourcePath, path);
    TIEBitmap& b = *io.Bitmap();
    ASSERT_EQ(b.Width(), 4);
    ASSERT_EQ(b.Height(), 2);
    EXPECT_EQ(b.Format(), ie8g);
    // Pgm(4, 2) stores 10 + 1 * 4 + 3 = 17 at (3, 1).
    EXPECT_EQ(b.GetPixel8(3, 1), 17);
    EXPECT_EQ(io.Params().ResolutionX, 300) << "a file without resolution gets the default";
    EXPECT_EQ(io.Params().ResolutionY, 300);
    EXPECT_EQ(finishes, 1);
}

TEST_F(Loading, LoadFileFailuresSetCancelRequestedAndSayWhy) {
    struct Case {
        const char* name;
        int32_t formatId;
        const char* reason;
    };
    // Each case fails before any reader runs, yet still leaves a reason and one finish notice.
    const Case cases[] = {
        {"no-extension", -1, "no extension"},
        {"picture.xyz", -1, "\".xyz\" names no known image format"},
        {"picture.jp2", -1, "the JPEG 2000 header is damaged"},
        {"picture.psd", -1, "no reader for Photoshop files is built in"},
        {"picture.dcm", -1, "no reader for DICOM files is built in"},
        {"picture.avi", 5, "no reader for AVI video files is built in"},
        {"picture.wmv", -1, "no reader for Windows Media video files is built in"},
        {"picture.mpeg", -1, "no reader for MPEG video files is built in"},
        {"picture.ps", -1, "PostScript Level 2 files cannot be read"},
        {"picture.pdf", iofmtPDF, "Adobe PDF files cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = Write(c.name, Pgm(2, 2));
        // Reset per case, so each case's flag and notice count are its own.
        io.CancelRequested = 0;
        finishes = 0;
        io.LoadFile(path, c.formatId);
        EXPECT_EQ(io.CancelRequested, 1);
        // The reason only has to appear somewhere in LastError.
        EXPECT_NE(io.LastError.find(c.reason), std::string::npos) << io.LastError;
        EXPECT_EQ(gLog.calls, 0);
        EXPECT_EQ(finishes, 1);
    }
    // An empty path fails too, with some reason.
    io.LoadFile("", -1);
    EXPECT_EQ(io.CancelRequested, 1);
    EXPECT_FALSE(io.LastError.empty());
    // A successful load clears the reason again.
    io.LoadFile(Write("ok.pgm", Pgm(2, 2)), -1);
    EXPECT_EQ(io.CancelRequested, 0);
    EXPECT_EQ(io.LastError, "");
}

TEST_F(Loading, ContentWinsOnlyWithLoadFileAuto) {
    // PGM content under a .bmp name, so content and extension disagree.
    const auto path = Write("really-a-pgm.bmp", Pgm(3, 3));
    // LoadFileAuto probes the content first, so the PGM reader wins and no mask is made.
    io.LoadFileAuto(path);
    EXPECT_EQ(io.CancelRequested, 0);
    EXPECT_EQ(io.Params().FormatId, iofmtPXM);
    EXPECT_FALSE(io.Bitmap()->HasAlphaPlane()) << "read by the PGM reader, not the mask reader";
    // With the extension deciding, the BMP reader gets the file and reports damaged data.
    io.LoadFile(path, -1);
    EXPECT_EQ(io.Params().FormatId, iofmtBMP);
    EXPECT_EQ(io.CancelRequested, 0) << "the stand-in BMP reader reads PGM data too";
    // The alpha plane shows the mask-producing BMP reader ran.
    EXPECT_TRUE(io.Bitmap()->HasAlphaPlane());
    // Content that no probe knows falls back to the extension.
    const auto unknown = Write("unknown.pgm", Text("P5 but nothing else"));
    // The content matches no probe, so the .pgm extension picks the PXM reader, whose failure
    // message names the format.
    io.LoadFileAuto(unknown);
    EXPECT_EQ(io.CancelRequested, 1);
    EXPECT_NE(io.LastError.find("PBM/PGM/PPM"), std::string::npos) << io.LastError;
}

TEST_F(Loading, VanishedFiles) {
    // Loaders that open the file after preparing have set CancelRequested and finished.
    io.CancelRequested = 0;
    // The missing .pgm still ends with the flag set and one finish notice before EIEFileError
    // leaves the call.
    EXPECT_THROW(io.LoadFile(dir / "gone.pgm", -1), EIEFileError);
    EXPECT_EQ(io.CancelRequested, 1);
    EXPECT_EQ(finishes, 1);
    EXPECT_NE(io.LastError.find("Cannot open file"), std::string::npos) << io.LastError;
    // TIFF, GIF, PCX and BMP open the file first: CancelRequested stays, no finish notice.
    io.CancelRequested = 0;
    finishes = 0;
    // The missing .bmp throws while the flag stays 0 and no notice is sent, yet LastError is
    // filled.
    EXPECT_THROW(io.LoadFile(dir / "gone.bmp", -1), EIEFileError);
    EXPECT_EQ(io.CancelRequested, 0);
    EXPECT_EQ(finishes, 0);
    EXPECT_FALSE(io.LastError.empty());
}

TEST_F(Loading, ReaderExceptionsReachTheCallerAfterTheFinishNotice) {
    // The reader throws on entry; the exception reaches the caller, and the finish notice and
    // LastError are set first.
    gLog.raise = true;
    EXPECT_THROW(io.LoadFile(Write("a.pgm", Pgm(2, 2)), -1), EIEException);
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(io.LastError, "stand-in reader failed");
    const Bytes data = Pgm(2, 2);
    MemoryReadStream stream(data.data(), static_cast<int64_t>(data.size()));
    // LoadStream passes the exception on in the same way, with one more notice.
    EXPECT_THROW(io.LoadStream(stream), EIEException);
    EXPECT_EQ(finishes, 2);
}

TEST_F(Loading, MaskBecomesTheAlphaPlane) {
    // "BM" followed by PGM data.
    const Bytes data = Cat(Text("BM"), Pgm(3, 2));
    // The stand-in reads PGM right away, so skip "BM" by loading from position 2.
    MemoryReadStream stream(data.data(), static_cast<int64_t>(data.size()));
    stream.Seek(2, soBeginning);
    io.LoadStreamOfFormat(stream, iofmtBMP);
    ASSERT_EQ(io.CancelRequested, 0) << io.LastError;
    // DataSize counts from the starting position to the end: the total minus the 2 skipped bytes.
    EXPECT_EQ(gLog.dataSize, static_cast<int64_t>(data.size()) - 2);
    TIEBitmap& b = *io.Bitmap();
    ASSERT_TRUE(b.HasAlphaPlane());
    // The left column takes alpha 0 from the mask, the others 255.
    EXPECT_EQ(b.GetAlpha(0, 0), 0);
    EXPECT_EQ(b.GetAlpha(1, 0), 255);
    EXPECT_EQ(b.GetAlpha(0, 1), 0);
    EXPECT_FALSE(b.AlphaPlane()->IsFullyOpaque);
    EXPECT_TRUE(io.Params().SourcePath.empty()) << "stream loads clear SourcePath";
    // The next load drops the old alpha plane before reading.
    io.LoadFile(Write("next.pgm", Pgm(3, 2)), -1);
    EXPECT_FALSE(b.HasAlphaPlane());
}

// With AutoAdjustDPI the axis with the lower resolution is scaled up to the higher one: 10 x 5 at
// 200 x 100 becomes 10 x 10 at 200 x 200. Filtered scaling yields ie24RGB, unfiltered keeps ie8g.
// Rounding: 3 rows * 300 / 200 = 4.5 become 5 rows.
TEST_F(Loading, ResolutionAdjustment) {
    struct Case {
        const char* name;
        int32_t w, h, dpiX, dpiY;
        bool filtered;
        int32_t ew, eh, edpiX, edpiY;
        PixelFormatCode format;
    };
    const Case cases[] = {
        {"wide, taller pixels", 10, 5, 200, 100, false, 10, 10, 200, 200, ie8g},
        {"tall, wider pixels", 5, 10, 100, 200, false, 10, 10, 200, 200, ie8g},
        {"filtered", 10, 5, 200, 100, true, 10, 10, 200, 200, ie24RGB},
        {"equal resolutions", 10, 5, 150, 150, true, 10, 5, 150, 150, ie8g},
        {"rounding", 7, 3, 300, 200, false, 7, 5, 300, 300, ie8g},
    };
    io.AutoAdjustDPI = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io.FilteredAdjustDPI = c.filtered;
        gLog.dpiX = c.dpiX;
        gLog.dpiY = c.dpiY;
        // With first = 0, the pixel at (x, y) holds y * w + x.
        io.LoadFile(Write("adjust.pgm", Pgm(c.w, c.h, 0)), -1);
        ASSERT_EQ(io.CancelRequested, 0) << io.LastError;
        TIEBitmap& b = *io.Bitmap();
        EXPECT_EQ(b.Width(), c.ew);
        EXPECT_EQ(b.Height(), c.eh);
        EXPECT_EQ(b.Format(), c.format);
        EXPECT_EQ(io.Params().PixelWidth, c.ew);
        EXPECT_EQ(io.Params().PixelHeight, c.eh);
        EXPECT_EQ(io.Params().ResolutionX, c.edpiX);
        EXPECT_EQ(io.Params().ResolutionY, c.edpiY);
    }
    // Unfiltered: every row of a 10 x 5 image is doubled.
    io.FilteredAdjustDPI = false;
    gLog.dpiX = 200;
    gLog.dpiY = 100;
    io.LoadFile(Write("adjust.pgm", Pgm(10, 5, 0)), -1);
    TIEBitmap& b = *io.Bitmap();
    // Rows 0 and 1 both come from source row 0 (value 3); row 9 comes from source row 4, which
    // holds 4 * 10 + 3 = 43.
    EXPECT_EQ(b.GetPixel8(3, 0), 3);
    EXPECT_EQ(b.GetPixel8(3, 1), 3);
    EXPECT_EQ(b.GetPixel8(3, 9), 43);
    // The alpha plane follows the image.
    io.LoadFile(Write("adjust.bmp", Pgm(10, 5, 0)), -1);
    // The mask is scaled with the image: 10 x 10, with the left column still transparent down to
    // row 9.
    ASSERT_TRUE(b.HasAlphaPlane());
    EXPECT_EQ(b.AlphaPlane()->Width(), 10);
    EXPECT_EQ(b.AlphaPlane()->Height(), 10);
    EXPECT_EQ(b.GetAlpha(0, 9), 0);
    EXPECT_EQ(b.GetAlpha(1, 9), 255);
}

TEST_F(Loading, AbsurdResolutionsDoNotMakeGiantImages) {
    io.AutoAdjustDPI = true;
    // Scaling 100 rows by 65000 / 2 would give 3,250,000 rows; the load keeps the image at 100
    // rows instead.
    gLog.dpiX = 65000;
    gLog.dpiY = 2;
    io.LoadFile(Write("absurd.pgm", Pgm(200, 100)), -1);
    EXPECT_EQ(io.CancelRequested, 0);
    EXPECT_EQ(io.Bitmap()->Height(), 100) << "left as read";
}

TEST_F(Loading, WirelessBitmapsKeepTheirResolutionAndTheViewIsNotTold) {
    ViewRecorder view;
    TIEBitmap buffer;
    TImageIO viewIo(&buffer, &view);
    viewIo.AutoAdjustDPI = true;
    gLog.dpiX = 200;
    gLog.dpiY = 100;
    // A wireless bitmap is not adjusted and stays 5 rows high, and the view gets only one Update.
    viewIo.LoadFile(Write("w.wbmp", Pgm(10, 5)), -1);
    EXPECT_EQ(viewIo.CancelRequested, 0) << viewIo.LastError;
    EXPECT_EQ(buffer.Height(), 5);
    EXPECT_EQ(view.updates, 1);
    // A fresh recorder, so the next load's calls are counted alone.
    view = ViewRecorder{};
    // The PGM is adjusted to 10 rows, the view is told 200 x 200 inside balanced begin and end
    // calls, and it gets one Update.
    viewIo.LoadFile(Write("p.pgm", Pgm(10, 5)), -1);
    EXPECT_EQ(buffer.Height(), 10);
    EXPECT_EQ(view.dpiX, 200);
    EXPECT_EQ(view.dpiY, 200);
    EXPECT_EQ(view.begins, view.ends);
    EXPECT_EQ(view.updates, 1);
}

TEST_F(Loading, AttachedPictureReceivesTheImage) {
    TBitmap picture;
    picture.SetSize(1, 1);
    io.AttachPicture(&picture);
    // Pixel (1, 0) holds 101, which is 0x65; a gray value fills all three channels, giving
    // 0x656565.
    io.LoadFile(Write("p.pgm", Pgm(4, 3, 100)), -1);
    EXPECT_EQ(io.CancelRequested, 0);
    EXPECT_EQ(picture.Width(), 4);
    EXPECT_EQ(picture.Height(), 3);
    EXPECT_EQ(picture.PixelColor(1, 0), 0x656565u);
}

TEST_F(Loading, EngineStreamHeaders) {
    const Bytes image = Cat(Text("SIGN"), Pgm(2, 2));
    const Bytes trailer = Text("NEXT IMAGE");
    // The header is the mark zero-padded to 8 bytes plus the 4-byte little-endian image length;
    // the trailer after the image must stay unread.
    auto headed = [&](const char* mark) {
        Bytes h = Text(mark);
        h.resize(8, 0);
        return Cat(Cat(Cat(h, Le32(static_cast<uint32_t>(image.size()))), image), trailer);
    };
    // The image is 4 + 11 + 4 = 19 bytes, so the stream must stop at 12 + 19 = 31, before the
    // trailer.
    const int64_t end = 12 + static_cast<int64_t>(image.size());

    // JPEG: the header is skipped when present, and the stream ends up after the image.
    {
        const Bytes data = headed("JFIF");
        MemoryReadStream s(data.data(), static_cast<int64_t>(data.size()));
        io.LoadStream(s);
        EXPECT_EQ(io.Params().FormatId, iofmtJPEG);
        EXPECT_EQ(io.CancelRequested, 0) << io.LastError;
        // The reader is entered right after the 12-byte header and skips its own "SIGN" itself.
        EXPECT_EQ(gLog.positionAtCall, 12);
        EXPECT_EQ(gLog.dataSize, static_cast<int64_t>(image.size()));
        EXPECT_EQ(s.Position(), end);
    }
    // TIFF: required only while StreamHeaders is on.
    {
        const Bytes plain = image;
        MemoryReadStream s(plain.data(), static_cast<int64_t>(plain.size()));
        // With StreamHeaders off, a plain TIFF stream is read from position 0.
        io.LoadStreamOfFormat(s, iofmtTIFF);
        EXPECT_EQ(io.CancelRequested, 0);
        EXPECT_EQ(gLog.positionAtCall, 0);
        // With StreamHeaders on, the TIFF mark becomes required.
        io.StreamHeaders = true;
        gLog.calls = 0;
        s.Seek(0, soBeginning);
        io.LoadStreamOfFormat(s, iofmtTIFF);
        EXPECT_EQ(io.CancelRequested, 1);
        EXPECT_EQ(gLog.calls, 0) << "nothing is read without the mark";
        EXPECT_NE(io.LastError.find("\"TIFF\""), std::string::npos);
        const Bytes data = headed("TIFF");
        MemoryReadStream h(data.data(), static_cast<int64_t>(data.size()));
        io.LoadStream(h);
        EXPECT_EQ(io.Params().FormatId, iofmtTIFF);
        EXPECT_EQ(io.CancelRequested, 0);
        EXPECT_EQ(gLog.positionAtCall, 12);
        EXPECT_EQ(h.Position(), end);
    }
    // PCX: "PCX2" with a length, or the older 4-byte form running to the end of the stream.
    {
        io.StreamHeaders = true;
        const Bytes data = headed("PCX2");
        MemoryReadStream s(data.data(), static_cast<int64_t>(data.size()));
        io.LoadStream(s);
        EXPECT_EQ(io.Params().FormatId, iofmtPCX);
        EXPECT_EQ(io.CancelRequested, 0);
        EXPECT_EQ(gLog.dataSize, static_cast<int64_t>(image.size()));
        EXPECT_EQ(s.Position(), end);
        // The older form is 'P', 'C', 'X', 0 with no length, so the reader starts at 4 and its
        // data runs to the end.
        const Bytes old = Cat(Bytes{'P', 'C', 'X', 0}, image);
        MemoryReadStream o(old.data(), static_cast<int64_t>(old.size()));
        io.LoadStream(o);
        EXPECT_EQ(io.CancelRequested, 0);
        EXPECT_EQ(gLog.positionAtCall, 4);
        EXPECT_EQ(gLog.dataSize, static_cast<int64_t>(old.size())) << "the older form is told the whole stream's size";
        const Bytes none = image;
        MemoryReadStream n(none.data(), static_cast<int64_t>(none.size()));
        // No mark while StreamHeaders is still on, so the load is refused.
        io.LoadStreamOfFormat(n, iofmtPCX);
        EXPECT_EQ(io.CancelRequested, 1);
    }
}

TEST_F(Loading, BackgroundColours) {
    io.Background = BgrToColor(BgrColor{10, 20, 30});
    // The 8-byte PNG signature followed by PGM data, so the content probe picks the PNG reader.
    const Bytes png = Cat(Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, Pgm(2, 2));
    io.LoadMemory(png.data(), static_cast<int64_t>(png.size()));
    EXPECT_EQ(io.Params().FormatId, iofmtPNG);
    EXPECT_EQ(gLog.pngBackgroundSeen, (BgrColor{10, 20, 30}));
    // The background that the reader reports replaces io.Background.
    EXPECT_EQ(io.Background, BgrToColor(BgrColor{1, 2, 3}));
    const Bytes gif = Cat(Text("GIF89a"), Pgm(2, 2));
    io.LoadMemory(gif.data(), static_cast<int64_t>(gif.size()));
    EXPECT_EQ(io.Params().FormatId, iofmtGIF);
    EXPECT_EQ(io.Background, BgrToColor(BgrColor{0, 0, 255})) << "the transparent colour wins";
}

TEST_F(Loading, StreamAndMemoryFailures) {
    io.CancelRequested = 0;
    // A null pointer with a nonzero size is refused.
    io.LoadMemory(nullptr, 10);
    EXPECT_EQ(io.CancelRequested, 1);
    io.CancelRequested = 0;
    const uint8_t one = 1;
    // A zero size is refused even with a valid pointer.
    io.LoadMemory(&one, 0);
    EXPECT_EQ(io.CancelRequested, 1);
    // Data no probe recognises: nothing is read, and the load reports failure.
    const Bytes junk = Text("just some words, nothing more");
    MemoryReadStream s(junk.data(), static_cast<int64_t>(junk.size()));
    io.CancelRequested = 0;
    io.LoadStream(s);
    EXPECT_EQ(io.CancelRequested, 1);
    EXPECT_NE(io.LastError.find("not recognised"), std::string::npos);
    // Probing leaves the stream where it started.
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(gLog.calls, 0);
    // Each of these ids is refused without a reader being called.
    for (int32_t id : {0, 17, 18, 9999}) {
        SCOPED_TRACE(id);
        io.CancelRequested = 0;
        io.LoadStreamOfFormat(s, id);
        EXPECT_EQ(io.CancelRequested, 1);
        EXPECT_FALSE(io.LastError.empty());
    }
    io.CancelRequested = 0;
    // An unknown id ends the call without an exception, although x.pgm was never written.
    io.LoadFileOfFormat(dir / "x.pgm", 9999);
    EXPECT_EQ(io.CancelRequested, 1);
    EXPECT_EQ(gLog.calls, 0);
}

TEST_F(Loading, ReadingParametersOnly) {
    const auto path = Write("params.pgm", Pgm(6, 4));
    // ReadParamsFile passes paramsOnly as true, so the reader fills the parameters and the buffer
    // stays empty.
    io.ReadParamsFile(path);
    EXPECT_EQ(io.CancelRequested, 0);
    EXPECT_TRUE(gLog.paramsOnly);
    EXPECT_EQ(io.Params().FormatId, iofmtPXM);
    EXPECT_EQ(io.Params().PixelWidth, 6);
    EXPECT_EQ(io.Params().SourcePath, path);
    EXPECT_TRUE(io.Bitmap()->IsEmpty()) << "the buffer is not changed";
    const Bytes bad = Text("P5 x y 255\n");
    // A bad header leaves FormatId at 0, which is how a failed parameter read shows.
    io.ReadParamsMemory(bad.data(), static_cast<int64_t>(bad.size()), iofmtPXM);
    EXPECT_EQ(io.Params().FormatId, 0);
    gLog.raise = true;
    // Here the reader's exception does not reach the caller; FormatId 0 and LastError report it.
    io.ReadParamsFile(path, iofmtPXM);
    EXPECT_EQ(io.Params().FormatId, 0);
    EXPECT_EQ(io.LastError, "stand-in reader failed");
    gLog.raise = false;
    // Strict detection: a PGM named .bmp is refused.
    io.ReadParamsFile(Write("params.bmp", Pgm(6, 4)));
    EXPECT_EQ(io.Params().FormatId, 0);
    const Bytes good = Pgm(5, 5);
    // No format given, so the content decides.
    io.ReadParamsMemory(good.data(), static_cast<int64_t>(good.size()));
    EXPECT_EQ(io.Params().FormatId, iofmtPXM);
    EXPECT_EQ(io.Params().PixelHeight, 5);
}

// --- application-registered formats ------------------------------------------------------------

constexpr int32_t kQimId = 7300;

// "QIM1", width byte, height byte, gray bytes.
void ReadQim(TStream& s, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress) {
    uint8_t h[6];
    // The 6-byte header must start with "QIM1"; anything else cancels.
    if (s.Read(h, 6) != 6 || std::memcmp(h, "QIM1", 4) != 0) {
        progress.Cancel();
        return;
    }
    // A width byte of 0xEE throws, so tests can reach the exception paths.
    if (h[4] == 0xEE) throw EIEException("QIM reader raised");
    params.PixelWidth = h[4];
    params.PixelHeight = h[5];
    if (paramsOnly) return;
    bitmap.Allocate(h[4], h[5], ie8g);
    for (int32_t y = 0; y < h[5]; ++y) s.Read(bitmap.RowAddress(y), h[4]);
}

class ApplicationFormat : public Loading {
protected:
    // Registers "Quick image" with the extension QIM, ReadQim as reader and a probe that matches
    // the first four bytes against "QIM1".
    void SetUp() override {
        Loading::SetUp();
        auto info = std::make_unique<TIEFileFormatInfo>();
        info->FormatId = kQimId;
        info->Description = "Quick image";
        info->ExtensionList = "QIM";
        info->ReadProc = ReadQim;
        info->ProbeProc = [](TStream& s, int32_t) {
            char b[4] = {};
            return s.Read(b, 4) == 4 && std::memcmp(b, "QIM1", 4) == 0;
        };
        FormatRegistryAdd(std::move(info));
    }
    // The entry is removed before the base TearDown restores the built-in readers.
    void TearDown() override {
        FormatRegistryRemove(kQimId);
        Loading::TearDown();
    }
    // Pixel (x, y) holds y * w + x.
    static Bytes Qim(uint8_t w, uint8_t h) {
        Bytes b = Cat(Text("QIM1"), Bytes{w, h});
        for (int i = 0; i < w * h; ++i) b.push_back(static_cast<uint8_t>(i));
        return b;
    }
};

TEST_F(ApplicationFormat, LoadsFromFilesStreamsAndMemory) {
    const auto path = Write("picture.QIM", Qim(3, 2));
    io.LoadFile(path, -1);
    EXPECT_EQ(io.CancelRequested, 0);
    EXPECT_EQ(io.Params().FormatId, kQimId);
    EXPECT_EQ(io.Params().SourcePath, path);
    // In a 3 x 2 image, (2, 1) holds 1 * 3 + 2 = 5.
    EXPECT_EQ(io.Bitmap()->GetPixel8(2, 1), 5);
    EXPECT_EQ(finishes, 1);

    const Bytes data = Qim(4, 4);
    MemoryReadStream stream(data.data(), static_cast<int64_t>(data.size()));
    io.LoadStream(stream);
    EXPECT_EQ(io.CancelRequested, 0);
    EXPECT_EQ(io.Params().FormatId, kQimId);
    EXPECT_TRUE(io.Params().SourcePath.empty());
    EXPECT_EQ(io.Bitmap()->Width(), 4);

    // The format is given explicitly, so no probe is needed.
    io.LoadMemory(data.data(), static_cast<int64_t>(data.size()), kQimId);
    EXPECT_EQ(io.CancelRequested, 0);
    // The .bin name matches no extension; the probe finds QIM.
    io.LoadFileAuto(Write("qim-named.bin", Qim(2, 2)));
    EXPECT_EQ(io.Params().FormatId, kQimId);

    io.ReadParamsFile(Write("params.qim", Qim(7, 1)));
    EXPECT_EQ(io.Params().FormatId, kQimId);
    EXPECT_EQ(io.Params().PixelWidth, 7);
}

TEST_F(ApplicationFormat, FailuresAndExceptions) {
    const auto bad = Write("bad.qim", Text("QIM9...."));
    // The "QIM9" header makes the reader cancel, while FormatId keeps the id the extension chose.
    io.LoadFile(bad, -1);
    EXPECT_EQ(io.CancelRequested, 1);
    EXPECT_EQ(io.Params().FormatId, kQimId);
    EXPECT_FALSE(io.LastError.empty());

    // Width byte 0xEE triggers the exception.
    const Bytes raising = Cat(Text("QIM1"), Bytes{0xEE, 1});
    const auto path = Write("raise.qim", raising);
    // Reached from LoadFile the exception is caught ...
    io.LoadFile(path, -1);
    EXPECT_EQ(io.CancelRequested, 1);
    EXPECT_EQ(io.LastError, "QIM reader raised");
    // ... from LoadFileOfFormat and the stream loads it reaches the caller after the finish notice.
    finishes = 0;
    EXPECT_THROW(io.LoadFileOfFormat(path, kQimId), EIEException);
    EXPECT_EQ(finishes, 1);
    MemoryReadStream s(raising.data(), static_cast<int64_t>(raising.size()));
    EXPECT_THROW(io.LoadStreamOfFormat(s, kQimId), EIEException);

    // A format without a reader.
    FormatRegistryFind(kQimId)->ReadProc = nullptr;
    io.LoadFile(Write("ok.qim", Qim(1, 1)), -1);
    EXPECT_EQ(io.CancelRequested, 1);
    // FormatId is cleared, and the message uses the entry's Description.
    EXPECT_EQ(io.Params().FormatId, 0);
    EXPECT_NE(io.LastError.find("Quick image files cannot be read"), std::string::npos);
}

// The real readers say why a load failed, and LoadAndExplain words it the same way for every
// front end.
TEST(LoadAndExplain, ReasonsTravelFromTheReaders) {
    test::ScratchDir dir;
    TMemoryStream jpegStream;
    {
        // Encodes a filled image as a real JPEG in memory, so the real JPEG reader has valid data
        // to cut.
        TIEBitmap photo(64, ie24RGB, 48);
        photo.Fill(0x4080C0);
        TIOParamsVals params;
        ProgressRecord progress;
        SaveJpegToStream(jpegStream, photo, params, progress);
    }
    const auto* jpegBytes = static_cast<const uint8_t*>(jpegStream.Memory());
    const Bytes jpeg(jpegBytes, jpegBytes + jpegStream.Size());
    // Only the first half is kept, so the data is truncated.
    const Bytes cutJpeg(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
    // 128 zero bytes, then "DICM", then zero padding to 400 bytes: enough for the DICOM probe,
    // which has no reader behind it.
    Bytes dicom(128, 0);
    for (char c : std::string("DICM")) dicom.push_back(static_cast<uint8_t>(c));
    dicom.resize(400, 0);
    struct Case {
        const char* name;
        Bytes data;
        LoadBy by;
        std::string expected;  // "" = loads
    };
    // cut.pgm is 4 wide but gets 9 bytes: two full rows and one byte, so the data ends in row 3 of
    // 10. cut.wbmp is 16 pixels wide, 2 bytes per row, so its 5 bytes also end in row 3 of 8.
    const Case cases[] = {
        {"ok.pgm", Cat(Text("P5 4 3 255\n"), Bytes(12, 7)), LoadBy::Content, ""},
        {"cut.pgm", Cat(Text("P5 4 10 255\n"), Bytes(9, 7)), LoadBy::Content,
         "damaged or truncated image (PNM data ends at row 3 of 10)"},
        {"form.pgm", Text("P5 4 10 0\n...."), LoadBy::Extension,
         "damaged or truncated image (the PNM maximum sample value is not between 1 and 65535)"},
        {"cut.wbmp", Cat(Bytes{0, 0, 16, 8}, Bytes(5, 0xFF)), LoadBy::Extension,
         "damaged or truncated image (wireless bitmap data ends at row 3 of 8)"},
        {"cut.jpg", cutJpeg, LoadBy::Content, "damaged or truncated image (JPEG data"},
        {"scan.dcm", dicom, LoadBy::Content, "unsupported format (no reader for DICOM files is built in)"},
        {"notes.txt", Text("nothing here"), LoadBy::Content,
         "unsupported format (the extension \".txt\" names no known image format)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        test::WriteFileBytes(path, c.data);
        // A fresh TImageIO per case, so no state carries over.
        TImageIO io;
        const std::string reason = LoadAndExplain(io, path, c.by);
        if (c.expected.empty()) {
            EXPECT_EQ(reason, "");
            EXPECT_FALSE(io.Bitmap()->IsEmpty());
        } else {
            // rfind with position 0 tests for a prefix, so the JPEG reason need only begin with
            // the given text.
            EXPECT_EQ(reason.rfind(c.expected, 0), 0u) << reason;
        }
    }
    TImageIO io;
    // A missing path and a directory get their own short reasons.
    EXPECT_EQ(LoadAndExplain(io, dir / "missing.png", LoadBy::Content), "no such file");
    EXPECT_EQ(LoadAndExplain(io, dir.Path(), LoadBy::Content), "is a directory");
}

TEST(OpenDialogFilter, BuiltFromTheRegistry) {
    const std::string filter = TImageIO::OpenDialogFilter();
    // "All images" lists the first extension of every readable built-in entry.
    std::string all;
    // The expected "All images" pattern is rebuilt from the registry: the first extension,
    // lower-cased, of each built-in entry that has a reader and extensions.
    for (const auto& e : FormatRegistryEntries())
        if (e->BuiltIn && e->ReadProc && !e->ExtensionList.empty())
            all += (all.empty() ? "*." : ";*.") + AsciiLower(FormatRegistryExtension(e->FormatId, 0));
    // The filter must begin with the label and then the same pattern.
    EXPECT_EQ(filter.rfind("All images (" + all + ")|" + all + "|", 0), 0u) << filter;
    // Appending ";" lets the last extension match as "ext;" like the others.
    for (const char* extension : {"*.gif", "*.jpg", "*.bmp", "*.ico", "*.cur", "*.png", "*.pcx", "*.tga", "*.pxm", "*.wbmp", "*.dcx"})
        EXPECT_NE((all + ";").find(std::string(extension) + ";"), std::string::npos) << extension << " in " << all;
    EXPECT_NE(filter.find("|All files (*.*)|*.*|JPEG Bitmap (*.jpg;*.jpeg;*.jpe;*.jif)|*.jpg;*.jpeg;*.jpe;*.jif|"),
              std::string::npos)
        << filter;
    EXPECT_NE(filter.find("|Portable Pixmap, GrayMap, BitMap (*.pxm;*.ppm;*.pgm;*.pbm)|*.pxm;*.ppm;*.pgm;*.pbm"),
              std::string::npos);
    // Formats without a reader are not offered.
    EXPECT_EQ(filter.find("DICOM"), std::string::npos);
    EXPECT_EQ(filter.find("PostScript"), std::string::npos);
    EXPECT_EQ(filter.find("*.eps"), std::string::npos);
    EXPECT_EQ(filter.find("*.pdf"), std::string::npos);
    EXPECT_EQ(filter.find("Raw Bitmap"), std::string::npos);
    // Passing true adds the video extensions.
    const std::string video = TImageIO::OpenDialogFilter(true);
    EXPECT_NE(video.find(";*.avi;*.mpg;*.wmv)|"), std::string::npos);
    EXPECT_NE(video.find("|Windows Media Video (*.wmv)|*.wmv"), std::string::npos);
}

}  // namespace
}  // namespace quirelle
