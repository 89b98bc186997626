// TWAIN acquisition end to end through our source manager and the real libsane with its "test"
// backend: the images must be the very pixels scanimage gets from the same device.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "acquire/iexAcquire.h"
#include "acquire/ietwain.h"
#include "io/ieengine.h"
#include "io/imageio.h"
#include "platform/iesystem.h"
#include "tests/support/render.h"
#include "tests/support/sanetest.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::SaneTestConfig;

// io is declared before acquire, so it is constructed first and can be bound to acquire. The
// fixture collects error texts shown to the user and redirects temporary files into its own
// scratch directory.
struct Scanner {
    TImageIO io;
    TIEAcquireParams acquire{io};
    std::vector<std::string> errors;

    test::ScratchDir temp;  // transferred files go here

    Scanner() {
        AcquireUi() = {};
        // The lambda captures this. The destructor resets AcquireUi so the hook does not outlive
        // the fixture.
        AcquireUi().ShowError = [this](const std::string& text) { errors.push_back(text); };
        TempDirectoryOverride = temp.Path().string();
    }
    ~Scanner() {
        AcquireUi() = {};
        TempDirectoryOverride.clear();
        // Checked after the global override is cleared: every transferred file must have been
        // removed by the time the fixture ends.
        EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));  // no transferred file is left
    }

    // Selects the first test device and turns off the source's dialog so acquisition runs without
    // one. It returns true only if every setting applied without a note.
    bool Select(const AcquireSettings& settings = {}) {
        if (!acquire.SetSourceFromId("twain:test:0")) return false;
        acquire.TwainSide().ShowDialog = false;
        std::vector<std::string> notes;
        acquire.ApplySettings(settings, notes);
        return notes.empty();
    }
    // False asks for the converted format: gray scans come back as 24-bit RGB, as the mode test
    // expects, whereas true keeps the source's depth.
    bool Acquire() { return acquire.AcquireInto(*io.Bitmap(), io.Params(), false, nullptr); }
};

// The reference: scanimage's image of the same device with the same options, as RGB.
test::RgbImage Reference(const SaneTestConfig& config, const std::string& options) {
    test::ScratchDir dir;
    const auto file = dir.Path() / "ref.pnm";
    // Options go into the shell command unquoted, so callers quote values such as the picture name
    // themselves.
    const int rc =
        test::RunCommand(config.Scanimage() + " --format=pnm " + options + " > " + test::ShellQuote(file.string()));
    EXPECT_EQ(rc, 0) << options;
    return test::ReadPnmImage(file);
}

// scanimage's 16-bit colour scan, each sample's high byte (PNM stores samples big-endian).
test::RgbImage Reference16(const SaneTestConfig& config) {
    test::ScratchDir dir;
    const auto file = dir.Path() / "ref16.pnm";
    EXPECT_EQ(test::RunCommand(config.Scanimage() + " --format=pnm --mode Color --depth 16 --resolution 75 > " +
                               test::ShellQuote(file.string())),
              0);
    const auto bytes = test::ReadFileBytes(file);
    test::RgbImage image;
    // The header: "P6", width, height, maxval, with comment lines between.
    size_t at = 2;
    // The three header numbers are width, height and maxval. Before each, whitespace is skipped,
    // and so is a '#' comment through to its newline.
    int fields[3] = {0, 0, 0};
    for (int f = 0; f < 3 && at < bytes.size(); ++f) {
        while (at < bytes.size() && (std::isspace(bytes[at]) || bytes[at] == '#')) {
            if (bytes[at] == '#')
                while (at < bytes.size() && bytes[at] != '\n') ++at;
            else
                ++at;
        }
        while (at < bytes.size() && std::isdigit(bytes[at])) fields[f] = fields[f] * 10 + (bytes[at++] - '0');
    }
    image.width = fields[0];
    image.height = fields[1];
    // At is left just past maxval's digits. The single whitespace byte there is skipped, so the
    // samples start at consumed + 1.
    const size_t consumed = at;
    const size_t start = consumed + 1, samples = static_cast<size_t>(image.width) * image.height * 3;
    // A short file yields an empty image, and the size assertions in ExpectSamePixels then fail.
    if (bytes.size() < start + samples * 2) return test::RgbImage{};
    // Every second byte is taken, which is the high byte of each big-endian sample: bytes 0x12
    // 0x34 give 0x12.
    for (size_t i = 0; i < samples; ++i) image.rgb.push_back(bytes[start + i * 2]);
    return image;
}

// Sizes must match first. Pixels are then counted rather than stopping at the first mismatch,
// comparing the bitmap's BGR fields with the expected image's r, g, b byte order.
void ExpectSamePixels(TIEBitmap& bitmap, const test::RgbImage& expected) {
    ASSERT_EQ(bitmap.Width(), expected.width);
    ASSERT_EQ(bitmap.Height(), expected.height);
    int64_t differing = 0;
    for (int32_t y = 0; y < expected.height; ++y)
        for (int32_t x = 0; x < expected.width; ++x) {
            const BgrColor c = bitmap.PixelAsBgr(x, y);
            const uint8_t* e = expected.At(x, y);
            if (c.r != e[0] || c.g != e[1] || c.b != e[2]) ++differing;
        }
    EXPECT_EQ(differing, 0);
}

// With two devices, each SANE name becomes a "twain:"-prefixed id, and its raw form carries the
// name, index and "TWN" kind.
TEST(TwainOverSane, ListsTheTestDevicesAsTwainSources) {
    SaneTestConfig config("number_of_devices 2\n");
    TImageIO io;
    TIEAcquireParams acquire(io);
    const auto sources = acquire.ListSourceIds();
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].first, "twain:test:0");
    EXPECT_EQ(sources[1].first, "twain:test:1");
    EXPECT_EQ(AcquireSourceToRaw(sources[0].second), "test:0||0||TWN||---");
    EXPECT_EQ(acquire.ListSources(1, true), (std::vector<std::string>{"test:0", "test:1"}));
    EXPECT_TRUE(acquire.ListSources(2, false).empty());  // no WIA back end here
    EXPECT_TRUE(acquire.SetSourceFromRaw("test:1||1||TWN||---"));
    EXPECT_EQ(acquire.CurrentSource().Name, "test:1");
    EXPECT_FALSE(acquire.SetSourceFromId("twain:test:9"));
    EXPECT_FALSE(acquire.SetSourceFromId("twain:test"));  // ids match whole names only
}

// Every transfer mechanism gives scanimage's pixels, in colour, gray and one bit per pixel.
TEST(TwainOverSane, ScansTheSamePixelsAsScanimageInEveryModeAndTransfer) {
    struct Case {
        const char* name;
        ScanMode mode;
        const char* picture;
        const char* scanimageOptions;
        PixelFormatCode format;
    };
    const Case cases[] = {
        {"colour", ScanMode::Color, "Color pattern", "--mode Color --depth 8", ie24RGB},
        {"gray", ScanMode::Gray, "Color pattern", "--mode Gray --depth 8", ie24RGB},
        {"bilevel", ScanMode::BlackWhite, "Grid", "--mode Gray --depth 1", ie1g},
    };
    // Native transfer is the case where neither BufferedTransfer nor FileTransfer is set.
    enum Transfer { Native, Memory, File };
    for (const Case& c : cases) {
        // The reference is made under the same configuration and picture as the scans compared
        // with it.
        SaneTestConfig config({}, c.picture);
        const test::RgbImage expected =
            Reference(config, std::string(c.scanimageOptions) + " --resolution 100 --test-picture '" + c.picture + "'");
        for (Transfer transfer : {Native, Memory, File}) {
            SCOPED_TRACE(std::string(c.name) + " transfer " + std::to_string(transfer));
            // A fresh fixture per transfer means the leftover-file check runs after each one.
            Scanner scanner;
            AcquireSettings settings;
            settings.Mode = c.mode;
            settings.Resolution = 100;
            ASSERT_TRUE(scanner.Select(settings));
            scanner.acquire.TwainSide().BufferedTransfer = transfer == Memory;
            scanner.acquire.TwainSide().FileTransfer = transfer == File;
            ASSERT_TRUE(scanner.Acquire()) << (scanner.errors.empty() ? "" : scanner.errors[0]);
            EXPECT_TRUE(scanner.errors.empty());
            EXPECT_EQ(scanner.io.Bitmap()->Format(), c.format);
            EXPECT_EQ(scanner.io.Params().ResolutionX, 100);
            EXPECT_EQ(scanner.io.Params().ResolutionY, 100);
            ExpectSamePixels(*scanner.io.Bitmap(), expected);
        }
    }
}

// Scans that come in three passes (a frame per colour) or with 16 bits per sample arrive as the
// same 24-bit image.
TEST(TwainOverSane, ThreePassAndSixteenBitScansGiveTheSameColourImage) {
    const struct {
        const char* conf;
        bool memory;
    } cases[] = {
        {"three-pass true\n", true}, {"three-pass true\n", false}, {"depth 16\n", true}, {"depth 16\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.conf) + (c.memory ? "memory" : "native"));
        SaneTestConfig config(c.conf);
        // Both references are taken at 75 dpi, which must match the size of what Select with
        // default settings scans.
        const bool deep = std::string(c.conf).find("depth 16") != std::string::npos;
        const test::RgbImage expected =
            deep ? Reference16(config) : Reference(config, "--mode Color --depth 8 --resolution 75");
        Scanner scanner;
        ASSERT_TRUE(scanner.Select());
        scanner.acquire.TwainSide().BufferedTransfer = c.memory;
        ASSERT_TRUE(scanner.Acquire()) << (scanner.errors.empty() ? "" : scanner.errors[0]);
        // Three passes and 16-bit samples both arrive as 24-bit RGB.
        EXPECT_EQ(scanner.io.Bitmap()->Format(), ie24RGB);
        ExpectSamePixels(*scanner.io.Bitmap(), expected);
    }
}

TEST(TwainOverSane, NativePixelFormatKeepsTheSourcesDepth) {
    SaneTestConfig config;
    Scanner scanner;
    AcquireSettings settings;
    settings.Mode = ScanMode::Gray;
    ASSERT_TRUE(scanner.Select(settings));
    // Passing true keeps the source's depth: the gray scan stays 8-bit single-channel.
    ASSERT_TRUE(scanner.acquire.AcquireInto(*scanner.io.Bitmap(), scanner.io.Params(), true, nullptr));
    EXPECT_EQ(scanner.io.Bitmap()->Format(), ie8g);
    EXPECT_EQ(scanner.io.Bitmap()->Width(), 236);
    EXPECT_EQ(scanner.io.Params().ChannelBits, 8);
    EXPECT_EQ(scanner.io.Params().ChannelCount, 1);
}

// A hand scanner does not know its length until the end: the strips are kept and placed then.
TEST(TwainOverSane, AnImageOfUnknownLengthArrivesWhole) {
    SaneTestConfig config;
    // The reference is taken first, with scanimage's own option. The configuration line is
    // appended after Select and before Acquire.
    const test::RgbImage expected = Reference(config, "--mode Color --resolution 75 --hand-scanner=yes");
    Scanner scanner;
    ASSERT_TRUE(scanner.Select());
    // The backend's hand-scanner option is not one TWAIN knows; set it the way its dialog would.
    std::ofstream(config.Path() / "test.conf", std::ios::app) << "hand-scanner true\n";
    ASSERT_TRUE(scanner.Acquire()) << (scanner.errors.empty() ? "" : scanner.errors[0]);
    ExpectSamePixels(*scanner.io.Bitmap(), expected);
}

TEST(TwainOverSane, EverySheetOfTheFeederArrives) {
    SaneTestConfig config;
    Scanner scanner;
    AcquireSettings settings;
    settings.Source = PaperSource::Feeder;
    ASSERT_TRUE(scanner.Select(settings));
    int pages = 0;
    // The callback runs once per page and returns true to go on. All ten feeder pages must arrive
    // at 236 by 295, and PageCount must agree.
    const bool ok = scanner.acquire.AcquirePages(*scanner.io.Bitmap(), scanner.io.Params(), false, nullptr,
                                                 [&](TIEBitmap& page, TIOParamsVals&) {
                                                     EXPECT_EQ(page.Width(), 236);
                                                     EXPECT_EQ(page.Height(), 295);
                                                     ++pages;
                                                     return true;
                                                 });
    EXPECT_TRUE(ok) << scanner.acquire.LastFailure();
    EXPECT_EQ(pages, 10);
    EXPECT_EQ(scanner.acquire.TwainSide().PageCount, 10);
}

// SANE's failures reach the user as the texts of TWAIN's conditions, and nothing is acquired.
TEST(TwainOverSane, DeviceFailuresReachTheUserAsTheirConditionTexts) {
    const struct {
        const char* status;
        const char* text;
    } cases[] = {
        {"SANE_STATUS_JAMMED", "Transfer failed because of a feeder error"},
        {"SANE_STATUS_NO_DOCS", "No paper in the feeder"},
        {"SANE_STATUS_COVER_OPEN", "Cover open"},
        {"SANE_STATUS_IO_ERROR", "The scanner does not answer: check that it is switched on and connected."},
        {"SANE_STATUS_NO_MEM", "Not enough memory to complete operation."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The status is set in the backend's configuration. Each status must produce exactly one
        // error text, in both memory and native transfer.
        SaneTestConfig config(std::string("read-status-code \"") + c.status + "\"\n");
        for (bool memory : {true, false}) {
            Scanner scanner;
            ASSERT_TRUE(scanner.Select());
            scanner.acquire.TwainSide().BufferedTransfer = memory;
            EXPECT_FALSE(scanner.Acquire());
            ASSERT_EQ(scanner.errors.size(), 1u);
            EXPECT_EQ(scanner.errors[0], c.text);
        }
    }
}

TEST(TwainOverSane, TheTraceLogHasALinePerStep) {
    SaneTestConfig config;
    test::ScratchDir dir;
    // Set before the fixture exists so the log covers selection. The two acquisitions make the
    // second one log "already loaded" and "already created".
    TwainLogFileName = (dir.Path() / "twain.log").string();
    {
        Scanner scanner;
        ASSERT_TRUE(scanner.Select());
        ASSERT_TRUE(scanner.Acquire());
        ASSERT_TRUE(scanner.Acquire());
    }
    TwainLogFileName.clear();
    const auto bytes = test::ReadFileBytes(dir.Path() / "twain.log");
    const std::string log(bytes.begin(), bytes.end());
    EXPECT_NE(log.find(" : IETW_OpenSource\n"), std::string::npos);
    EXPECT_NE(log.find(" :   IETW_OpenSource : Ok\n"), std::string::npos);
    EXPECT_NE(log.find("IETW_MessageHook : event.msg=$0101"), std::string::npos);
    // 708 bytes per row is 236 columns times 3 bytes of 24-bit colour.
    EXPECT_NE(log.find("CopyBuffer compression=0 BytesPerRow=708 Columns=236 Rows="), std::string::npos);
    EXPECT_NE(log.find("IETW_LoadSourceManager : already loaded"), std::string::npos);
    EXPECT_NE(log.find("IETW_CreateProxyWindow : already created"), std::string::npos);
}

TEST(TwainOverSane, NoSourceManagerMeansNoSources) {
    SaneTestConfig config;
    // The library name is saved and restored afterwards, so later tests load the real source
    // manager.
    const std::string saved = TwainLibraryName;
    TwainLibraryName = "/nonexistent/libnothing.so";
    {
        TImageIO io;
        TIEAcquireParams acquire(io);
        EXPECT_TRUE(acquire.ListSourceIds().empty());
        EXPECT_FALSE(acquire.AcquireInto(*io.Bitmap(), io.Params(), false, nullptr));
        // A missing source manager is not reported as a failure: the failure text stays empty.
        EXPECT_TRUE(acquire.LastFailure().empty());
    }
    TwainLibraryName = saved;
}

}  // namespace
}  // namespace quirelle
