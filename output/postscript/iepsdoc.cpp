/*
 * Writes PostScript Level 2 documents with DSC comments, one page per image. An image is either
 * encoded here as ASCII85 text of PackBits, CCITT fax or JPEG data, or its JPEG or CCITT data is
 * passed through unchanged, and it is scaled onto the paper by a page matrix. PsOpenDocument
 * writes the header and records in PsDocState where the "%%Pages:" field starts and where the last
 * page ends. PsAppendPageImage reads that count back, writes the page at the recorded end and only
 * then rewrites the count in place. PsCloseDocument writes the trailer at the last page end and
 * cuts off whatever lies beyond. Encoding needs no document state, so pages can be encoded ahead
 * and spooled to temporary files before they are appended.
 */
#include "output/postscript/iepsdoc.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "codecs/ieascii85.h"
#include "codecs/iepackbits.h"
#include "codecs/jpegfilt.h"
#include "codecs/tifccitt.h"
#include "image/ieutils.h"
#include "params/iecodings.h"
#include "params/iepagefit.h"
#include "params/ioparams.h"
#include "platform/ieclock.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"
#include "platform/ietext.h"

namespace quirelle {

namespace {

constexpr int64_t kInitialDataRoom = 8 * 1024 * 1024;
// The largest buffer used to copy stream or spooled data; a buffer is never bigger than the data,
// but always at least one byte, so that data() is valid even for empty input.
constexpr int64_t kCopyPiece = 196607;
// The longest line a DSC-conforming file may hold, line end not counted.
constexpr size_t kDscLineLength = 255;

// Encodes one block as ASCII85 text onto the memory stream and adds its digit count to total.
void WriteAscii85(TMemoryStream& output, const uint8_t* data, int32_t count, int64_t& total) {
    // An empty block writes nothing and leaves total unchanged.
    if (count <= 0) return;
    // The buffer is sized for the worst case of the encoding, so the encoder cannot write past it.
    std::vector<uint8_t> text(static_cast<size_t>(Ascii85MaxEncodedSize(count)));
    const uint8_t* source = data;
    uint8_t* destination = text.data();
    // The encoder adds the block's digit count to total; written is the number of text bytes it
    // produced.
    const int32_t written = EncodeAscii85Block(source, count, destination, total);
    output.WriteBuffer(text.data(), written);
}

// k follows CCITTFaxDecode's convention: PsEncodePageImage passes -1 for G4 (pure 2-D) and 1 for
// G3 (mixed 1-D and 2-D).
std::string FaxFilterLine(int32_t k, int32_t w, int32_t h) {
    return "currentfile /ASCII85Decode filter << /K " + DecimalText(k) + " /BlackIs1 true /Columns " + DecimalText(w) +
           " /Rows " + DecimalText(h) +
           " /EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false >> /CCITTFaxDecode filter";
}

// The coding a page really gets: 1-bit pages have no JPEG form and are coded as CCITT G3 2-D,
// as the PDF writer does (so is every other value beyond the named ones); colour pages are JPEG
// or RunLength (every other value).
PsCoding EffectiveCoding(TIEBitmap& buffer, const TIOParamsVals& params) {
    // Worked cases: a 1-bit page asking for Jpeg gets CcittG3, and a colour page asking for
    // CcittG4 gets RunLength.
    const auto coding = static_cast<PsCoding>(params.PsImageCoding);
    if (buffer.Format() == ie1g)
        return coding == PsCoding::RunLength || coding == PsCoding::CcittG4 ? coding : PsCoding::CcittG3;
    return coding == PsCoding::Jpeg ? PsCoding::Jpeg : PsCoding::RunLength;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text helpers

std::string DscText(std::string_view text, size_t room) {
    const std::string valid = ToValidUtf8(text);
    // The check runs on the repaired text, so a byte that ToValidUtf8 replaced makes the text
    // non-plain.
    const bool plain = std::all_of(valid.begin(), valid.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    if (plain) return valid.substr(0, room);

    std::string out = "(";
    for (size_t pos = 0; pos < valid.size();) {
        // One whole character at a time, so that a cut never splits one.
        size_t end = pos + 1;
        while (end < valid.size() && (static_cast<uint8_t>(valid[end]) & 0xC0) == 0x80) ++end;
        std::string piece;
        for (size_t i = pos; i < end; ++i) {
            const auto byte = static_cast<uint8_t>(valid[i]);
            if (byte == '(' || byte == ')' || byte == '\\') {
                piece += '\\';
                piece += static_cast<char>(byte);
            } else if (byte >= 0x20 && byte <= 0x7E) {
                piece += static_cast<char>(byte);
            } else {
                piece += '\\';
                // Three octal digits: the top two bits, the middle three, then the low three; a
                // line feed (0x0A) becomes "\012".
                piece += static_cast<char>('0' + (byte >> 6));
                piece += static_cast<char>('0' + ((byte >> 3) & 7));
                piece += static_cast<char>('0' + (byte & 7));
            }
        }
        // The +1 keeps room for ")"; the loop stops at the first piece that does not fit, so with
        // room 2 even the first character is dropped and the result is "()".
        if (out.size() + piece.size() + 1 > room) break;  // room for the closing parenthesis
        out += piece;
        pos = end;
    }
    // The string is closed even when no character fit.
    out += ')';
    return out;
}

void WriteTextLine(TStream& stream, const std::string& text) {
    std::string line = text;
    // Every DSC line ends with CR LF.
    line += "\r\n";
    stream.WriteBuffer(line.data(), static_cast<int64_t>(line.size()));
}

void CopyStream(TStream& target, TStream& source) {
    // Copying always starts at the source's beginning, whatever its position was; the source is
    // left at its end.
    source.SetPosition(0);
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<int64_t>(kCopyPiece, std::max<int64_t>(source.Size(), 1))));
    for (;;) {
        const int64_t n = source.Read(piece.data(), static_cast<int64_t>(piece.size()));
        // Only a read of zero or fewer bytes ends the copy; a short read just writes what it got
        // and reads again.
        if (n <= 0) break;
        target.WriteBuffer(piece.data(), n);
    }
}

std::string PsCreationDate(const std::tm& tm) {
    // tm_year counts from 1900, so 124 is written as 2024; tm_wday and tm_mon are passed as
    // indexes to the name helpers.
    return FormatText("%s %s %02d %02d:%02d:%02d %04d", EnglishDayName(tm.tm_wday), EnglishMonthName(tm.tm_mon),
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

// ---------------------------------------------------------------------------------------------
// Page fit

// ---------------------------------------------------------------------------------------------
// Image data

int64_t PsEncodeImageData(TMemoryStream& output, TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress) {
    const int32_t w = buffer.Width(), h = buffer.Height();
    const PsCoding coding = EffectiveCoding(buffer, params);
    int64_t total = 0;
    // Progress moves on per row; a height of 0 gives no percentage instead of dividing by zero.
    progress.PercentPerUnit = h > 0 ? 100.0 / h : 0;
    // The stream is emptied first, so it holds only this page's data, and total counts only its
    // digits.
    output.SetSize(0);
    output.SetPosition(0);

    if (buffer.Format() == ie1g) {
        // Bytes of a 1-bit row without its padding: a width of 10 gives 2.
        const int32_t rowBytes = (w + 7) / 8;
        if (coding == PsCoding::RunLength) {
            // All rows are joined without padding and packed as one block, read by a single
            // RunLengthDecode filter: w 10, h 3 gives 6 bytes.
            std::vector<uint8_t> block(static_cast<size_t>(rowBytes) * static_cast<size_t>(h));
            for (int32_t r = 0; r < h; ++r) {
                std::memcpy(block.data() + static_cast<size_t>(r) * rowBytes, buffer.RowAddress(r),
                            static_cast<size_t>(rowBytes));
                if (progress.ProgressNotify) progress.Notify(static_cast<int32_t>(r * progress.PercentPerUnit));
            }
            std::vector<uint8_t> packed(
                static_cast<size_t>(PackBitsMaxEncodedSize(static_cast<int64_t>(block.size()))));
            const int32_t n = EncodePackBits(block.data(), static_cast<int32_t>(block.size()), packed.data());
            WriteAscii85(output, packed.data(), n, total);
        } else {
            TMemoryStream fax;
            CcittEncoderState state;
            uint8_t dummyCancel = 0;
            // The encoder always gets a flag to watch, a local one when progress has none.
            uint8_t* cancel = progress.CancelFlag ? progress.CancelFlag : &dummyCancel;
            const bool g4 = coding == PsCoding::CcittG4;
            // The encoder reads whole 32-bit words of a row; the buffer's rows are padded to them.
            for (int32_t r = 0; r < h; ++r) {
                const uint8_t* row = buffer.RowAddress(r);
                if (g4)
                    CcittEncodeRowG4(row, w, fax, 1, cancel, state);
                else
                    CcittEncodeRowG3(row, w, fax, 1, cancel, state);
            }
            // After the last row, one more call with a null row, before the fax data is taken as a
            // whole.
            if (g4)
                CcittEncodeRowG4(nullptr, w, fax, 1, cancel, state);
            else
                CcittEncodeRowG3(nullptr, w, fax, 1, cancel, state);
            WriteAscii85(output, fax.Memory(), static_cast<int32_t>(fax.Size()), total);
        }
        return total;
    }

    if (coding == PsCoding::Jpeg) {
        // Colour JPEG: the whole stream as one ASCII85 block; the encoder reports progress and
        // watches the cancel flag itself.
        TMemoryStream jpeg;
        SaveJpegPage(jpeg, buffer, params, progress);
        // The data is copied from the JPEG stream into output as one ASCII85 block.
        WriteAscii85(output, jpeg.Memory(), static_cast<int32_t>(jpeg.Size()), total);
        return total;
    }

    // Colour: one PackBits block per row and colour plane, red, green, blue.
    std::vector<uint8_t> plane(static_cast<size_t>(w));
    // Sized for the worst case of packing w bytes, so it serves every plane of every row.
    std::vector<uint8_t> packed(static_cast<size_t>(PackBitsMaxEncodedSize(w)));
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* row = buffer.RowAddress(r);
        // A pixel's bytes are blue, green, red, so offsets 2, 1, 0 give the planes in the order of
        // the rstr, gstr and bstr procedures; each plane ends its own ASCII85 block because each
        // procedure opens fresh filters on currentfile and reads w bytes.
        for (int offset : {2, 1, 0}) {
            for (int32_t x = 0; x < w; ++x) plane[static_cast<size_t>(x)] = row[3 * x + offset];
            const int32_t n = EncodePackBits(plane.data(), w, packed.data());
            WriteAscii85(output, packed.data(), n, total);
        }
        if (progress.ProgressNotify) progress.Notify(static_cast<int32_t>(r * progress.PercentPerUnit));
    }
    return total;
}

PsPageImage PsEncodePageImage(TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress) {
    const int32_t w = buffer.Width(), h = buffer.Height();
    // The check comes before anything is encoded or written.
    if (w <= 0 || h <= 0) throw EIEException("The image has no pixels (width or height 0): no page was added.");
    const bool bilevel = buffer.Format() == ie1g;
    const PsCoding coding = EffectiveCoding(buffer, params);
    PsPageImage page;
    page.Width = w;
    page.Height = h;
    page.Setup.push_back(DecimalText(w) + " " + DecimalText(h) + " " + (bilevel ? "1" : "8"));
    // The image matrix maps the w by h samples onto the unit square; the page matrix then takes
    // that square onto the paper.
    page.Setup.push_back("[ " + DecimalText(w) + " 0 0 " + DecimalText(h) + " 0 0 ]");
    // The parameter set records the bits and channels this page is written with.
    params.ChannelBits = bilevel ? 1 : 8;
    params.ChannelCount = bilevel ? 1 : 3;
    TMemoryStream data;
    data.SetSize(kInitialDataRoom);
    page.DigitCount = PsEncodeImageData(data, buffer, params, progress);
    // Only the written bytes are copied, not the stream's whole size.
    page.Data.assign(data.Memory(), data.Memory() + data.Size());
    if (!bilevel) {
        if (coding == PsCoding::Jpeg) {
            page.Setup.push_back("currentfile /ASCII85Decode filter << >> /DCTDecode filter");
            // Gray JPEG data has one component per pixel.
            page.Setup.push_back(JpegPageColorModel(params.JpegColorModel) == 1 ? "false 1" : "false 3");
        } else {
            // Each string holds one row of one plane (w bytes), filled by its procedure for every
            // row.
            for (const char* name : {"/rstr ", "/gstr ", "/bstr "})
                page.Setup.push_back(name + DecimalText(w) + " string def");
            for (const char* name : {"rstr", "gstr", "bstr"})
                page.Setup.push_back(std::string("{currentfile /ASCII85Decode filter /RunLengthDecode filter ") + name +
                                     " readstring pop}");
            // "true 3": three data sources, one per colour plane, as the procedures above read
            // them.
            page.Setup.push_back("true 3");
        }
        page.Operator = "colorimage";
    } else {
        if (coding == PsCoding::RunLength)
            page.Setup.push_back("currentfile /ASCII85Decode filter /RunLengthDecode filter");
        else
            page.Setup.push_back(FaxFilterLine(coding == PsCoding::CcittG4 ? -1 : 1, w, h));
        page.Operator = "image";
    }
    return page;
}

PsPageImage PsPassthroughPageImage(const CompressedImage& image) {
    const int32_t w = image.Width, h = image.Height;
    if (w <= 0 || h <= 0) throw EIEException("The image has no pixels (width or height 0): no page was added.");
    PsPageImage page;
    page.Width = w;
    page.Height = h;
    std::string filter;
    switch (image.Type) {
        case CompressedImage::Kind::Jpeg: filter = "/DCTDecode filter"; break;
        case CompressedImage::Kind::Ccitt:
            // The fax parameters come from the compressed image itself, so the data is decoded as
            // it was coded.
            filter = "<< /K " + DecimalText(image.CcittK) + " /Columns " + DecimalText(w) + " /Rows " + DecimalText(h) +
                     (image.CcittBlackIs1 ? " /BlackIs1 true" : "") +
                     (image.CcittByteAlign ? " /EncodedByteAlign true" : "") + " >> /CCITTFaxDecode filter";
            break;
        case CompressedImage::Kind::PngFlate:
            throw EIEException("PNG data cannot pass through into PostScript Level 2.");
    }
    const int32_t components = image.Components;
    // Four components are CMYK, one is gray, and any other count is drawn as RGB.
    page.Setup.push_back(components == 1   ? "/DeviceGray setcolorspace"
                         : components == 4 ? "/DeviceCMYK setcolorspace"
                                           : "/DeviceRGB setcolorspace");
    std::string decode = "0 1";
    // One "0 1" pair per component, so three components give "0 1 0 1 0 1".
    for (int32_t i = 1; i < components; ++i) decode += " 0 1";
    // Inverted CMYK data gets "1 0" for each of its four components, reversing every value.
    if (image.InvertedCmyk) decode = "1 0 1 0 1 0 1 0";
    // The dictionary form of the image operator, its data source named inside the dictionary.
    page.Setup.push_back("<< /ImageType 1 /Width " + DecimalText(w) + " /Height " + DecimalText(h) +
                         " /BitsPerComponent " + DecimalText(image.BitsPerComponent) + " /Decode [" + decode +
                         "] /ImageMatrix [ " + DecimalText(w) + " 0 0 " + DecimalText(h) + " 0 0 ]");
    page.Setup.push_back("/DataSource currentfile /ASCII85Decode filter " + filter + " >>");
    page.Operator = "image";
    TMemoryStream text;
    // The limit keeps the int32 count and the ASCII85 text, about five bytes for every four,
    // within int32 range.
    if (image.Data.size() > static_cast<size_t>(INT32_MAX / 2))
        throw EIEException("The image data is too large for a PostScript page.");
    WriteAscii85(text, image.Data.data(), static_cast<int32_t>(image.Data.size()), page.DigitCount);
    page.Data.assign(text.Memory(), text.Memory() + text.Size());
    return page;
}

void PsSpoolPageImage(PsPageImage& page) {
    // Nothing for data spooled already or for a page without data.
    if (page.Spool || page.Data.empty()) return;
    TIETemporaryFileStream file("iepsimg");
    file.WriteBuffer(page.Data.data(), static_cast<int64_t>(page.Data.size()));
    page.SpooledBytes = static_cast<int64_t>(page.Data.size());
    // The file is kept only after the write succeeded; an exception from WriteBuffer leaves the
    // data in memory.
    page.Spool = file.CloseAndKeep();
    // Swapping with an empty vector frees the memory, which clear() would not do.
    std::vector<uint8_t>().swap(page.Data);
}

namespace {

// The lines that take the image's unit square (its first row at the top) onto its place on the
// page: scaled to fit the paper in its turned shape, at the top-left corner. Unturned pages keep
// the translate and scale lines they always had.
std::vector<std::string> PsPageMatrix(const PsPageImage& page, int32_t pageWidth, int32_t pageHeight,
                                      int32_t quarterTurns) {
    const int32_t turns = QuarterTurnsOf(quarterTurns);
    // Odd turns put the image across the paper, so its width and height swap for fitting: a 200 x
    // 100 image turned once fits as 100 x 200.
    const bool across = turns % 2 != 0;
    int32_t sw = 0, sh = 0;
    FitImageToPage(across ? page.Height : page.Width, across ? page.Width : page.Height, pageWidth, pageHeight, sw, sh);
    const std::string w = DecimalText(sw), h = DecimalText(sh), top = DecimalText(int64_t{pageHeight}),
                      bottom = DecimalText(int64_t{pageHeight} - sh);
    switch (turns) {
        // The translate to the top and the negative y scale put the image's first row at the top
        // edge.
        case 0: return {"0 " + top + " translate", w + " -" + h + " scale"};
        // One clockwise turn: x' = w(1 - y), y' = top - h x, so the first row (y 0) runs down the
        // right edge of the placed area, from (w, top).
        case 1: return {"[0 -" + h + " -" + w + " 0 " + w + " " + top + "] concat"};
        // A half turn: x' = w(1 - x), y' = bottom + h y, so the first row lies along the bottom
        // edge, mirrored left to right.
        case 2: return {"[-" + w + " 0 0 " + h + " " + w + " " + bottom + "] concat"};
        // Three turns: x' = w y, y' = bottom + h x, so the first row runs up the left edge.
        default: return {"[0 " + h + " " + w + " 0 0 " + bottom + "] concat"};
    }
}

// Copies the spooled data into the document in pieces.
void CopySpooledData(TStream& stream, const PsPageImage& page) {
    TIEWideFileStream spool(page.Spool->Path(), OpenRead);
    // A spool file whose size differs from the recorded one is refused rather than copied.
    if (spool.Size() != page.SpooledBytes)
        throw EIEException("The spooled image data of a page has changed (" + page.Spool->Path().string() + ").");
    std::vector<uint8_t> piece(
        static_cast<size_t>(std::min<int64_t>(kCopyPiece, std::max<int64_t>(page.SpooledBytes, 1))));
    // Exactly SpooledBytes are copied, piece by piece, so a page never needs all its data in
    // memory at once.
    for (int64_t left = page.SpooledBytes; left > 0;) {
        const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(piece.size()));
        spool.ReadBuffer(piece.data(), n);
        stream.WriteBuffer(piece.data(), n);
        left -= n;
    }
}

}  // namespace

void PsWritePageImage(TStream& stream, const PsPageImage& page, int32_t pageHeight, int32_t pageWidth,
                      int32_t pageNumber, int32_t quarterTurns = 0) {
    // The page's label and its ordinal are both its number.
    WriteTextLine(stream, "%%Page: " + DecimalText(pageNumber) + " " + DecimalText(pageNumber));
    for (const std::string& line : PsPageMatrix(page, pageWidth, pageHeight, quarterTurns)) WriteTextLine(stream, line);
    for (const std::string& line : page.Setup) WriteTextLine(stream, line);
    // %%BeginData gives the count of ASCII85 digits, not the byte length of the text.
    WriteTextLine(stream, "%%BeginData:      " + DecimalText(page.DigitCount) + " ASCII Bytes");
    // The operator line comes just before the data because the setup's filters read the data that
    // follows it through currentfile.
    WriteTextLine(stream, page.Operator);
    if (!page.Data.empty())
        stream.WriteBuffer(page.Data.data(), static_cast<int64_t>(page.Data.size()));
    else if (page.Spool)
        CopySpooledData(stream, page);
    WriteTextLine(stream, "%%EndData");
    WriteTextLine(stream, "showpage");
}

void PsWritePageBody(TStream& stream, TIEBitmap& buffer, TIOParamsVals& params, int32_t pageHeight, int32_t pageWidth,
                     int32_t pageNumber, ProgressRecord& progress) {
    PsWritePageImage(stream, PsEncodePageImage(buffer, params, progress), pageHeight, pageWidth, pageNumber);
}

// ---------------------------------------------------------------------------------------------
// Document

std::unique_ptr<PsDocState> PsOpenDocument(TStream& file, TIOParamsVals& params, const std::tm& created) {
    auto state = std::make_unique<PsDocState>();
    TIEBufferedWriteStream stream(file);
    WriteTextLine(stream, "%!PS-Adobe-3.0");
    WriteTextLine(stream, "%%Creator: Quirelle");
    const std::string titleKey = "%%Title: ";
    WriteTextLine(stream, titleKey + DscText(params.PsDocTitle, kDscLineLength - titleKey.size()));
    WriteTextLine(stream, "%%CreationDate: " + PsCreationDate(created));
    WriteTextLine(stream, "%%DocumentData: Clean7Bit");
    WriteTextLine(stream, "%%LanguageLevel: 2");
    // The position of "%%Pages:" is kept so that each append can read the count and rewrite it;
    // the count is six characters wide, so rewriting never moves anything after it.
    state->PagesLinePos = stream.Position();
    WriteTextLine(stream, "%%Pages: " + PaddedDecimal(0, 6));
    WriteTextLine(stream, "%%BoundingBox: 0 0 " + DecimalText(int64_t{params.PsMediaWidth} - 1) + " " +
                              DecimalText(int64_t{params.PsMediaHeight} - 1));
    WriteTextLine(stream, "%%EndComments");
    // The first page is written where the header ends.
    state->PageEndPos = stream.Position();
    // Finish writes the buffered header to the file before the state is returned.
    stream.Finish();
    return state;
}

void PsAppendPageImage(PsDocState& state, TStream& stream, const PsPageImage& image, int32_t mediaWidth,
                       int32_t mediaHeight, int32_t quarterTurns) {
    stream.Seek(state.PagesLinePos, soBeginning);
    char line[15] = {};
    // Fifteen bytes: "%%Pages: " (nine) and the six-character count field.
    const int64_t got = stream.Read(line, 15);
    int64_t n = 1;
    if (got == 15) {
        std::string field(line + 9, 6);
        const size_t first = field.find_first_not_of(' ');
        const size_t last = field.find_last_not_of(' ');
        field = first == std::string::npos ? "" : field.substr(first, last - first + 1);
        int64_t parsed = 0;
        const auto result = std::from_chars(field.data(), field.data() + field.size(), parsed);
        // The count is taken only when the trimmed field is wholly a number.
        if (!field.empty() && result.ec == std::errc() && result.ptr == field.data() + field.size()) n = parsed;
    }
    if (n >= kPsMaxPages)
        throw EIEException(
            "The document already has 999999 pages, the most a PostScript document can count: no page was added.");

    // The page is written first and counted once it is complete. A page that fails part way
    // (an encoder error, a full disk) is cut off again, so the document keeps its earlier pages,
    // its count and a place for the trailer: ending it still gives a valid file.
    stream.Seek(state.PageEndPos, soBeginning);
    try {
        {
            TIEBufferedWriteStream page(stream);
            PsWritePageImage(page, image, mediaHeight, mediaWidth, static_cast<int32_t>(n + 1), quarterTurns);
            // Finish writes the buffered page out before the end of the page is measured.
            page.Finish();
        }
        const int64_t pageEnd = stream.Position();
        stream.Seek(state.PagesLinePos, soBeginning);
        const std::string pages = "%%Pages: " + PaddedDecimal(n + 1, 6);
        // The new count has the same width as the old one, so the pages after it stay where they
        // are.
        stream.WriteBuffer(pages.data(), static_cast<int64_t>(pages.size()));
        state.PageEndPos = pageEnd;
    } catch (...) {
        try {
            // The document is cut back to the end of its previous page; a failure to cut is
            // ignored and the first exception is rethrown.
            stream.SetSize(state.PageEndPos);
        } catch (...) {
            // The trailer written at the end still marks where the document stops.
        }
        throw;
    }
}

void PsAppendPage(PsDocState& state, TStream& stream, TIEBitmap& buffer, TIOParamsVals& params,
                  ProgressRecord& progress) {
    if (buffer.Width() <= 0 || buffer.Height() <= 0)
        throw EIEException("The image has no pixels (width or height 0): no page was added.");
    PsAppendPageImage(state, stream, PsEncodePageImage(buffer, params, progress), params.PsMediaWidth,
                      params.PsMediaHeight);
}

void PsCloseDocument(std::unique_ptr<PsDocState>& state, TStream& stream) {
    if (!state) return;
    const int64_t end = state->PageEndPos;
    // The state is freed before the trailer is written, so even if writing fails it is gone and a
    // second close does nothing.
    state.reset();
    stream.Seek(end, soBeginning);
    WriteTextLine(stream, "%%Trailer");
    WriteTextLine(stream, "%%EOF");
    // Nothing may follow the trailer, not even the remains of a page that failed.
    const int64_t written = stream.Position();
    // The stream is cut only when something lies beyond the trailer.
    if (stream.Size() > written) stream.SetSize(written);
}

void PsWriteSinglePage(TStream& stream, TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress) {
    // The check comes before the header, so an empty image writes nothing at all.
    if (buffer.Width() <= 0 || buffer.Height() <= 0)
        throw EIEException("The image has no pixels (width or height 0): no page was added.");
    // A single-page document is the whole sequence of open, append and close on one stream.
    std::unique_ptr<PsDocState> state = PsOpenDocument(stream, params, DocumentDate());
    PsAppendPage(*state, stream, buffer, params, progress);
    PsCloseDocument(state, stream);
}

}  // namespace quirelle
