/*
 * Maps recognised text onto a turned image by moving every baseline end and box corner with one
 * point transform, and swaps the image size for quarter and three-quarter turns.
 */
#include "params/ocrtext.h"

#include <algorithm>
#include <utility>

namespace quirelle {

PageText TurnPageText(const PageText& text, int32_t quarterTurns) {
    // Brings any count, negatives included, into 0..3: -1 becomes 3, and 6 becomes 2.
    const int32_t turns = ((quarterTurns % 4) + 4) % 4;
    if (turns == 0) return text;
    const float w = static_cast<float>(text.ImageWidth), h = static_cast<float>(text.ImageHeight);
    // Where a point of the image lands once the image is turned clockwise.
    auto turn = [&](float& x, float& y) {
        const float x0 = x, y0 = y;
        switch (turns) {
            case 1:
                // With w=100, h=50 and one turn, the point (10, 5) lands at (45, 10) in the 50 by
                // 100 result.
                x = h - y0;
                y = x0;
                break;
            case 2:
                x = w - x0;
                y = h - y0;
                break;
            default:
                x = y0;
                y = w - x0;
                break;
        }
    };
    PageText out = text;
    // Only the half turn keeps the image's width and height.
    if (turns != 2) std::swap(out.ImageWidth, out.ImageHeight);
    for (OcrLine& line : out.Lines) {
        // Baseline ends are turned without being reordered, so the baseline keeps pointing in the
        // direction of writing.
        turn(line.BaselineX1, line.BaselineY1);
        turn(line.BaselineX2, line.BaselineY2);
        for (OcrWord& word : line.Words) {
            float x1 = word.Left, y1 = word.Top, x2 = word.Right, y2 = word.Bottom;
            turn(x1, y1);
            turn(x2, y2);
            // Turning moves opposite corners past each other, so the box is rebuilt from min and
            // max to keep Left < Right and Top < Bottom.
            word.Left = std::min(x1, x2);
            word.Right = std::max(x1, x2);
            word.Top = std::min(y1, y2);
            word.Bottom = std::max(y1, y2);
        }
    }
    return out;
}

}  // namespace quirelle
