/*
 * Implements a bitmap whose rows live in one of three places: a 64-byte-aligned heap block (or,
 * failing that, separately allocated bands), a temporary file reached through TIEFileBuffer, or a
 * platform TBitmap. TIEFileBuffer hands out heap copies of file ranges through Map and writes the
 * writable ones back on Unmap, keeping up to four buffers of one length for reuse.
 * TIEBitmap::Allocate picks the storage by MemoryThreshold, and RowAddress turns a row index into
 * bytes for each location. Copy, resize and relocate paths build a fresh bitmap, copy rows into it
 * and swap its storage in with TakeStorageFrom. While a platform bitmap holds the pixels, Resync
 * re-reads its shape, format and palette whenever its change stamp moves.
 */
#include "image/iebitmap.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/ieexception.h"
#include "platform/iestreams.h"

namespace quirelle {

// -1 means no override; any other value replaces the memory-derived threshold for every bitmap
// constructed after it is set.
int64_t MemoryThresholdOverride = -1;
// When false, AllocateStorage returns false once a single block and the bands have both failed,
// instead of moving the pixels to a temporary file.
bool AllowFileFallback = true;
// When false, AllocateStorage skips the banded fallback after a single memory block cannot be
// allocated.
bool AllowBands = true;

namespace {

// Copy chunk of 1 MiB for CopyTo; the buffer is made smaller when fewer bytes are to be copied.
constexpr int64_t kFileCopyChunk = 1048576;
// Splits finer than four bands are abandoned once a band would fall below this size (10 MiB).
constexpr int64_t kMinBandSize = 10485760;
// Threshold of 32 MiB, used when TotalPhysicalMemory reports 0.
constexpr int64_t kDefaultThreshold = 33554432;

// Size above which AllocateStorage moves pixels to a temp file. With 8 GiB of memory, 8589934592 /
// 1.3 gives a threshold of about 6.6e9 bytes.
int64_t DefaultMemoryThreshold() {
    if (MemoryThresholdOverride != -1) return MemoryThresholdOverride;
    const int64_t total = TotalPhysicalMemory();
    if (total == 0) return kDefaultThreshold;
    return static_cast<int64_t>(static_cast<double>(total) / 1.3);
}

// ie16gray is accepted here because BuildVclBitmap narrows it to ie8g.
bool SupportedByVcl(PixelFormatCode format) {
    return format == ie1g || format == ie8p || format == ie8g || format == ie16gray || format == ie24RGB ||
           format == ie32RGBX;
}

}  // namespace

// Bytes per row, padded to alignmentBits. With 32-bit alignment, 10 pixels at 24 bpp make 240
// bits, (240+31)>>5 = 8 words, so 32 bytes. An alignment below 8 is treated as 8. With 16-bit
// alignment, 10 pixels at 1 bpp give (10+15)/16 = 1 unit of 2 bytes.
int64_t RowLengthFor(int64_t width, int32_t bitsPerPixel, int32_t alignmentBits) {
    const int64_t bits = width * bitsPerPixel;
    if (alignmentBits == 32) return ((bits + 31) >> 5) * 4;
    if (alignmentBits < 8) alignmentBits = 8;
    return (bits + alignmentBits - 1) / alignmentBits * (alignmentBits / 8);
}

// Message thrown by BuildVclBitmap, CopyFrom and ReallocateKeeping when the platform bitmap cannot
// hold a format.
std::string NotAllowedInVclMessage(PixelFormatCode format) {
    return std::string(PixelFormatName(format)) +
           " pixel format not allowed when Location=ieTBitmap Please set TImageView.LegacyBitmap=false.";
}

// =============================================================================================
// TIEFileBuffer

TIEFileBuffer::TIEFileBuffer() = default;

TIEFileBuffer::~TIEFileBuffer() { Release(); }

// Replaces any existing file with a new temp file and reserves size bytes in it. Returns false,
// and holds no stream, when the file cannot be created or the space cannot be reserved.
bool TIEFileBuffer::Create(const std::string& prefix, int64_t size) {
    Release();
    try {
        stream_ = std::make_unique<TIETemporaryFileStream>(prefix);
        // Reserve the blocks now, so that a full disk fails the allocation instead of a later row.
        int result;
        // posix_fallocate returns its error code instead of setting errno, so EINTR is retried on
        // the result.
        do {
            result = ::posix_fallocate(stream_->Handle(), 0, static_cast<off_t>(size));
        } while (result == EINTR);
        // Filesystems that cannot preallocate only get their length set, which reserves no blocks.
        if (result == EOPNOTSUPP || result == EINVAL) {
            stream_->SetSize(size);
        } else if (result != 0) {
            stream_.reset();
            return false;
        }
        return true;
    } catch (const EIEException&) {
        stream_.reset();
        return false;
    }
}

void TIEFileBuffer::SetSize(int64_t size) {
    if (stream_) stream_->SetSize(size);
}

// Gives an empty path when no file is open.
std::filesystem::path TIEFileBuffer::FileName() const { return stream_ ? stream_->FileName() : std::filesystem::path(); }

// Writes every writable mapping back but keeps it mapped, so a direct read of the descriptor sees
// the current bytes.
void TIEFileBuffer::Flush() {
    for (const Mapping& m : maps_) WriteBack(m);
}

// Copies the first n bytes of this file to the start of target's file at the descriptor level,
// after flushing this side's mappings. Target's open mappings are neither flushed nor refreshed.
// If this file ends before n bytes, the rest of target is left as it was.
void TIEFileBuffer::CopyTo(TIEFileBuffer& target, int64_t n) {
    if (!stream_ || !target.stream_) return;
    Flush();
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min(n, kFileCopyChunk)));
    for (int64_t offset = 0; offset < n;) {
        const int64_t len = std::min(kFileCopyChunk, n - offset);
        const ssize_t got = ::pread(stream_->Handle(), chunk.data(), static_cast<size_t>(len), offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw EIEInOutError("Cannot read " + FileName().string() + ". " + SystemErrorText(errno), FileName());
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::pwrite(target.stream_->Handle(), chunk.data() + done, static_cast<size_t>(got - done),
                                         offset + done);
            // A write of zero bytes sets no errno, so it is reported as ENOSPC.
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0)
                throw EIEInOutError("Cannot write " + target.FileName().string() + ". " +
                                        SystemErrorText(put < 0 ? errno : ENOSPC),
                                    target.FileName());
            done += put;
        }
        offset += got;
    }
}

// Returns a heap copy of [offset, offset+length) rather than a real memory mapping; the pointer is
// valid until Unmap, UnmapAll or Release. A buffer of the spare length is taken from the pool. A
// fresh buffer starts zeroed, while a recycled one still holds its old bytes. With AccessRead the
// range is read in, and bytes past the end of the file read as zero. Without it, the caller sees
// those leftover bytes until it writes.
uint8_t* TIEFileBuffer::Map(uint8_t access, int64_t length, int64_t offset) {
    if (!stream_ || length <= 0) return nullptr;
    std::unique_ptr<uint8_t[]> copy;
    if (length == spareLength_ && !spare_.empty()) {
        copy = std::move(spare_.back());
        spare_.pop_back();
    } else {
        copy = std::make_unique<uint8_t[]>(static_cast<size_t>(length));
    }
    if (access & AccessRead) {
        int64_t done = 0;
        while (done < length) {
            const ssize_t got = ::pread(stream_->Handle(), copy.get() + done, static_cast<size_t>(length - done), offset + done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw EIEInOutError("Cannot read " + FileName().string() + ". " + SystemErrorText(errno), FileName());
            if (got == 0) break;
            done += got;
        }
        if (done < length) std::memset(copy.get() + done, 0, static_cast<size_t>(length - done));
    }
    uint8_t* address = copy.get();
    maps_.push_back(Mapping{offset, length, std::move(copy), access});
    return address;
}

// Read-only copies are dropped without touching the file.
void TIEFileBuffer::WriteBack(const Mapping& m) {
    if (!(m.access & AccessWrite) || !stream_) return;
    int64_t done = 0;
    while (done < m.length) {
        const ssize_t put = ::pwrite(stream_->Handle(), m.copy.get() + done, static_cast<size_t>(m.length - done), m.offset + done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0)
            throw EIEInOutError("Cannot write " + FileName().string() + ". " + SystemErrorText(put < 0 ? errno : ENOSPC),
                                FileName());
        done += put;
    }
}

// An address that is not an open mapping is ignored. The entry is removed before the write-back,
// so a throw from WriteBack leaves no stale entry.
void TIEFileBuffer::Unmap(uint8_t* address) {
    for (size_t i = 0; i < maps_.size(); ++i) {
        if (maps_[i].copy.get() != address) continue;
        Mapping m = std::move(maps_[i]);
        maps_.erase(maps_.begin() + static_cast<std::ptrdiff_t>(i));
        // Keep the copy for the next mapping of the same length even when the write-back fails.
        struct Recycle {
            TIEFileBuffer& owner;
            Mapping& m;
            ~Recycle() {
                if (owner.spareLength_ != m.length) {
                    owner.spare_.clear();
                    owner.spareLength_ = m.length;
                }
                if (owner.spare_.size() < 4) owner.spare_.push_back(std::move(m.copy));
            }
        } recycle{*this, m};
        WriteBack(m);
        return;
    }
}

// Unmaps from the newest mapping backwards, writing back each writable copy.
void TIEFileBuffer::UnmapAll() {
    while (!maps_.empty()) Unmap(maps_.back().copy.get());
}

void TIEFileBuffer::Release() {
    // The file is deleted, so what the mappings hold is not written back.
    maps_.clear();
    // The spare pool is emptied as well, so the next Create starts without recycled buffers.
    spare_.clear();
    spareLength_ = 0;
    stream_.reset();
}

// =============================================================================================
// TIEBitmap: construction and destruction

TIEBitmap::TIEBitmap() : MemoryThreshold(DefaultMemoryThreshold()), fileStore_(std::make_unique<TIEFileBuffer>()) {}

// The arguments are width, format, height, in that order, while Allocate takes width, height,
// format.
TIEBitmap::TIEBitmap(int32_t width, PixelFormatCode format, int32_t height) : TIEBitmap() { Allocate(width, height, format); }

TIEBitmap::TIEBitmap(TIEBitmap& source) : TIEBitmap() { CopyFrom(source); }

// Builds an alpha plane: an ie8g bitmap filled with 255, so it starts fully opaque. A
// platform-bitmap location is replaced by memory, so a new plane never starts inside a TBitmap.
TIEBitmap::TIEBitmap(int32_t width, TIEStorageLocation location, int32_t height) : TIEBitmap() {
    isAlphaPlane_ = true;
    location_ = location == ieTBitmap ? ieInMemory : location;
    if (Allocate(width, height, ie8g)) Fill(255);
}

TIEBitmap::~TIEBitmap() {
    try {
        FreeStorage(true);
    } catch (...) {
        // Destruction must not raise; the file store is released below in any case.
    }
    // FreeStorage already deleted an owned platform bitmap; an attached one belongs to the caller
    // and is only forgotten.
    if (vclBitmap_ && !vclBitmapNotOwned_) delete vclBitmap_;
    vclBitmap_ = nullptr;
}

// =============================================================================================
// Shape

void TIEBitmap::LoadDerived() {
    bitsPerPixel_ = BitsPerPixelOf(format_);
    samplesPerPixel_ = SamplesPerPixelOf(format_);
    // For a platform bitmap, its own row stride replaces the computed length. A length above
    // INT32_MAX becomes 0, which IsEmpty and Allocate treat as empty or failed.
    int64_t length = RowLengthFor(width_, bitsPerPixel_, rowAlignment_);
    if (location_ == ieTBitmap && vclBitmap_) length = vclBitmap_->RowStride();
    rowLength_ = length > INT32_MAX ? 0 : static_cast<int32_t>(length);
}

void TIEBitmap::ResetShape() {
    width_ = height_ = bitsPerPixel_ = samplesPerPixel_ = rowLength_ = 0;
    vclStamp_ = 0;  // the next access re-reads the platform bitmap
}

int32_t TIEBitmap::BitsPerPixel() {
    SyncIfVcl();
    return bitsPerPixel_;
}
int32_t TIEBitmap::Height() {
    SyncIfVcl();
    return height_;
}
int32_t TIEBitmap::Width() {
    SyncIfVcl();
    return width_;
}
PixelFormatCode TIEBitmap::Format() {
    SyncIfVcl();
    return format_;
}
int32_t TIEBitmap::RowLength() {
    SyncIfVcl();
    return rowLength_;
}
int32_t TIEBitmap::SamplesPerPixel() {
    SyncIfVcl();
    return samplesPerPixel_;
}

// A row length of 0 also counts as empty, which covers the overflow case in LoadDerived.
bool TIEBitmap::IsEmpty() {
    SyncIfVcl();
    return width_ == 0 || height_ == 0 || rowLength_ == 0 || bitsPerPixel_ == 0;
}

std::filesystem::path TIEBitmap::TempFileName() const {
    return location_ == ieTempFile ? fileStore_->FileName() : std::filesystem::path();
}

// =============================================================================================
// Storage

void TIEBitmap::UnmapRow() {
    // The pointer is cleared before Unmap, so a throw from the write-back cannot leave it pointing
    // at a recycled copy.
    if (mappedRow_) {
        uint8_t* row = mappedRow_;
        mappedRow_ = nullptr;
        fileStore_->Unmap(row);
    }
}

// Frees pixels in every location. Pinned rows and the current file row are dropped without
// write-back, because the file buffer's Release discards its mappings. Memory wrapped by WrapRows
// and an attached platform bitmap are not freed, only forgotten.
void TIEBitmap::ReleasePixels() {
    mappedRow_ = nullptr;
    pinnedMaps_.clear();
    pinnedRows_.clear();
    fileStore_->Release();
    if (rawBlock_ && !pixelsNotOwned_) FreeBlock(rawBlockKind_, rawBlock_);
    rawBlock_ = nullptr;
    pixelBase_ = nullptr;
    pixelsNotOwned_ = false;
    for (void* band : bands_) FreeBlock(AllocGlobal, band);
    bands_.clear();
    rowsPerBand_ = 0;
    rowTable_.clear();
    vclFirstRow_ = nullptr;
    if (vclBitmap_ && !vclBitmapNotOwned_) {
        delete vclBitmap_;
        vclBitmap_ = nullptr;
    }
    rowOrder_ = 0;
}

// Does what ReleasePixels does, then clears the palette, optionally the alpha plane, and the
// shape.
void TIEBitmap::FreeStorage(bool alsoAlpha) {
    ReleasePixels();
    palette_.clear();
    if (alsoAlpha) alpha_.reset();
    ResetShape();
}

// Allocates 128 extra bytes so the base can be rounded up to a 64-byte boundary. A block at 0x1008
// gives a base of 0x1040, 56 bytes in. rawBlock_ keeps the unrounded pointer for FreeBlock.
bool TIEBitmap::AllocateInMemory(int64_t size) {
    if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX - 128) return false;
    void* block = AllocateBlock(AllocatorKind, static_cast<size_t>(size) + 128);
    if (!block) return false;
    rawBlock_ = block;
    rawBlockKind_ = AllocatorKind;
    const uintptr_t address = reinterpret_cast<uintptr_t>(block);
    pixelBase_ = reinterpret_cast<uint8_t*>((address + 63) & ~static_cast<uintptr_t>(63));
    return true;
}

// Tries 4, 8, 16 and more bands of rowsPerBand rows, each band allocated separately. A split finer
// than four is abandoned when its bands fall below kMinBandSize, or when doubling again would
// reach the height. Example: height 1000 with 100000-byte rows. With n=4 each band is 250 rows (25
// MB), with n=8 it is 125 rows (12.5 MB), and with n=16 it is 63 rows (6.3 MB). That last size is
// below the minimum, so the method returns false.
bool TIEBitmap::AllocateBands() {
    for (int64_t n = 4;; n *= 2) {
        const int64_t rowsPerBand = (height_ + n - 1) / n;
        const int64_t bandSize = rowsPerBand * rowLength_;
        if (bandSize < kMinBandSize && n > 4) return false;
        std::vector<void*> bands(static_cast<size_t>(n), nullptr);
        bool ok = true;
        for (auto& band : bands) {
            band = AllocateBlock(AllocGlobal, static_cast<size_t>(bandSize));
            if (!band) {
                ok = false;
                break;
            }
        }
        if (ok) {
            bands_ = std::move(bands);
            rowsPerBand_ = static_cast<int32_t>(rowsPerBand);
            return true;
        }
        // A partial set is freed before the next, finer split is tried.
        for (void* band : bands) FreeBlock(AllocGlobal, band);
        if (n * 2 >= height_) return false;
    }
}

bool TIEBitmap::CreateTempFile(int64_t size) { return fileStore_->Create("IMG", size); }

// Caches every scanline pointer of the platform bitmap, and the first one separately, so Resync
// can tell when the platform bitmap has moved its pixels.
void TIEBitmap::BuildRowTable() {
    rowTable_.clear();
    if (!vclBitmap_) return;
    const int32_t h = vclBitmap_->Height();
    rowTable_.resize(static_cast<size_t>(h));
    for (int32_t y = 0; y < h; ++y) rowTable_[static_cast<size_t>(y)] = vclBitmap_->ScanLine(y);
    vclFirstRow_ = h > 0 ? vclBitmap_->ScanLine(0) : nullptr;
}

// Entries beyond palette_ are written as zero-valued colours. Only an 8-bit platform bitmap has
// its table replaced.
void TIEBitmap::PushPaletteToVcl() {
    if (location_ != ieTBitmap || !vclBitmap_ || vclBitmap_->PixelFormat() != pf8bit) return;
    auto& table = vclBitmap_->ColorTable();
    table.resize(256);
    for (size_t i = 0; i < 256; ++i) {
        const BgrColor c = i < palette_.size() ? palette_[i] : BgrColor{};
        table[i] = TRGBQuad{c.b, c.g, c.r, 0};
    }
    // Adopt the table as is; the next resynchronisation decides ie8p or ie8g from it.
    Resync();
}

// Sets up the owned or existing platform bitmap to format_ and width_ x height_. ie16gray is
// narrowed to ie8g, and CopyRowsFrom later keeps the odd byte of each 2-byte sample.
void TIEBitmap::BuildVclBitmap() {
    if (!SupportedByVcl(format_)) throw EIEException(NotAllowedInVclMessage(format_));
    if (!vclBitmap_) {
        vclBitmap_ = new TBitmap;
        vclBitmapNotOwned_ = false;
    }
    vclBitmap_->SetSize(1, 1);
    vclBitmap_->SetPixelFormat(pfDevice);
    switch (format_) {
        case ie1g: vclBitmap_->SetPixelFormat(pf1bit); break;
        case ie16gray:
            format_ = ie8g;
            vclBitmap_->SetPixelFormat(pf8bit);
            break;
        case ie8p:
        case ie8g: vclBitmap_->SetPixelFormat(pf8bit); break;
        case ie32RGBX: vclBitmap_->SetPixelFormat(pf32bit); break;
        default: vclBitmap_->SetPixelFormat(pf24bit); break;
    }
    vclBitmap_->SetSize(width_, height_);
    auto& table = vclBitmap_->ColorTable();
    // 8-bit gray gets an exact identity ramp so Resync recognises it as ie8g rather than ie8p.
    if (format_ == ie8g) {
        table.resize(256);
        for (int i = 0; i < 256; ++i) table[static_cast<size_t>(i)] = TRGBQuad{uint8_t(i), uint8_t(i), uint8_t(i), 0};
    } else if (format_ == ie1g) {
        table = {TRGBQuad{0, 0, 0, 0}, TRGBQuad{255, 255, 255, 0}};
    } else if (format_ == ie8p) {
        table.assign(256, TRGBQuad{});
        for (size_t i = 0; i < std::min<size_t>(256, palette_.size()); ++i)
            table[i] = TRGBQuad{palette_[i].b, palette_[i].g, palette_[i].r, 0};
    }
    LoadDerived();
    BuildRowTable();
}

// Does nothing while the platform bitmap's change stamp and identity match the last sync. An 8-bit
// bitmap counts as ie8g when this is an alpha plane or its table is an exact 256-entry gray ramp.
// Otherwise it counts as ie8p, and its table is copied back into palette_. A changed shape resizes
// the alpha plane, and pixels that moved rebuild the row table.
void TIEBitmap::Resync() {
    TBitmap& v = *vclBitmap_;
    if (v.ChangeStamp() == vclStamp_ && &v == vclStampOwner_) return;
    PixelFormatCode format;
    switch (v.PixelFormat()) {
        case pf1bit: format = ie1g; break;
        case pf8bit: {
            const auto& table = std::as_const(v).ColorTable();
            bool ramp = table.size() == 256;
            for (size_t i = 0; ramp && i < table.size(); ++i)
                ramp = table[i].rgbRed == i && table[i].rgbGreen == i && table[i].rgbBlue == i;
            format = (isAlphaPlane_ || ramp) ? ie8g : ie8p;
            break;
        }
        case pf24bit: format = ie24RGB; break;
        case pf32bit: format = ie32RGBX; break;
        default:
            // Other depths are rendered as 24-bit colour, so the rows always match the format.
            v.SetPixelFormat(pf24bit);
            format = ie24RGB;
            break;
    }
    const bool shapeChanged = v.Width() != width_ || v.Height() != height_ || format != format_ ||
                              v.RowStride() != rowLength_;
    if (shapeChanged) {
        width_ = v.Width();
        height_ = v.Height();
        format_ = format;
        LoadDerived();
        // Keeps the alpha plane the same size when the platform bitmap was resized from outside.
        if (alpha_ && (alpha_->width_ != width_ || alpha_->height_ != height_)) alpha_->ResizeKeeping(width_, height_);
    }
    const uint8_t* first = v.Height() > 0 ? v.ScanLine(0) : nullptr;
    if (shapeChanged || first != vclFirstRow_ || rowTable_.size() != static_cast<size_t>(v.Height())) BuildRowTable();
    if (format_ == ie8p) {
        const auto& table = std::as_const(v).ColorTable();
        palette_.assign(256, BgrColor{});
        for (size_t i = 0; i < std::min<size_t>(256, table.size()); ++i)
            palette_[i] = BgrColor{table[i].rgbBlue, table[i].rgbGreen, table[i].rgbRed};
    }
    vclStamp_ = v.ChangeStamp();
    vclStampOwner_ = &v;
}

// Picks storage by size: at or below MemoryThreshold goes to memory and above it goes to a temp
// file, whichever location was asked for. The fallbacks run temp file, then one memory block, then
// bands, then a temp file again if AllowFileFallback is set. Example: a 40 MB image under a 32 MB
// threshold asks for a file, and tries memory if the file cannot be made.
bool TIEBitmap::AllocateStorage() {
    const int64_t size = static_cast<int64_t>(rowLength_) * height_;
    if (location_ == ieTempFile && size <= MemoryThreshold) location_ = ieInMemory;
    if (location_ == ieInMemory && size > MemoryThreshold) location_ = ieTempFile;
    switch (location_) {
        case ieTempFile:
            if (CreateTempFile(size)) return true;
            location_ = ieInMemory;
            [[fallthrough]];
        case ieInMemory:
            if (AllocateInMemory(size)) return true;
            if (AllowBands && AllocateBands()) return true;
            if (AllowFileFallback) {
                location_ = ieTempFile;
                return CreateTempFile(size);
            }
            return false;
        case ieTBitmap: {
            const int64_t total = TotalPhysicalMemory();
            // A platform bitmap bigger than physical memory is refused. A reported total of 0
            // skips this check.
            if (total > 0 && size > total) return false;
            try {
                BuildVclBitmap();
            } catch (...) {
                return false;
            }
            return true;
        }
    }
    return false;
}

// Returns early when the shape and format are unchanged, unless reallocPending_ forces new
// storage. An attached platform bitmap is kept and reused; otherwise all storage and the alpha
// plane are freed. Every failure leaves the bitmap empty through fail.
bool TIEBitmap::Allocate(int32_t width, int32_t height, PixelFormatCode format) {
    if (location_ == ieTBitmap && vclBitmap_) Resync();
    if (!reallocPending_ && width == width_ && height == height_ && format == format_ && !IsEmpty()) return true;
    reallocPending_ = false;

    if (vclBitmap_ && vclBitmapNotOwned_) {
        alpha_.reset();
        UnmapRow();
    } else {
        FreeStorage(true);
    }
    ResetShape();
    palette_.clear();
    width_ = width;
    height_ = height;
    format_ = format;
    auto fail = [this] {
        // A platform bitmap is shrunk to 0x0 rather than freed, so an attached one stays attached.
        if (location_ != ieTBitmap) {
            ReleasePixels();
        } else if (vclBitmap_) {
            vclBitmap_->SetSize(0, 0);
            BuildRowTable();
        }
        palette_.clear();
        ResetShape();
        return false;
    };
    if (width < 1 || height < 1 || format == ieNoFormat || format >= kPixelFormatCount) return fail();
    // ieVirtual is accepted only for the platform location.
    if (format == ieVirtual && location_ != ieTBitmap) return fail();
    if (format == ie8p) palette_.assign(256, BgrColor{});
    LoadDerived();
    if (rowLength_ <= 0) return fail();
    if (!AllocateStorage()) return fail();
    return true;
}

// =============================================================================================
// Row access

uint8_t* TIEBitmap::MapFileRow(int32_t y, bool pin) {
    if (!pin) UnmapRow();
    uint8_t* row = fileStore_->Map(AccessMode, rowLength_, static_cast<int64_t>(y) * rowLength_);
    if (!pin) mappedRow_ = row;
    return row;
}

// When rowOrder_ is 1 (top-down rows from WrapRows), y is flipped first. A temp-file row pointer
// is valid only until the next RowAddress, UnmapRow or PinRow on this bitmap. Its bytes are
// written back on unmap only when AccessMode includes write.
uint8_t* TIEBitmap::RowAddress(int32_t y) {
    if (rowOrder_ == 1) y = height_ - 1 - y;
    switch (location_) {
        case ieInMemory:
            // The unsigned cast rejects a negative y in the same comparison.
            if (static_cast<uint32_t>(y) >= static_cast<uint32_t>(height_)) return nullptr;
            // Memory rows are stored bottom-up, so row 0 is the last row of the block. With height
            // 4 and 16-byte rows, row 0 starts at offset 48.
            if (pixelBase_) return pixelBase_ + static_cast<size_t>(rowLength_) * static_cast<size_t>(height_ - 1 - y);
            // Bands hold rows top-down: with 250 rows per band, row 260 is row 10 of band 1.
            if (!bands_.empty())
                return static_cast<uint8_t*>(bands_[static_cast<size_t>(y / rowsPerBand_)]) +
                       static_cast<size_t>(y % rowsPerBand_) * static_cast<size_t>(rowLength_);
            return nullptr;
        case ieTempFile:
            if (static_cast<uint32_t>(y) >= static_cast<uint32_t>(height_) || !fileStore_->IsAllocated()) return nullptr;
            // A pinned row is handed out as it is, so that no second copy of it can overwrite it.
            for (size_t i = 0; i < pinnedRows_.size(); ++i) {
                if (pinnedRows_[i] == y) {
                    UnmapRow();
                    return pinnedMaps_[i];
                }
            }
            return MapFileRow(y, false);
        case ieTBitmap:
            if (!vclBitmap_) return nullptr;
            Resync();
            if (static_cast<uint32_t>(y) >= rowTable_.size()) return nullptr;
            return rowTable_[static_cast<size_t>(y)];
    }
    return nullptr;
}

// Gives a file row that stays valid across other row calls until UnpinRow; for other locations it
// is plain RowAddress. Pinning the same row twice makes two copies, RowAddress hands out the
// first, and UnpinRow releases the newest.
uint8_t* TIEBitmap::PinRow(int32_t y) {
    if (location_ != ieTempFile) return RowAddress(y);
    if (rowOrder_ == 1) y = height_ - 1 - y;
    if (static_cast<uint32_t>(y) >= static_cast<uint32_t>(height_) || !fileStore_->IsAllocated()) return nullptr;
    UnmapRow();  // the pin must see the latest bytes, and no older copy may overwrite it later
    uint8_t* row = MapFileRow(y, true);
    pinnedMaps_.push_back(row);
    pinnedRows_.push_back(y);
    return row;
}

// The search runs from the newest pin and compares against the stored, already flipped row
// numbers.
void TIEBitmap::UnpinRow(int32_t y) {
    if (location_ != ieTempFile) return;
    if (rowOrder_ == 1) y = height_ - 1 - y;
    for (size_t i = pinnedRows_.size(); i-- > 0;) {
        if (pinnedRows_[i] != y) continue;
        uint8_t* row = pinnedMaps_[i];
        pinnedRows_.erase(pinnedRows_.begin() + static_cast<std::ptrdiff_t>(i));
        pinnedMaps_.erase(pinnedMaps_.begin() + static_cast<std::ptrdiff_t>(i));
        fileStore_->Unmap(row);
        return;
    }
}

// =============================================================================================
// Palette

void TIEBitmap::GetPaletteEntry(int32_t index, BgrColor& color) {
    // An index outside the palette leaves color unchanged.
    if (index >= 0 && index < static_cast<int32_t>(palette_.size())) color = palette_[static_cast<size_t>(index)];
}

void TIEBitmap::SetPaletteEntry(int32_t index, uint32_t packedColor) {
    // An index outside the palette is ignored. For a platform bitmap the change is also written
    // into its colour table.
    if (index < 0 || index >= static_cast<int32_t>(palette_.size())) return;
    palette_[static_cast<size_t>(index)] = PackedToBgr(packedColor);
    if (location_ == ieTBitmap) PushPaletteToVcl();
}

void TIEBitmap::CopyPaletteTo(TIEBitmap& target) {
    if (&target == this) return;
    target.palette_ = palette_;
    // QuantizeColors travels with the palette.
    target.QuantizeColors = QuantizeColors;
    if (target.location_ == ieTBitmap) target.PushPaletteToVcl();
}

// =============================================================================================
// Copying

bool TIEBitmap::CopyRowsFrom(TIEBitmap& source) {
    const uint8_t sourceMode = source.AccessMode, targetMode = AccessMode;
    source.AccessMode = AccessRead;
    AccessMode = AccessWrite;
    struct Restore {
        TIEBitmap& s;
        TIEBitmap& t;
        uint8_t sm, tm;
        ~Restore() {
            s.AccessMode = sm;
            t.AccessMode = tm;
        }
    } restore{source, *this, sourceMode, targetMode};

    const int32_t rows = std::min(Height(), source.Height());
    if (location_ == ieTempFile && source.location_ == ieTempFile && rowLength_ == source.rowLength_ &&
        rowOrder_ == 0 && source.rowOrder_ == 0 && fileStore_->IsAllocated() && source.fileStore_->IsAllocated()) {
        UnmapRow();
        source.UnmapRow();
        source.fileStore_->CopyTo(*fileStore_, static_cast<int64_t>(rowLength_) * rows);
        return true;
    }
    // ie16gray to ie8g keeps the odd byte of each 2-byte sample: the bytes 0x34 0x12 give 0x12.
    const bool narrowing = source.Format() == ie16gray && Format() == ie8g;
    const size_t bytes = static_cast<size_t>(std::min(RowLength(), source.RowLength()));
    std::vector<uint8_t> staging(static_cast<size_t>(source.RowLength()));
    for (int32_t y = 0; y < rows; ++y) {
        // Either side may be a file row whose address is valid only until its next call.
        const uint8_t* from = source.RowAddress(y);
        if (!from) return false;
        std::memcpy(staging.data(), from, staging.size());
        uint8_t* to = RowAddress(y);
        if (!to) return false;
        if (narrowing) {
            for (int32_t x = 0; x < width_; ++x) to[x] = staging[2 * static_cast<size_t>(x) + 1];
        } else {
            std::memcpy(to, staging.data(), bytes);
        }
    }
    UnmapRow();
    source.UnmapRow();
    return true;
}

// Only TIEBitmap sources are accepted; any other kind returns false. For a platform target, the
// shape is taken over and BuildVclBitmap reuses the platform bitmap. Otherwise storage is rebuilt
// by Allocate, with reallocPending_ forcing fresh storage. Rows, the alpha plane (skipped when
// this is an alpha plane), the palette and BilevelMethod follow. A failure after allocation leaves
// this bitmap empty.
bool TIEBitmap::CopyFrom(TIEBaseBitmap& source) {
    auto* bitmap = dynamic_cast<TIEBitmap*>(&source);
    if (!bitmap) return false;
    if (bitmap == this) return true;
    TIEBitmap& s = *bitmap;
    reallocPending_ = true;
    if (location_ == ieTBitmap) {
        // An empty source leaves a platform target unchanged and reports success.
        if (s.IsEmpty()) return true;
        if (!SupportedByVcl(s.Format())) throw EIEException(NotAllowedInVclMessage(s.Format()));
        UnmapRow();
        palette_.clear();
        width_ = s.Width();
        height_ = s.Height();
        format_ = s.Format();
        rowAlignment_ = s.rowAlignment_;
        IsFullyOpaque = s.IsFullyOpaque;
        if (format_ == ie8p) palette_.assign(256, BgrColor{});
        try {
            BuildVclBitmap();
        } catch (...) {
            ResetShape();
            throw;
        }
    } else {
        FreeStorage(false);
        rowAlignment_ = s.rowAlignment_;
        IsFullyOpaque = s.IsFullyOpaque;
        if (s.IsEmpty()) {
            alpha_.reset();
            return true;
        }
        if (!Allocate(s.Width(), s.Height(), s.Format())) {
            alpha_.reset();
            return false;
        }
    }
    // Allocate cleared the flag. It is set again so a later Allocate of the same shape still
    // builds new storage.
    reallocPending_ = true;
    if (!CopyRowsFrom(s)) {
        FreeStorage(true);
        return false;
    }
    if (!isAlphaPlane_) {
        if (s.alpha_) {
            TIEBitmap* plane = AlphaPlane();
            if (!plane || !plane->CopyFrom(*s.alpha_)) {
                FreeStorage(true);
                return false;
            }
            plane->IsFullyOpaque = s.alpha_->IsFullyOpaque;
        } else {
            alpha_.reset();
        }
    }
    // The palette comes last, so a platform target has it pushed into its colour table after the
    // rows are in.
    s.CopyPaletteTo(*this);
    BilevelMethod = s.BilevelMethod;
    return true;
}

// For a platform target, this object's own platform bitmap receives the pixels. A 1, 24 or 32-bit
// source keeps its depth, and any other depth is converted through PixelColor into 24-bit.
// Otherwise, a monochrome 1-bit source becomes ie1g and any other 1-bit source ie8p. 4-bit and
// 8-bit become ie8p with their colour table, 32-bit stays 32-bit, and every other depth becomes
// ie24RGB.
bool TIEBitmap::CopyFrom(TBitmap& source) {
    reallocPending_ = true;
    if (location_ == ieTBitmap) {
        const TPixelFormat pf = source.PixelFormat();
        alpha_.reset();
        UnmapRow();
        if (!vclBitmap_) {
            vclBitmap_ = new TBitmap;
            vclBitmapNotOwned_ = false;
        }
        // Copying this object's own platform bitmap onto itself does nothing more; the alpha plane
        // is already gone.
        if (vclBitmap_ == &source) return true;
        const TPixelFormat target = (pf == pf1bit || pf == pf24bit || pf == pf32bit) ? pf : pf24bit;
        vclBitmap_->SetSize(0, 0);
        vclBitmap_->SetPixelFormat(target);
        vclBitmap_->SetSize(source.Width(), source.Height());
        if (target == pf1bit) vclBitmap_->ColorTable() = source.ColorTable();
        for (int32_t y = 0; y < source.Height(); ++y) {
            uint8_t* to = vclBitmap_->ScanLine(y);
            if (target == pf) {
                std::memcpy(to, source.ScanLine(y), static_cast<size_t>(source.RowStride()));
            } else {
                for (int32_t x = 0; x < source.Width(); ++x) {
                    const uint32_t c = source.PixelColor(x, y);
                    to[3 * x] = static_cast<uint8_t>(c >> 16), to[3 * x + 1] = static_cast<uint8_t>(c >> 8),
                           to[3 * x + 2] = static_cast<uint8_t>(c);
                }
            }
        }
        IsFullyOpaque = false;
        Resync();
        return true;
    }

    const TPixelFormat pf = source.PixelFormat();
    PixelFormatCode format;
    size_t entries = 0;
    switch (pf) {
        case pf1bit:
            format = source.Monochrome() ? ie1g : ie8p;
            entries = 2;
            break;
        case pf4bit:
            format = ie8p;
            entries = 16;
            break;
        case pf8bit:
            format = ie8p;
            entries = 256;
            break;
        case pf32bit: format = ie32RGBX; break;
        default: format = ie24RGB; break;
    }
    FreeStorage(true);
    if (source.Width() < 1 || source.Height() < 1) return true;
    if (!Allocate(source.Width(), source.Height(), format)) return false;
    if (format == ie8p) {
        const auto& table = source.ColorTable();
        for (size_t i = 0; i < entries && i < table.size(); ++i)
            palette_[i] = BgrColor{table[i].rgbBlue, table[i].rgbGreen, table[i].rgbRed};
    }
    const uint8_t mode = AccessMode;
    AccessMode = AccessWrite;
    for (int32_t y = 0; y < height_; ++y) {
        uint8_t* to = RowAddress(y);
        const uint8_t* from = source.ScanLine(y);
        if (format == ie1g || pf == pf24bit || pf == pf32bit) {
            std::memcpy(to, from, static_cast<size_t>(std::min(rowLength_, source.RowStride())));
        } else if (format == ie8p) {
            for (int32_t x = 0; x < width_; ++x) {
                if (pf == pf1bit)
                    to[x] = (from[x >> 3] >> (7 - (x & 7))) & 1;
                else if (pf == pf4bit)
                    to[x] = (x & 1) ? from[x >> 1] & 15 : from[x >> 1] >> 4;
                else
                    to[x] = from[x];
            }
        } else {
            for (int32_t x = 0; x < width_; ++x) {
                const uint32_t c = source.PixelColor(x, y);
                to[3 * x] = static_cast<uint8_t>(c >> 16), to[3 * x + 1] = static_cast<uint8_t>(c >> 8),
                       to[3 * x + 2] = static_cast<uint8_t>(c);
            }
        }
    }
    UnmapRow();
    AccessMode = mode;
    IsFullyOpaque = false;
    return true;
}

// =============================================================================================
// Resizing and moving

void TIEBitmap::TakeStorageFrom(TIEBitmap& source) {
    // Swaps pixel storage, shape, palette and alpha plane with source. MemoryThreshold,
    // AccessMode, isAlphaPlane_ and reallocPending_ stay where they are. Both current rows are
    // unmapped first, and both stamps are zeroed so the next access re-reads any platform bitmap.
    UnmapRow();
    source.UnmapRow();
    std::swap(fileStore_, source.fileStore_);
    std::swap(mappedRow_, source.mappedRow_);
    std::swap(palette_, source.palette_);
    std::swap(alpha_, source.alpha_);
    std::swap(pixelBase_, source.pixelBase_);
    std::swap(rawBlock_, source.rawBlock_);
    std::swap(rawBlockKind_, source.rawBlockKind_);
    std::swap(vclBitmap_, source.vclBitmap_);
    std::swap(vclBitmapNotOwned_, source.vclBitmapNotOwned_);
    std::swap(rowTable_, source.rowTable_);
    std::swap(vclFirstRow_, source.vclFirstRow_);
    std::swap(pinnedMaps_, source.pinnedMaps_);
    std::swap(pinnedRows_, source.pinnedRows_);
    std::swap(rowOrder_, source.rowOrder_);
    std::swap(width_, source.width_);
    std::swap(height_, source.height_);
    std::swap(bitsPerPixel_, source.bitsPerPixel_);
    std::swap(samplesPerPixel_, source.samplesPerPixel_);
    std::swap(rowLength_, source.rowLength_);
    std::swap(format_, source.format_);
    std::swap(location_, source.location_);
    std::swap(pixelsNotOwned_, source.pixelsNotOwned_);
    std::swap(rowAlignment_, source.rowAlignment_);
    std::swap(rowsPerBand_, source.rowsPerBand_);
    std::swap(bands_, source.bands_);
    vclStamp_ = source.vclStamp_ = 0;
}

// With no storage yet, only the shape changes, and a platform bitmap is resized in place.
// Otherwise a fresh bitmap with the same location, alignment and settings is allocated, the
// overlapping rows are copied into it, and its storage is swapped in. The alpha plane is carried
// across and resized. Any failure frees all storage and returns false.
bool TIEBitmap::ResizeKeeping(int32_t width, int32_t height) {
    SyncIfVcl();
    if (width == width_ && height == height_) return true;
    const bool unallocated = !pixelBase_ && bands_.empty() && !fileStore_->IsAllocated() &&
                             !(location_ == ieTBitmap && vclBitmap_);
    if (unallocated || format_ == ieNoFormat) {
        width_ = width;
        height_ = height;
        LoadDerived();
        return true;
    }
    if (location_ == ieTBitmap) {
        if (width < 1 || height < 1) {
            FreeStorage(true);
            return false;
        }
        vclBitmap_->SetSize(width, height);
        Resync();
        if (alpha_) alpha_->ResizeKeeping(width, height);
        return true;
    }
    TIEBitmap fresh;
    fresh.location_ = location_;
    fresh.rowAlignment_ = rowAlignment_;
    fresh.AssignSettings(*this);
    fresh.isAlphaPlane_ = isAlphaPlane_;
    if (!fresh.Allocate(width, height, format_)) {
        FreeStorage(true);
        return false;
    }
    // Rows and row bytes beyond the old size keep what the new storage held.
    fresh.palette_ = palette_;
    if (!fresh.CopyRowsFrom(*this)) {
        FreeStorage(true);
        return false;
    }
    // The alpha plane is moved out first; otherwise the swap would hand it to fresh, which is
    // destroyed on return.
    std::unique_ptr<TIEBitmap> plane = std::move(alpha_);
    TakeStorageFrom(fresh);
    if (plane) {
        if (!plane->ResizeKeeping(width, height)) {
            alpha_.reset();
            FreeStorage(true);
            return false;
        }
        alpha_ = std::move(plane);
    }
    return true;
}

bool TIEBitmap::ChangeWidth(int32_t width) { return ResizeKeeping(width, Height()); }
bool TIEBitmap::ChangeHeight(int32_t height) { return ResizeKeeping(Width(), height); }

// Moves the pixels to another location or row alignment by building a fresh bitmap, copying the
// rows and swapping its storage in. An empty bitmap only records the new location and alignment. A
// format the platform cannot hold throws before anything is allocated. A failure leaves this
// bitmap empty.
bool TIEBitmap::ReallocateKeeping(TIEStorageLocation location, int32_t alignment) {
    SyncIfVcl();
    if (IsEmpty()) {
        location_ = location;
        rowAlignment_ = alignment;
        reallocPending_ = true;
        LoadDerived();
        return true;
    }
    if (location == ieTBitmap && !SupportedByVcl(format_)) throw EIEException(NotAllowedInVclMessage(format_));
    TIEBitmap fresh;
    fresh.location_ = location;
    fresh.rowAlignment_ = alignment;
    fresh.AssignSettings(*this);
    fresh.isAlphaPlane_ = isAlphaPlane_;
    fresh.palette_ = palette_;
    if (!fresh.Allocate(width_, height_, format_)) {
        FreeStorage(true);
        reallocPending_ = true;
        return false;
    }
    // Allocate resets the palette, so it is assigned again before the rows are copied.
    fresh.palette_ = palette_;
    if (!fresh.CopyRowsFrom(*this)) {
        FreeStorage(true);
        reallocPending_ = true;
        return false;
    }
    std::unique_ptr<TIEBitmap> plane = std::move(alpha_);
    TakeStorageFrom(fresh);
    alpha_ = std::move(plane);
    // A platform target gets the palette in its colour table, which Resync then reads back.
    if (location_ == ieTBitmap) PushPaletteToVcl();
    reallocPending_ = true;
    return true;
}

bool TIEBitmap::SetRowAlignment(int32_t bits) {
    // Accepts 32 or any multiple of 8 from 8 up. With 24-bit alignment, a 10-pixel 24 bpp row is
    // 240/24 = 10 units of 3 bytes, which is 30 bytes.
    if (bits != 32 && (bits < 8 || bits % 8 != 0)) return false;
    // The platform bitmap keeps its own 4-byte rows: only the next Allocate uses the alignment.
    if (location_ == ieTBitmap || IsEmpty()) {
        rowAlignment_ = bits;
        reallocPending_ = true;
        if (location_ != ieTBitmap) LoadDerived();
        return true;
    }
    if (bits == rowAlignment_) {
        reallocPending_ = true;
        return true;
    }
    // Memory and file rows sit at multiples of RowLength, so a new row length needs new storage
    // with the rows copied over; the file's offsets would otherwise no longer match its rows.
    return ReallocateKeeping(location_, bits);
}

bool TIEBitmap::SetLocation(TIEStorageLocation location) {
    if (location == location_) return true;
    // Values past ieTBitmap are not storage locations and are refused.
    if (location > ieTBitmap) return false;
    return ReallocateKeeping(location, rowAlignment_);
}

// Copies the tuning fields only. Pixels, shape, location and alignment are left alone.
void TIEBitmap::AssignSettings(const TIEBitmap& from) {
    MemoryThreshold = from.MemoryThreshold;
    BilevelMethod = from.BilevelMethod;
    QuantizeColors = from.QuantizeColors;
    GrayRangeLow = from.GrayRangeLow;
    GrayRangeHigh = from.GrayRangeHigh;
    AllocatorKind = from.AllocatorKind;
    AccessMode = from.AccessMode;
}

// Hands this bitmap's storage, settings and flags to target and discards target's old storage.
// Afterwards this object holds target's emptied storage, keeps its own location and alignment, and
// has reallocPending_ set.
void TIEBitmap::MoveTo(TIEBitmap& target) {
    if (&target == this) return;
    target.FreeStorage(true);
    // FreeStorage keeps an attached platform bitmap, so the bitmap is detached here without
    // deleting the caller's object.
    if (target.vclBitmap_ && !target.vclBitmapNotOwned_) delete target.vclBitmap_;
    target.vclBitmap_ = nullptr;
    target.vclBitmapNotOwned_ = false;
    target.TakeStorageFrom(*this);
    target.AssignSettings(*this);
    target.IsFullyOpaque = IsFullyOpaque;
    target.isAlphaPlane_ = isAlphaPlane_;
    target.reallocPending_ = reallocPending_;
    // This buffer keeps its location and alignment for the storage it builds next.
    location_ = target.location_;
    rowAlignment_ = target.rowAlignment_;
    reallocPending_ = true;
}

// Makes a caller-owned TBitmap the pixel store; this object never deletes it. 1, 24 and 32-bit
// depths set format_ directly, and Resync settles the others. A null bitmap leaves the location at
// ieTBitmap with no pixels.
void TIEBitmap::AttachVclBitmap(TBitmap* bitmap, bool freeFirst) {
    if (freeFirst) FreeStorage(true);
    // An owned bitmap is deleted unless it is the one being attached.
    if (vclBitmap_ && !vclBitmapNotOwned_ && vclBitmap_ != bitmap) delete vclBitmap_;
    ReleasePixels();
    vclBitmap_ = bitmap;
    vclBitmapNotOwned_ = true;
    location_ = ieTBitmap;
    if (!bitmap) return;
    switch (bitmap->PixelFormat()) {
        case pf1bit: format_ = ie1g; break;
        case pf24bit: format_ = ie24RGB; break;
        case pf32bit: format_ = ie32RGBX; break;
        default: break;  // settled by the next resynchronisation
    }
    Resync();
}

// Uses the caller's memory as in-memory rows without copying or owning it. A nonzero rowOrder
// means row 0 is at the start of memory (top-down); zero means bottom-up, like this class's own
// blocks. The row stride follows rowAlignment_, so the caller's memory must use that stride.
void TIEBitmap::WrapRows(uint8_t* memory, int32_t width, uint8_t rowOrder, bool freeFirst, PixelFormatCode format, int32_t height) {
    if (freeFirst) FreeStorage(true);
    ReleasePixels();
    location_ = ieInMemory;
    // Negative sizes become 0, which gives an empty bitmap.
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    format_ = format;
    LoadDerived();
    pixelBase_ = memory;
    pixelsNotOwned_ = true;
    rowOrder_ = rowOrder ? 1 : 0;
    if (format == ie8p && palette_.empty()) palette_.assign(256, BgrColor{});
    // Cleared so an Allocate of the same shape keeps the wrapped memory.
    reallocPending_ = false;
}

// Returns the platform bitmap, moving the pixels there first when needed, or null when that fails.
// For top-down rows the move is done here and the palette is pushed afterwards; the wrapped memory
// itself is left unchanged.
TBitmap* TIEBitmap::VclCanvas() {
    if (location_ != ieTBitmap) {
        if (rowOrder_ == 1 && !IsEmpty()) {
            // Rows stored top-down are copied the right way up into the platform bitmap.
            TIEBitmap fresh;
            fresh.location_ = ieTBitmap;
            fresh.palette_ = palette_;
            if (!fresh.Allocate(width_, height_, format_) || !fresh.CopyRowsFrom(*this)) return nullptr;
            std::unique_ptr<TIEBitmap> plane = std::move(alpha_);
            TakeStorageFrom(fresh);
            alpha_ = std::move(plane);
            PushPaletteToVcl();
        } else if (!SetLocation(ieTBitmap)) {
            return nullptr;
        }
    }
    // An empty bitmap, whose relocation built nothing, still gets an owned, empty platform bitmap.
    if (!vclBitmap_) {
        vclBitmap_ = new TBitmap;
        vclBitmapNotOwned_ = false;
    }
    return vclBitmap_;
}

// =============================================================================================
// Alpha plane

TIEBitmap* TIEBitmap::AlphaPlane() {
    // The plane is created on first use at this bitmap's size and location, filled with 255 so it
    // starts fully opaque. An alpha plane has no plane of its own and gets null.
    if (isAlphaPlane_) return nullptr;
    if (!alpha_) {
        SyncIfVcl();
        alpha_ = std::make_unique<TIEBitmap>(width_, location_, height_);
    }
    return alpha_.get();
}

void TIEBitmap::ReplaceAlphaPlane(std::unique_ptr<TIEBitmap> plane) {
    if (isAlphaPlane_) return;
    // The plane is marked as an alpha plane so it cannot get one of its own; its size is not
    // checked against this bitmap.
    if (plane) plane->isAlphaPlane_ = true;
    alpha_ = std::move(plane);
}

// Removes the alpha plane, blending the pixels onto background first, but only for ie24RGB. Each
// channel becomes bg + (v - bg)*alpha/256: v=200, bg=0 and alpha=128 give 100.
void TIEBitmap::DropAlphaPlane(bool blend, TColor background) {
    if (isAlphaPlane_ || !alpha_) return;
    if (blend && Format() == ie24RGB) {
        const BgrColor bg = ColorToBgr(ResolveColor(background));
        const int bgc[3] = {bg.b, bg.g, bg.r};
        std::vector<uint8_t> alphaRow(static_cast<size_t>(width_));
        for (int32_t y = 0; y < height_; ++y) {
            const uint8_t* a = alpha_->RowAddress(y);
            if (!a) break;
            std::memcpy(alphaRow.data(), a, alphaRow.size());
            uint8_t* row = RowAddress(y);
            if (!row) break;
            for (int32_t x = 0; x < width_; ++x) {
                const int alpha = alphaRow[static_cast<size_t>(x)];
                for (int c = 0; c < 3; ++c) {
                    uint8_t& v = row[3 * x + c];
                    v = static_cast<uint8_t>(bgc[c] + (((v - bgc[c]) * alpha * 1024) >> 18));
                }
            }
        }
        UnmapRow();
    }
    alpha_.reset();
}

// =============================================================================================
// Pixels

void TIEBitmap::Fill(double value) {
    if (IsEmpty()) return;
    const double truncated = std::isfinite(value) ? std::trunc(std::clamp(value, -4294967296.0, 4294967296.0)) : 0.0;
    const auto iv = static_cast<int64_t>(truncated);
    std::vector<uint8_t> pattern(static_cast<size_t>(rowLength_), 0);
    auto repeat = [&](const void* pixel, size_t size) {
        // Only whole pixels are written, so a row tail shorter than one pixel stays zero.
        for (size_t o = 0; o + size <= pattern.size(); o += size) std::memcpy(pattern.data() + o, pixel, size);
    };
    const TColor color = ResolveColor(static_cast<TColor>(iv)) & 0xFFFFFF;
    const BgrColor bgr = ColorToBgr(color);
    bool opaque = false;
    switch (format_) {
        case ie1g:
            std::fill(pattern.begin(), pattern.end(), iv != 0 ? 255 : 0);
            opaque = iv != 0;
            break;
        case ie8p:
        case ie8g:
            std::fill(pattern.begin(), pattern.end(), static_cast<uint8_t>(iv));
            opaque = static_cast<uint8_t>(iv) == 255;
            break;
        case ie16gray: {
            const auto v = static_cast<uint16_t>(iv);
            repeat(&v, 2);
            opaque = v == 65535;
            break;
        }
        case ie32f: {
            const auto v = static_cast<float>(value);
            repeat(&v, 4);
            opaque = value >= 1.0;
            break;
        }
        case ie24RGB: repeat(&bgr, 3), opaque = color == 0xFFFFFF; break;
        case ie32RGBX: {
            const uint8_t px[4] = {bgr.b, bgr.g, bgr.r, 255};
            repeat(px, 4);
            opaque = color == 0xFFFFFF;
            break;
        }
        case ieRGB48: {
            // 8-bit channels scale to 16 bits by 257: 255 becomes 65535 and 128 becomes 32896.
            const uint16_t px[3] = {static_cast<uint16_t>(bgr.r * 257), static_cast<uint16_t>(bgr.g * 257),
                                    static_cast<uint16_t>(bgr.b * 257)};
            repeat(px, 6);
            opaque = color == 0xFFFFFF;
            break;
        }
        case ieCMYK: {
            const TCMYK c = RgbToCmyk(bgr.r, bgr.g, bgr.b);
            repeat(&c, 4);
            opaque = color == 0xFFFFFF;
            break;
        }
        case ieCIELab: {
            const TCIELab l = RgbToLab(bgr.r, bgr.g, bgr.b);
            repeat(&l, 3);
            opaque = color == 0xFFFFFF;
            break;
        }
        default: return;
    }
    const uint8_t mode = AccessMode;
    AccessMode = AccessWrite;
    for (int32_t y = 0; y < height_; ++y) {
        uint8_t* row = RowAddress(y);
        if (row) std::memcpy(row, pattern.data(), pattern.size());
    }
    UnmapRow();
    AccessMode = mode;
    IsFullyOpaque = opaque;
}

namespace {

// Bounds check for a pixel of `bytes` bytes at column x in a row of rowLength bytes.
inline bool PixelInRow(int32_t x, size_t bytes, int32_t width, int32_t rowLength) {
    return x >= 0 && x < width && static_cast<size_t>(x) * bytes + bytes <= static_cast<size_t>(rowLength);
}

}  // namespace

// Converts one pixel of any format to 8-bit BGR. Out-of-range coordinates and missing rows give
// BgrColor{}. 16-bit formats use the odd byte of each sample, and ie32f maps 0..1 to 0..255, so
// 0.5 gives 127.
BgrColor TIEBitmap::PixelAsBgr(int32_t x, int32_t y) {
    SyncIfVcl();
    if (x < 0 || x >= width_ || y < 0 || y >= height_) return BgrColor{};
    const uint8_t* row = RowAddress(y);
    if (!row) return BgrColor{};
    switch (format_) {
        case ie1g: {
            // 1-bit rows are most significant bit first: x=9 tests mask 0x40 in byte 1.
            const uint8_t v = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
            return BgrColor{v, v, v};
        }
        case ie8p: {
            BgrColor c;
            GetPaletteEntry(row[x], c);
            return c;
        }
        case ie8g: return BgrColor{row[x], row[x], row[x]};
        case ie16gray: return BgrColor{row[2 * x + 1], row[2 * x + 1], row[2 * x + 1]};
        case ie24RGB: return BgrColor{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
        case ie32f: {
            float v;
            std::memcpy(&v, row + 4 * x, 4);
            const double s = std::isnan(v) ? 0.0 : std::clamp(static_cast<double>(v) * 255.0, 0.0, 255.0);
            const auto g = static_cast<uint8_t>(s);
            return BgrColor{g, g, g};
        }
        case ieCMYK: return CmykToRgb(TCMYK{row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]});
        case ieRGB48: return BgrColor{row[6 * x + 5], row[6 * x + 3], row[6 * x + 1]};
        case ieCIELab:
            return LabToRgb(TCIELab{row[3 * x], static_cast<int8_t>(row[3 * x + 1]), static_cast<int8_t>(row[3 * x + 2])});
        case ie32RGBX: return BgrColor{row[4 * x], row[4 * x + 1], row[4 * x + 2]};
        default: return BgrColor{};
    }
}

bool TIEBitmap::GetPixel1(int32_t x, int32_t y) {
    // Only x is checked here; RowAddress rejects an out-of-range y with null.
    if (x < 0 || x >= Width()) return false;
    const uint8_t* row = RowAddress(y);
    return row && (row[x >> 3] & (0x80 >> (x & 7)));
}

void TIEBitmap::SetPixel1(int32_t x, int32_t y, bool white) {
    if (x < 0 || x >= Width()) return;
    uint8_t* row = RowAddress(y);
    if (!row) return;
    if (white)
        row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    else
        row[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7))), IsFullyOpaque = false;
}

uint8_t TIEBitmap::GetPixel8(int32_t x, int32_t y) {
    // Typed accessors check x against both width and row length with PixelInRow and leave y to
    // RowAddress. Reads outside the bitmap give 0.
    if (!PixelInRow(x, 1, Width(), RowLength())) return 0;
    const uint8_t* row = RowAddress(y);
    return row ? row[x] : 0;
}

void TIEBitmap::SetPixel8(int32_t x, int32_t y, uint8_t value) {
    if (!PixelInRow(x, 1, Width(), RowLength())) return;
    uint8_t* row = RowAddress(y);
    if (!row) return;
    row[x] = value;
    // A value below the maximum clears IsFullyOpaque; writing the maximum never sets it.
    if (value < 255) IsFullyOpaque = false;
}

uint16_t TIEBitmap::GetPixel16(int32_t x, int32_t y) {
    if (!PixelInRow(x, 2, Width(), RowLength())) return 0;
    const uint8_t* row = RowAddress(y);
    if (!row) return 0;
    uint16_t v;
    std::memcpy(&v, row + 2 * x, 2);
    return v;
}

void TIEBitmap::SetPixel16(int32_t x, int32_t y, uint16_t value) {
    if (!PixelInRow(x, 2, Width(), RowLength())) return;
    uint8_t* row = RowAddress(y);
    if (!row) return;
    std::memcpy(row + 2 * x, &value, 2);
    if (value < 65535) IsFullyOpaque = false;
}

float TIEBitmap::GetPixelFloat(int32_t x, int32_t y) {
    if (!PixelInRow(x, 4, Width(), RowLength())) return 0;
    const uint8_t* row = RowAddress(y);
    if (!row) return 0;
    float v;
    std::memcpy(&v, row + 4 * x, 4);
    return v;
}

void TIEBitmap::SetPixelFloat(int32_t x, int32_t y, float value) {
    if (!PixelInRow(x, 4, Width(), RowLength())) return;
    uint8_t* row = RowAddress(y);
    if (!row) return;
    std::memcpy(row + 4 * x, &value, 4);
    // Written as !(>=) so NaN also clears IsFullyOpaque.
    if (!(value >= 1.0f)) IsFullyOpaque = false;
}

uint32_t TIEBitmap::GetPixel32(int32_t x, int32_t y) {
    if (!PixelInRow(x, 4, Width(), RowLength())) return 0;
    const uint8_t* row = RowAddress(y);
    if (!row) return 0;
    uint32_t v;
    std::memcpy(&v, row + 4 * x, 4);
    return v;
}

void TIEBitmap::SetPixel32(int32_t x, int32_t y, uint32_t value) {
    if (!PixelInRow(x, 4, Width(), RowLength())) return;
    uint8_t* row = RowAddress(y);
    if (!row) return;
    std::memcpy(row + 4 * x, &value, 4);
    // Only the low three bytes count, so the fourth byte never affects opacity.
    if ((value & 0xFFFFFF) != 0xFFFFFF) IsFullyOpaque = false;
}

BgrColor TIEBitmap::GetPixel24(int32_t x, int32_t y) {
    if (!PixelInRow(x, 3, Width(), RowLength())) return BgrColor{};
    const uint8_t* row = RowAddress(y);
    return row ? BgrColor{row[3 * x], row[3 * x + 1], row[3 * x + 2]} : BgrColor{};
}

void TIEBitmap::SetPixel24(int32_t x, int32_t y, BgrColor value) {
    if (!PixelInRow(x, 3, Width(), RowLength())) return;
    uint8_t* row = RowAddress(y);
    if (!row) return;
    row[3 * x] = value.b, row[3 * x + 1] = value.g, row[3 * x + 2] = value.r;
    if (!(value == BgrColor{255, 255, 255})) IsFullyOpaque = false;
}

TRGB48 TIEBitmap::GetPixel48(int32_t x, int32_t y) {
    if (!PixelInRow(x, 6, Width(), RowLength())) return TRGB48{};
    const uint8_t* row = RowAddress(y);
    if (!row) return TRGB48{};
    TRGB48 v;
    std::memcpy(&v, row + 6 * x, 6);
    return v;
}

void TIEBitmap::SetPixel48(int32_t x, int32_t y, TRGB48 value) {
    if (!PixelInRow(x, 6, Width(), RowLength())) return;
    uint8_t* row = RowAddress(y);
    if (!row) return;
    std::memcpy(row + 6 * x, &value, 6);
    if (value.r < 65535 || value.g < 65535 || value.b < 65535) IsFullyOpaque = false;
}

// With no alpha plane, every pixel reads as 255, fully opaque.
uint8_t TIEBitmap::GetAlpha(int32_t x, int32_t y) { return alpha_ ? alpha_->GetPixel8(x, y) : 255; }

void TIEBitmap::SetAlpha(int32_t x, int32_t y, uint8_t value) {
    // The first write creates the plane, opaque everywhere else. On an alpha plane the call does
    // nothing.
    if (TIEBitmap* plane = AlphaPlane()) plane->SetPixel8(x, y, value);
}

// =============================================================================================
// TIEDibbitmap

bool TIEDibbitmap::Allocate(int32_t width, int32_t height, PixelFormatCode format) {
    // Only ie1g and ie24RGB are supported. Any other format, or a size below 1, empties the bitmap
    // and returns false.
    if (width < 1 || height < 1 || (format != ie1g && format != ie24RGB)) {
        bitmap_.SetSize(0, 0);
        format_ = ieNoFormat;
        return false;
    }
    bitmap_.SetSize(0, 0);
    bitmap_.SetPixelFormat(format == ie1g ? pf1bit : pf24bit);
    bitmap_.SetSize(width, height);
    format_ = format;
    return true;
}

uint8_t* TIEDibbitmap::RowAddress(int32_t y) {
    if (y < 0 || y >= bitmap_.Height()) return nullptr;
    return bitmap_.ScanLine(y);
}

bool TIEDibbitmap::CopyFrom(TIEBaseBitmap& source) {
    if (&source == this) return true;
    // Copies min(row lengths) bytes per row. A source format other than ie1g or ie24RGB fails in
    // Allocate.
    const PixelFormatCode format = source.Format();
    if (!Allocate(source.Width(), source.Height(), format)) return false;
    const size_t bytes = static_cast<size_t>(std::min(RowLength(), source.RowLength()));
    for (int32_t y = 0; y < Height(); ++y) std::memcpy(RowAddress(y), source.RowAddress(y), bytes);
    return true;
}

// Holds no palette to pass on, so the call does nothing.
void TIEDibbitmap::CopyPaletteTo(TIEBitmap&) {}

}  // namespace quirelle
