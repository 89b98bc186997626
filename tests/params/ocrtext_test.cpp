// The words of a page follow its pixels when the page is turned.
#include <gtest/gtest.h>

#include "params/ocrtext.h"

namespace quirelle {
namespace {

// A 100 x 50 page with one line and one word. The baseline runs along y = 30 from x = 10 to x =
// 60, and the word's box runs from (10, 20) to (40, 33). Every case below is traced from these
// numbers.
PageText OneWord() {
    PageText text;
    text.ImageWidth = 100;
    text.ImageHeight = 50;
    OcrLine line;
    line.BaselineX1 = 10, line.BaselineY1 = 30, line.BaselineX2 = 60, line.BaselineY2 = 30;
    line.FontSize = 12, line.Descent = 3;
    line.Words.push_back(OcrWord{"word", 10, 20, 40, 33, 90});
    text.Lines.push_back(line);
    return text;
}

TEST(TurnPageText, BoxesAndBaselinesMoveWithThePixels) {
    struct Case {
        int32_t turns;
        int32_t width, height;
        float left, top, right, bottom;
        float x1, y1, x2, y2;
    };
    for (const Case& c : {
             // Case 1 traced: the box corners (10, 20) and (40, 33) go to (30, 10) and (17, 40),
             // so left 17, top 10, right 30, bottom 40. A half turn maps (x, y) to (100 - x, 50 -
             // y), so the baseline ends up running from x = 90 to x = 40; its endpoints keep their
             // order and are not swapped. Turns of -1 and 6 give the same results as turns of 3
             // and 2.
             Case{0, 100, 50, 10, 20, 40, 33, 10, 30, 60, 30},
             // A quarter turn clockwise: (x, y) -> (50 - y, x) on a 50 x 100 image.
             Case{1, 50, 100, 17, 10, 30, 40, 20, 10, 20, 60},
             Case{2, 100, 50, 60, 17, 90, 30, 90, 20, 40, 20},
             Case{3, 50, 100, 20, 60, 33, 90, 30, 90, 30, 40},
             Case{-1, 50, 100, 20, 60, 33, 90, 30, 90, 30, 40},
             Case{6, 100, 50, 60, 17, 90, 30, 90, 20, 40, 20},
         }) {
        SCOPED_TRACE(c.turns);
        const PageText turned = TurnPageText(OneWord(), c.turns);
        EXPECT_EQ(turned.ImageWidth, c.width);
        EXPECT_EQ(turned.ImageHeight, c.height);
        const OcrLine& line = turned.Lines.at(0);
        const OcrWord& word = line.Words.at(0);
        EXPECT_EQ(word.Text, "word");
        EXPECT_FLOAT_EQ(word.Left, c.left);
        EXPECT_FLOAT_EQ(word.Top, c.top);
        EXPECT_FLOAT_EQ(word.Right, c.right);
        EXPECT_FLOAT_EQ(word.Bottom, c.bottom);
        EXPECT_FLOAT_EQ(line.BaselineX1, c.x1);
        EXPECT_FLOAT_EQ(line.BaselineY1, c.y1);
        EXPECT_FLOAT_EQ(line.BaselineX2, c.x2);
        EXPECT_FLOAT_EQ(line.BaselineY2, c.y2);
        // Only positions move; the font size stays 12 at every turn.
        EXPECT_FLOAT_EQ(line.FontSize, 12);
    }
    // Four quarter turns give the page back.
    PageText text = OneWord();
    // Four single turns go through both image shapes and must land back on the start values
    // exactly.
    for (int i = 0; i < 4; ++i) text = TurnPageText(text, 1);
    EXPECT_FLOAT_EQ(text.Lines[0].Words[0].Left, 10);
    EXPECT_FLOAT_EQ(text.Lines[0].Words[0].Bottom, 33);
    // A default PageText counts as empty; one word is enough to make it non-empty.
    EXPECT_TRUE(PageText{}.Empty());
    EXPECT_FALSE(OneWord().Empty());
}

}  // namespace
}  // namespace quirelle
