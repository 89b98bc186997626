#include "cli/documentoutput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/ieexception.h"
#include "platform/iestreams.h"
#include "platform/iesystem.h"

namespace quirelle {

namespace fs = std::filesystem;

namespace {

// The longest chain of links followed, as the kernel does.
constexpr int kMaxLinks = 40;

[[noreturn]] void Raise(const char* what, const std::string& shown, int errorNumber, const fs::path& file) {
    throw EIEFileError(FormatText("%s \"%s\". %s", what, shown.c_str(), SystemErrorText(errorNumber).c_str()), file);
}

// The descriptor a name stands for when it is one of the process's own: /dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N and /proc/PID/fd/N with this
// process's PID. Opening such a name would open the file behind the descriptor anew (which fails
// for sockets and, for other users, for terminals, and would empty a file the shell opened for
// appending); writing to the descriptor itself always works.
std::optional<int> OwnDescriptor(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    if (ec) full = path;
    const std::string name = full.lexically_normal().string();
    if (name == "/dev/stdin") return 0;
    if (name == "/dev/stdout") return 1;
    if (name == "/dev/stderr") return 2;
    const std::string prefixes[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                                    "/proc/" + std::to_string(::getpid()) + "/fd/"};
    for (const std::string& prefix : prefixes) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string number = name.substr(prefix.size());
        if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoi(number);
    }
    return std::nullopt;
}

// The temporary files being written, for the signal handler, which may only unlink them. A batch
// holds several at once (one being written, others waiting to be put in place). A slot is claimed
// by its `used` flag, and the handler reads only slots whose name is complete (`named`); the flags
// are lock-free atomics, which a signal handler may read.
constexpr int kPendingSlots = 128;
struct PendingSlot {
    std::atomic<bool> used{false};
    std::atomic<bool> named{false};
    char path[PATH_MAX + 1] = "";
};
PendingSlot gPending[kPendingSlots];
static_assert(std::atomic<bool>::is_always_lock_free);

void RemovePendingAndReraise(int signal) {
    for (PendingSlot& slot : gPending)
        if (slot.named.load(std::memory_order_acquire)) ::unlink(slot.path);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Records a temporary file's name for the signal handler; returns its slot, or -1 when the name is
// too long or every slot is taken (the file is then not removed on a signal).
int RememberPending(const fs::path& name) {
    static std::once_flag handlers;
    std::call_once(handlers, [] {
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(signal, RemovePendingAndReraise);
    });
    if (name.string().size() > PATH_MAX) return -1;
    for (int i = 0; i < kPendingSlots; ++i) {
        bool expected = false;
        if (!gPending[i].used.compare_exchange_strong(expected, true)) continue;
        std::strcpy(gPending[i].path, name.c_str());
        gPending[i].named.store(true, std::memory_order_release);
        return i;
    }
    return -1;
}

void ForgetPending(int& slot) {
    if (slot < 0) return;
    gPending[slot].named.store(false, std::memory_order_release);
    gPending[slot].used.store(false, std::memory_order_release);
    slot = -1;
}

// Creates a new file from a mkstemp pattern; returns its descriptor and sets name and slot.
int CreateTemporary(const fs::path& pattern, fs::path& name, int& slot, const std::string& shown,
                    const fs::path& reported) {
    std::string text = pattern.string();
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) Raise("Cannot create file", shown, errno, reported);
    name = fs::path(buffer.data());
    slot = RememberPending(name);
    return fd;
}

// Writes every byte to a descriptor that may be a pipe, a terminal or a non-blocking socket.
// Returns 0 or the errno value of the failure.
int WriteAll(int fd, const uint8_t* data, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd wait{fd, POLLOUT, 0};
                if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return errno;
                continue;
            }
            return errno;
        }
        if (n == 0) return ENOSPC;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

// Opens a device or a named pipe for writing (a pipe waits for its reader), or connects to a
// local stream socket. Returns the descriptor, or -1 with errno set.
int OpenDevice(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.string().size() >= sizeof(address.sun_path)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::strcpy(address.sun_path, path.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        return fd;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// OutputTarget

OutputTarget OutputTarget::Resolve(const std::string& output) {
    OutputTarget target;
    auto useDescriptor = [&](int fd, std::string shown) {
        target.kind = Descriptor;
        target.descriptor = fd;
        target.shownName = std::move(shown);
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
            Raise("Cannot open file", target.shownName, EBADF, target.path);
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) target.overwritten = info;
        return target;
    };
    if (output == "-") return useDescriptor(STDOUT_FILENO, "standard output");

    fs::path path = output;
    for (int links = 0;; ++links) {
        target.path = path;
        const std::string shown = ExpandedPath(path);
        if (const auto fd = OwnDescriptor(path)) return useDescriptor(*fd, shown);
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno != ENOENT) Raise("Cannot create file", shown, errno, path);
            // Nothing there yet (also the target of a dangling link): a new file.
            target.kind = NewFile;
            target.shownName = shown;
            return target;
        }
        if (S_ISLNK(info.st_mode)) {
            if (links == kMaxLinks) Raise("Cannot create file", ExpandedPath(output), ELOOP, output);
            std::vector<char> buffer(static_cast<size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
            const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
            if (n < 0) Raise("Cannot create file", shown, errno, path);
            if (static_cast<size_t>(n) >= buffer.size()) Raise("Cannot create file", shown, ENAMETOOLONG, path);
            const fs::path link(std::string(buffer.data(), static_cast<size_t>(n)));
            // A relative link is relative to the folder holding it.
            path = link.is_absolute() ? link : path.parent_path() / link;
            continue;
        }
        target.shownName = shown;
        if (S_ISDIR(info.st_mode)) Raise("Cannot create file", shown, EISDIR, path);
        if (S_ISREG(info.st_mode)) {
            target.kind = ReplaceFile;
            target.overwritten = info;
        } else {
            target.kind = Device;
        }
        return target;
    }
}

std::optional<std::string> InputOverwrittenBy(const OutputTarget& target, const std::vector<std::string>& inputs) {
    if (!target.overwritten) return std::nullopt;
    for (const std::string& input : inputs) {
        struct stat info {};
        const int looked = input == "-" ? ::fstat(STDIN_FILENO, &info) : ::stat(input.c_str(), &info);
        if (looked == 0 && S_ISREG(info.st_mode) && info.st_dev == target.overwritten->st_dev &&
            info.st_ino == target.overwritten->st_ino)
            return input;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// PendingOutput

PendingOutput::PendingOutput(const OutputTarget& target) : target_(target) {
    switch (target_.kind) {
        case OutputTarget::NewFile:
        case OutputTarget::ReplaceFile: {
            // A hidden name beside the target, unique for this run; the target's name is cut so
            // that the temporary name stays within the 255 bytes a file name may have.
            const fs::path dir = target_.path.has_parent_path() ? target_.path.parent_path() : fs::path(".");
            const std::string name = target_.path.filename().string().substr(0, 200);
            tempFd_ = CreateTemporary(dir / ("." + name + ".XXXXXX"), temp_, slot_, target_.shownName, target_.path);
            break;
        }
        case OutputTarget::Device:
            outputFd_ = OpenDevice(target_.path);
            if (outputFd_ < 0) Raise("Cannot open file", target_.shownName, errno, target_.path);
            tempFd_ = CreateTemporary(TempDirectory() / "quirelle-document-XXXXXX", temp_, slot_, target_.shownName,
                                      target_.path);
            break;
        case OutputTarget::Descriptor:
            outputFd_ = ::fcntl(target_.descriptor, F_DUPFD_CLOEXEC, 3);
            if (outputFd_ < 0) Raise("Cannot open file", target_.shownName, errno, target_.path);
            tempFd_ = CreateTemporary(TempDirectory() / "quirelle-document-XXXXXX", temp_, slot_, target_.shownName,
                                      target_.path);
            break;
    }
}

PendingOutput::~PendingOutput() {
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
    ForgetPending(slot_);
    if (tempFd_ >= 0) ::close(tempFd_);
    if (outputFd_ >= 0) ::close(outputFd_);
}

void PendingOutput::Commit(bool syncFolder) {
    if (target_.kind == OutputTarget::NewFile || target_.kind == OutputTarget::ReplaceFile)
        CommitFile(syncFolder);
    else
        CommitStream();
}

void PendingOutput::CommitFile(bool syncFolder) {
    if (target_.overwritten) {
        // The replaced file's owner (only root may give a file away) or at least its group (where
        // the user belongs to it), then its permission bits. Set-id and sticky bits are not
        // carried over to a document.
        const struct stat& old = *target_.overwritten;
        if (::fchown(tempFd_, old.st_uid, old.st_gid) != 0 &&
            ::fchown(tempFd_, static_cast<uid_t>(-1), old.st_gid) != 0) {
            // Not a member of that group: the file keeps the user's own, as a new file would.
        }
        ::fchmod(tempFd_, old.st_mode & 0777);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(tempFd_, 0666 & ~mask);
    }
    // The data reaches the disk before the name does, so a crash never leaves an empty OUTPUT.
    if (::fsync(tempFd_) != 0 && errno != EINVAL && errno != EROFS)
        Raise("Cannot write to file", target_.shownName, errno, target_.path);
    if (::rename(temp_.c_str(), target_.path.c_str()) != 0)
        Raise("Cannot create file", target_.shownName, errno, target_.path);
    committed_ = true;
    ForgetPending(slot_);
    if (syncFolder) SyncFolder(target_.path.has_parent_path() ? target_.path.parent_path() : fs::path("."));
}

void PendingOutput::SyncFolder(const fs::path& folder) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

void PendingOutput::CommitStream() {
    // The document is complete in the temporary file; its name goes now, so that nothing is left
    // behind even if the copy is cut short (a reader that goes away ends the process by SIGPIPE).
    ::unlink(temp_.c_str());
    committed_ = true;
    ForgetPending(slot_);
    auto fail = [&](int errorNumber) {
        throw EIEFileError(FormatText("Cannot write to file \"%s\". %s (the output may be incomplete)",
                                      target_.shownName.c_str(), SystemErrorText(errorNumber).c_str()),
                           target_.path);
    };
    if (::lseek(tempFd_, 0, SEEK_SET) != 0) Raise("Cannot read from file", temp_.string(), errno, temp_);
    std::vector<uint8_t> chunk(1 << 20);
    for (;;) {
        const ssize_t n = ::read(tempFd_, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            Raise("Cannot read from file", temp_.string(), errno, temp_);
        }
        if (n == 0) break;
        if (const int e = WriteAll(outputFd_, chunk.data(), static_cast<size_t>(n))) fail(e);
    }
    const int fd = outputFd_;
    outputFd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail(errno);
}

}  // namespace quirelle
