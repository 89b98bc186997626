/*
 * Checks the parameter set a TImageIO holds: the defaults a fresh owner gives it, what
 * ResetParams, AssignParams and the clearing calls restore or drop, and how the setters that copy
 * one value into several per-format fields behave. A TIOParamsVals built on its own has no owner,
 * so values taken from the owner, such as the resolution, stay zero and ResetParams leaves them
 * alone. Resolution setters reach an attached view through IImageViewLink, which RecordingView
 * logs as letters. A load through TImageIO resets only the part of the set that readers fill.
 */
#include <gtest/gtest.h>

#include "image/iebitmap.h"
#include "io/imageio.h"

namespace quirelle {
namespace {

TEST(ParamsDefaults, FreshParameterSetOfAnIoObject) {
    TImageIO io;
    const TIOParamsVals& p = io.Params();
    // The set records the TImageIO that holds it; ResetParams takes values such as the default
    // resolution from that owner, as the next test shows by leaving it out.
    EXPECT_EQ(p.OwnerIo, &io);
    EXPECT_EQ(p.ChannelBits, 8);
    EXPECT_EQ(p.ChannelCount, 3);
    EXPECT_EQ(p.ResolutionX, 300);
    EXPECT_EQ(p.ResolutionY, 300);
    EXPECT_EQ(p.PsMediaWidth, 595);
    EXPECT_EQ(p.PsMediaHeight, 842);
    EXPECT_EQ(p.PdfMediaWidth, 595);
    EXPECT_EQ(p.PdfMediaHeight, 842);
    EXPECT_EQ(p.PsImageCoding, 1);
    EXPECT_EQ(p.PdfImageCoding, 2);
    EXPECT_EQ(p.PsDocTitle, "No Title");
    EXPECT_EQ(p.JpegQualityLevel, 80);
    EXPECT_EQ(p.JpegColorModel, 2);
    EXPECT_EQ(p.TiffSubImageIndex, -1);
    EXPECT_EQ(p.TiffPageNumber, -1);
    EXPECT_EQ(p.GifVersion, "GIF89a");
    EXPECT_EQ(p.IcoSizes[0][0], 64);
    EXPECT_EQ(p.IcoDepths[0], 8);
    EXPECT_EQ(p.TgaGamma, 2.2);
    // Looping over pointers lets one check cover all six PDF info strings, which all start empty.
    for (const std::string* s : {&p.PdfInfoTitle, &p.PdfInfoAuthor, &p.PdfInfoSubject, &p.PdfInfoKeywords,
                                 &p.PdfInfoCreator, &p.PdfInfoProducer})
        EXPECT_TRUE(s->empty());
}

TEST(ParamsDefaults, WithoutAnOwnerTheResolutionStaysZero) {
    TIOParamsVals p;
    EXPECT_EQ(p.ResolutionX, 0);
    EXPECT_EQ(p.ResolutionY, 0);
    p.ResolutionX = 72;
    // With no owner there is nothing to take a default resolution from, so the hand-set 72
    // survives the reset.
    p.ResetParams();
    EXPECT_EQ(p.ResolutionX, 72);  // unchanged without an owner
}

TEST(Params, ResetRestoresDefaultsAndClearsTheColorMap) {
    TImageIO io;
    TIOParamsVals& p = io.Params();
    p.PsDocTitle = "x";
    p.PdfImageCoding = 5;
    const BgrColor map[2] = {{1, 2, 3}, {4, 5, 6}};
    // SetColorMap takes a count, and ColorMapCount follows it; ResetParams must empty both the
    // vector and the count.
    p.SetColorMap(map, 2);
    EXPECT_EQ(p.ColorMapCount, 2);
    // Going through the setter makes the later 300 prove that the reset restores the owner's
    // default rather than keeping 72.
    p.SetResolutionX(72);
    p.ResetParams();
    EXPECT_EQ(p.PsDocTitle, "No Title");
    EXPECT_EQ(p.PdfImageCoding, 2);
    EXPECT_EQ(p.ColorMapCount, 0);
    EXPECT_TRUE(p.ColorMap.empty());
    EXPECT_EQ(p.ResolutionX, 300);
}

TEST(Params, SelectFrameOrientationAndImageCount) {
    TIOParamsVals p;
    // One call sets the frame index of every multi-frame format checked below, so they cannot
    // disagree.
    p.SelectFrame(3);
    for (int32_t v :
         {p.MediaFrameIndex, p.TiffFrameIndex, p.DcxPageIndex, p.GifFrameIndex, p.IcoFrameIndex, p.CurFrameIndex})
        EXPECT_EQ(v, 3);
    // The orientation is stored twice, in the TIFF field and in the Exif block, and both must
    // follow.
    p.SetOrientation(6);
    EXPECT_EQ(p.TiffOrientation, 6);
    EXPECT_EQ(p.Exif.Orientation, 6);
    p.SetApplyOrientation(true);
    EXPECT_TRUE(p.ApplyOrientation && p.TiffApplyOrientation && p.JpegApplyOrientation);
    // The image count is mirrored into both the TIFF and the GIF counts.
    p.SetImageCount(4);
    EXPECT_EQ(p.TiffFrameCount, 4);
    EXPECT_EQ(p.GifImageCount, 4);
}

TEST(Params, AssignCopiesValuesListsAndProfiles) {
    TIOParamsVals a, b;
    a.PdfInfoTitle = "T";
    a.JpegMarkers.Add(0xE1, reinterpret_cast<const uint8_t*>("Exif\0\0abc"), 9);
    const BgrColor map[1] = {{9, 8, 7}};
    a.SetColorMap(map, 1);
    // A fractional value: the integer ResolutionX keeps only 150, while the Exif resolution keeps
    // the exact 150.7.
    a.SetResolutionX(150.7);
    // The destination gets a profile that the source lacks, so the assignment has to drop it
    // rather than leave it.
    b.InputICCProfile()->Raw.assign(200, 1);
    b.AssignParams(a);
    EXPECT_EQ(b.PdfInfoTitle, "T");
    EXPECT_EQ(b.JpegMarkers, a.JpegMarkers);
    EXPECT_EQ(b.ColorMap, a.ColorMap);
    EXPECT_EQ(b.ResolutionX, 150);
    EXPECT_DOUBLE_EQ(b.Exif.ExifResolutionX, 150.7);
    EXPECT_FALSE(b.HasInputICCProfile());  // absent on the source: freed here
    // Once the source has a 300-byte profile, a second assignment carries it across and replaces
    // the destination's.
    a.InputICCProfile()->Raw.assign(300, 2);
    b.AssignParams(a);
    ASSERT_TRUE(b.HasInputICCProfile());
    EXPECT_EQ(b.InputICCProfile()->Raw.size(), 300u);
}

TEST(Params, ClearMetadataAndExifBlock) {
    TIOParamsVals p;
    // One JFIF APP0 marker and two APP1 markers, of which only the third begins with the Exif
    // header.
    p.JpegMarkers.Add(0xE0, reinterpret_cast<const uint8_t*>("JFIF"), 4);
    p.JpegMarkers.Add(0xE1, reinterpret_cast<const uint8_t*>("http://ns"), 9);
    p.JpegMarkers.Add(0xE1, reinterpret_cast<const uint8_t*>("Exif\0\0MM"), 8);
    p.Exif.HasExif = true;
    p.ClearExifBlock();
    EXPECT_FALSE(p.Exif.HasExif);
    ASSERT_EQ(p.JpegMarkers.Count(), 2);  // only the Exif APP1 went
    // After removal the marker at index 1 is the 9-byte APP1 that lacks the Exif header.
    EXPECT_EQ(p.JpegMarkers[1].Data.size(), 9u);
    p.TiffPageName = "page";
    p.GifComments = {"c"};
    // Calling the accessor creates a profile, so ClearMetadata has something to free.
    p.InputICCProfile();
    p.ClearMetadata();
    EXPECT_EQ(p.JpegMarkers.Count(), 0);
    EXPECT_TRUE(p.TiffPageName.empty());
    EXPECT_TRUE(p.GifComments.empty());
    EXPECT_FALSE(p.HasInputICCProfile());
}

// Logs each view call as a letter, with DPI calls followed by their value, so the order of calls
// can be compared as one string.
class RecordingView : public IImageViewLink {
public:
    void BeginUpdate() override { log += "B"; }
    void EndUpdate() override { log += "E"; }
    void SetDpiX(int32_t dpi) override { log += "X" + std::to_string(dpi); }
    void SetDpiY(int32_t dpi) override { log += "Y" + std::to_string(dpi); }
    std::string log;
};

TEST(Params, ResolutionSettersTellTheAttachedView) {
    RecordingView view;
    TIEBitmap buffer;
    TImageIO io(&buffer, &view);
    // A TImageIO given an outside buffer does not own it.
    EXPECT_FALSE(io.OwnsBuffer());
    // Cleared so that only the calls made by the two setters below are compared.
    view.log.clear();
    io.Params().SetResolutionX(96);
    io.Params().SetResolutionY(120.9);
    // Each setter brackets its DPI call in BeginUpdate and EndUpdate; 120.9 reaches both the view
    // and the set as 120.
    EXPECT_EQ(view.log, "BX96EBY120E");
    EXPECT_EQ(io.Params().ResolutionY, 120);
}

TEST(Params, PixelSizeFollowsAnAttachedPicture) {
    TBitmap picture;
    picture.SetSize(40, 30);
    TImageIO io;
    io.AttachPicture(&picture);
    // ResetParams takes the pixel size from the attached 40 x 30 picture.
    io.Params().ResetParams();
    EXPECT_EQ(io.Params().PixelWidth, 40);
    EXPECT_EQ(io.Params().PixelHeight, 30);
}

// What a reader put in the parameter set and an encoder also reads (the JPEG colour model,
// progressive scan and markers) is the loaded image's own: a load starts from the defaults, and
// the document settings stay.
TEST(Params, ALoadStartsFromACleanImageDescription) {
    TImageIO io;
    TIOParamsVals& p = io.Params();
    p.JpegColorModel = 1;
    p.JpegProgressiveScan = true;
    const uint8_t comment[] = {'h', 'i'};
    p.JpegMarkers.Add(0xFE, comment, 2);
    p.JpegQualityLevel = 55;
    p.PdfImageCoding = 4;
    // A binary PPM header for a 2 x 1 RGB image followed by its six sample bytes; sizeof pnm - 1
    // leaves out the string's terminating zero.
    const char pnm[] = "P6 2 1 255\n\x10\x20\x30\x40\x50\x60";
    io.LoadMemory(pnm, sizeof pnm - 1);
    // Zero means the load succeeded; otherwise LastError is printed with the failure.
    ASSERT_EQ(io.CancelRequested, 0) << io.LastError;
    EXPECT_EQ(p.JpegColorModel, 2);
    EXPECT_FALSE(p.JpegProgressiveScan);
    EXPECT_EQ(p.JpegMarkers.Count(), 0);
    EXPECT_EQ(p.JpegQualityLevel, 55);
    EXPECT_EQ(p.PdfImageCoding, 4);
}

}  // namespace
}  // namespace quirelle
