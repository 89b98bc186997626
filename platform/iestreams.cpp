/*
 * Implements the stream kinds over POSIX descriptors and memory. TStream builds size, exact-count
 * reads and writes, and copying on the virtual Read, Write and Seek that each concrete stream
 * supplies. The file stream opens, rejects directories, locks and truncates, in that order. It
 * raises EIEFileError with the expanded path when an open, read, write, seek or size change fails.
 * The buffered streams map their own logical position onto the wrapped stream's. The
 * temporary-file stream creates a uniquely named file that its destructor deletes unless
 * CloseAndKeep hands it to a ClosedTemporaryFile.
 */
#include "platform/iestreams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "platform/ieexception.h"
#include "platform/iesystem.h"

namespace quirelle {

// ---------------------------------------------------------------------------------------------
// TStream

int64_t TStream::Size() {
    // The default size is found by seeking to the end and back: at position 10 of a 100-byte
    // stream it returns 100 and leaves the position at 10.
    const int64_t here = Seek(0, soCurrent);
    const int64_t end = Seek(0, soEnd);
    Seek(here, soBeginning);
    return end;
}

void TStream::SetSize(int64_t) { throw EIEStreamError("Stream does not support changing its size"); }

// A count of zero or less does nothing; a short read, such as 90 of 100 bytes at the end of the
// data, raises.
void TStream::ReadBuffer(void* buffer, int64_t count) {
    if (count <= 0) return;
    if (Read(buffer, count) != count) throw EIEStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    if (count <= 0) return;
    if (Write(buffer, count) != count) throw EIEStreamError("Stream write error");
}

bool ReadExactAt(TStream& stream, int64_t position, void* buffer, int64_t count) {
    if (position < 0 || count < 0) return false;
    const int64_t size = stream.Size();
    // Written as count > size - position so that position + count cannot overflow: with size 100,
    // position 90 and count 20, the test 20 > 10 fails before any seek.
    if (position > size || count > size - position) return false;
    if (stream.Seek(position, soBeginning) != position) return false;
    return stream.Read(buffer, count) == count;
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    // Count 0 rewinds the source and takes its whole size, so an empty source copies nothing and
    // returns 0.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    // Bytes already in memory (a mapped input's strips, say) are written from where they lie.
    if (auto* memory = dynamic_cast<MemoryReadStream*>(&source)) {
        const int64_t at = memory->Position();
        // Used only when all count bytes lie after the position. With 100 bytes at position 40, a
        // count of 60 is written directly. A count of 61 falls to the chunked copy, whose
        // ReadBuffer then raises on the short read.
        if (count > 0 && count <= memory->Size() - at) {
            WriteBuffer(memory->Memory() + at, count);
            memory->SetPosition(at + count);
            return count;
        }
    }
    if (count <= 0) return 0;
    constexpr int64_t kChunk = 1 << 20;
    // Filled by each read before it is written: no need to clear it first.
    const auto chunk = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::min(count, kChunk)));
    int64_t done = 0;
    while (done < count) {
        const int64_t n = std::min(count - done, kChunk);
        source.ReadBuffer(chunk.get(), n);
        WriteBuffer(chunk.get(), n);
        done += n;
    }
    return done;
}

// ---------------------------------------------------------------------------------------------
// TIEWideFileStream

std::string ExpandedPath(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    // When no absolute form can be built, the path is shown as given; lexically_normal then drops
    // . and .. parts by text alone, without touching the disk.
    if (ec) full = path;
    return full.lexically_normal().string();
}

namespace {

// Takes the advisory lock that stands for the sharing mode; returns 0 or an errno value.
int LockForMode(int fd, FileOpenMode mode) {
    // Readers share the lock and every other mode takes it exclusively; LOCK_NB makes a
    // conflicting holder fail the open at once with EWOULDBLOCK instead of waiting.
    const int operation = (mode == OpenRead ? LOCK_SH : LOCK_EX) | LOCK_NB;
    while (flock(fd, operation) != 0) {
        if (errno == EINTR) continue;
        // File systems without lock support do not stop the open.
        if (errno == ENOLCK || errno == EOPNOTSUPP) return 0;
        return errno;
    }
    return 0;
}

std::string SharingText(int errorNumber) {
    // EWOULDBLOCK here means another holder of the lock, so it gets its own text instead of the
    // system's.
    if (errorNumber == EWOULDBLOCK) return "The file is in use by another process.";
    return SystemErrorText(errorNumber);
}

}  // namespace

// Each failing step closes the descriptor and raises EIEFileError with the expanded path and the
// reason, while FileName keeps the path as given.
TIEWideFileStream::TIEWideFileStream(const std::filesystem::path& path, FileOpenMode mode) : path_(path) {
    const bool create = mode == OpenCreate || mode == OpenCreateNew;
    const char* const messageTemplate = create ? "Cannot create file \"%s\". %s" : "Cannot open file \"%s\". %s";
    int flags = O_CLOEXEC;
    switch (mode) {
        case OpenCreate: flags |= O_RDWR | O_CREAT; break;
        case OpenRead: flags |= O_RDONLY; break;
        case OpenReadWrite: flags |= O_RDWR; break;
        case OpenCreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
    do {
        // Retried while a signal interrupts open; for a new file the 0666 mode bits are reduced by
        // the process umask.
        fd_ = ::open(path.c_str(), flags, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        // errno is saved before ExpandedPath and FormatText run, since they may change it.
        const int e = errno;
        throw EIEFileError(FormatText(messageTemplate, ExpandedPath(path).c_str(), SystemErrorText(e).c_str()), path);
    }
    struct stat info {};
    // open can succeed on a directory in read-only mode, so it is turned away here with the EISDIR
    // text. A failing fstat leaves info zeroed, which also skips the truncation below.
    if (fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw EIEFileError(FormatText(messageTemplate, ExpandedPath(path).c_str(), SystemErrorText(EISDIR).c_str()), path);
    }
    if (const int e = LockForMode(fd_, mode)) {
        ::close(fd_);
        fd_ = -1;
        throw EIEFileError(FormatText(messageTemplate, ExpandedPath(path).c_str(), SharingText(e).c_str()), path);
    }
    // Truncate only once the file is ours, so a file another process holds is never emptied.
    // Devices and pipes (a document written to /dev/stdout, say) have nothing to truncate.
    if (mode == OpenCreate && S_ISREG(info.st_mode) && ::ftruncate(fd_, 0) != 0) {
        // errno is read before close, which may overwrite it.
        const int e = errno;
        ::close(fd_);
        fd_ = -1;
        throw EIEFileError(FormatText(messageTemplate, ExpandedPath(path).c_str(), SystemErrorText(e).c_str()), path);
    }
}

// Takes the descriptor as it is: no lock, no directory check and no truncation; the destructor
// still closes it.
TIEWideFileStream::TIEWideFileStream(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

TIEWideFileStream::~TIEWideFileStream() {
    if (fd_ >= 0) ::close(fd_);
}

void TIEWideFileStream::RaiseIo(const char* what, int errorNumber) const {
    // The message reads: what, the quoted expanded path, then the system's text for the error
    // number.
    throw EIEFileError(
        FormatText("%s \"%s\". %s", what, ExpandedPath(path_).c_str(), SystemErrorText(errorNumber).c_str()), path_);
}

int64_t TIEWideFileStream::Read(void* buffer, int64_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        // Each call asks for at most 1 GiB, so a 3 GiB request takes at least three calls; a zero
        // return marks the end of the file and the shorter count is returned.
        const size_t want = static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30));
        const ssize_t n = ::read(fd_, out + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseIo("Cannot read from file", errno);
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

int64_t TIEWideFileStream::Write(const void* buffer, int64_t count) {
    const auto* in = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30));
        const ssize_t n = ::write(fd_, in + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseIo("Cannot write to file", errno);
        }
        // A write of 0 bytes with data left is reported as ENOSPC rather than retried, so the loop
        // cannot spin forever.
        if (n == 0) RaiseIo("Cannot write to file", ENOSPC);
        done += n;
    }
    return done;
}

int64_t TIEWideFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t result = ::lseek(fd_, static_cast<off_t>(offset), whence);
    // A negative result, such as from seeking before the start, raises.
    if (result < 0) RaiseIo("Cannot seek in file", errno);
    return result;
}

int64_t TIEWideFileStream::Size() {
    struct stat info {};
    // Reads the size from the descriptor rather than by seeking, so the position is untouched.
    if (fstat(fd_, &info) != 0) RaiseIo("Cannot read the size of file", errno);
    return info.st_size;
}

void TIEWideFileStream::SetSize(int64_t newSize) {
    if (::ftruncate(fd_, static_cast<off_t>(newSize)) != 0) RaiseIo("Cannot change the size of file", errno);
    // ftruncate leaves the offset alone; shrinking a file positioned at 500 to 100 bytes moves the
    // position back to 100.
    if (Position() > newSize) Seek(newSize, soBeginning);
}

void TIEWideFileStream::CloseHandle() {
    if (fd_ >= 0) ::close(fd_);
    // Afterwards a read or write on -1 fails with EBADF and raises, and the destructor closes
    // nothing.
    fd_ = -1;
}

void TIEWideFileStream::Flush() {
    // fsync reports EINVAL or EROFS for a descriptor that does not support synchronisation, such
    // as a pipe; those are not raised.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) RaiseIo("Cannot write to file", errno);
}

// ---------------------------------------------------------------------------------------------
// TMemoryStream

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    // After a seek past the end, available is negative and nothing is read: size 10 at position 15
    // gives 0 bytes.
    const int64_t available = static_cast<int64_t>(data_.size()) - position_;
    const int64_t n = std::max<int64_t>(0, std::min(count, available));
    if (n > 0) std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const int64_t end = position_ + count;
    // A write past the end grows the vector, which zero-fills any gap: size 10, position 15 and 5
    // bytes give size 20 with bytes 10 to 14 zero.
    if (end > static_cast<int64_t>(data_.size())) {
        try {
            if (end > static_cast<int64_t>(data_.capacity()))
                data_.reserve(std::max<size_t>(static_cast<size_t>(end), data_.capacity() * 2));
            data_.resize(static_cast<size_t>(end));
        } catch (const std::bad_alloc&) {
            // Out of memory stores nothing and returns 0, which WriteBuffer turns into
            // EIEStreamError.
            return 0;
        }
    }
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : static_cast<int64_t>(data_.size());
    position_ = std::max<int64_t>(0, base + offset);
    return position_;
}

void TMemoryStream::SetSize(int64_t newSize) {
    // A negative size empties the stream, and a position past the new end moves to it.
    data_.resize(static_cast<size_t>(std::max<int64_t>(0, newSize)));
    if (position_ > newSize) position_ = std::max<int64_t>(0, newSize);
}

// ---------------------------------------------------------------------------------------------
// MemoryReadStream

MemoryReadStream::MemoryReadStream(const void* data, int64_t size)
    : data_(static_cast<const uint8_t*>(data)), size_(data ? std::max<int64_t>(0, size) : 0) {}

int64_t MemoryReadStream::Read(void* buffer, int64_t count) {
    const int64_t n = std::max<int64_t>(0, std::min(count, size_ - position_));
    if (n > 0) std::memcpy(buffer, data_ + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

// Nothing is stored, so WriteBuffer on this stream raises "Stream write error".
int64_t MemoryReadStream::Write(const void*, int64_t) { return 0; }

int64_t MemoryReadStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : size_;
    position_ = std::max<int64_t>(0, base + offset);
    return position_;
}

void MemoryReadStream::SetSize(int64_t) { throw EIEStreamError("Cannot change the size of a read-only stream"); }

// ---------------------------------------------------------------------------------------------
// TIEBufferedReadStream

TIEBufferedReadStream::TIEBufferedReadStream(TStream& source, int32_t bufferSize)
    : source_(source), buffer_(static_cast<size_t>(std::max(bufferSize, 16))) {
    // Buffered positions count from where the source stood; the size is read once here, so later
    // growth of the source is not seen.
    bufStart_ = source_.Position();
    size_ = source_.Size();
}

TIEBufferedReadStream::~TIEBufferedReadStream() {
    try {
        // Puts the source at the logical position, which may differ from where the last refill or
        // direct read left it.
        source_.Seek(bufStart_ + bufPos_, soBeginning);
    } catch (...) {
        // A destructor must not raise; the source keeps whatever position it has.
    }
}

bool TIEBufferedReadStream::Refill() {
    bufStart_ += bufPos_;
    // The source is sought first because Seek on this stream only changes the fields and never
    // moves the source.
    source_.Seek(bufStart_, soBeginning);
    bufLen_ = static_cast<int32_t>(source_.Read(buffer_.data(), static_cast<int64_t>(buffer_.size())));
    bufPos_ = 0;
    return bufLen_ > 0;
}

int64_t TIEBufferedReadStream::Read(void* buffer, int64_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        if (bufPos_ >= bufLen_) {
            // Large reads bypass the buffer.
            if (count - done >= static_cast<int64_t>(buffer_.size())) {
                bufStart_ += bufPos_;
                bufPos_ = bufLen_ = 0;
                source_.Seek(bufStart_, soBeginning);
                const int64_t n = source_.Read(out + done, count - done);
                bufStart_ += n;
                done += n;
                break;
            }
            if (!Refill()) break;
        }
        const int64_t n = std::min<int64_t>(count - done, bufLen_ - bufPos_);
        std::memcpy(out + done, buffer_.data() + bufPos_, static_cast<size_t>(n));
        bufPos_ += static_cast<int32_t>(n);
        done += n;
    }
    return done;
}

int64_t TIEBufferedReadStream::Write(const void*, int64_t) { return 0; }

int64_t TIEBufferedReadStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t current = bufStart_ + bufPos_;
    const int64_t target = std::max<int64_t>(0, origin == soBeginning ? offset : origin == soCurrent ? current + offset : size_ + offset);
    // A target inside the buffered window, its end included, only moves bufPos_. With bufStart_
    // 1000 and bufLen_ 500, target 1200 sets bufPos_ to 200. Target 1600 empties the buffer, and
    // the next read refills from there.
    if (target >= bufStart_ && target <= bufStart_ + bufLen_) {
        bufPos_ = static_cast<int32_t>(target - bufStart_);
    } else {
        bufStart_ = target;
        bufPos_ = bufLen_ = 0;
    }
    return target;
}

void TIEBufferedReadStream::SetSize(int64_t) { throw EIEStreamError("Cannot change the size of a read-only stream"); }

// ---------------------------------------------------------------------------------------------
// TIEBufferedWriteStream

TIEBufferedWriteStream::TIEBufferedWriteStream(TStream& target, int32_t bufferSize)
    : target_(target),
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::max(bufferSize, 16)))),
      capacity_(std::max(bufferSize, 16)),
      start_(target.Position()),
      exceptionsAtStart_(std::uncaught_exceptions()) {}

TIEBufferedWriteStream::~TIEBufferedWriteStream() {
    // Compared with the count at construction, so a stream made during unwinding still passes on
    // its data when it leaves scope normally.
    if (std::uncaught_exceptions() > exceptionsAtStart_) return;
    try {
        Finish();
    } catch (...) {
        // A destructor must not raise; Finish() is the call that reports a failed write.
    }
}

void TIEBufferedWriteStream::Finish() {
    if (length_ == 0) return;
    // What is gathered goes once, also when it fails: a retry would write it twice.
    const int64_t length = length_;
    length_ = 0;
    target_.WriteBuffer(buffer_.get(), length);
    // start_ moves past the written bytes only when WriteBuffer did not raise.
    start_ += length;
}

int64_t TIEBufferedWriteStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    // With capacity 16 and 10 bytes gathered, an 8-byte write first sends the 10 on, then lands in
    // the emptied buffer. A 20-byte write goes straight to the target, and the target's stored
    // count is returned.
    if (length_ + count > capacity_) {
        Finish();
        // What would fill the buffer by itself goes straight through.
        if (count >= capacity_) {
            const int64_t n = target_.Write(buffer, count);
            start_ += n;
            return n;
        }
    }
    std::memcpy(buffer_.get() + length_, buffer, static_cast<size_t>(count));
    length_ += count;
    return count;
}

int64_t TIEBufferedWriteStream::Read(void* buffer, int64_t count) {
    // What is gathered goes first, so the target stands at start_ and the read sees the bytes
    // written before it.
    Finish();
    const int64_t n = target_.Read(buffer, count);
    start_ += n;
    return n;
}

int64_t TIEBufferedWriteStream::Seek(int64_t offset, TSeekOrigin origin) {
    if (origin == soCurrent && offset == 0) return start_ + length_;
    Finish();
    start_ = target_.Seek(offset, origin);
    return start_;
}

int64_t TIEBufferedWriteStream::Size() {
    Finish();
    return target_.Size();
}

void TIEBufferedWriteStream::SetSize(int64_t newSize) {
    Finish();
    target_.SetSize(newSize);
    // The target's position is read again because its SetSize may move it, as a file stream does
    // when shrinking below its position.
    start_ = target_.Position();
}

// ---------------------------------------------------------------------------------------------
// TIETemporaryFileStream

TIETemporaryFileStream::Created TIETemporaryFileStream::CreateUnique(const std::string& prefix) {
    const std::filesystem::path dir = TempDirectory();
    std::filesystem::path candidate;
    // Up to 1000 random names are tried; O_EXCL makes the open fail when the name exists, and mode
    // 0600 limits the file to its owner.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        candidate = dir / FormatText("%s-%08X.tmp", prefix.c_str(), RandomNameNumber());
        // With TemporaryFilesFailForTesting set, no file is opened and the error names the first
        // name drawn.
        if (TemporaryFilesFailForTesting) break;
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return {fd, candidate};
        if (errno != EEXIST && errno != EINTR) break;  // a name in use draws a new number
    }
    // Reached on an error other than EEXIST or EINTR, or when every attempt collides; the message
    // names the last name tried.
    throw EIEInOutError("Unable to create " + candidate.string(), candidate);
}

// CreateUnique runs before the base is built, so the descriptor and path reach the base's adopting
// constructor together in Created.
TIETemporaryFileStream::TIETemporaryFileStream(const std::string& prefix) : TIETemporaryFileStream(CreateUnique(prefix)) {}

TIETemporaryFileStream::TIETemporaryFileStream(Created created) : TIEWideFileStream(created.fd, std::move(created.path)) {}

TIETemporaryFileStream::~TIETemporaryFileStream() {
    // The unlink comes before the base destructor closes the descriptor; on POSIX the open file's
    // data stays reachable until that close.
    if (!handedOver_) ::unlink(FileName().c_str());
}

std::unique_ptr<ClosedTemporaryFile> TIETemporaryFileStream::CloseAndKeep() {
    // The descriptor is closed at once, so the kept file holds no handle, and from here only the
    // returned object deletes it.
    CloseHandle();
    handedOver_ = true;
    return std::make_unique<ClosedTemporaryFile>(FileName());
}

ClosedTemporaryFile::~ClosedTemporaryFile() { ::unlink(path_.c_str()); }

}  // namespace quirelle
