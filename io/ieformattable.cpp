/*
 * Builds the static format table once. BuildTable appends one FormatRow per format, filling the
 * common fields through Row and then that format's reader, library, notes and loading rules. The
 * registry, the loader and the help texts read these rows through FormatTable, FindFormatRow,
 * FormatShortName and ExtensionsText. Rows stay in the order written, the registry formats first
 * and then the rows with InRegistry false, and every lookup takes the first row of an id.
 */
#include "io/ieformattable.h"

#include "codecs/jpegfilt.h"
#include "io/ieformats.h"
#include "readers/iebmp.h"
#include "readers/ieicon.h"
#include "readers/ieheif.h"
#include "readers/iejp2.h"
#include "readers/iepng.h"
#include "readers/ieraw.h"
#include "readers/iewebp.h"
#include "readers/giffilter.h"
#include "readers/ietga.h"
#include "readers/pcxfilter.h"
#include "readers/iepnm.h"
#include "readers/tiffilt.h"
#include "readers/iewbmp.h"

namespace quirelle {

namespace {

// Sets only the header kind and OpenFileFirst. Every other rule keeps its default from
// LoadingRules.
LoadingRules Rules(StreamHeaderKind header, bool openFileFirst) {
    LoadingRules r;
    r.StreamHeader = header;
    r.OpenFileFirst = openFileFirst;
    return r;
}

// Fills the fields every row has. InRegistry and Loadable keep their default of true, and Read,
// ReadEx, Write, Library and Loading stay empty until the caller sets them.
FormatRow Row(int32_t id, const char* description, const char* extensions, const char* shortName,
              uint16_t paramPages, bool writeMark, RowProbeFn probe) {
    FormatRow row;
    row.Id = id;
    row.Description = description;
    row.Extensions = extensions;
    row.ShortName = shortName;
    row.ParamPages = paramPages;
    row.WriteMark = writeMark;
    row.Probe = probe;
    return row;
}

// Icons and cursors share one probe. The number is the ICO resource type: 1 for icons, 2 for
// cursors.
bool IsIcon(TStream& stream) { return IsIconStream(stream, 1); }
bool IsCursor(TStream& stream) { return IsIconStream(stream, 2); }

std::vector<FormatRow> BuildTable() {
    // Each block binds r to the row it has just appended and is done with it before the next
    // emplace_back, because that call may reallocate the vector and leave r dangling.
    std::vector<FormatRow> t;
    // --- registered formats, in registration order
    {
        // The probe turns away TIFF-structured camera raw files, which the RAW row's probe
        // accepts. HeaderTiff makes the loader require the engine's "TIFF" header while
        // StreamHeaders is on.
        FormatRow& r = t.emplace_back(Row(iofmtTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", "TIFF", 8, true,
                                          IsPlainTiffStream));
        r.Read = ReadTiff;
        r.Notes = "strips and tiles; none, CCITT fax, LZW, JPEG, Deflate, PackBits; 1 to 16 bits; multi-page";
        r.Loading = Rules(HeaderTiff, true);
    }
    {
        // Readable and writable only while GIF LZW codec hooks are installed.
        FormatRow& r = t.emplace_back(Row(iofmtGIF, "CompuServe Bitmap", "GIF", "GIF", 16, true, nullptr));
        r.Read = LoadGif;
        r.Notes = "GIF87a and GIF89a; animation frames by frame index, transparency as alpha";
        // After the read, the loader sets Background to the frame's transparent colour when it has
        // one, else to the GIF background.
        r.Loading.Background = BackgroundGif;
        r.Loading.OpenFileFirst = true;
    }
    {
        FormatRow& r = t.emplace_back(Row(iofmtJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", "JPEG", 4, true,
                                          IsJpegMarkerStream));
        r.Read = ReadJpeg;
        r.Notes = "baseline and progressive; gray, colour and CMYK";
        // The JFIF stream header is optional and skipped when present. Files are read through a
        // 65536-byte buffered stream.
        r.Loading.StreamHeader = HeaderJfif;
        r.Loading.FileReadBuffer = 65536;
    }
    {
        FormatRow& r = t.emplace_back(Row(iofmtPCX, "PaintBrush", "PCX", "PCX", 64, true, nullptr));
        // Adapts ReadPcx to the ReadEx shape, so the reader gets the data size the loader worked
        // out. With the older 4-byte "PCX" header, that size is the whole stream's size.
        r.ReadEx = [](TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                      ProgressRecord& progress,
                      ReaderExtra& extra) { ReadPcx(stream, bitmap, params, paramsOnly, progress, extra.DataSize); };
        r.Notes = "1, 2, 4 and 8 bits in 1 to 4 planes, stored or run-length";
        r.Loading = Rules(HeaderPcx, true);
    }
    {
        FormatRow& r = t.emplace_back(Row(iofmtBMP, "Windows Bitmap", "BMP;DIB;RLE", "BMP", 32, true, nullptr));
        // The BMP reader already has the ReadEx shape and is used as it is.
        r.ReadEx = ReadBmpStream;
        r.Notes = "OS/2 and Windows headers; 1 to 32 bits, bit fields, RLE4 and RLE8";
        r.Loading.MaskToAlphaPlane = true;
        r.Loading.OpenFileFirst = true;
    }
    // Has no extensions, so the entry is registered but never found by extension, and it appears
    // in no pattern list and no open filter.
    t.emplace_back(Row(iofmtBMPRAW, "Raw Bitmap", "", "raw pixel", 0, true, nullptr));
    {
        // ICO carries the write mark; the CUR row below does not.
        FormatRow& r = t.emplace_back(Row(iofmtICO, "Windows Icon", "ICO", "icon", 0, true, IsIcon));
        r.ReadEx = ReadIcoStream;
        r.Notes = "bitmap and PNG entries; the AND mask and 32-bit alpha as transparency";
        r.Loading.MaskToAlphaPlane = true;
    }
    {
        FormatRow& r = t.emplace_back(Row(iofmtCUR, "Windows Cursor", "CUR", "cursor", 0, false, IsCursor));
        r.ReadEx = ReadCurStream;
        r.Notes = "bitmap and PNG entries with their hot spot; the AND mask as transparency";
        r.Loading.MaskToAlphaPlane = true;
    }
    {
        FormatRow& r = t.emplace_back(Row(iofmtPNG, "Portable Network Graphics", "PNG", "PNG", 128, true, IsPngStream));
        r.Read = ReadPng;
        r.Notes = "every colour type and depth, interlaced; alpha and transparency";
        r.Loading.Background = BackgroundPng;
    }
    // These three rows set no reader. Their probes still let the detector name the format.
    t.emplace_back(Row(iofmtDICOM, "DICOM Bitmap", "DCM;DIC;DICOM;V2", "DICOM", 0, false, IsDicomStream));
    t.emplace_back(Row(iofmtWMF, "Windows Metafile", "WMF", "Windows metafile", 0, false, IsWmfStream));
    t.emplace_back(Row(iofmtEMF, "Enhanced Windows Metafile", "EMF", "enhanced metafile", 0, false, IsEmfStream));
    {
        FormatRow& r =
            t.emplace_back(Row(iofmtTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", "Targa", 256, true, IsTgaStream));
        // Adapter: the reader's mask lands in extra.Mask, which the loader turns into the alpha
        // plane because MaskToAlphaPlane is set.
        r.ReadEx = [](TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                      ProgressRecord& progress,
                      ReaderExtra& extra) { ReadTga(stream, bitmap, params, false, extra.Mask, paramsOnly, progress); };
        r.Notes = "colour-mapped, true-colour and gray; stored or run-length; alpha";
        r.Loading.MaskToAlphaPlane = true;
    }
    {
        FormatRow& r = t.emplace_back(
            Row(iofmtPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", "PBM/PGM/PPM", 0, true, IsPnmStream));
        r.Read = ReadPnm;
        // The only row in the table with a writer set.
        r.Write = WritePnm;
        r.Notes = "plain and raw forms, up to 16 bits per sample";
    }
    {
        FormatRow& r = t.emplace_back(Row(iofmtWBMP, "Wireless Bitmap", "WBMP", "wireless bitmap", 0, true, nullptr));
        r.Read = ReadWbmp;
        r.Notes = "type 0";
        // The loader skips both AdjustDpi and PassResolutionToView for this format.
        r.Loading.AdjustResolution = false;
    }
    // The two JPEG 2000 rows differ only in id, description, extensions and probe. Each copy gets
    // the same reader, library and notes.
    for (const FormatRow& jpeg2000 : {Row(iofmtJP2, "JPEG2000", "JP2;JPF", "JPEG 2000", 512, true, IsJp2Stream),
                                      Row(iofmtJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", "JPEG 2000", 512, true,
                                          IsJ2kStream)}) {
        FormatRow& r = t.emplace_back(jpeg2000);
        r.Read = ReadJpeg2000;
        r.Library = OpenJpegLibrary;
        r.Notes = "through OpenJPEG; gray, RGB, sYCC and CMYK with alpha, 1 to 16 bits";
    }
    // Loadable is false for PostScript and PDF, while the write mark keeps them listed for save
    // dialogs.
    t.emplace_back(Row(iofmtPS, "PostScript Level 2", "PS;EPS", "PostScript", 0, true, nullptr)).Loadable = false;
    t.emplace_back(Row(iofmtPDF, "Adobe PDF", "PDF", "PDF", 0, true, nullptr)).Loadable = false;
    {
        FormatRow& r = t.emplace_back(Row(iofmtDCX, "Multipage PCX", "DCX", "DCX", 0, true, IsDcxStream));
        r.Read = ReadDcx;
        r.Notes = "pages by frame index";
    }
    {
        // Every raw extension maps to this row's id. Its probe accepts the non-TIFF raw
        // signatures, and also the TIFF-structured raw files that IsPlainTiffStream turns away.
        FormatRow& r = t.emplace_back(Row(iofmtRAW, "Camera RAW",
                                          "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2;DNG;CR3;ARW;RW2;NRW;SRW;RWL;3FR;"
                                          "IIQ;ERF;MEF;MOS;KDC",
                                          "camera raw", 0, false, IsCameraRawStream));
        r.Read = ReadCameraRaw;
        r.Library = LibRawLibrary;
        r.Notes = "through LibRaw: DNG and the raw files of most cameras, developed with the camera's white balance";
    }
    t.emplace_back(Row(iofmtPSD, "Photoshop PSD", "PSD", "Photoshop", 0, true, IsPsdStream));
    t.emplace_back(Row(iofmtIEV, "Vectorial objects", "IEV", "vector objects", 0, true, IsIevStream));
    t.emplace_back(Row(iofmtLYR, "Layers", "LYR", "layers", 0, true, IsLyrStream));
    t.emplace_back(Row(iofmtALL, "Layers and objects", "ALL", "layers and objects", 0, true, IsAllStream));
    {
        FormatRow& r = t.emplace_back(Row(iofmtWEBP, "Google WebP", "WEBP", "WebP", 0, false, IsWebpStream));
        r.Read = ReadWebp;
        r.Library = WebpLibrary;
        r.Notes = "through libwebp: lossy and lossless, alpha; animation frames by frame index";
    }
    // HEIF and AVIF share one reader and one library; only the id, description, extensions and
    // probe differ.
    for (const FormatRow& heif : {Row(iofmtHEIF, "High Efficiency Image File", "HEIC;HEIF;HIF", "HEIF", 0, false, IsHeifStream),
                                  Row(iofmtAVIF, "AV1 Image File", "AVIF", "AVIF", 0, false, IsAvifStream)}) {
        FormatRow& r = t.emplace_back(heif);
        r.Read = ReadHeif;
        r.Library = HeifLibrary;
        r.Notes = "through libheif: the primary image turned as the file says, alpha; a collection's images by frame index";
    }
    // --- formats outside the registry
    // HD Photo needs an imaging component this platform does not have.
    t.emplace_back(Row(iofmtHDP, "Microsoft HD Photo", "WDP;HDP", "HD Photo", 0, true, IsHdPhotoStream)).InRegistry =
        false;
    // Video files reach the loader by their extension only, and no video reader is built in.
    for (const FormatRow& video : {Row(iofmtAVI, "Video", "AVI", "AVI video", 0, false, IsAviStream),
                                   Row(iofmtWMV, "Windows Media Video", "WMV", "Windows Media video", 0, false, nullptr),
                                   Row(iofmtMPEG, "Mpeg", "MPEG;MPG", "MPEG video", 0, false, nullptr)}) {
        FormatRow& r = t.emplace_back(video);
        // Outside the registry, so no extension lookup finds them. LoadFile recognises their
        // extensions by text and fails them as video.
        r.InRegistry = false;
        r.Loadable = false;
    }
    return t;
}

}  // namespace

std::span<const FormatRow> FormatTable() {
    // Built on the first call. A function-local static is initialised once, even when threads
    // race, and it lives until the program ends, so the returned span and the pointers from
    // FindFormatRow stay valid.
    static const std::vector<FormatRow> table = BuildTable();
    return table;
}

const FormatRow* FindFormatRow(int32_t formatId) {
    // Linear scan; the first row with the id wins.
    for (const FormatRow& row : FormatTable())
        if (row.Id == formatId) return &row;
    return nullptr;
}

const char* FormatShortName(int32_t formatId) {
    const FormatRow* row = FindFormatRow(formatId);
    // With the fallback, messages still read well, for example "no reader for image files is built
    // in".
    return row ? row->ShortName : "image";
}

std::string ExtensionsText(const FormatRow& row) {
    std::string text;
    // Example: "TIF;TIFF" gives the patterns "*.tif" and "*.tiff". Dropping each "*" and joining
    // them with spaces gives ".tif .tiff". Empty extensions give "".
    for (const std::string& pattern : ExtensionPatterns(row.Extensions)) text += (text.empty() ? "" : " ") + pattern.substr(1);
    return text;
}

}  // namespace quirelle
