#include "output/pdf/iepdfpages.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codecs/iepackbits.h"
#include "codecs/jpegfilt.h"
#include "codecs/tifccitt.h"
#include "codecs/tiflzw.h"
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

std::unique_ptr<TIEPDFNameObject> Name(const char* value) { return std::make_unique<TIEPDFNameObject>(value); }
std::unique_ptr<TIEPDFNumericObject> Number(double value) { return std::make_unique<TIEPDFNumericObject>(value); }

// Collects the output of the TIFF-flavour LZW encoder hook; the hook of the parameter set is used,
// and the built-in encoder when the set holds none.
class LzwCollector {
public:
    explicit LzwCollector(TIOParamsVals& params)
        : encode_(params.TiffLzwEncoder ? params.TiffLzwEncoder
                  : DefTiffLzwEncoder   ? DefTiffLzwEncoder
                                        : TiffLzwEncode) {}
    ~LzwCollector() {
        if (state_) {
            try {
                encode_(nullptr, 0, out_, &state_);
            } catch (...) {
            }
        }
    }
    void Add(const uint8_t* bytes, int32_t count) { encode_(bytes, count, out_, &state_); }
    std::vector<uint8_t> Finish() {
        encode_(nullptr, 0, out_, &state_);
        state_ = nullptr;
        return out_.Bytes();
    }

private:
    TiffLzwEncodeHook encode_;
    TMemoryStream out_;
    void* state_ = nullptr;
};

// The filter an image stream's data went through.
enum class Filter { None, RunLength, Ccitt, Lzw, Dct, Flate };

void AddFilterEntries(TIEPDFDictionaryObject& dict, Filter filter, int32_t k, int32_t w, int32_t h) {
    switch (filter) {
        case Filter::None: break;
        case Filter::RunLength: {
            auto names = std::make_unique<TIEPDFArrayObject>();
            names->Add(Name("RunLengthDecode"));
            dict.Add("Filter", std::move(names));
            break;
        }
        case Filter::Ccitt: {
            dict.Add("Filter", Name("CCITTFaxDecode"));
            auto parms = std::make_unique<TIEPDFDictionaryObject>();
            parms->Add("K", Number(k));
            parms->Add("BlackIs1", std::make_unique<TIEPDFBooleanObject>(true));
            parms->Add("Columns", Number(w));
            parms->Add("Rows", Number(h));
            parms->Add("EndOfLine", std::make_unique<TIEPDFBooleanObject>(false));
            parms->Add("Uncompressed", std::make_unique<TIEPDFBooleanObject>(true));
            parms->Add("EncodedByteAlign", std::make_unique<TIEPDFBooleanObject>(false));
            parms->Add("EndOfBlock", std::make_unique<TIEPDFBooleanObject>(false));
            dict.Add("DecodeParms", std::move(parms));
            break;
        }
        case Filter::Lzw: dict.Add("Filter", Name("LZWDecode")); break;
        case Filter::Dct: dict.Add("Filter", Name("DCTDecode")); break;
        case Filter::Flate: dict.Add("Filter", Name("FlateDecode")); break;
    }
}

// PNG predictor parameters of Flate data whose rows start with a PNG filter byte.
std::unique_ptr<TIEPDFDictionaryObject> PngPredictorParms(int32_t colors, int32_t bits, int32_t columns) {
    auto parms = std::make_unique<TIEPDFDictionaryObject>();
    parms->Add("Predictor", Number(15));
    parms->Add("Colors", Number(colors));
    parms->Add("BitsPerComponent", Number(bits));
    parms->Add("Columns", Number(columns));
    return parms;
}

// zlib compression of a block built row by row; deterministic for the same rows.
class FlateCollector {
public:
    // The fastest level by default: on scans and photos it gives nearly the size of the default
    // level in a third of the time.
    explicit FlateCollector(int level = 1) {
        if (deflateInit(&z_, level) != Z_OK) throw EIEException("Flate compression could not start (zlib).");
    }
    ~FlateCollector() { deflateEnd(&z_); }
    FlateCollector(const FlateCollector&) = delete;
    FlateCollector& operator=(const FlateCollector&) = delete;
    void Add(const uint8_t* bytes, size_t count) { Run(bytes, count, Z_NO_FLUSH); }
    std::vector<uint8_t> Finish() {
        Run(nullptr, 0, Z_FINISH);
        out_.resize(used_);
        return std::move(out_);
    }

private:
    void Run(const uint8_t* bytes, size_t count, int flush) {
        z_.next_in = const_cast<Bytef*>(bytes);
        z_.avail_in = static_cast<uInt>(count);
        for (;;) {
            if (out_.size() - used_ < 65536) out_.resize(std::max<size_t>(out_.size() * 2, used_ + 65536));
            z_.next_out = out_.data() + used_;
            z_.avail_out = static_cast<uInt>(std::min<size_t>(out_.size() - used_, 1u << 30));
            const size_t before = z_.avail_out;
            const int result = deflate(&z_, flush);
            used_ += before - z_.avail_out;
            if (result == Z_STREAM_END) return;
            if (result != Z_OK && result != Z_BUF_ERROR) throw EIEException("Flate compression failed (zlib).");
            if (flush == Z_NO_FLUSH && z_.avail_in == 0) return;
        }
    }
    z_stream z_{};
    std::vector<uint8_t> out_;
    size_t used_ = 0;
};

// Chooses and applies the PNG filter that leaves the smallest sum of absolute byte values (the
// usual rule of PNG encoders) to one row of bpp-byte pixels; out gets the filter byte and the
// filtered row. The five sums are taken in one pass without branches, then the chosen filter is
// applied in a second.
void PngFilterRow(const uint8_t* row, const uint8_t* above, size_t length, size_t bpp, std::vector<uint8_t>& out) {
    auto left = [&](size_t i) -> int { return i >= bpp ? row[i - bpp] : 0; };
    auto up = [&](size_t i) -> int { return above ? above[i] : 0; };
    auto upLeft = [&](size_t i) -> int { return above && i >= bpp ? above[i - bpp] : 0; };
    auto paeth = [](int a, int b, int c) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    };
    auto magnitude = [](int v) -> uint32_t {
        const uint8_t b = static_cast<uint8_t>(v);
        return b < 128 ? b : 256u - b;
    };
    uint64_t sums[5] = {0, 0, 0, 0, 0};
    for (size_t i = 0; i < length; ++i) {
        const int x = row[i], a = left(i), b = up(i), c = upLeft(i);
        sums[0] += magnitude(x);
        sums[1] += magnitude(x - a);
        sums[2] += magnitude(x - b);
        sums[3] += magnitude(x - ((a + b) >> 1));
        sums[4] += magnitude(x - paeth(a, b, c));
    }
    // Without a row above, Up, Average and Paeth are None or Sub again.
    const int candidates = above ? 5 : 2;
    int best = 0;
    for (int t = 1; t < candidates; ++t)
        if (sums[t] < sums[best]) best = t;
    out.resize(length + 1);
    out[0] = static_cast<uint8_t>(best);
    uint8_t* o = out.data() + 1;
    switch (best) {
        case 0: std::memcpy(o, row, length); break;
        case 1:
            for (size_t i = 0; i < length; ++i) o[i] = static_cast<uint8_t>(row[i] - left(i));
            break;
        case 2:
            for (size_t i = 0; i < length; ++i) o[i] = static_cast<uint8_t>(row[i] - up(i));
            break;
        case 3:
            for (size_t i = 0; i < length; ++i) o[i] = static_cast<uint8_t>(row[i] - ((left(i) + up(i)) >> 1));
            break;
        default:
            for (size_t i = 0; i < length; ++i) o[i] = static_cast<uint8_t>(row[i] - paeth(left(i), up(i), upLeft(i)));
            break;
    }
}

// The 1-bit image stream's data for a coding.
std::vector<uint8_t> BilevelData(TIEBitmap& buffer, PdfCoding coding, TIOParamsVals& params, ProgressRecord& progress,
                                 Filter& filter) {
    const int32_t w = buffer.Width(), h = buffer.Height();
    const size_t rowBytes = static_cast<size_t>((w + 7) / 8);
    auto rows = [&] {
        std::vector<uint8_t> block(rowBytes * static_cast<size_t>(h));
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(block.data() + rowBytes * static_cast<size_t>(y), buffer.RowAddress(y), rowBytes);
        return block;
    };
    switch (coding) {
        case PdfCoding::RunLength: {
            const std::vector<uint8_t> block = rows();
            std::vector<uint8_t> packed(
                static_cast<size_t>(PackBitsMaxEncodedSize(static_cast<int64_t>(block.size()))));
            packed.resize(
                static_cast<size_t>(EncodePackBits(block.data(), static_cast<int32_t>(block.size()), packed.data())));
            filter = Filter::RunLength;
            return packed;
        }
        case PdfCoding::CcittG4:
        case PdfCoding::CcittG3: {
            TMemoryStream fax;
            CcittEncoderState state;
            const bool g4 = coding == PdfCoding::CcittG4;
            for (int32_t y = 0; y < h; ++y) {
                if (g4)
                    CcittEncodeRowG4(buffer.RowAddress(y), w, fax, 1, progress.CancelFlag, state);
                else
                    CcittEncodeRowG3(buffer.RowAddress(y), w, fax, 1, progress.CancelFlag, state);
            }
            if (g4)
                CcittEncodeRowG4(nullptr, w, fax, 1, progress.CancelFlag, state);
            else
                CcittEncodeRowG3(nullptr, w, fax, 1, progress.CancelFlag, state);
            filter = Filter::Ccitt;
            return fax.Bytes();
        }
        case PdfCoding::Lzw: {
            LzwCollector lzw(params);
            for (int32_t y = 0; y < h; ++y) lzw.Add(buffer.RowAddress(y), static_cast<int32_t>(rowBytes));
            filter = Filter::Lzw;
            return lzw.Finish();
        }
        case PdfCoding::Flate: {
            // Predictors do not help 1-bit rows; plain Flate.
            FlateCollector flate;
            for (int32_t y = 0; y < h; ++y) flate.Add(buffer.RowAddress(y), rowBytes);
            filter = Filter::Flate;
            return flate.Finish();
        }
        default: return rows();
    }
}

// The colour image stream's data for a coding, as red, green, blue samples.
std::vector<uint8_t> ColourData(TIEBitmap& buffer, PdfCoding coding, TIOParamsVals& params, ProgressRecord& progress,
                                Filter& filter) {
    const int32_t w = buffer.Width(), h = buffer.Height();
    const size_t rowBytes = static_cast<size_t>(w) * 3;
    if (coding == PdfCoding::Lzw) {
        LzwCollector lzw(params);
        std::vector<uint8_t> scratch(rowBytes);
        for (int32_t y = 0; y < h; ++y) {
            CopySwapRB(scratch.data(), buffer.RowAddress(y), w);
            lzw.Add(scratch.data(), static_cast<int32_t>(rowBytes));
        }
        filter = Filter::Lzw;
        return lzw.Finish();
    }
    if (coding == PdfCoding::Flate) {
        // Each row through the PNG filter that suits it best, then zlib.
        FlateCollector flate;
        std::vector<uint8_t> rgb(rowBytes), previous(rowBytes), filtered;
        for (int32_t y = 0; y < h; ++y) {
            CopySwapRB(rgb.data(), buffer.RowAddress(y), w);
            PngFilterRow(rgb.data(), y > 0 ? previous.data() : nullptr, rowBytes, 3, filtered);
            flate.Add(filtered.data(), filtered.size());
            rgb.swap(previous);
            if (progress.CancelFlag && *progress.CancelFlag) break;
        }
        filter = Filter::Flate;
        return flate.Finish();
    }
    if (coding == PdfCoding::Jpeg) {
        // The encoder reports progress and watches the cancel flag itself.
        TMemoryStream jpeg;
        SaveJpegPage(jpeg, buffer, params, progress);
        filter = Filter::Dct;
        return jpeg.Bytes();
    }
    // Every other coding: the rows as red, green, blue samples without a filter.
    std::vector<uint8_t> data(rowBytes * static_cast<size_t>(h));
    for (int32_t y = 0; y < h; ++y)
        CopySwapRB(data.data() + rowBytes * static_cast<size_t>(y), buffer.RowAddress(y), w);
    return data;
}

}  // namespace

namespace {

// A resources dictionary that pages share: "ProcSet" [/PDF /ImageB ] (whatever the pages hold) and
// an empty "XObject" dictionary, which xobjects gets.
std::unique_ptr<TIEPDFDictionaryObject> SharedResources(TIEPDFDictionaryObject*& xobjects) {
    auto resources = std::make_unique<TIEPDFDictionaryObject>();
    resources->Shared = true;
    auto procSet = std::make_unique<TIEPDFArrayObject>();
    procSet->Add(Name("PDF"));
    procSet->Add(Name("ImageB"));
    resources->Add("ProcSet", std::move(procSet));
    auto dict = std::make_unique<TIEPDFDictionaryObject>();
    xobjects = dict.get();
    resources->Add("XObject", std::move(dict));
    return resources;
}

}  // namespace

std::unique_ptr<PdfDocState> PdfOpenDocument(PdfConformance conformance) {
    auto state = std::make_unique<PdfDocState>();
    state->Conformance = conformance;
    state->Catalog = CreateCatalog(state->Objects);
    state->Resources = SharedResources(state->XObjects);
    AddIndirect(state->Objects, *state->Resources);
    return state;
}

PdfPageImage PdfEncodePageImage(TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress) {
    const int32_t w = buffer.Width(), h = buffer.Height();
    if (w <= 0 || h <= 0) throw EIEException("The image has no pixels (width or height 0): no page was added.");
    const bool bilevel = buffer.Format() == ie1g;
    params.ChannelBits = bilevel ? 1 : 8;
    params.ChannelCount = bilevel ? 1 : 3;

    // Codes above the last coding name none: such pages are written without compression.
    PdfCoding coding = PdfCodingOf(params.PdfImageCoding);
    if (bilevel && coding == PdfCoding::Jpeg) {
        // 1-bit pages have no JPEG form: CCITT G3 2-D instead, for this and later pages.
        coding = PdfCoding::CcittG3;
        params.PdfImageCoding = CodingCode(coding);
    }
    Filter filter = Filter::None;
    std::vector<uint8_t> data = bilevel ? BilevelData(buffer, coding, params, progress, filter)
                                        : ColourData(buffer, coding, params, progress, filter);
    auto image = std::make_unique<TIEPDFStreamObject>(std::move(data));
    TIEPDFDictionaryObject& dict = image->Dictionary();
    AddFilterEntries(dict, filter, coding == PdfCoding::CcittG4 ? -1 : 1, w, h);
    if (filter == Filter::Flate && !bilevel) dict.Add("DecodeParms", PngPredictorParms(3, 8, w));
    const bool grayJpeg = filter == Filter::Dct && JpegPageColorModel(params.JpegColorModel) == 1;
    dict.Add("ColorSpace", Name(bilevel || grayJpeg ? "DeviceGray" : "DeviceRGB"));
    dict.Add("BitsPerComponent", Number(bilevel ? 1 : 8));
    dict.Insert(0, "Type", Name("XObject"));
    dict.Insert(1, "Subtype", Name("Image"));
    dict.Add("Width", Number(w));
    dict.Add("Height", Number(h));
    image->SpoolToTempFile();
    return PdfPageImage{w, h, std::move(image)};
}

PdfPageImage PdfPassthroughPageImage(CompressedImage source, const std::filesystem::path& sourceFile) {
    const int32_t w = source.Width, h = source.Height;
    if (w <= 0 || h <= 0) throw EIEException("The image has no pixels (width or height 0): no page was added.");
    const int64_t length = static_cast<int64_t>(source.Data.size());
    auto image = std::make_unique<TIEPDFStreamObject>(std::move(source.Data));
    TIEPDFDictionaryObject& dict = image->Dictionary();
    dict.Add("Type", Name("XObject"));
    dict.Add("Subtype", Name("Image"));
    switch (source.Type) {
        case CompressedImage::Kind::Jpeg: dict.Add("Filter", Name("DCTDecode")); break;
        case CompressedImage::Kind::Ccitt: {
            dict.Add("Filter", Name("CCITTFaxDecode"));
            auto parms = std::make_unique<TIEPDFDictionaryObject>();
            parms->Add("K", Number(source.CcittK));
            parms->Add("Columns", Number(w));
            parms->Add("Rows", Number(h));
            if (source.CcittBlackIs1) parms->Add("BlackIs1", std::make_unique<TIEPDFBooleanObject>(true));
            if (source.CcittByteAlign) parms->Add("EncodedByteAlign", std::make_unique<TIEPDFBooleanObject>(true));
            dict.Add("DecodeParms", std::move(parms));
            break;
        }
        case CompressedImage::Kind::PngFlate:
            dict.Add("Filter", Name("FlateDecode"));
            dict.Add("DecodeParms", PngPredictorParms(source.Components, source.BitsPerComponent, w));
            break;
    }
    if (!source.Palette.empty()) {
        auto indexed = std::make_unique<TIEPDFArrayObject>();
        indexed->Add(Name("Indexed"));
        indexed->Add(Name("DeviceRGB"));
        indexed->Add(Number(static_cast<double>(source.Palette.size() / 3) - 1));
        indexed->Add(
            std::make_unique<TIEPDFStringObject>(std::string(source.Palette.begin(), source.Palette.end()), true));
        dict.Add("ColorSpace", std::move(indexed));
    } else {
        dict.Add("ColorSpace", Name(source.Components == 1   ? "DeviceGray"
                                    : source.Components == 4 ? "DeviceCMYK"
                                                             : "DeviceRGB"));
    }
    dict.Add("BitsPerComponent", Number(source.BitsPerComponent));
    if (source.InvertedCmyk) {
        auto decode = std::make_unique<TIEPDFArrayObject>();
        for (int i = 0; i < 4; ++i) {
            decode->Add(Number(1));
            decode->Add(Number(0));
        }
        dict.Add("Decode", std::move(decode));
    }
    dict.Add("Width", Number(w));
    dict.Add("Height", Number(h));
    if (!sourceFile.empty() && source.DataOffset >= 0)
        image->KeepInFile(sourceFile, source.DataOffset, length);
    else
        image->SpoolToTempFile();
    return PdfPageImage{w, h, std::move(image)};
}

namespace {

// The matrix that takes the image's unit square (its first row at the top) onto its place on a
// mediaWidth x mediaHeight paper: scaled to fit in its turned shape, at the top-left corner; as it
// is, or turned a quarter clockwise (its top along the right edge), half, or three quarters.
std::array<int64_t, 6> ImageMatrix(int32_t imageWidth, int32_t imageHeight, int32_t mediaWidth, int32_t mediaHeight,
                                   int32_t quarterTurns) {
    const int32_t turns = QuarterTurnsOf(quarterTurns);
    const bool across = turns % 2 != 0;
    int32_t sw = 0, sh = 0;
    FitImageToPage(across ? imageHeight : imageWidth, across ? imageWidth : imageHeight, mediaWidth, mediaHeight, sw,
                   sh);
    const int64_t w = sw, h = sh, top = mediaHeight, bottom = int64_t{mediaHeight} - sh;
    switch (turns) {
        case 0: return {w, 0, 0, h, 0, bottom};
        case 1: return {0, -h, w, 0, 0, top};
        case 2: return {-w, 0, 0, -h, w, top};
        default: return {0, h, -w, 0, w, bottom};
    }
}

}  // namespace

std::string PdfPageContent(int32_t imageWidth, int32_t imageHeight, int32_t mediaWidth, int32_t mediaHeight,
                           int32_t quarterTurns, const std::string& imageName) {
    std::string matrix;
    for (int64_t v : ImageMatrix(imageWidth, imageHeight, mediaWidth, mediaHeight, quarterTurns))
        matrix += DecimalText(v) + " ";
    return "q\n" + matrix + "cm\n/" + imageName + " Do\nQ";
}

void PdfAppendPageImage(PdfDocState& state, PdfPageImage page, int32_t mediaWidth, int32_t mediaHeight,
                        const PageText& words, int32_t quarterTurns) {
    if (!page.Stream) throw EIEException("The image has no pixels (width or height 0): no page was added.");
    // An image put in the press profile's space by an earlier document (a page written again
    // after a failed write) is CMYK too: its space names that document's profile object.
    const auto* space = dynamic_cast<const TIEPDFArrayObject*>(page.Stream->Dictionary().Value("ColorSpace"));
    const auto* spaceName =
        space && space->Count() > 0 ? dynamic_cast<const TIEPDFNameObject*>(space->Item(0)) : nullptr;
    const bool pressProfileSpace = spaceName && spaceName->Value == "ICCBased";
    if (state.Conformance == PdfConformance::PdfA1b &&
        (PdfACheckImage(page.Stream->Dictionary()) || pressProfileSpace)) {
        // CMYK has a meaning in PDF/A only through a profile: the press profile the engine
        // converts CMYK through, embedded once, before the first image that uses it.
        if (!state.PressProfile) {
            auto profile = PdfPressProfileStream();
            AddIndirect(state.Objects, *profile);
            state.PressProfile = std::move(profile);
        }
        auto iccBased = std::make_unique<TIEPDFArrayObject>();
        iccBased->Add(Name("ICCBased"));
        iccBased->Add(std::make_unique<TIEPDFRefObject>(state.PressProfile->ObjectNumber, 0));
        TIEPDFDictionaryObject& dict = page.Stream->Dictionary();
        dict.ReplaceValueAt(dict.Find("ColorSpace"), std::move(iccBased));
    }
    // A page whose image the document holds already (the same page shown twice) draws that image
    // object again rather than storing its data twice.
    const auto same = std::find(state.Images.begin(), state.Images.end(), page.Stream);
    const bool stored = same != state.Images.end();
    const std::string n =
        DecimalText(static_cast<int64_t>(stored ? same - state.Images.begin() : state.Images.size()) + 1);
    std::string text = PdfPageContent(page.Width, page.Height, mediaWidth, mediaHeight, quarterTurns, "lm" + n);
    // The text layer is drawn through the image's own matrix, so a turned page keeps its words
    // where the image shows them.
    const auto m = ImageMatrix(page.Width, page.Height, mediaWidth, mediaHeight, quarterTurns);
    const std::string layer = PdfTextLayerOperators(
        words, PdfMatrix{static_cast<double>(m[0]), static_cast<double>(m[1]), static_cast<double>(m[2]),
                         static_cast<double>(m[3]), static_cast<double>(m[4]), static_cast<double>(m[5])});
    std::unique_ptr<TIEPDFStreamObject> contents;
    if (layer.empty()) {
        contents = std::make_unique<TIEPDFStreamObject>(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    } else {
        text += '\n';
        text += layer;
        FlateCollector flate(9);
        flate.Add(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        contents = std::make_unique<TIEPDFStreamObject>(flate.Finish());
        contents->Dictionary().Add("Filter", Name("FlateDecode"));
    }
    auto mediaBox = std::make_unique<TIEPDFArrayObject>();
    mediaBox->Add(Number(0));
    mediaBox->Add(Number(0));
    mediaBox->Add(Number(mediaWidth));
    mediaBox->Add(Number(mediaHeight));
    // Room first, so that adding the page's parts below cannot fail half way: a page that fails
    // leaves the document as it was, still valid to end.
    auto makeRoom = [](auto& list, size_t more) {
        if (list.capacity() < list.size() + more) list.reserve(std::max(list.size() + more, 2 * list.capacity()));
    };
    makeRoom(state.Objects, 4);
    makeRoom(state.Images, 1);
    makeRoom(state.Contents, 1);
    makeRoom(state.Pages, 1);
    TIEPDFDictionaryObject* resources =
        state.MoreResources.empty() ? state.Resources.get() : state.MoreResources.back().get();
    if (state.Conformance == PdfConformance::PdfA1b && state.XObjects->Count() >= kPdfAMaxDictionaryEntries) {
        // PDF/A-1 allows no larger dictionary: the pages from here on share new resources.
        makeRoom(state.MoreResources, 1);
        TIEPDFDictionaryObject* xobjects = nullptr;
        auto more = SharedResources(xobjects);
        AddIndirect(state.Objects, *more);
        resources = more.get();
        state.XObjects = xobjects;
        state.MoreResources.push_back(std::move(more));
    }
    if (stored) {
        if (!state.XObjects->Value("lm" + n))
            state.XObjects->Add("lm" + n, std::make_unique<TIEPDFRefObject>((*same)->ObjectNumber, 0));
    } else {
        // The image takes the next object number once it is added.
        state.XObjects->Add("lm" + n,
                            std::make_unique<TIEPDFRefObject>(static_cast<int32_t>(state.Objects.size()) + 1, 0));
        AddIndirect(state.Objects, *page.Stream);
        state.Images.push_back(std::move(page.Stream));
    }
    AddIndirect(state.Objects, *contents);
    state.Contents.push_back(std::move(contents));
    CreatePage(state.Objects, state.Pages, resources, state.Contents.back()->ObjectNumber, std::move(mediaBox));
    if (!layer.empty()) state.HasText = true;
}

void PdfAppendImagePage(PdfDocState& state, TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress) {
    PdfAppendPageImage(state, PdfEncodePageImage(buffer, params, progress), params.PdfMediaWidth,
                       params.PdfMediaHeight);
}

void PdfCloseDocument(std::unique_ptr<PdfDocState>& state, TStream& stream, TIOParamsVals& params,
                      const std::tm& created) {
    PdfCloseDocument(state, stream, PdfDocumentInfoFrom(params, created, created));
}

void PdfCloseDocument(std::unique_ptr<PdfDocState>& state, TStream& stream, const PdfDocumentInfo& info) {
    if (!state) return;
    // The state, its objects and their temporary files go in every case, also after a write error.
    std::unique_ptr<PdfDocState> doc = std::move(state);
    const bool archival = doc->Conformance == PdfConformance::PdfA1b;
    doc->PagesTree = archival ? CreatePagesTree(doc->Objects, doc->Pages, kPdfAMaxArrayItems, doc->PageNodes)
                              : CreatePagesTree(doc->Objects, doc->Pages);
    doc->Info = PdfInfoDictionary(info, doc->Conformance);
    AddIndirect(doc->Objects, *doc->Info);
    if (doc->HasText) {
        // One font for every page's text layer, in the resources every page shares.
        doc->TextFont = PdfAddTextFont(doc->Objects);
        const int32_t font = doc->TextFont->Type0->ObjectNumber;
        auto addFont = [&](TIEPDFDictionaryObject& resources) {
            auto fonts = std::make_unique<TIEPDFDictionaryObject>();
            fonts->Add(kPdfTextFontName, std::make_unique<TIEPDFRefObject>(font, 0));
            resources.Add("Font", std::move(fonts));
        };
        addFont(*doc->Resources);
        for (auto& more : doc->MoreResources) addFont(*more);
    }
    std::array<uint8_t, 16> fileId{};
    if (archival) {
        doc->Metadata = PdfMetadataStream(info);
        AddIndirect(doc->Objects, *doc->Metadata);
        doc->OutputProfile = PdfSrgbProfileStream();
        AddIndirect(doc->Objects, *doc->OutputProfile);
        doc->Catalog->Add("Metadata", std::make_unique<TIEPDFRefObject>(doc->Metadata->ObjectNumber, 0));
        auto intents = std::make_unique<TIEPDFArrayObject>();
        intents->Add(PdfOutputIntent(*doc->OutputProfile));
        doc->Catalog->Add("OutputIntents", std::move(intents));
        fileId = PdfFileId(*doc, info);
    }
    // The writers emit the document a token at a time; gathered, it costs a system call per 64 KiB.
    TIEBufferedWriteStream out(stream);
    WritePdfHeader(out);
    WriteObjects(out, doc->Objects);
    WriteXrefAndTrailer(out, doc->Objects, doc->Info.get(),
                        archival ? std::span<const uint8_t>(fileId) : std::span<const uint8_t>());
    out.Finish();
}

std::array<uint8_t, 16> PdfFileId(const PdfDocState& state, const PdfDocumentInfo& info) {
    PdfDigest digest;
    digest.Add(PdfXmpPacket(info));
    for (const auto& contents : state.Contents) digest.Add(contents->Data());
    for (const auto& image : state.Images) digest.Add(image->DataSample());
    return digest.Value();
}

void PdfWriteSinglePage(TStream& stream, TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress) {
    std::unique_ptr<PdfDocState> state = PdfOpenDocument(params.PdfStandard);
    PdfAppendImagePage(*state, buffer, params, progress);
    PdfCloseDocument(state, stream, params, DocumentDate());
}

}  // namespace quirelle
