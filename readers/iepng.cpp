// Error handling. libpng reports errors through our error function, which records the message
// and jumps back with longjmp to the setjmp of Protected(), the one function every libpng call
// that can fail goes through. Between those two points there are only libpng's C frames and the
// small lambdas handed to Protected(), which own nothing with a destructor; the libpng objects,
// buffers and everything else that needs cleaning up live in the frames above, which the jump
// never crosses. The stream read function never lets a C++ exception into libpng: it keeps the
// exception and raises it again once libpng's objects are destroyed.
#include "readers/iepng.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "params/iereadlimits.h"
#include "platform/ieexception.h"

namespace quirelle {

namespace {

struct PngContext {
    TStream* stream = nullptr;
    char message[200] = {};
    bool shortRead = false;
    std::exception_ptr streamError;  // lives in the caller's frame, never between setjmp and longjmp
};

void OnError(png_structp png, png_const_charp message) {
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    if (ctx && !ctx->message[0]) std::snprintf(ctx->message, sizeof ctx->message, "%s", message ? message : "error");
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep data, png_size_t length) {
    auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
    int64_t got = -1;
    try {
        got = ctx->stream->Read(data, static_cast<int64_t>(length));
    } catch (...) {
        ctx->streamError = std::current_exception();
    }
    if (got < 0) png_error(png, "the stream could not be read");
    if (static_cast<png_size_t>(got) < length) {
        ctx->shortRead = true;
        png_error(png, "the file ends before the PNG data does");
    }
}

// The largest block libpng gets in one allocation. Its largest honest needs are a row (a million
// pixels of 16-bit RGBA is 8 MB) and inflated text or colour profiles; chunk lengths that only a
// hostile header states are refused here before any memory is taken (libpng then skips the chunk
// or fails).
constexpr png_alloc_size_t kMaxLibpngBlock = 32 * 1024 * 1024;

png_voidp OnAllocate(png_structp, png_alloc_size_t size) {
    return size > kMaxLibpngBlock ? nullptr : std::malloc(size);
}
void OnFree(png_structp, png_voidp block) { std::free(block); }

// Runs body; false when libpng raised an error inside it.
template <typename Body>
bool Protected(png_structp png, const Body& body) {
    if (setjmp(png_jmpbuf(png))) return false;
    body();
    return true;
}

// Owns the libpng read and info structures.
struct PngObjects {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngObjects() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Reports progress per row, calling the notifier only when the percentage changes.
void Report(ProgressRecord& progress, int32_t& last) {
    ++progress.UnitsDone;
    if (!progress.ProgressNotify) return;
    const auto percent = static_cast<int32_t>(std::nearbyint(progress.UnitsDone * progress.PercentPerUnit));
    if (percent != last) {
        last = percent;
        progress.Notify(percent);
    }
}

int32_t Dpi(png_uint_32 perMetre) {
    const double dpi = std::nearbyint(static_cast<double>(perMetre) / 100.0 * 2.54);
    if (!(dpi >= 1)) return DefaultDpi;
    return dpi > INT32_MAX ? INT32_MAX : static_cast<int32_t>(dpi);
}

// True when the stream's last 12 bytes are an IEND chunk. The position is kept.
bool EndsWithIend(TStream& stream) {
    static const uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    const int64_t start = stream.Position(), size = stream.Size();
    if (size - start < 8 + 25 + 12) return false;
    uint8_t tail[12];
    const bool found = ReadExactAt(stream, size - 12, tail, 12) && std::memcmp(tail, kIend, 12) == 0;
    stream.Seek(start, soBeginning);
    return found;
}

}  // namespace

void ReadPng(TStream& source, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress) {
    const bool whole = EndsWithIend(source);
    // libpng reads chunk headers and CRCs a few bytes at a time through a buffer, so that a file
    // stream is not asked for them one by one; image data of 4 KB and more goes past it.
    TIEBufferedReadStream stream(source, 4096);
    PngContext ctx;
    ctx.stream = &stream;
    PngObjects o;
    o.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &ctx, OnError, OnWarning, nullptr, OnAllocate, OnFree);
    if (o.png) o.info = png_create_info_struct(o.png);
    if (!o.png || !o.info) {
        progress.Fail("libpng could not be set up");
        return;
    }
    png_structp png = o.png;
    png_infop info = o.info;
    const int64_t dataStart = stream.Position();
    auto fail = [&](const char* fallback) {
        if (ctx.streamError) return;  // raised again below
        progress.Fail(ctx.message[0] ? std::string(ctx.message) : std::string(fallback));
    };
    auto rethrow = [&] {
        if (ctx.streamError) std::rethrow_exception(ctx.streamError);
    };

    png_set_read_fn(png, &ctx, OnRead);
    // libpng asks for image data this many bytes at a time and a short read fails the whole
    // request: small pieces keep the rows decoded before the point where a file was cut. A file
    // that ends with its IEND chunk is not cut, and gets libpng's usual pieces (each piece is one
    // call into zlib, and small ones cost some 10% of the decoding time).
    png_set_compression_buffer_size(png, whole ? 32768 : 1024);
    // libpng allocates a chunk's whole length before reading it, and a compressed text or profile
    // chunk's inflated size: a header claiming a gigabyte must not cost one (see OnAllocate).
    png_set_chunk_malloc_max(png, kMaxLibpngBlock);
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    if (!Protected(png, [&] { png_read_info(png, info); })) {
        fail("the PNG header could not be read");
        rethrow();
        return;
    }
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0, interlace = 0, compression = 0, filter = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colourType, &interlace, &compression, &filter);

    params.PngTextKeys.clear();
    params.PngTextValues.clear();
    png_textp texts = nullptr;
    int textCount = 0;
    if (png_get_text(png, info, &texts, &textCount) > 0 && texts) {
        for (int i = 0; i < textCount; ++i) {
            params.PngTextKeys.emplace_back(texts[i].key ? texts[i].key : "");
            // libpng gives international (iTXt) texts' length in itxt_length and 0 in text_length.
            const size_t length = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE ? texts[i].itxt_length : texts[i].text_length;
            params.PngTextValues.emplace_back(texts[i].text ? std::string(texts[i].text, length) : "");
        }
    }
    png_color_16p background = nullptr;
    if (png_get_bKGD(png, info, &background) && background)
        params.PngBackgroundColor = BgrColor{static_cast<uint8_t>(background->blue & 0xFF),
                                             static_cast<uint8_t>(background->green & 0xFF),
                                             static_cast<uint8_t>(background->red & 0xFF)};

    const bool native = params.NativePixelFormat && (depth == 8 || depth == 16) &&
                        (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_PALETTE);
    if (native) {
        if (depth == 16) png_set_swap(png);
    } else if (depth > 1) {
        if ((colourType == PNG_COLOR_TYPE_PALETTE && depth <= 8) || (colourType == PNG_COLOR_TYPE_GRAY && depth < 8))
            png_set_expand(png);
        if (depth == 16) png_set_strip_16(png);
        if (depth < 8) png_set_packing(png);
        if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
        png_set_bgr(png);
        // A transparency chunk becomes alpha (an expansion that costs a pass over every row, so
        // it is asked for only when there is one).
        if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_expand(png);
    }
    const int passes = png_set_interlace_handling(png);
    if (!Protected(png, [&] { png_read_update_info(png, info); })) {
        fail("the PNG header could not be read");
        rethrow();
        return;
    }
    const int channels = png_get_channels(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);

    params.SetImageCount(1);
    params.PixelWidth = params.StoredWidth = static_cast<int32_t>(width);
    params.PixelHeight = params.StoredHeight = static_cast<int32_t>(height);
    params.ChannelBits = depth;
    switch (colourType) {
        case PNG_COLOR_TYPE_RGB: params.ChannelCount = 3; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: params.ChannelCount = 2; break;
        case PNG_COLOR_TYPE_RGB_ALPHA: params.ChannelCount = 4; break;
        default: params.ChannelCount = 1; break;
    }
    png_uint_32 resX = 0, resY = 0;
    int unit = 0;
    if (!png_get_pHYs(png, info, &resX, &resY, &unit) || unit != PNG_RESOLUTION_METER) resX = resY = 0;
    params.SetResolutionX(Dpi(resX));
    params.SetResolutionY(Dpi(resY));
    params.ClearColorMap();
    png_colorp palette = nullptr;
    int paletteCount = 0;
    std::vector<BgrColor> colours;
    if (colourType == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(png, info, &palette, &paletteCount) && palette) {
        for (int i = 0; i < paletteCount; ++i) colours.push_back(BgrColor{palette[i].blue, palette[i].green, palette[i].red});
        params.SetColorMap(colours.data(), paletteCount);
    }
    params.PngInterlaced = interlace == PNG_INTERLACE_ADAM7;
    if (paramsOnly) return;

    PixelFormatCode format = ie24RGB;
    if (depth == 1 && colourType != PNG_COLOR_TYPE_PALETTE)
        format = ie1g;
    else if (native && colourType == PNG_COLOR_TYPE_GRAY)
        format = depth == 8 ? ie8g : ie16gray;
    else if (native)
        format = ie8p;
    // libpng's rows are at least 1/1032 of their inflated size in the file (deflate's best ratio):
    // a header announcing an image far larger than that is refused before anything is allocated.
    const int64_t remaining = std::max<int64_t>(0, stream.Size() - dataStart);
    const int64_t inflated = static_cast<int64_t>((uint64_t{rowBytes} + 1) * height);
    if (!RowLengthFits(width, format) || !BodyAllocationAllowed(width, height, inflated / 1032, remaining)) {
        progress.Fail(FormatText("the PNG header announces %u x %u pixels, more than the file holds", width, height));
        return;
    }
    if (!bitmap.Allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), format)) {
        progress.Fail(FormatText("not enough memory for a %u x %u image", width, height));
        return;
    }
    if (format == ie8p) {
        for (int i = 0; i < paletteCount && i < 256; ++i) bitmap.SetPaletteEntry(i, colours[static_cast<size_t>(i)]);
    }
    const auto w = static_cast<size_t>(width);
    const int32_t rowLength = bitmap.RowLength();
    TIEBitmap* alpha = nullptr;
    if (channels == 4) {
        alpha = bitmap.AlphaPlane();
        if (!alpha || alpha->Width() != static_cast<int32_t>(width) || alpha->Height() != static_cast<int32_t>(height)) {
            progress.Fail(FormatText("not enough memory for the alpha plane of a %u x %u image", width, height));
            return;
        }
        alpha->IsFullyOpaque = false;
    }
    // The white every row starts as, for rows (or interlace passes) the data never reaches.
    auto blankRow = [&](int32_t y) {
        if (uint8_t* row = bitmap.RowAddress(y))
            std::memset(row, format == ie8p ? 0 : 0xFF, static_cast<size_t>(rowLength));
        if (alpha)
            if (uint8_t* a = alpha->RowAddress(y)) std::memset(a, 255, w);
    };
    const bool interlaced = passes > 1;
    const bool onePalette = depth == 1 && colourType == PNG_COLOR_TYPE_PALETTE;
    // Four channels go through a work area (the whole image when interlaced, so that later passes
    // combine with earlier ones); 1-bit palette rows through a packed row; the rest straight into
    // the buffer, whose row layout is then libpng's.
    std::vector<uint8_t> work;
    if (channels == 4)
        work.assign(interlaced ? w * 4 * height : w * 4, 0xFF);
    else if (onePalette)
        work.assign(interlaced ? rowBytes * height : rowBytes, 0);
    else if (rowBytes > static_cast<size_t>(rowLength))
        work.assign(rowBytes, 0);
    if (interlaced && channels != 4)
        for (int32_t y = 0; y < static_cast<int32_t>(height); ++y) blankRow(y);
    // 1-bit images get no transformation, so their transparency chunk is applied here: the alpha
    // of index 0 and 1 (palette) or of the transparent gray level.
    uint8_t bitAlpha[2] = {255, 255};
    bool oneBitAlpha = false;
    if (depth == 1 && !alpha) {
        png_bytep trans = nullptr;
        int transCount = 0;
        png_color_16p transColour = nullptr;
        if (png_get_tRNS(png, info, &trans, &transCount, &transColour)) {
            if (colourType == PNG_COLOR_TYPE_PALETTE && trans) {
                for (int i = 0; i < 2 && i < transCount; ++i) bitAlpha[i] = trans[i];
            } else if (colourType == PNG_COLOR_TYPE_GRAY && transColour) {
                bitAlpha[transColour->gray & 1] = 0;
            }
            oneBitAlpha = bitAlpha[0] != 255 || bitAlpha[1] != 255;
        }
        if (oneBitAlpha) {
            alpha = bitmap.AlphaPlane();
            if (!alpha || alpha->Width() != static_cast<int32_t>(width) ||
                alpha->Height() != static_cast<int32_t>(height)) {
                progress.Fail(FormatText("not enough memory for the alpha plane of a %u x %u image", width, height));
                return;
            }
            alpha->IsFullyOpaque = false;
        }
    }
    BgrColor zero{}, one{};
    if (onePalette) {
        if (!colours.empty()) zero = colours[0];
        one = colours.size() > 1 ? colours[1] : zero;
    }

    progress.PercentPerUnit = 100.0 / (static_cast<double>(height) * passes);
    progress.UnitsDone = 0;
    int32_t lastPercent = -1;
    bool ok = true;
    int32_t failedRow = 0;
    for (int pass = 0; pass < passes && ok; ++pass) {
        for (int32_t y = 0; y < static_cast<int32_t>(height); ++y) {
            if (progress.Cancelled()) {
                ok = false;
                failedRow = y;
                break;
            }
            uint8_t* dst = bitmap.RowAddress(y);
            if (!dst) {
                progress.Fail("the image buffer cannot be written");
                return;
            }
            uint8_t* target = channels == 4 ? work.data() + (interlaced ? static_cast<size_t>(y) * w * 4 : 0)
                              : onePalette   ? work.data() + (interlaced ? static_cast<size_t>(y) * rowBytes : 0)
                              : work.empty() ? dst
                                             : work.data();
            if (!Protected(png, [&] { png_read_row(png, target, nullptr); })) {
                ok = false;
                failedRow = y;
                break;
            }
            if (channels == 4) {
                if (!interlaced || pass == passes - 1) {
                    uint8_t* a = alpha->RowAddress(y);
                    for (size_t x = 0; x < w; ++x) {
                        dst[3 * x] = target[4 * x], dst[3 * x + 1] = target[4 * x + 1], dst[3 * x + 2] = target[4 * x + 2];
                        a[x] = target[4 * x + 3];
                    }
                }
            } else if (onePalette) {
                for (size_t x = 0; x < w; ++x) {
                    const BgrColor& c = (target[x >> 3] & (0x80 >> (x & 7))) ? one : zero;
                    dst[3 * x] = c.b, dst[3 * x + 1] = c.g, dst[3 * x + 2] = c.r;
                }
            } else if (target != dst) {
                std::memcpy(dst, target, static_cast<size_t>(rowLength));
            }
            if (oneBitAlpha) {
                uint8_t* a = alpha->RowAddress(y);
                for (size_t x = 0; x < w; ++x) a[x] = bitAlpha[(target[x >> 3] >> (7 - (x & 7))) & 1];
            }
            Report(progress, lastPercent);
        }
    }
    if (!ok) {
        // Rows not reached are white; an interlaced image keeps what its earlier passes gave.
        if (channels == 4 && interlaced) {
            for (int32_t y = 0; y < static_cast<int32_t>(height); ++y) {
                uint8_t* dst = bitmap.RowAddress(y);
                uint8_t* a = alpha->RowAddress(y);
                const uint8_t* src = work.data() + static_cast<size_t>(y) * w * 4;
                if (!dst || !a) continue;
                for (size_t x = 0; x < w; ++x) {
                    dst[3 * x] = src[4 * x], dst[3 * x + 1] = src[4 * x + 1], dst[3 * x + 2] = src[4 * x + 2];
                    a[x] = src[4 * x + 3];
                }
            }
        } else if (!interlaced) {
            for (int32_t y = failedRow; y < static_cast<int32_t>(height); ++y) blankRow(y);
        }
        if (!progress.Cancelled()) {
            if (ctx.shortRead)
                progress.Fail(FormatText("PNG data ends at row %d of %u", failedRow + 1, height));
            else
                fail("the PNG data could not be decoded");
        }
        rethrow();
        return;
    }
    if (!Protected(png, [&] { png_read_end(png, nullptr); })) {
        fail("the end of the PNG file could not be read");
        rethrow();
        return;
    }
    // Native palette images: the transparency chunk gives the alpha plane.
    png_bytep trans = nullptr;
    int transCount = 0;
    if (format == ie8p && png_get_tRNS(png, info, &trans, &transCount, nullptr) && trans && transCount > 0) {
        TIEBitmap* plane = bitmap.AlphaPlane();
        if (plane) {
            plane->IsFullyOpaque = false;
            for (int32_t y = 0; y < static_cast<int32_t>(height); ++y) {
                const uint8_t* row = bitmap.RowAddress(y);
                uint8_t* a = plane->RowAddress(y);
                if (!row || !a) break;
                for (size_t x = 0; x < w; ++x) a[x] = row[x] < transCount ? trans[row[x]] : 255;
            }
        }
    }
}

}  // namespace quirelle
