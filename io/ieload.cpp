// Image loading on TImageIO: choosing the format, the steps wrapped around every reader, the
// registered-reader path, reading parameters only, and the open dialog's filter.
#include "io/imageio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "image/ieresample.h"
#include "io/ieengine.h"
#include "io/ieformats.h"
#include "io/ieloadexplain.h"
#include "platform/iebytes.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"
#include "platform/ietext.h"

namespace quirelle {

namespace {

// Largest image the resolution adjustment may produce; a file whose resolutions differ wildly
// must not make the loader allocate without bound.
constexpr int64_t kMaxAdjustedSide = 1 << 20;
// The pixel cap is tighter than two full sides: a 1<<20 by 1<<20 image would be 1<<40 pixels, so
// at most 256 rows at full width pass.
constexpr int64_t kMaxAdjustedPixels = int64_t{1} << 28;

// Shared by every path whose PrepareBuffer call fails.
constexpr const char* kNoBuffer = "there is no image buffer to load into";

}  // namespace

// The loading machinery; a friend of TImageIO so that TImageIO's header stays small.
class ImageLoader {
public:
    // Holds references only, so the loader must not outlive io. params_ is io's own parameter set,
    // and readers write straight into it.
    explicit ImageLoader(TImageIO& io) : io_(io), params_(io.Params()) {}

    // The record points into io_'s fields. A reader that sets *CancelFlag marks the load failed,
    // and one that writes *FailureReason sets LastError directly. The record must not outlive io_.
    ProgressRecord Record() {
        ProgressRecord record;
        record.ProgressNotify = [this](TImageIO* sender, int32_t percent) { io_.ReportProgress(sender, percent); };
        record.ProgressSender = &io_;
        record.CancelFlag = &io_.CancelRequested;
        record.FailureReason = &io_.LastError;
        // Each load makes one record: the warnings of an earlier load go with it.
        io_.LastWarnings.clear();
        record.Warnings = &io_.LastWarnings;
        return record;
    }

    // CancelRequested doubles as the failure flag: the paths below test it after the reader runs,
    // and OutcomeOf treats it as meaning no image.
    void Fail(const std::string& reason) {
        io_.CancelRequested = 1;
        io_.LastError = reason;
    }

    void FailAndFinish(const std::string& reason) {
        Fail(reason);
        io_.ReportFinish();
    }

    // Opens a file for reading with write-sharing denied. An open error is recorded in LastError
    // (and the finish reported, when asked) before it goes on to the caller.
    std::unique_ptr<TIEWideFileStream> OpenFile(const std::filesystem::path& fileName, bool reportFinish) {
        try {
            return std::make_unique<TIEWideFileStream>(fileName, OpenRead);
        } catch (const std::exception& e) {
            io_.LastError = e.what();
            if (reportFinish) io_.ReportFinish();
            // The exception goes on unchanged, with LastError already holding its text.
            throw;
        }
    }

    static std::string NoReaderText(int32_t formatId) {
        return FormatText("no reader for %s files is built in", FormatShortName(formatId));
    }

    // The built-in file loader of a format.
    void FileLoader(const std::filesystem::path& fileName, int32_t formatId, const LoaderEntry& entry) {
        // Without a reader the load fails with the "no reader ... is built in" text, before any
        // file is opened.
        if (!entry.HasReader()) {
            FailAndFinish(NoReaderText(formatId));
            return;
        }
        // The file is opened before PrepareBuffer and before CancelRequested is touched, so a
        // failed open leaves both as they were. StreamLoader then prepares the buffer itself,
        // because bufferPrepared is false.
        if (entry.Rules.OpenFileFirst) {
            std::unique_ptr<TIEWideFileStream> file = OpenFile(fileName, false);
            StreamLoader(*file, formatId, entry, &fileName, false);
            return;
        }
        // Set to 1 while the buffer is prepared and the file is opened, so a failure in either
        // step, including an open error thrown out of here, leaves the load marked failed. It
        // returns to 0 only once the file is open.
        io_.CancelRequested = 1;
        if (!io_.PrepareBuffer(0)) {
            FailAndFinish(kNoBuffer);
            return;
        }
        std::unique_ptr<TIEWideFileStream> file = OpenFile(fileName, true);
        io_.CancelRequested = 0;
        // The buffered stream wraps file and is destroyed at the end of its block, before file.
        if (entry.Rules.FileReadBuffer > 0) {
            TIEBufferedReadStream buffered(*file, entry.Rules.FileReadBuffer);
            StreamLoader(buffered, formatId, entry, &fileName, true);
        } else {
            StreamLoader(*file, formatId, entry, &fileName, true);
        }
    }

    // The steps every built-in loader wraps around its reader. fileName is null for streams.
    void StreamLoader(TStream& stream, int32_t formatId, const LoaderEntry& entry,
                      const std::filesystem::path* fileName, bool bufferPrepared) {
        if (!entry.HasReader()) {
            FailAndFinish(NoReaderText(formatId));
            return;
        }
        // Cleared so that a failure from an earlier load does not mark this one.
        io_.CancelRequested = 0;
        if (!bufferPrepared && !io_.PrepareBuffer(0)) {
            FailAndFinish(kNoBuffer);
            return;
        }
        TIEBitmap& bitmap = *io_.Bitmap();
        try {
            params_.ClearImageDescription();
            // The position before any engine header; the header reader may move dataStart past it.
            int64_t dataStart = stream.Position();
            int64_t endAfter = -1;
            int64_t dataSize = -1;
            if (!ReadStreamHeader(stream, entry.Rules.StreamHeader, dataStart, endAfter, dataSize)) {
                io_.ReportFinish();
                return;
            }
            ReaderExtra extra;
            // Example: a "TIFF" header at position 0 that gives a length of 1000 yields dataStart
            // 12, endAfter 1012 and a data size of 1000. With no header, the size is what remains
            // of the stream from dataStart. A negative result is clamped to 0.
            if (dataSize < 0) dataSize = endAfter >= 0 ? endAfter - dataStart : stream.Size() - dataStart;
            extra.DataSize = std::max<int64_t>(0, dataSize);
            bitmap.DropAlphaPlane(false);
            // For PNG, the current Background goes in before the read and is read back after it.
            if (entry.Rules.Background == BackgroundPng) params_.PngBackgroundColor = ColorToBgr(io_.Background);
            // Made just before the reader, so LastWarnings holds only this read's warnings.
            ProgressRecord record = Record();
            // ReadEx readers also get extra, with the data size in and the mask out. Read readers
            // get neither.
            if (entry.ReadEx)
                entry.ReadEx(stream, bitmap, params_, false, record, extra);
            else
                entry.Read(stream, bitmap, params_, false, record);
            // Runs before AdjustDpi, so a resolution of 0 or 1 becomes DefaultDpi before the two
            // are compared.
            ApplyDefaultResolution();
            // Only when the rules ask for it and the reader actually produced a mask.
            if (entry.Rules.MaskToAlphaPlane && extra.Mask) MaskToAlphaPlane(*extra.Mask);
            if (io_.AutoAdjustDPI && entry.Rules.AdjustResolution) AdjustDpi();
            // The view gets the resolution even with AutoAdjustDPI off. Formats whose rules turn
            // AdjustResolution off skip both steps.
            if (entry.Rules.AdjustResolution) PassResolutionToView();
            if (fileName)
                params_.SourcePath = *fileName;
            else
                params_.SourcePath.clear();
            params_.FormatId = formatId;
            if (entry.Rules.Background == BackgroundPng) io_.Background = BgrToColor(params_.PngBackgroundColor);
            if (entry.Rules.Background == BackgroundGif)
                io_.Background =
                    BgrToColor(params_.GifHasTransparency ? params_.GifTransparentColor : params_.GifBackgroundColor);
            // Leaves the stream just after a headed image, however much the reader consumed, so
            // headed images stored one after another can be loaded in turn.
            if (endAfter >= 0) stream.Seek(endAfter, soBeginning);
            RefreshAttached();
            // A reader that cancelled without giving a reason gets a generic one naming the
            // format, for example "the TIFF data is damaged or uses a feature that cannot be
            // read".
            if (io_.CancelRequested && io_.LastError.empty())
                io_.LastError = FormatText("the %s data is damaged or uses a feature that cannot be read",
                                           FormatShortName(formatId));
        } catch (const std::exception& e) {
            // The reader's error text becomes LastError, and the finish is still reported before
            // the exception goes on.
            io_.LastError = e.what();
            io_.ReportFinish();
            throw;
        }
        // The finish is reported on the normal path as well, so every path through here ends with
        // one ReportFinish.
        io_.ReportFinish();
    }

    // Skips or checks the engine's header in front of the image. False when a required header is
    // missing (the load has then failed). dataStart and endAfter come back as the image data's
    // start and the position after it (-1: the end is the reader's business), and dataSize the size
    // the reader is told when the header fixes it (else left as it is).
    bool ReadStreamHeader(TStream& stream, StreamHeaderKind kind, int64_t& dataStart, int64_t& endAfter,
                          int64_t& dataSize) {
        const int64_t start = stream.Position();
        uint8_t h[12] = {};
        switch (kind) {
            case HeaderNone: return true;
            case HeaderJfif: {
                const int64_t got = stream.Read(h, 12);
                // The 5-byte memcmp includes the literal's terminating zero, so the fifth header
                // byte must be 0. The image length is read as little-endian from bytes 8 to 11.
                if (got == 12 && std::memcmp(h, "JFIF", 5) == 0) {
                    dataStart = start + 12;
                    endAfter = dataStart + LoadLe32(h + 8);
                } else {
                    // Not the engine's header, so the stream goes back to start and the reader
                    // sees the data from its first byte. A stream shorter than 12 bytes also ends
                    // up here.
                    stream.Seek(start, soBeginning);
                }
                return true;
            }
            case HeaderTiff: {
                // With StreamHeaders off, nothing is read and the reader starts at the current
                // position.
                if (!io_.StreamHeaders) return true;
                if (stream.Read(h, 12) != 12 || std::memcmp(h, "TIFF", 5) != 0) {
                    Fail("the stream has no \"TIFF\" header in front of the image");
                    return false;
                }
                dataStart = start + 12;
                endAfter = dataStart + LoadLe32(h + 8);
                return true;
            }
            case HeaderPcx: {
                if (!io_.StreamHeaders) return true;
                const int64_t got = stream.Read(h, 12);
                // Only 3 bytes are compared, because the fourth byte tells the two forms apart.
                if (got < 4 || std::memcmp(h, "PCX", 3) != 0) {
                    Fail("the stream has no \"PCX\" header in front of the image");
                    return false;
                }
                if (h[3] == '2') {
                    if (got != 12) {
                        Fail("the stream's \"PCX2\" header is cut short");
                        return false;
                    }
                    dataStart = start + 12;
                    endAfter = dataStart + LoadLe32(h + 8);
                } else {
                    // The older form: 4 bytes, then PCX data up to the end of the stream. The
                    // reader is given the whole stream's size (it bounds it by the bytes there).
                    dataStart = start + 4;
                    dataSize = stream.Size();
                }
                // Needed in both forms because 12 bytes were read. In the older form this gives
                // back the 8 bytes of PCX data read past its 4-byte header.
                stream.Seek(dataStart, soBeginning);
                return true;
            }
        }
        return true;
    }

    void ApplyDefaultResolution() {
        // A resolution below 2 counts as missing.
        if (params_.ResolutionX < 2) params_.SetResolutionX(DefaultDpi);
        if (params_.ResolutionY < 2) params_.SetResolutionY(DefaultDpi);
    }

    // Copies a reader's transparency mask (ie1g: 1 = opaque, ie8g: 255 = opaque) into the alpha
    // plane.
    void MaskToAlphaPlane(TIEBitmap& mask) {
        TIEBitmap& bitmap = *io_.Bitmap();
        if (bitmap.IsEmpty() || mask.IsEmpty()) return;
        TIEBitmap* alpha = bitmap.AlphaPlane();
        if (!alpha) return;
        // Only the area that both the mask and the alpha plane cover is copied.
        const int32_t width = std::min(mask.Width(), alpha->Width());
        const int32_t height = std::min(mask.Height(), alpha->Height());
        std::vector<uint8_t> row(static_cast<size_t>(mask.RowLength()));
        bool transparent = false;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* m = mask.RowAddress(y);
            if (!m) break;
            std::memcpy(row.data(), m, row.size());
            uint8_t* a = alpha->RowAddress(y);
            if (!a) break;
            for (int32_t x = 0; x < width; ++x) {
                uint8_t v;
                // ie1g packs 8 pixels per byte, most significant bit first: x = 10 reads byte 1
                // with the mask 0x80 >> 2 = 0x20. Other mask formats give one byte per pixel.
                if (mask.Format() == ie1g)
                    v = (row[static_cast<size_t>(x >> 3)] & (0x80 >> (x & 7))) ? 255 : 0;
                else
                    v = row[static_cast<size_t>(x)];
                a[x] = v;
                transparent |= v != 255;
            }
        }
        // True only when every copied value was 255. Pixels outside the copied area are not looked
        // at.
        alpha->IsFullyOpaque = !transparent;
    }

    // Resamples the image so that its horizontal and vertical resolutions become equal.
    void AdjustDpi() { EqualizeResolution(*io_.Bitmap(), params_, io_.FilteredAdjustDPI); }

    void PassResolutionToView() {
        IImageViewLink* view = io_.AttachedView();
        if (!view) return;
        // Both resolution settings go in one update bracket.
        view->BeginUpdate();
        view->SetDpiX(params_.ResolutionX);
        view->SetDpiY(params_.ResolutionY);
        view->EndUpdate();
    }

    // Shows the loaded image in the attached view or picture.
    void RefreshAttached() {
        TIEBitmap& bitmap = *io_.Bitmap();
        if (TBitmap* picture = io_.AttachedPicture()) {
            // The picture gets a 24-bit copy made pixel by pixel through PixelAsBgr.
            bitmap.DropAlphaPlane(false);
            CopyToPicture(bitmap, *picture);
        }
        if (IImageViewLink* view = io_.AttachedView()) {
            // From a worker the view is told on its own thread.
            if (!io_.PostToView(kMsgUpdateView, 0, [view] { view->Update(); })) view->Update();
        }
    }

    static void CopyToPicture(TIEBitmap& bitmap, TBitmap& picture) {
        const int32_t width = bitmap.Width(), height = bitmap.Height();
        // Each 24-bit row holds blue, green and red for every pixel, 3 bytes per pixel.
        picture.SetPixelFormat(pf24bit);
        picture.SetSize(width, height);
        for (int32_t y = 0; y < height; ++y) {
            uint8_t* out = picture.ScanLine(y);
            for (int32_t x = 0; x < width; ++x) {
                const BgrColor c = bitmap.PixelAsBgr(x, y);
                out[3 * x] = c.b;
                out[3 * x + 1] = c.g;
                out[3 * x + 2] = c.r;
            }
        }
    }

    // Entries that are not built in, and built-in ids without a loader of their own (PostScript,
    // PDF). source is a file name or a stream.
    void RegisteredReaderPath(const TIEFileFormatInfo& format, const std::filesystem::path* fileName, TStream* source,
                              bool fromLoadFile) {
        // Cleared before any check, so a failed load keeps no earlier image's path or id.
        params_.SourcePath.clear();
        params_.FormatId = 0;
        params_.ClearImageDescription();
        if (!format.ReadProc) {
            FailAndFinish(FormatText("%s files cannot be read", format.Description.c_str()));
            return;
        }
        // Set to 1 during buffer preparation and opening, as in FileLoader, so that a failure in
        // either step leaves the load marked failed.
        io_.CancelRequested = 1;
        if (!io_.PrepareBuffer(0)) {
            FailAndFinish(kNoBuffer);
            return;
        }
        std::unique_ptr<TIEWideFileStream> file;
        // A null source means a file load, and fileName must then be non-null. The file opened
        // here is owned by this call.
        if (!source) {
            file = OpenFile(*fileName, true);
            source = file.get();
        }
        io_.CancelRequested = 0;
        ProgressRecord record = Record();
        if (fileName)
            params_.SourcePath = *fileName;
        else
            params_.SourcePath.clear();
        params_.FormatId = format.FormatId;
        try {
            format.ReadProc(*source, *io_.Bitmap(), params_, false, record);
        } catch (const std::exception& e) {
            io_.LastError = e.what();
            // Called from LoadFile, the error is kept as a failed load rather than raised. For the
            // other callers it goes on after the finish is reported.
            if (!fromLoadFile) {
                io_.ReportFinish();
                throw;
            }
            io_.CancelRequested = 1;
        }
        // Resolution handling happens only after a read that did not cancel.
        if (!io_.CancelRequested) {
            if (io_.AutoAdjustDPI) AdjustDpi();
            PassResolutionToView();
        } else if (io_.LastError.empty()) {
            io_.LastError = FormatText("the %s reader could not read the image", format.Description.c_str());
        }
        RefreshAttached();
        // The file is closed before the finish is reported.
        file.reset();
        io_.ReportFinish();
    }

    // Video files need a video reader, which this platform does not provide.
    void LoadVideo(int32_t formatId) { FailAndFinish(NoReaderText(formatId)); }

    // Reads only the parameters of the image in the stream with the reader of formatId.
    void ReadParams(TStream& stream, int32_t formatId, const std::filesystem::path* fileName) {
        params_.FormatId = formatId;
        params_.ClearImageDescription();
        io_.CancelRequested = 0;
        if (fileName) params_.SourcePath = *fileName;
        try {
            // Ids of 0 or below are not looked up, and give the "not recognised" text.
            const TIEFileFormatInfo* format = formatId > 0 ? FormatRegistryFind(formatId) : nullptr;
            const LoaderEntry* entry = format && format->BuiltIn ? FindLoader(formatId) : nullptr;
            if (!format) {
                Fail(formatId > 0 ? FormatText("no image format with id %d is registered", formatId)
                                  : std::string("the image format is not recognised"));
            } else if (format->BuiltIn && !(entry && entry->HasReader())) {
                Fail(entry || format->ReadProc ? NoReaderText(formatId)
                                               : FormatText("%s files cannot be read", format->Description.c_str()));
            } else if (!format->BuiltIn && !format->ReadProc) {
                Fail(FormatText("%s files cannot be read", format->Description.c_str()));
            } else {
                // Readers see an 8192-byte buffered view of the stream. For ReadEx, DataSize comes
                // from the bytes left in the unbuffered stream.
                TIEBufferedReadStream buffered(stream, 8192);
                ProgressRecord record = Record();
                TIEBitmap scratch;  // readers never touch pixels with paramsOnly; guard the buffer anyway
                if (!format->BuiltIn) {
                    format->ReadProc(buffered, scratch, params_, true, record);
                } else if (entry->ReadEx) {
                    ReaderExtra extra;
                    extra.DataSize = std::max<int64_t>(0, stream.Size() - stream.Position());
                    entry->ReadEx(buffered, scratch, params_, true, record, extra);
                } else {
                    entry->Read(buffered, scratch, params_, true, record);
                }
                if (io_.CancelRequested && io_.LastError.empty())
                    io_.LastError = FormatText("the %s header could not be read", FormatShortName(formatId));
            }
        } catch (const std::exception& e) {
            params_.FormatId = 0;
            io_.LastError = e.what();
            io_.CancelRequested = 1;
        }
        // Every failure resets FormatId to 0, so callers can tell from it whether any parameters
        // were read.
        if (io_.CancelRequested) params_.FormatId = 0;
        io_.ReportFinish();
    }

private:
    TImageIO& io_;
    TIOParamsVals& params_;
};

// ---------------------------------------------------------------------------------------------
// Load operations

void TImageIO::LoadFile(const std::filesystem::path& fileName, int32_t formatId) {
    if (UseBackground()) {
        // The call runs again on a worker, with fileName and formatId copied into the lambda.
        TIEIOThread::Start(*this, TIEIOThread::kIntPath, [=, this] { LoadFile(fileName, formatId); });
        return;
    }
    InitializeEngine();
    LastError.clear();
    // Without a buffer the call returns with LastError cleared and no finish reported.
    if (!buffer_) return;
    ImageLoader loader(*this);
    if (fileName.empty()) {
        loader.FailAndFinish("no file name was given");
        return;
    }
    const std::string lowerName = AsciiLower(fileName.string());
    // A case-insensitive prefix test (rfind at position 0). URLs go to LoadUrl instead of the file
    // path.
    for (const char* scheme : {"http://", "https://", "ftp://"}) {
        if (lowerName.rfind(scheme, 0) == 0) {
            LoadUrl(fileName.string());
            return;
        }
    }
    const std::string ext = AsciiLower(fileName.extension().string());
    // AVI is sent to the video path before formatId is looked at, so even an explicit id does not
    // load a .avi file.
    if (ext == ".avi") {
        loader.LoadVideo(iofmtAVI);
        return;
    }
    if (formatId > 0) {
        LoadFileOfFormat(fileName, formatId);
        return;
    }
    const TIEFileFormatInfo* format = FormatRegistryFindByExtension(ext);
    // Tried only when no registry entry claims the extension. ".mpg" is found as ".mpg;" inside
    // "*.mpg;", and ".mpeg" the same way; both map to iofmtMPEG.
    if (!format && !ext.empty() && std::string("*.wmv;*.mpg;*.mpeg;").find(ext + ";") != std::string::npos) {
        loader.LoadVideo(ext == ".wmv" ? iofmtWMV : iofmtMPEG);
        return;
    }
    if (!format) {
        loader.FailAndFinish(ext.empty() ? std::string("the file name has no extension to tell its format")
                                         : FormatText("the extension \"%s\" names no known image format", ext.c_str()));
        return;
    }
    // Built-in ids with a loader go through FileLoader. Registered formats and built-ins without a
    // loader, such as PostScript and PDF, go through RegisteredReaderPath, and there a reader's
    // error stays a failed load.
    const LoaderEntry* entry = format->BuiltIn ? FindLoader(format->FormatId) : nullptr;
    if (entry)
        loader.FileLoader(fileName, format->FormatId, *entry);
    else
        loader.RegisteredReaderPath(*format, &fileName, nullptr, true);
}

void TImageIO::LoadFileAuto(const std::filesystem::path& fileName) {
    if (UseBackground()) {
        TIEIOThread::Start(*this, TIEIOThread::kPath, [=, this] { LoadFileAuto(fileName); });
        return;
    }
    // Non-strict detection lets the content decide. A result of 0 falls back to LoadFile's
    // extension lookup.
    const int32_t formatId = DetectFileFormat(fileName, false);
    if (formatId != 0)
        LoadFileOfFormat(fileName, formatId);
    else
        LoadFile(fileName, -1);
}

void TImageIO::LoadFileOfFormat(const std::filesystem::path& fileName, int32_t formatId) {
    if (UseBackground()) {
        TIEIOThread::Start(*this, TIEIOThread::kPathInt, [=, this] { LoadFileOfFormat(fileName, formatId); });
        return;
    }
    InitializeEngine();
    LastError.clear();
    const TIEFileFormatInfo* format = FormatRegistryFind(formatId);
    ImageLoader loader(*this);
    if (!format) {
        // Nothing can be read; say so rather than leave an earlier success standing.
        loader.Fail(FormatText("no image format with id %d is registered", formatId));
        return;
    }
    if (format->BuiltIn) {
        if (const LoaderEntry* entry = FindLoader(formatId)) {
            loader.FileLoader(fileName, formatId, *entry);
        } else {
            // A built-in id without a loader falls back to fileName's extension, so the given id
            // itself is not used.
            LoadFile(fileName, -1);
        }
        return;
    }
    // fromLoadFile is false, so a reader's exception reaches the caller.
    loader.RegisteredReaderPath(*format, &fileName, nullptr, false);
}

void TImageIO::LoadStream(TStream& stream) {
    if (UseBackground()) {
        // The worker captures the stream by reference, so the stream must outlive the background
        // load.
        TIEIOThread::Start(*this, TIEIOThread::kStream, [this, &stream] { LoadStream(stream); });
        return;
    }
    InitializeEngine();
    LastError.clear();
    const int32_t formatId = DetectStreamFormat(stream);
    // A detected id with no registry entry is rejected here, HD Photo and the video formats among
    // them.
    if (formatId == 0 || !FormatRegistryFind(formatId)) {
        ImageLoader(*this).Fail(formatId == 0 ? std::string("the image format of the data is not recognised")
                                              : FormatText("no image format with id %d is registered", formatId));
        return;
    }
    LoadStreamOfFormat(stream, formatId);
}

void TImageIO::LoadStreamOfFormat(TStream& stream, int32_t formatId) {
    if (UseBackground()) {
        TIEIOThread::Start(*this, TIEIOThread::kStreamInt,
                           [this, &stream, formatId] { LoadStreamOfFormat(stream, formatId); });
        return;
    }
    InitializeEngine();
    LastError.clear();
    ImageLoader loader(*this);
    const TIEFileFormatInfo* format = formatId != 0 ? FormatRegistryFind(formatId) : nullptr;
    if (!format) {
        loader.Fail(FormatText("no image format with id %d is registered", formatId));
        return;
    }
    if (!format->BuiltIn) {
        loader.RegisteredReaderPath(*format, nullptr, &stream, false);
        return;
    }
    const LoaderEntry* entry = FindLoader(formatId);
    // A built-in id without a loader cannot be read from a stream, because there is no file
    // extension to fall back on.
    if (!entry) {
        loader.Fail(FormatText("%s files cannot be read", format->Description.c_str()));
        return;
    }
    loader.StreamLoader(stream, formatId, *entry, nullptr, false);
}

void TImageIO::LoadMemory(const void* data, int64_t size, int32_t formatId) {
    if (UseBackground()) {
        // Only the data pointer is copied, so the block must stay valid until the worker has
        // finished.
        TIEIOThread::Start(*this, TIEIOThread::kTwoValues, [=, this] { LoadMemory(data, size, formatId); });
        return;
    }
    LastError.clear();
    if (!data || size <= 0) {
        ImageLoader(*this).Fail("the memory block is empty");
        return;
    }
    // The memory stream lives only for this synchronous call.
    MemoryReadStream stream(data, size);
    if (formatId != 0)
        LoadStreamOfFormat(stream, formatId);
    else
        LoadStream(stream);
}

// ---------------------------------------------------------------------------------------------
// Reading parameters only

void TImageIO::ReadParamsFile(const std::filesystem::path& fileName) {
    // Strict detection gives 0 when content and extension disagree, and ReadParams then reports
    // that the format is not recognised.
    ReadParamsFile(fileName, DetectFileFormat(fileName, true));
}

void TImageIO::ReadParamsFile(const std::filesystem::path& fileName, int32_t formatId) {
    InitializeEngine();
    LastError.clear();
    ImageLoader loader(*this);
    std::unique_ptr<TIEWideFileStream> file;
    try {
        file = std::make_unique<TIEWideFileStream>(fileName, OpenRead);
    } catch (const std::exception& e) {
        // After a failed open, FormatId is 0 while SourcePath still names the file.
        Params().FormatId = 0;
        Params().SourcePath = fileName;
        loader.Fail(e.what());
        ReportFinish();
        return;
    }
    loader.ReadParams(*file, formatId, &fileName);
}

void TImageIO::ReadParamsStream(TStream& stream) { ReadParamsStream(stream, DetectStreamFormat(stream)); }

void TImageIO::ReadParamsStream(TStream& stream, int32_t formatId) {
    InitializeEngine();
    LastError.clear();
    ImageLoader(*this).ReadParams(stream, formatId, nullptr);
}

void TImageIO::ReadParamsMemory(const void* data, int64_t size) {
    LastError.clear();
    if (!data || size <= 0) {
        Params().FormatId = 0;
        ImageLoader(*this).Fail("the memory block is empty");
        return;
    }
    MemoryReadStream stream(data, size);
    ReadParamsStream(stream);
}

void TImageIO::ReadParamsMemory(const void* data, int64_t size, int32_t formatId) {
    LastError.clear();
    if (!data || size <= 0) {
        Params().FormatId = 0;
        ImageLoader(*this).Fail("the memory block is empty");
        return;
    }
    MemoryReadStream stream(data, size);
    ReadParamsStream(stream, formatId);
}

// ---------------------------------------------------------------------------------------------
// The open dialog's filter

std::string TImageIO::OpenDialogFilter(bool withVideo) {
    // Brought up to date first, so GIF is listed only while its codec hooks are installed.
    RefreshGifCapabilities();
    std::string allImages, jpegPair, pairs;
    for (const auto& entry : FormatRegistryEntries()) {
        // Entries with no extensions, or without a read mark, are left out.
        if (entry->ExtensionList.empty() || !entry->ReadProc) continue;
        std::string patterns;
        for (const std::string& pattern : ExtensionPatterns(entry->ExtensionList))
            patterns += (patterns.empty() ? "" : ";") + pattern;
        // Each pair is a label and its patterns, for example "PaintBrush (*.pcx)|*.pcx".
        const std::string pair = entry->Description + " (" + patterns + ")|" + patterns;
        // The built-in JPEG pair is kept apart so that it comes right after "All files".
        if (entry->FormatId == iofmtJPEG && entry->BuiltIn)
            jpegPair = pair;
        else
            pairs += "|" + pair;
        // Only the first pattern of each built-in entry joins "All images": TIFF adds just
        // "*.tif", and registered entries add nothing.
        if (entry->BuiltIn) {
            const size_t semicolon = patterns.find(';');
            allImages += (allImages.empty() ? "" : ";") + patterns.substr(0, semicolon);
        }
    }
    if (withVideo) {
        allImages += ";*.avi;*.mpg;*.wmv";
        pairs += "|Video (*.avi)|*.avi|Mpeg (*.mpeg;*.mpg)|*.mpeg;*.mpg|Windows Media Video (*.wmv)|*.wmv";
    }
    // Resulting order: All images, All files, JPEG, then the other pairs in registration order,
    // with the video pairs last.
    std::string filter = "All images (" + allImages + ")|" + allImages + "|All files (*.*)|*.*";
    if (!jpegPair.empty()) filter += "|" + jpegPair;
    return filter + pairs;
}

// ---------------------------------------------------------------------------------------------
// Loading for a person

namespace {

// The outcome of the load that just ran (as format id): nothing when it gave an image, else why
// not.
LoadOutcome OutcomeOf(TImageIO& io, int32_t id) {
    // Success means the load did not cancel and left a non-empty bitmap.
    if (!io.CancelRequested && io.Bitmap() && !io.Bitmap()->IsEmpty()) return {};
    // Whether the id is readable decides between Damaged and Unsupported. LastError is appended in
    // parentheses, for example "unsupported format (no reader for HEIF files is built in)".
    const bool readable = CanReadFormat(id);
    std::string reason = readable ? "damaged or truncated image" : "unsupported format";
    if (!io.LastError.empty()) reason += " (" + io.LastError + ")";
    return {readable ? LoadProblem::Damaged : LoadProblem::Unsupported, reason};
}

// Runs a load that may raise: a file that cannot be opened or read gives the system's text, any
// other error (a reader giving up on its data) the error's text.
template <typename Load>
std::optional<LoadOutcome> Raised(Load&& load) {
    try {
        load();
    } catch (const EIEFileError& e) {
        return LoadOutcome{LoadProblem::Unreadable, e.what()};
    } catch (const std::exception& e) {
        return LoadOutcome{LoadProblem::Damaged, e.what()};
    }
    return std::nullopt;
}

}  // namespace

int32_t DetectFileForLoad(const std::filesystem::path& file, LoadBy by) {
    InitializeEngine();
    // With LoadBy other than Content the result is 0, which makes the load go by extension.
    return by == LoadBy::Content ? DetectFileFormat(file, false) : 0;
}

int32_t DetectMemoryForLoad(const void* data, int64_t size, const std::string& extensionHint) {
    if (!data || size <= 0) return 0;
    InitializeEngine();
    MemoryReadStream stream(data, size);
    int32_t id = DetectStreamFormat(stream);
    // The hint is used only when the content is not recognised, and it may be given with or
    // without a dot.
    if (id == 0 && !extensionHint.empty()) id = FormatIdFromExtension(extensionHint);
    return id;
}

LoadOutcome LoadFileOutcome(TImageIO& io, const std::filesystem::path& file, int32_t formatId) {
    std::error_code ec;
    // The error_code overloads do not throw; an error counts as the file not existing.
    if (!std::filesystem::exists(file, ec)) return {LoadProblem::Missing, "no such file"};
    if (std::filesystem::is_directory(file, ec)) return {LoadProblem::Missing, "is a directory"};
    InitializeEngine();
    if (auto raised = Raised([&] {
            if (formatId != 0)
                io.LoadFileOfFormat(file, formatId);
            else
                io.LoadFile(file, -1);
        }))
        return *raised;
    // With no id given, the id from the file's extension is used only to judge whether the format
    // is readable.
    return OutcomeOf(io, formatId != 0 ? formatId : FormatIdFromExtension(file.extension().string()));
}

LoadOutcome LoadMemoryOutcome(TImageIO& io, const void* data, int64_t size, int32_t formatId) {
    if (!data || size <= 0) return {LoadProblem::Missing, "no data"};
    // Undetected data is reported as unsupported without any load being tried.
    if (formatId == 0)
        return {LoadProblem::Unsupported, "unsupported format (the image format of the data is not recognised)"};
    InitializeEngine();
    MemoryReadStream stream(data, size);
    if (auto raised = Raised([&] { io.LoadStreamOfFormat(stream, formatId); })) return *raised;
    return OutcomeOf(io, formatId);
}

std::string LoadAndExplain(TImageIO& io, const std::filesystem::path& file, LoadBy by) {
    std::error_code ec;
    // Nothing is detected in what is not there.
    if (!std::filesystem::exists(file, ec) || std::filesystem::is_directory(file, ec))
        return LoadFileOutcome(io, file, 0).Reason;
    return LoadFileOutcome(io, file, DetectFileForLoad(file, by)).Reason;
}

std::string LoadMemoryAndExplain(TImageIO& io, const void* data, int64_t size, const std::string& extensionHint) {
    return LoadMemoryOutcome(io, data, size, DetectMemoryForLoad(data, size, extensionHint)).Reason;
}

bool EqualizeResolution(TIEBitmap& bitmap, TIOParamsVals& params, bool filtered) {
    // Works from the pixel size held in params, not from the bitmap's own size.
    const int64_t rx = params.ResolutionX, ry = params.ResolutionY;
    int64_t w = params.PixelWidth, h = params.PixelHeight;
    // Nothing is done for an empty bitmap, a resolution or size of 0 or below, or resolutions that
    // are already equal.
    if (bitmap.IsEmpty() || rx <= 0 || ry <= 0 || rx == ry || w <= 0 || h <= 0) return false;
    int64_t newRx = rx, newRy = ry;
    // Example: w = 1000, h = 500, rx = 200, ry = 100 gives h = 500 / 100 * 200 = 1000, a 1000 by
    // 1000 image at 200 by 200. When h is not below w, w is scaled instead and rx takes ry's
    // value.
    if (h < w) {
        h = std::llround(static_cast<double>(h) / static_cast<double>(ry) * static_cast<double>(rx));
        newRy = rx;
    } else {
        w = std::llround(static_cast<double>(w) / static_cast<double>(rx) * static_cast<double>(ry));
        newRx = ry;
    }
    w = std::max<int64_t>(w, 1);
    h = std::max<int64_t>(h, 1);
    // The sides are checked first, so with each side at most 2^20 the product w * h cannot
    // overflow. When the check refuses, the bitmap and params stay unchanged.
    if (w > kMaxAdjustedSide || h > kMaxAdjustedSide || w * h > kMaxAdjustedPixels) return false;
    if (!ResizeBitmap(bitmap, static_cast<int32_t>(w), static_cast<int32_t>(h), filtered)) return false;
    // Params change only after the resize has succeeded.
    params.PixelWidth = static_cast<int32_t>(w);
    params.PixelHeight = static_cast<int32_t>(h);
    params.SetResolutionX(static_cast<int32_t>(newRx));
    params.SetResolutionY(static_cast<int32_t>(newRy));
    return true;
}

}  // namespace quirelle
