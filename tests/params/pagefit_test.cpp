/*
 * Checks that FitImageToPage scales an image to fit within the page by whichever side limits
 * first, and that a zero width leaves both outputs as they were.
 */
#include "params/iepagefit.h"

#include <gtest/gtest.h>

namespace quirelle {
namespace {

TEST(FitImageToPage, ExamplesOnA4AndLetter) {
    struct Case {
        int32_t w, h, pw, ph, sw, sh;
    };
    // The limiting side decides the result. A 640 x 480 image is held by the width: 595 × 480 /
    // 640 = 446.25, which gives 446. A 3 x 7 image is held by the height: 842 × 3 / 7 = 360.9,
    // which gives 360.
    for (const Case& c : {Case{100, 50, 595, 842, 595, 297}, Case{640, 480, 595, 842, 595, 446},
                          Case{2480, 3508, 595, 842, 595, 841}, Case{10000, 10, 595, 842, 594, 1},
                          Case{1700, 2200, 612, 792, 611, 791}, Case{1, 1, 595, 842, 595, 595},
                          Case{16, 2, 595, 842, 595, 74}, Case{3, 7, 595, 842, 360, 842}}) {
        int32_t sw = -1, sh = -1;
        FitImageToPage(c.w, c.h, c.pw, c.ph, sw, sh);
        EXPECT_EQ(sw, c.sw) << c.w << "x" << c.h << " on " << c.pw << "x" << c.ph;
        EXPECT_EQ(sh, c.sh) << c.w << "x" << c.h << " on " << c.pw << "x" << c.ph;
    }
    int32_t sw = 7, sh = 9;
    FitImageToPage(0, 10, 595, 842, sw, sh);
    EXPECT_EQ(sw, 7);
    EXPECT_EQ(sh, 9);
}

}  // namespace
}  // namespace quirelle
