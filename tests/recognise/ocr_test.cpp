// Text recognition of pages the test renders (DejaVu at 300 dpi): the words in reading order,
// their boxes where they were drawn, pages fed upside down or sideways turned upright, two
// columns read one after the other, Russian, and the failures a user can cause. Recognition takes
// seconds a page, so each page is recognised once and every check on it shares that result.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "image/ieutils.h"
#include "io/imageio.h"
#include "platform/ieexception.h"
#include "recognise/ocrengine.h"
#include "recognise/ocrlanguages.h"
#include "tests/support/testsupport.h"
#include "tests/support/textpages.h"

namespace quirelle {
namespace {

using test::PlacedWord;

// 1.5 mm at 300 dpi.
constexpr double kBoxTolerance = 1.5 / 25.4 * 300;

struct Page {
    test::TextPageTruth truth;
    RecognisedPage result;
    std::vector<PlacedWord> found;
};

// The rendered pages and their recognition, made on first use and kept for every test.
class RecognisedPages {
public:
    static RecognisedPages& Get() {
        static RecognisedPages pages;
        return pages;
    }
    // Pillow and the fonts are there to render pages.
    bool CanRender() { return test::RenderTextPages(dir_.Path(), {}); }

    // The page ("NAME:KIND:FORMAT:TURN") rendered and recognised in the languages (once).
    const Page& Recognised(const std::string& recipe, const std::string& languages = "eng") {
        const std::string name = recipe.substr(0, recipe.find(':'));
        auto found = pages_.find(name);
        if (found != pages_.end()) return found->second;
        EXPECT_TRUE(test::RenderTextPages(dir_.Path(), {recipe}));
        Page page;
        page.truth = test::ReadTextPageTruth(dir_ / (name + ".words"));
        std::filesystem::path file;
        for (const char* extension : {".png", ".tif", ".jpg"})
            if (std::filesystem::exists(dir_ / (name + extension))) file = dir_ / (name + extension);
        TImageIO io;
        io.LoadFile(file);
        EXPECT_FALSE(io.CancelRequested) << file << ": " << io.LastError;
        OcrOptions options;
        options.Languages = languages;
        page.result = RecognisePage(*io.Bitmap(), io.Params().ResolutionX, options);
        for (const OcrLine& line : page.result.Text.Lines)
            for (const OcrWord& word : line.Words)
                page.found.push_back({word.Left, word.Top, word.Right, word.Bottom, word.Text});
        return pages_.emplace(name, std::move(page)).first->second;
    }

private:
    test::ScratchDir dir_;
    std::map<std::string, Page> pages_;
};

class Recognition : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RecognisedPages::Get().CanRender()) GTEST_SKIP() << "Pillow or the DejaVu fonts are missing";
        if (OcrMissingLanguages("eng") != std::vector<std::string>{}) GTEST_SKIP() << "no English recognition data";
    }
};

// Every page, whatever its coding and however it was fed, gives its words in reading order and
// where they were drawn on the upright page; lines run left to right on their baselines, and a
// line's size covers its letters.
TEST_F(Recognition, FindsTheWordsWhereTheyWereDrawn) {
    struct Case {
        const char* recipe;
        int32_t turns;  // the quarter turns that make it upright
    };
    for (const Case& c : {Case{"plain:plain:png:0", 0}, Case{"fax:plain:g4:0", 0}, Case{"upside:plain:jpg:180", 2},
                          Case{"sideways:columns:jpg:90", 3}, Case{"columns:columns:png:0", 0}}) {
        SCOPED_TRACE(c.recipe);
        const Page& page = RecognisedPages::Get().Recognised(c.recipe);
        EXPECT_EQ(page.result.QuarterTurns, c.turns);
        EXPECT_EQ(page.result.Text.ImageWidth, page.truth.width);
        EXPECT_EQ(page.result.Text.ImageHeight, page.truth.height);
        EXPECT_GE(test::WordAccuracy(page.truth.words, page.found), 0.97);
        EXPECT_LE(test::LargestBoxError(page.truth.words, page.found), kBoxTolerance);
        EXPECT_GT(page.result.Confidence, 80);
        ASSERT_FALSE(page.result.Text.Lines.empty());
        for (const OcrLine& line : page.result.Text.Lines) {
            EXPECT_GT(line.BaselineX2, line.BaselineX1);
            EXPECT_NEAR(line.BaselineY1, line.BaselineY2, 2);
            // DejaVu Serif at 46 pixels: 35 above the baseline, 10 below.
            EXPECT_NEAR(line.FontSize, 45, 6);
            EXPECT_NEAR(line.Descent, 10, 4);
            for (const OcrWord& word : line.Words) {
                EXPECT_LE(word.Top, line.BaselineY1);
                EXPECT_GE(word.Bottom, line.BaselineY1 - 1);
            }
        }
    }
}

TEST_F(Recognition, ReadsRussian) {
    if (!OcrMissingLanguages("rus").empty()) GTEST_SKIP() << "tesseract-ocr-rus is not installed: no Russian page";
    const Page& page = RecognisedPages::Get().Recognised("russian:cyrillic:png:0", "rus");
    EXPECT_EQ(page.result.QuarterTurns, 0);
    EXPECT_GE(test::WordAccuracy(page.truth.words, page.found), 0.97);
    EXPECT_LE(test::LargestBoxError(page.truth.words, page.found), kBoxTolerance);
}

// A small image of two words, for the checks that need no real page.
std::unique_ptr<TIEBitmap> SmallPage() {
    auto b = std::make_unique<TIEBitmap>(400, ie24RGB, 100);
    for (int32_t y = 0; y < 100; ++y) std::memset(b->RowAddress(y), 255, 1200);
    for (int32_t y = 40; y < 60; ++y)
        for (int32_t x = 50; x < 350; x += 7) std::memset(b->RowAddress(y) + 3 * x, 0, 9);
    return b;
}

TEST(RecognitionFailures, NameTheLanguageAndTheReason) {
    auto image = SmallPage();
    OcrOptions options;
    options.Languages = "eng+xqz";
    try {
        RecognisePage(*image, 300, options);
        FAIL() << "no error for a language that is not installed";
    } catch (const EIEException& e) {
        EXPECT_NE(std::string(e.what()).find("\"xqz\""), std::string::npos) << e.what();
    }

    // Language data that is damaged.
    test::ScratchDir dir;
    test::WriteFileBytes(dir / "bad.traineddata", std::vector<uint8_t>(100, 'x'));
    options.Languages = "bad";
    options.DataFolder = dir.Path();
    try {
        RecognisePage(*image, 300, options);
        FAIL() << "no error for damaged language data";
    } catch (const EIEException& e) {
        EXPECT_NE(std::string(e.what()).find("cannot be read"), std::string::npos) << e.what();
    }

    // An image larger than the engine reads.
    TIEBitmap wide(40000, ie1g, 1);
    options = OcrOptions{};
    EXPECT_THROW(RecognisePage(wide, 300, options), EIEException);
}

TEST(RecognitionFailures, CancelledPageHasNoText) {
    if (!OcrMissingLanguages("eng").empty()) GTEST_SKIP() << "no English recognition data";
    auto image = SmallPage();
    OcrOptions options;
    std::atomic<int> asked{0};
    options.Cancelled = [&] { return ++asked > 0; };
    const RecognisedPage page = RecognisePage(*image, 300, options);
    EXPECT_TRUE(page.Text.Empty());
    EXPECT_EQ(page.QuarterTurns, 0);
    EXPECT_GT(asked.load(), 0);
}

TEST(RecognitionLanguages, InstalledAndMissing) {
    test::ScratchDir dir;
    for (const char* name : {"osd", "abc", "zz_Latn"})
        test::WriteFileBytes(dir / (std::string(name) + ".traineddata"), {1});
    test::WriteFileBytes(dir / "notes.txt", {1});
    std::filesystem::create_directory(dir / "sub.traineddata");
    EXPECT_EQ(OcrInstalledLanguages(dir.Path()), (std::vector<std::string>{"abc", "zz_Latn"}));
    EXPECT_TRUE(OcrOrientationInstalled(dir.Path()));
    struct Case {
        const char* list;
        std::vector<std::string> missing;
    };
    for (const Case& c : {Case{"abc", {}}, Case{"abc+zz_Latn", {}}, Case{"abc+eng", {"eng"}}, Case{"", {""}},
                          Case{"abc++osd", {"", "osd"}}, Case{"../abc", {"../abc"}}, Case{"sub", {"sub"}}})
        EXPECT_EQ(OcrMissingLanguages(c.list, dir.Path()), c.missing) << c.list;

    // TESSDATA_PREFIX names the folder, or the folder above a tessdata folder.
    const char* before = std::getenv("TESSDATA_PREFIX");
    const std::string saved = before ? before : "";
    setenv("TESSDATA_PREFIX", dir.Path().c_str(), 1);
    EXPECT_EQ(OcrDataFolder(), dir.Path());
    test::ScratchDir parent;
    std::filesystem::create_directory(parent / "tessdata");
    setenv("TESSDATA_PREFIX", parent.Path().c_str(), 1);
    EXPECT_EQ(OcrDataFolder(), parent / "tessdata");
    if (before)
        setenv("TESSDATA_PREFIX", saved.c_str(), 1);
    else
        unsetenv("TESSDATA_PREFIX");
    EXPECT_EQ(OcrLanguageName("eng"), "English");
    EXPECT_EQ(OcrLanguageName("chi_sim"), "Chinese (Simplified)");
    EXPECT_EQ(OcrLanguageName("vie"), "Vietnamese");
    EXPECT_EQ(OcrLanguageName("zz_Latn"), "zz_Latn");
    if (!OcrMissingLanguages("eng").empty()) return;
    const std::vector<std::string> installed = OcrInstalledLanguages();
    EXPECT_NE(std::find(installed.begin(), installed.end(), "eng"), installed.end());
    EXPECT_EQ(std::find(installed.begin(), installed.end(), "osd"), installed.end());
}

}  // namespace
}  // namespace quirelle
