#include "readers/giffilter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "codecs/giflzw.h"
#include "params/iereadlimits.h"
#include "platform/iebytes.h"
#include "platform/ieexception.h"

namespace quirelle {

namespace {

// A colour table of up to 256 entries in blue, green, red order; entries the file does not give
// are black.
struct ColorTable {
    std::array<BgrColor, 256> entries{};
    int32_t bits = 0;  // table size n + 1 (2^bits entries); 0 when absent
    bool present = false;
};

// Reads a table of 2^(n+1) red, green, blue entries into blue, green, red order. False when the
// stream ends inside it.
bool ReadColorTable(TStream& in, int32_t n, ColorTable& table) {
    const int32_t count = 1 << (n + 1);
    uint8_t raw[768];
    if (in.Read(raw, count * 3) != count * 3) return false;
    for (int32_t i = 0; i < count; ++i)
        table.entries[static_cast<size_t>(i)] = BgrColor{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
    table.bits = n + 1;
    table.present = true;
    return true;
}

// Skips data sub-blocks up to and including the zero-length block, or to the end of the stream.
void SkipSubBlocks(TIEBufferedReadStream& in) {
    for (;;) {
        const int length = in.ReadByte();
        if (length <= 0) return;
        in.Seek(length, soCurrent);
    }
}

// One of the scaled LZW ratios: a GIF frame's LZW data can shrink an image by about 1300 to 1 at
// the most (a single colour, every table filled with ever longer strings). A header whose frame
// needs more bytes than the stream holds, by that bound, is refused before anything is allocated.
constexpr int64_t kMaxLzwRatio = 2048;

struct GraphicControl {
    uint8_t packed = 0;
    int32_t delay = 0;
    uint8_t transparentIndex = 0;
};

}  // namespace

void ReadGif(TStream& stream, TIEBitmap& bitmap, int32_t& frameCount, bool noMask, std::unique_ptr<TIEBitmap>& mask,
             bool paramsOnly, ProgressRecord& progress, TIOParamsVals& params) {
    frameCount = 0;
    progress.Notify(0);
    if (progress.Cancelled()) return;
    TIEBufferedReadStream in(stream);
    const int64_t streamSize = in.Size();
    GraphicControl control;
    const int32_t wanted = params.GifFrameIndex;

    uint8_t header[13];
    if (in.Read(header, 13) != 13 || std::memcmp(header, "GIF", 3) != 0) {
        progress.Fail(std::memcmp(header, "GIF", 3) == 0 ? "the GIF header is cut short" : "not a GIF file");
        return;
    }
    params.GifVersion.assign(reinterpret_cast<const char*>(header), 6);
    params.GifScreenWidth = LoadLe16(header + 6);
    params.GifScreenHeight = LoadLe16(header + 8);
    params.GifAspectRatio = header[12];
    params.SetResolutionX(DefaultDpi);
    params.SetResolutionY(DefaultDpi);
    params.ChannelCount = 1;
    const uint8_t backgroundIndex = header[11];
    ColorTable global;
    if (header[10] & 0x80) {
        if (!ReadColorTable(in, header[10] & 7, global)) {
            progress.Fail("the GIF global colour table is cut short");
            return;
        }
        params.GifBackgroundColor = global.entries[backgroundIndex];
    }
    if (in.Position() >= streamSize) {
        progress.Fail("the GIF file ends after its header");
        return;
    }

    const GifLzwDecodeHook decoder = params.GifLzwDecoder ? params.GifLzwDecoder : DefGifLzwDecoder;
    // A frame whose data cannot be read fails the load, but the blocks after it are still walked
    // so that the frame count covers the whole file.
    bool badFrame = false;
    while (!progress.Cancelled() || badFrame) {
        const int block = in.ReadByte();
        if (block < 0 || in.Position() >= streamSize) break;  // the end of the stream acts as the trailer
        if (block == 0x3B) break;
        if (block == 0x21) {
            const int label = in.ReadByte();
            if (label == 0xF9 && frameCount == wanted) {
                const int size = in.ReadByte();
                if (size > 0) {
                    uint8_t data[255] = {};
                    in.Read(data, size);
                    if (size >= 4) {
                        control.packed = data[0];
                        control.delay = LoadLe16(data + 1);
                        control.transparentIndex = data[3];
                    }
                    SkipSubBlocks(in);
                }
            } else if (label == 0xFE) {
                for (;;) {
                    const int length = in.ReadByte();
                    if (length <= 0) break;
                    char text[256];
                    const int64_t got = in.Read(text, length);
                    const size_t used = strnlen(text, static_cast<size_t>(std::max<int64_t>(got, 0)));
                    if (used > 0) params.GifComments.emplace_back(text, used);
                    if (got < length) break;
                }
            } else if (label >= 0) {
                SkipSubBlocks(in);
            }
            continue;
        }
        if (block != 0x2C) continue;  // stray bytes between blocks are passed over

        uint8_t d[9];
        if (in.Read(d, 9) != 9) break;
        ColorTable local;
        if ((d[8] & 0x80) && !ReadColorTable(in, d[8] & 7, local)) break;
        if (frameCount != wanted) {
            in.ReadByte();  // minimum code size
            SkipSubBlocks(in);
            ++frameCount;
            continue;
        }

        // The selected frame.
        progress.Notify(30);
        if (progress.Cancelled()) break;
        const ColorTable& table = local.present ? local : global;
        const int32_t left = LoadLe16(d), top = LoadLe16(d + 2);
        const int32_t width = LoadLe16(d + 4), height = LoadLe16(d + 6);
        const bool transparent = control.packed & 1;
        const uint8_t transparentIndex = control.transparentIndex;
        params.GifTransparentColor = table.entries[transparentIndex];
        params.GifOffsetX = left;
        params.GifOffsetY = top;
        params.PixelWidth = params.StoredWidth = width;
        params.PixelHeight = params.StoredHeight = height;
        params.GifDelay = control.delay;
        params.GifHasTransparency = transparent;
        params.GifInterlaced = (d[8] & 0x40) != 0;
        params.GifDisposal = static_cast<uint8_t>((control.packed >> 2) & 7);
        // Without any table the copied entries are all black.
        params.ChannelBits = std::max(table.bits, 1);
        params.SetColorMap(table.entries.data(), 1 << params.ChannelBits);
        const int32_t frameNumber = frameCount++;

        if (paramsOnly) {
            in.ReadByte();
            SkipSubBlocks(in);
            continue;
        }
        if (width == 0 || height == 0) {
            in.ReadByte();
            SkipSubBlocks(in);
            progress.Fail(FormatText("GIF frame %d has no pixels (%d x %d)", frameNumber + 1, width, height));
            badFrame = true;
            continue;
        }
        const int64_t pixels = int64_t{width} * height;
        const int64_t available = streamSize - in.Position();
        const bool bilevel = table.bits == 1 && table.entries[0] == BgrColor{0, 0, 0} &&
                             table.entries[1] == BgrColor{255, 255, 255};
        if ((!bilevel && (width > 65000 || height > 65000) && available < 2000) ||
            !BodyAllocationAllowed(width, height, pixels / kMaxLzwRatio, available)) {
            in.ReadByte();
            SkipSubBlocks(in);
            progress.Fail(FormatText("GIF frame %d announces %d x %d pixels, more than its data can hold",
                                   frameNumber + 1, width, height));
            badFrame = true;
            continue;
        }
        if (!decoder) {
            progress.Fail("no GIF LZW decoder is installed");
            break;
        }
        // Pixels the data does not reach are transparent, or the background. Rows arrive in order
        // from the built-in decoder unless interlaced, so only the rest needs filling then.
        const uint8_t undecoded = transparent ? transparentIndex : backgroundIndex;
        const bool fillAfter = decoder == GifLzwDecode && !params.GifInterlaced;
        std::unique_ptr<uint8_t[]> indexBlock;
        try {
            indexBlock = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(pixels));
        } catch (const std::bad_alloc&) {
            progress.Fail(FormatText("not enough memory for a %d x %d GIF frame", width, height));
            break;
        }
        uint8_t* const indexes = indexBlock.get();
        if (!fillAfter) std::memset(indexes, undecoded, static_cast<size_t>(pixels));
        const int64_t before = in.Position();
        GifLzwOutcome outcome;
        if (decoder == GifLzwDecode) {
            outcome = GifLzwDecodeImage(in, height, width, indexes, params.GifInterlaced);
            if (fillAfter)
                std::memset(indexes + outcome.pixels, undecoded, static_cast<size_t>(pixels - outcome.pixels));
        } else {
            decoder(in, height, width, indexes, params.GifInterlaced);
            outcome.ending = in.Position() == before ? GifLzwOutcome::SetBack : GifLzwOutcome::EndCode;
            outcome.pixels = pixels;
            outcome.reason = "the GIF LZW decoder could not read the data";
        }
        if (in.Position() == before) {
            // Bad data: this frame is lost; its sub-blocks are skipped and the walk goes on.
            progress.Fail(FormatText("GIF frame %d: %s", frameNumber + 1, outcome.reason));
            in.ReadByte();
            SkipSubBlocks(in);
            badFrame = true;
            continue;
        }
        progress.Notify(70);
        if (progress.Cancelled()) break;

        const PixelFormatCode format = bilevel ? ie1g : params.NativePixelFormat ? ie8p : ie24RGB;
        if (!RowLengthFits(width, format) || !bitmap.Allocate(width, height, format)) {
            progress.Fail(FormatText("not enough memory for a %d x %d GIF frame", width, height));
            break;
        }
        std::unique_ptr<TIEBitmap> frameMask;
        if (!noMask && transparent) {
            frameMask = mask ? std::move(mask) : std::make_unique<TIEBitmap>();
            if (!frameMask->Allocate(width, height, ie8g)) {
                frameMask.reset();
            } else {
                frameMask->Fill(255);
            }
        }
        if (format == ie8p)
            for (int32_t i = 0; i < 256; ++i) bitmap.SetPaletteEntry(i, table.entries[static_cast<size_t>(i)]);
        bool anyTransparent = false;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* src = indexes + static_cast<size_t>(y) * static_cast<size_t>(width);
            uint8_t* row = bitmap.RowAddress(y);
            if (!row) break;
            switch (format) {
                case ie8p: std::memcpy(row, src, static_cast<size_t>(width)); break;
                case ie24RGB:
                    for (int32_t x = 0; x < width; ++x) {
                        const BgrColor c = table.entries[src[x]];
                        row[3 * x] = c.b;
                        row[3 * x + 1] = c.g;
                        row[3 * x + 2] = c.r;
                    }
                    break;
                default: {  // ie1g: index 1 is white
                    const int32_t bytes = (width + 7) / 8;
                    std::memset(row, 0, static_cast<size_t>(bytes));
                    for (int32_t x = 0; x < width; ++x)
                        if (src[x] == 1) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                    break;
                }
            }
            if (frameMask) {
                uint8_t* m = nullptr;
                for (int32_t x = 0; x < width; ++x) {
                    if (src[x] != transparentIndex) continue;
                    if (!m) m = frameMask->RowAddress(y);
                    if (!m) break;
                    m[x] = 0;
                    anyTransparent = true;
                }
            }
        }
        if (frameMask && anyTransparent) {
            frameMask->IsFullyOpaque = false;
            mask = std::move(frameMask);
        } else {
            mask.reset();
        }
        if (outcome.ending != GifLzwOutcome::EndCode && outcome.pixels < pixels) {
            const int64_t rows = outcome.pixels / width;
            progress.Fail(params.GifInterlaced
                              ? FormatText("GIF frame %d data ends after %lld of %lld pixels", frameNumber + 1,
                                           static_cast<long long>(outcome.pixels), static_cast<long long>(pixels))
                              : FormatText("GIF frame %d data ends at row %lld of %d", frameNumber + 1,
                                           static_cast<long long>(rows + 1), height));
        }
    }
    params.SetImageCount(frameCount);
    if (!progress.Cancelled()) progress.Notify(100);
}

// ---------------------------------------------------------------------------------------------
// The loader

namespace {

struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// Fills a rectangle of an ie24RGB canvas (clipped) with a colour and the same rectangle of its
// alpha plane with an alpha value.
void FillRect(TIEBitmap& canvas, const Rect& r, BgrColor color, uint8_t alpha) {
    const int32_t x0 = std::clamp(r.x, 0, canvas.Width()), x1 = std::clamp(r.x + r.width, 0, canvas.Width());
    const int32_t y0 = std::clamp(r.y, 0, canvas.Height()), y1 = std::clamp(r.y + r.height, 0, canvas.Height());
    if (x0 >= x1 || y0 >= y1) return;
    TIEBitmap* plane = canvas.AlphaPlane();
    for (int32_t y = y0; y < y1; ++y) {
        if (uint8_t* row = canvas.RowAddress(y))
            for (int32_t x = x0; x < x1; ++x) {
                row[3 * x] = color.b;
                row[3 * x + 1] = color.g;
                row[3 * x + 2] = color.r;
            }
        if (uint8_t* a = plane ? plane->RowAddress(y) : nullptr)
            std::memset(a + x0, alpha, static_cast<size_t>(x1 - x0));
    }
}

// Draws an ie24RGB frame onto the canvas at (left, top): pixels whose alpha is 0 leave the canvas
// as it is; the canvas alpha becomes the larger of its own and the frame's.
void DrawFrame(TIEBitmap& canvas, TIEBitmap& frame, int32_t left, int32_t top) {
    const int32_t x0 = std::max(left, 0), x1 = std::min<int64_t>(int64_t{left} + frame.Width(), canvas.Width());
    const int32_t y0 = std::max(top, 0), y1 = std::min<int64_t>(int64_t{top} + frame.Height(), canvas.Height());
    if (x0 >= x1 || y0 >= y1) return;
    TIEBitmap* frameAlpha = frame.HasAlphaPlane() ? frame.AlphaPlane() : nullptr;
    TIEBitmap* canvasAlpha = canvas.AlphaPlane();
    std::vector<uint8_t> alphaRow(static_cast<size_t>(frame.Width()), 255);
    for (int32_t y = y0; y < y1; ++y) {
        if (frameAlpha) {
            const uint8_t* fa = frameAlpha->RowAddress(y - top);
            if (!fa) return;
            std::memcpy(alphaRow.data(), fa, alphaRow.size());
        }
        const uint8_t* src = frame.RowAddress(y - top);
        uint8_t* dst = canvas.RowAddress(y);
        if (!src || !dst) return;
        for (int32_t x = x0; x < x1; ++x) {
            if (alphaRow[static_cast<size_t>(x - left)] == 0) continue;
            std::memcpy(dst + 3 * x, src + 3 * (x - left), 3);
        }
        if (uint8_t* a = canvasAlpha ? canvasAlpha->RowAddress(y) : nullptr)
            for (int32_t x = x0; x < x1; ++x) a[x] = std::max(a[x], alphaRow[static_cast<size_t>(x - left)]);
    }
    if (canvasAlpha) canvasAlpha->IsFullyOpaque = false;
}

// Enlarges the canvas to width x height keeping its content; the new area gets the colour and
// alpha 255.
bool Enlarge(TIEBitmap& canvas, int32_t width, int32_t height, BgrColor color) {
    const int32_t oldWidth = canvas.Width(), oldHeight = canvas.Height();
    if (oldWidth >= width && oldHeight >= height) return true;
    TIEBitmap larger;
    if (!larger.Allocate(std::max(width, oldWidth), std::max(height, oldHeight), ie24RGB)) return false;
    FillRect(larger, Rect{0, 0, larger.Width(), larger.Height()}, color, 255);
    TIEBitmap* oldAlpha = canvas.AlphaPlane();
    TIEBitmap* newAlpha = larger.AlphaPlane();
    std::vector<uint8_t> row(static_cast<size_t>(oldWidth) * 3);
    for (int32_t y = 0; y < oldHeight; ++y) {
        const uint8_t* src = canvas.RowAddress(y);
        uint8_t* dst = larger.RowAddress(y);
        if (src && dst) std::memcpy(dst, src, row.size());
        const uint8_t* a = oldAlpha ? oldAlpha->RowAddress(y) : nullptr;
        uint8_t* b = newAlpha ? newAlpha->RowAddress(y) : nullptr;
        if (a && b) std::memcpy(b, a, static_cast<size_t>(oldWidth));
    }
    larger.MoveTo(canvas);
    return true;
}

// True when every pixel of an ie24RGB image is black or white, so that ie1g holds it exactly.
bool OnlyBlackAndWhite(TIEBitmap& image) {
    const size_t bytes = static_cast<size_t>(image.Width()) * 3;
    for (int32_t y = 0; y < image.Height(); ++y) {
        const uint8_t* row = image.RowAddress(y);
        if (!row) return false;
        for (size_t i = 0; i < bytes; i += 3)
            if (!((row[i] == 0 && row[i + 1] == 0 && row[i + 2] == 0) ||
                  (row[i] == 255 && row[i + 1] == 255 && row[i + 2] == 255)))
                return false;
    }
    return true;
}

}  // namespace

void LoadGif(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress) {
    const int64_t start = stream.Position();
    const int32_t wanted = params.GifFrameIndex;
    if (paramsOnly) {
        TIEBitmap unused;
        std::unique_ptr<TIEBitmap> mask;
        int32_t count = 0;
        ReadGif(stream, unused, count, true, mask, true, progress, params);
        return;
    }
    // Frames after the first report their progress per frame, below.
    ProgressRecord frameProgress = progress;
    if (wanted >= 1) frameProgress.ProgressNotify = nullptr;

    TIEBitmap canvas;
    Rect previousRect;
    uint8_t previousDisposal = 0;
    int32_t count = 0;
    bool loaded = false;
    PixelFormatCode lastFormat = ie24RGB;
    auto deliver = [&](TIEBitmap& result) {
        if (&result != &bitmap && !bitmap.CopyFrom(result)) {
            progress.Fail("not enough memory for the GIF image");
            return false;
        }
        // A composed image goes back to the frame's own format only where that keeps every
        // colour: a bilevel frame over a coloured earlier frame stays in colour.
        if (&result == &canvas && lastFormat == ie1g && OnlyBlackAndWhite(bitmap)) bitmap.ConvertFormat(ie1g);
        loaded = true;
        return true;
    };
    const int64_t streamSize = stream.Size() - start;
    for (int32_t i = 0;; ++i) {
        stream.Seek(start, soBeginning);
        params.SelectFrame(i);
        // The first frame is read straight into the caller's buffer (a single-frame file then
        // needs no copy), unless that buffer lives in the platform bitmap.
        TIEBitmap scratch;
        const bool direct = i == 0 && bitmap.Location() != ieTBitmap;
        if (direct) bitmap.FreeStorage(true);
        TIEBitmap& frame = direct ? bitmap : scratch;
        std::unique_ptr<TIEBitmap> mask;
        // A damaged frame before the wanted one is left out of the composition instead of hiding
        // the frames after it; only the wanted frame's own failure fails the load.
        uint8_t earlierCancel = 0;
        std::string earlierReason;
        ProgressRecord earlierProgress = frameProgress;
        earlierProgress.CancelFlag = &earlierCancel;
        earlierProgress.FailureReason = &earlierReason;
        ReadGif(stream, frame, count, false, mask, false, i < wanted ? earlierProgress : frameProgress, params);
        if (frame.IsEmpty()) {
            if (i < wanted && i + 1 < count && !progress.Cancelled()) continue;
            break;  // no such frame, or it could not be read
        }
        const PixelFormatCode frameFormat = frame.Format();
        if (mask) frame.ReplaceAlphaPlane(std::move(mask));
        const int32_t screenWidth = std::max(params.GifScreenWidth, frame.Width());
        const int32_t screenHeight = std::max(params.GifScreenHeight, frame.Height());
        TIEBitmap* result = &frame;
        if (count > 1) {
            const int64_t screenPixels = int64_t{screenWidth} * screenHeight;
            if (!BodyAllocationAllowed(screenWidth, screenHeight, screenPixels / kMaxLzwRatio, streamSize)) {
                progress.Fail(FormatText("the GIF screen of %d x %d pixels is more than the file can fill",
                                         screenWidth, screenHeight));
                break;
            }
            if (previousDisposal == 2 && !canvas.IsEmpty())
                FillRect(canvas, previousRect, params.GifBackgroundColor, 0);
            if (canvas.IsEmpty()) {
                if (!canvas.Allocate(screenWidth, screenHeight, ie24RGB)) {
                    progress.Fail(FormatText("not enough memory for a %d x %d GIF screen", screenWidth, screenHeight));
                    break;
                }
                FillRect(canvas, Rect{0, 0, screenWidth, screenHeight}, params.GifBackgroundColor, 0);
            }
            if (!Enlarge(canvas, screenWidth, screenHeight, params.GifBackgroundColor)) {
                progress.Fail(FormatText("not enough memory for a %d x %d GIF screen", screenWidth, screenHeight));
                break;
            }
            if (frame.Format() != ie24RGB) frame.ConvertFormat(ie24RGB);
            DrawFrame(canvas, frame, params.GifOffsetX, params.GifOffsetY);
            previousRect = Rect{params.GifOffsetX, params.GifOffsetY, frame.Width(), frame.Height()};
            previousDisposal = params.GifDisposal;
            params.GifDisposal = 2;
            params.GifOffsetX = params.GifOffsetY = 0;
            params.PixelWidth = params.StoredWidth = canvas.Width();
            params.PixelHeight = params.StoredHeight = canvas.Height();
            result = &canvas;
        }
        lastFormat = frameFormat;
        // The result goes to the caller's buffer once, after the last frame read (a frame whose
        // data was cut short counts with the rows it has).
        const bool last = progress.Cancelled() || i + 1 >= count || i >= wanted;
        if (last && count >= 1 && !deliver(*result)) break;
        if (progress.Cancelled()) break;
        if (wanted >= 1 && count > 0) progress.Notify(static_cast<int32_t>(std::lround(i * 100.0 / count)));
        if (last) break;
    }
    // A frame that could not be read ends the loop early: what was composed before it stands.
    if (!loaded && !canvas.IsEmpty()) deliver(canvas);
    params.SelectFrame(wanted);
    params.SetImageCount(count);
    if (!loaded && !progress.Cancelled())
        progress.Fail(count == 0 ? "the GIF file holds no image" : "the GIF frame could not be read");
}

}  // namespace quirelle
