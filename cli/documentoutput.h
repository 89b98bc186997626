// How quirelle-convert writes its output, whatever OUTPUT names.
//
// - A regular file, new or existing, is written under a temporary name beside it and renamed into
//   place once complete, so OUTPUT is never seen half written, an existing one survives any
//   failure, and runs writing the same OUTPUT at once each leave a whole document. A file that is
//   replaced keeps its permission bits, its group (where the user may set it) and, for root, its
//   owner; a new file gets 0666 less the umask.
// - A symbolic link is followed (also a chain of links, relative or absolute): the document goes
//   beside the final target and is renamed onto it, so the link stays a link.
// - Anything else that exists (a device, a named pipe, a local stream socket, which is connected
//   to) and the process's own descriptors ("-", /dev/stdout, /dev/stderr, /dev/fd/N,
//   /proc/self/fd/N) is written directly, in order, without rename: the document is built in a
//   temporary file in TMPDIR (the writers seek in it) and then copied to the output from its
//   start. A failure while copying says that the output may be incomplete.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quirelle {

// What OUTPUT names, found without changing anything.
struct OutputTarget {
    enum Kind { NewFile, ReplaceFile, Device, Descriptor };

    // Follows OUTPUT's links. Raises EIEFileError, naming the file and the reason, when nothing can
    // be written there at all (a folder, a loop of links, a closed or read-only descriptor).
    static OutputTarget Resolve(const std::string& output);

    Kind kind = NewFile;
    std::filesystem::path path;  // the file to create or replace (links followed), or the device
    int descriptor = -1;         // Descriptor: the process's own descriptor
    std::string shownName;       // the output as messages name it
    // The regular file that writing would overwrite (ReplaceFile, or a descriptor open on one).
    std::optional<struct stat> overwritten;
};

// The first input that is the very file the output would overwrite (same device and inode, so
// also through links and hard links; "-" is standard input), or nothing. Inputs that cannot be
// looked at (missing files, URLs) are left to the loader.
std::optional<std::string> InputOverwrittenBy(const OutputTarget& target, const std::vector<std::string>& inputs);

// The output while the document is being written. For files, the temporary file beside the
// target; for devices, pipes and descriptors, the output is opened at once (a pipe waits here for
// its reader) and the document is built in a temporary file in TMPDIR. The temporary file goes
// when this object goes, and on SIGINT, SIGTERM, SIGHUP and SIGPIPE. Several may be pending at
// once, each on its own thread.
class PendingOutput {
public:
    explicit PendingOutput(const OutputTarget& target);
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    // Where the engine writes the document.
    const std::filesystem::path& Path() const { return temp_; }
    const OutputTarget& Target() const { return target_; }
    // Puts the complete document in place: renames it onto the file, or copies it to the device.
    // The file's data reaches the disk before its name does; with syncFolder, the folder's new
    // entry is flushed too (a batch flushes each folder once at its end instead). Raises
    // EIEFileError on failure.
    void Commit(bool syncFolder = true);

    // Flushes a folder's entries to the disk, where the file system allows it.
    static void SyncFolder(const std::filesystem::path& folder);

private:
    void CommitFile(bool syncFolder);
    void CommitStream();
    OutputTarget target_;
    std::filesystem::path temp_;
    int tempFd_ = -1;
    int outputFd_ = -1;
    int slot_ = -1;  // where the signal handler finds the temporary file's name
    bool committed_ = false;
};

}  // namespace quirelle
