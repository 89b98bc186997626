// The TWAIN side against a fake source manager, loaded through the same dlopen path as the real
// one: negotiation, the choice of transfer, odd and hostile sources, and every way an acquisition
// can end without an image.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "acquire/iexAcquire.h"
#include "acquire/ietwain.h"
#include "io/imageio.h"
#include "platform/iesystem.h"
#include "tests/acquire/fakedsm.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

class FakeTwain : public ::testing::Test {
protected:
    void SetUp() override {
        // Because dlopen of a library that is already loaded returns that same instance, the
        // acquisition code shares these globals when it opens the same name through
        // TwainLibraryName. What setup_ writes is then what it sees, and log_ reads what it
        // logged.
        library_ = dlopen(QUIRELLE_FAKE_DSM, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        setup_ = reinterpret_cast<decltype(setup_)>(dlsym(library_, "FakeDsmSetup"));
        log_ = reinterpret_cast<decltype(log_)>(dlsym(library_, "FakeDsmLog"));
        // Saved here and put back in TearDown, so other tests get the real manager's name again.
        savedName_ = TwainLibraryName;
        TwainLibraryName = QUIRELLE_FAKE_DSM;
        // Clears callbacks left by an earlier test before routing every error text into errors_,
        // which the tests count and compare.
        AcquireUi() = {};
        AcquireUi().ShowError = [this](const std::string& text) { errors_.push_back(text); };
        // Temporary files, such as the one a file transfer writes, go into temp_, so a test can
        // check afterwards that none is left.
        TempDirectoryOverride = temp_.Path().string();
    }
    void TearDown() override {
        TwainLibraryName = savedName_;
        AcquireUi() = {};
        TempDirectoryOverride.clear();
        // Closed only after the name is restored; this drops the fixture's own reference to the
        // fake library.
        if (library_) dlclose(library_);
    }
    // Selects the first source with this configuration and clears the fake's log.
    TIEAcquireParams& Select(const FakeDsmConfig& config, bool showDialog = false) {
        setup_(&config);
        EXPECT_TRUE(acquire_.SetSource(ApiTwain, "0"));
        acquire_.TwainSide().ShowDialog = showDialog;
        setup_(&config);
        return acquire_;
    }
    bool Acquire() { return acquire_.AcquireInto(*io_.Bitmap(), io_.Params(), false, io_.OnProgress); }
    std::string Log() const { return log_(); }
    TIEBitmap& Image() { return *io_.Bitmap(); }

    // Counts mismatching pixels instead of asserting each one, so a broken image gives one
    // failure. For bits == 1, pixel (1, 0) has an odd x + y and must be black (0), while (1, 1)
    // must be white (255). Otherwise pixel (3, 2) must be r 30, g 40, b 100.
    void ExpectPattern(int width, int height, int bits) {
        ASSERT_EQ(Image().Width(), width);
        ASSERT_EQ(Image().Height(), height);
        int wrong = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const BgrColor c = Image().PixelAsBgr(x, y);
                if (bits == 1) {
                    const uint8_t v = (x + y) % 2 == 1 ? 0 : 255;
                    wrong += c.r != v || c.g != v || c.b != v;
                } else {
                    wrong += c.r != 10 * x || c.g != 20 * y || c.b != 100;
                }
            }
        EXPECT_EQ(wrong, 0);
    }

    test::ScratchDir temp_;
    void* library_ = nullptr;
    void (*setup_)(const FakeDsmConfig*) = nullptr;
    const char* (*log_)() = nullptr;
    std::string savedName_;
    std::vector<std::string> errors_;
    TImageIO io_;
    // Declared after io_ because members are built in declaration order and acquire_ is
    // constructed from io_.
    TIEAcquireParams acquire_{io_};
};

TEST_F(FakeTwain, DefaultNegotiationSendsWhatTheWizardRelieson) {
    FakeDsmConfig config;
    // A pixel type other than 2 and units other than 0 make the expected log contain "CAP SET
    // 0x0101 2" and "CAP SET 0x0102 0". The second part of this test checks that these lines
    // vanish when the source already reports those values.
    config.pixelType = 3;  // above RGB
    config.units = 1;      // not inches
    Select(config);
    ASSERT_TRUE(Acquire());
    const std::string expected =
        "OPENDSM\nOPENDS Fake Scanner 0\n"
        "CAP SET 0x0101 2\nCAP SET 0x0102 0\nCAP SET 0x111F 0\nCAP SET 0x0100 0\nCAP SET 0x1120 0\nCAP SET 0x0103 2\n"
        "CAP SET 0x1002 0\nCAP SET 0x1010 0\nCAP SET 0x100B 1\nCAP SET 0x1013 0\n"
        "ENABLEDS "
        "ShowUI="
        "0\nIMAGEINFO\nSETUPMEMXFER\nMEMXFER\nMEMXFER\nMEMXFER\nMEMXFER\nENDXFER\nDISABLEDS\nCLOSEDS\nCLOSEDSM\n";
    EXPECT_EQ(Log(), expected);
    ExpectPattern(16, 10, 24);
    // The 150 comes from the XResolution the fake reports in IMAGEINFO.
    EXPECT_EQ(io_.Params().ResolutionX, 150);
    EXPECT_TRUE(errors_.empty());

    // A source already at RGB and inches is not told again.
    config.pixelType = 2;
    config.units = 0;
    // Select resets the log, so the finds below look only at the second acquisition.
    Select(config);
    ASSERT_TRUE(Acquire());
    EXPECT_EQ(Log().find("CAP SET 0x0101"), std::string::npos);
    EXPECT_EQ(Log().find("CAP SET 0x0102"), std::string::npos);
}

// The transfer actually used, by what the source offers and sends; the image is the same.
TEST_F(FakeTwain, TheTransferFollowsWhatTheSourceOffers) {
    const struct {
        const char* name;
        int offerMemory, planar;
        bool fileTransfer, bufferedTransfer;
        const char* triplet;
    } cases[] = {
        {"memory by default", 1, 0, false, true, "MEMXFER"},
        {"native only", 0, 0, false, true, "NATIVEXFER"},
        {"planar image", 1, 1, false, true, "NATIVEXFER"},
        {"native asked for", 1, 0, false, false, "NATIVEXFER"},
        {"file", 1, 0, true, true, "FILEXFER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDsmConfig config;
        config.offerMemory = c.offerMemory;
        config.planar = c.planar;
        Select(config);
        acquire_.TwainSide().FileTransfer = c.fileTransfer;
        acquire_.TwainSide().BufferedTransfer = c.bufferedTransfer;
        ASSERT_TRUE(Acquire()) << (errors_.empty() ? "" : errors_[0]);
        // The triplet is searched with a newline on each side, so "MEMXFER" cannot match inside
        // "SETUPMEMXFER".
        EXPECT_NE(Log().find(std::string("\n") + c.triplet + "\n"), std::string::npos) << Log();
        ExpectPattern(16, 10, 24);
        if (c.fileTransfer) {
            EXPECT_NE(Log().find("SETUPFILEXFER SET 2\n"), std::string::npos);  // BMP
        }
        // The transferred file is gone.
        EXPECT_TRUE(std::filesystem::is_empty(temp_.Path()));
    }
}

// Bilevel images end with 1 = white whatever the source's flavour, inverted once only.
TEST_F(FakeTwain, BilevelImagesAreWhiteWhereThePageIsWhite) {
    // With vanillaOnly the fake refuses to be told its pixel flavour and stays vanilla. Without
    // it, it takes whatever flavour it is told. Both must give the same picture for memory and
    // native transfers.
    for (int vanilla : {1, 0})
        for (bool memory : {true, false}) {
            SCOPED_TRACE(std::string(vanilla ? "vanilla" : "chocolate") + (memory ? " memory" : " native"));
            FakeDsmConfig config;
            config.bitsPerPixel = 1;
            // 19 is not a multiple of 8, so each row ends in a partly used byte: (19 + 7) / 8 = 3
            // bytes in memory and 4 in the DIB.
            config.width = 19;
            config.vanillaOnly = vanilla;
            Select(config);
            acquire_.TwainSide().BufferedTransfer = memory;
            ASSERT_TRUE(Acquire());
            EXPECT_EQ(Image().Format(), ie1g);
            ExpectPattern(19, 10, 1);
        }
}

TEST_F(FakeTwain, AnImageOfUnknownLengthIsPlacedAfterItsLastStrip) {
    FakeDsmConfig config;
    // The fake reports length -1 until its last row is sent, so the height must come from the
    // strips themselves.
    config.unknownLength = 1;
    config.height = 11;
    Select(config);
    ASSERT_TRUE(Acquire());
    ExpectPattern(16, 11, 24);
}

TEST_F(FakeTwain, ASourceThatRefusesEveryCapabilityStillScans) {
    FakeDsmConfig config;
    config.refuseCaps = 1;
    Select(config);
    ASSERT_TRUE(Acquire());
    // Every capability call fails, so the memory transfer is never agreed and the native transfer
    // is used.
    EXPECT_NE(Log().find("NATIVEXFER"), std::string::npos);  // memory was never agreed
    ExpectPattern(16, 10, 24);
    EXPECT_TRUE(errors_.empty());
}

// Every way to end without an image: the user hears why (a cancel says nothing), nothing is
// acquired, and the source and the manager are closed again.
TEST_F(FakeTwain, FailuresEndWithTheirTextAndCloseEverything) {
    struct Case {
        const char* name;
        std::function<void(FakeDsmConfig&)> set;
        const char* text;  // null: no message
    };
    const Case cases[] = {
        {"busy source", [](FakeDsmConfig& c) { c.refuseOpen = 4; },
         "Source is connected to maximum supported number of applications."},
        {"enable refused", [](FakeDsmConfig& c) { c.refuseEnable = 24; }, "Cover open"},
        {"no image info", [](FakeDsmConfig& c) { c.imageInfoFails = 23; },
         "The scanner does not answer: check that it is switched on and connected."},
        {"transfer ready without pixels", [](FakeDsmConfig& c) { c.zeroWidth = 1; },
         "The source reported an image without pixels."},
        {"4-bit strips", [](FakeDsmConfig& c) { c.bitsPerPixel = 4; },
         "The source sent an image of 4 bits per pixel, which cannot be taken."},
        {"strip wider than the image", [](FakeDsmConfig& c) { c.badStrip = 1; },
         "The source sent an image strip that does not fit its image."},
        {"jam in the middle", [](FakeDsmConfig& c) { c.memFailsAfter = 2; },
         "Transfer failed because of a feeder error"},
        {"strips without end", [](FakeDsmConfig& c) { c.endless = 1; },
         "The source keeps sending image strips without end."},
        {"cancel in the dialog", [](FakeDsmConfig& c) { c.dialogCancels = 1; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDsmConfig config;
        c.set(config);
        // The dialog is shown only for the cancel case, because the fake sends its close request
        // only when ShowUI is set.
        Select(config, config.dialogCancels != 0);
        // Cleared after Select, so only messages from this acquisition are counted.
        errors_.clear();
        EXPECT_FALSE(Acquire());
        if (c.text) {
            ASSERT_EQ(errors_.size(), 1u);
            EXPECT_EQ(errors_[0], c.text);
        } else {
            EXPECT_TRUE(errors_.empty());
        }
        const std::string log = Log();
        // When open is refused, the source was never opened, so only the manager's close can
        // appear.
        if (!config.refuseOpen) {
            EXPECT_NE(log.find("CLOSEDS\nCLOSEDSM\n"), std::string::npos) << log;
        }
        // "CLOSEDSM\n" is 9 characters. The manager must be the last thing closed in every case.
        EXPECT_EQ(log.substr(log.size() - 9), "CLOSEDSM\n");
    }
}

TEST_F(FakeTwain, CancellingDuringAMemoryTransferStopsAfterTheStrip) {
    FakeDsmConfig config;
    Select(config);
    // The first progress report already asks to cancel, so the strip in flight is the last one.
    io_.OnProgress = [this](TImageIO*, int32_t) { io_.CancelRequested = 1; };
    EXPECT_FALSE(Acquire());
    EXPECT_TRUE(errors_.empty());
    const std::string log = Log();
    // No two strips in a row may be requested, and the transfer must still be ended with ENDXFER.
    EXPECT_EQ(log.find("\nMEMXFER\nMEMXFER"), std::string::npos) << log;
    EXPECT_NE(log.find("MEMXFER\nENDXFER\n"), std::string::npos) << log;
}

TEST_F(FakeTwain, MultiPageModeHandsOverEveryPendingImage) {
    FakeDsmConfig config;
    config.pages = 3;
    Select(config);
    int pages = 0;
    EXPECT_TRUE(
        acquire_.AcquirePages(*io_.Bitmap(), io_.Params(), false, nullptr, [&](TIEBitmap& page, TIOParamsVals&) {
            EXPECT_EQ(page.Width(), 16);
            // Returns true to ask for more while fewer than 3 pages have arrived. The fake counts
            // its pending pages down on each ENDXFER.
            return ++pages < 3;
        }));
    EXPECT_EQ(pages, 3);
}

// Through the I/O object as the wizard calls it; with AutoAdjustDPI a scan of unequal resolutions
// is resampled to equal ones.
TEST_F(FakeTwain, TheIoObjectAcquiresAndEqualizesResolution) {
    TImageIO io;
    TIEAcquireParams* acquire = &AttachAcquisition(io);
    ASSERT_NE(acquire, nullptr);
    FakeDsmConfig config;
    // With width resolution 150 and height resolution 300, equalising halves the height: 10 * 150
    // / 300 = 5 rows, while the width stays at 16.
    config.yResolution = 300;
    // Called once only: this test never reads the log, so nothing needs clearing after SetSource.
    setup_(&config);
    ASSERT_TRUE(acquire->SetSource(ApiTwain, "0"));
    acquire->TwainSide().ShowDialog = false;
    ASSERT_TRUE(io.Acquire(false));
    EXPECT_EQ(io.Bitmap()->Height(), 10);
    EXPECT_EQ(io.Params().ResolutionY, 300);
    io.AutoAdjustDPI = true;
    ASSERT_TRUE(io.Acquire(false));
    EXPECT_EQ(io.Bitmap()->Width(), 16);
    EXPECT_EQ(io.Bitmap()->Height(), 5);
    EXPECT_EQ(io.Params().ResolutionX, 150);
    EXPECT_EQ(io.Params().ResolutionY, 150);
}

// A scan is described by what the scan delivered: a gray JPEG file loaded before it leaves
// neither its colour model nor its markers for the scanned page.
TEST_F(FakeTwain, AnAcquiredImageStartsFromACleanImageDescription) {
    FakeDsmConfig config;
    Select(config);
    // Values that a loaded JPEG could leave behind; after the scan the colour model is 2 and the
    // markers are gone.
    io_.Params().JpegColorModel = 1;
    io_.Params().JpegProgressiveScan = true;
    const uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0};
    io_.Params().JpegMarkers.Add(0xE1, exif, sizeof exif);
    ASSERT_TRUE(Acquire());
    EXPECT_EQ(io_.Params().JpegColorModel, 2);
    EXPECT_FALSE(io_.Params().JpegProgressiveScan);
    EXPECT_EQ(io_.Params().JpegMarkers.Count(), 0);
}

// In background mode Acquire returns at once and a worker acquires; the finish notice follows.
TEST_F(FakeTwain, TheBackgroundPathAcquiresOnAWorker) {
    TIEBitmap buffer;
    TImageIO io(&buffer);
    io.RunInBackground = true;
    int finished = 0;
    io.OnFinishWork = [&](TImageIO*) { ++finished; };
    TIEAcquireParams* acquire = &AttachAcquisition(io);
    ASSERT_NE(acquire, nullptr);
    FakeDsmConfig config;
    setup_(&config);
    ASSERT_TRUE(acquire->SetSource(ApiTwain, "0"));
    acquire->TwainSide().ShowDialog = false;
    // Acquire returns true as soon as the work is handed to a worker. WaitForWorkers blocks until
    // the worker is done, and only then are the finish count and the buffer checked.
    EXPECT_TRUE(io.Acquire(false));
    io.WaitForWorkers(false);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(buffer.Width(), 16);
    EXPECT_EQ(buffer.Height(), 10);
}

TEST_F(FakeTwain, SourcesListWithKindsAndTheManagersChoice) {
    FakeDsmConfig config;
    // Identity alternates by index: even indices are scanners and odd ones are cameras. The listed
    // id is the enumeration index, and each entry is "name||id||TWN||kind".
    config.sources = 2;
    setup_(&config);
    EXPECT_EQ(acquire_.ListSources(1, false),
              (std::vector<std::string>{"Fake Scanner 0||0||TWN||SCN", "Fake Camera 1||1||TWN||CAM"}));
    // The fake's default and its user selection both answer with the last source, which here is
    // the camera.
    EXPECT_TRUE(acquire_.SetSource(ApiTwain, "-1"));  // the manager's default
    EXPECT_EQ(acquire_.CurrentSource().Name, "Fake Camera 1");
    EXPECT_TRUE(acquire_.SetSource(ApiTwain, "Fake Scan"));  // by the start of its name
    EXPECT_EQ(acquire_.CurrentSource().Id, "0");
    EXPECT_TRUE(acquire_.SelectSource(1));  // the manager's own selection
    EXPECT_EQ(acquire_.CurrentSource().Name, "Fake Camera 1");
    EXPECT_EQ(acquire_.SelectedApi(), ApiTwain);
    // A name containing the separator splits into too many fields, so the raw form is rejected.
    EXPECT_FALSE(acquire_.SetSourceFromRaw("Fake||Scanner||0||TWN||SCN"));  // a name with "||" does not parse
}

}  // namespace
}  // namespace quirelle
