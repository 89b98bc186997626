// One scanned sheet as SANE delivers it, and what TWAIN makes of it: a packed DIB for native and
// file transfers, strips of rows for memory transfers. Pure functions of the sheet's parameters
// and bytes, with no device involved, so they are tested from recorded data.
#pragma once

#include <sane/sane.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "recognise/cleanuprows.h"

#include "recognise/cleanuprows.h"

namespace quirelle::twaindsm {

// A whole sheet: rows top-down in SANE's layout (a three-pass scan already interleaved into RGB).
struct Frame {
    SANE_Frame format = SANE_FRAME_GRAY;  // SANE_FRAME_GRAY or SANE_FRAME_RGB
    int depth = 8;                        // 1, 8 or 16 bits per sample
    int width = 0;                        // pixels per row
    int bytesPerRow = 0;
    int rows = 0;
    double xResolution = 0, yResolution = 0;
    std::vector<uint8_t> data;  // rows * bytesPerRow bytes

    bool Rgb() const { return format == SANE_FRAME_RGB; }
};

// Gathers the frames of one sheet: a single gray or RGB frame, or the red, green and blue passes
// of a three-pass scanner. A frame of unknown length (a hand scanner) takes the rows that come;
// a last row cut short is kept with its rest white.
class FrameBuilder {
public:
    // The parameters of the next frame of the sheet (after each sane_start); false when they
    // cannot be gathered (an unsupported format or depth, a pass that does not match the first).
    bool BeginFrame(const SANE_Parameters& p);
    // Bytes of the current frame, in the order SANE delivers them.
    void Add(const uint8_t* data, size_t size);
    // The current frame has ended; true when the sheet is complete (its last frame).
    bool EndFrame();
    // Bytes expected for the current frame (0 when its length is unknown), and received so far.
    size_t Expected() const;
    size_t Received() const { return received_; }
    // The sheet, once complete.
    Frame Take(double xResolution, double yResolution);

private:
    SANE_Parameters first_{};
    SANE_Parameters current_{};
    bool threePass_ = false;
    int passes_ = 0;
    bool lastFrame_ = false;
    std::vector<uint8_t> data_;  // single frame: the frame; three-pass: interleaved RGB
    size_t received_ = 0;        // bytes of the current frame
};

// Scan clean-up on a whole sheet, as the application asked through the automatic deskew, border
// detection and blank-page capabilities: the sheet turned straight and cut out of the lid around
// it, in its own samples. False when the sheet is blank and is to be left out.
bool CleanFrame(Frame& frame, CleanOptions options);

// Scan clean-up on a whole sheet, as the application asked through the automatic deskew, border
// detection and blank-page capabilities: the sheet turned straight and cut out of the lid around
// it, in its own samples. False when the sheet is blank and is to be left out.
bool CleanFrame(Frame& frame, CleanOptions options);

// The sheet as a packed DIB: a 40-byte BITMAPINFOHEADER, a colour table (black then white for 1
// bit, 256 grays for 8-bit gray) and bottom-up rows padded to 4 bytes. 16-bit samples keep their
// high byte. Chocolate pixel flavour is 0 = black; vanilla gray is stored inverted.
std::vector<uint8_t> PackedDib(const Frame& frame, bool vanilla);
// The same into memory of PackedDibSize bytes (a transfer's global memory, with no copy between).
size_t PackedDibSize(const Frame& frame);
void PackedDibInto(const Frame& frame, bool vanilla, uint8_t* out);

// Rows [first, first + count) as memory-transfer strips: SANE's layout, 1-bit rows inverted for
// chocolate (SANE's 1 = black), gray rows inverted for vanilla.
void TwainRows(const Frame& frame, int first, int count, bool vanilla, uint8_t* out);

}  // namespace quirelle::twaindsm
