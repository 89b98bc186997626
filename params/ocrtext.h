// The words text recognition found on a page, as plain data: the recogniser (recognise/) fills
// it, a page carries it, and the PDF writer draws it as an invisible text layer over the page's
// image. Neither side knows the other.
//
// Coordinates are in the pixels of the image the words were found in: x to the right and y down
// from the image's top-left corner, a pixel being one unit square.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quirelle {

// One word: its text and the box its ink covers.
struct OcrWord {
    std::string Text;  // UTF-8, without spaces
    // The box: left and top edges, right and bottom edges (Left < Right, Top < Bottom).
    float Left = 0, Top = 0, Right = 0, Bottom = 0;
    float Confidence = 0;  // 0 to 100, as the recogniser rated it
};

// A line of words that stand on one baseline, in reading order.
struct OcrLine {
    // The baseline, from where the line's text starts to where it ends: (X1, Y1) to (X2, Y2). Its
    // direction is the direction of writing, so the baseline of a line turned upside down runs
    // from right to left.
    float BaselineX1 = 0, BaselineY1 = 0, BaselineX2 = 0, BaselineY2 = 0;
    // The line's height from the top of its ascenders to the bottom of its descenders, and how far
    // the descenders reach below the baseline (pixels, both positive).
    float FontSize = 0;
    float Descent = 0;
    std::vector<OcrWord> Words;
};

// The text of a page.
struct PageText {
    // The size of the image the coordinates refer to; a writer that draws the image at another
    // size scales the words with it.
    int32_t ImageWidth = 0, ImageHeight = 0;
    std::vector<OcrLine> Lines;

    bool Empty() const {
        for (const OcrLine& line : Lines)
            if (!line.Words.empty()) return false;
        return true;
    }
};

// The same text for the image turned by quarterTurns quarter turns clockwise (any number; taken
// modulo 4): boxes and baselines move with the pixels.
PageText TurnPageText(const PageText& text, int32_t quarterTurns);

}  // namespace quirelle
