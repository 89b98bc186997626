/*
 * Finds camera volumes from the mount table and sysfs, then lists, selects and imports the
 * pictures of a DCIM folder. FindCameraVolumes reads each mountinfo line and keeps it when it is a
 * whole-volume mount on a block device (or fuseblk), is judged removable through sysfs or by its
 * mount point, and has a top-level DCIM folder. ListDrives and SelectFolder turn those volumes
 * into raw source strings or into SelectedFolder. ImportImages gathers the files matching the
 * mask, in name order, loads each into the caller's bitmap through MakePage and hands it to the
 * page callback; it can also copy each file elsewhere through a temporary file and a rename, then
 * delete the original. Failures are recorded in lastError_ and lastMessage_ through Fail.
 */
#include "acquire/iexDCIM.h"

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "acquire/iexAcquire.h"
#include "io/ieformats.h"
#include "io/iepage.h"
#include "platform/ieexception.h"
#include "platform/ietext.h"

namespace quirelle {

namespace {

namespace fs = std::filesystem;

// QUIRELLE_SYSFS when it is set and not empty, else /sys. The variable is read again on every
// call, so it can be changed between lookups.
fs::path SysfsRoot() {
    const char* env = std::getenv("QUIRELLE_SYSFS");
    return env && *env ? fs::path(env) : fs::path("/sys");
}

// QUIRELLE_MOUNTINFO when it is set and not empty, else the process's own mount table.
fs::path MountInfoPath() {
    const char* env = std::getenv("QUIRELLE_MOUNTINFO");
    return env && *env ? fs::path(env) : fs::path("/proc/self/mountinfo");
}

// Mount table fields escape blanks, tabs, new lines and backslashes as \ooo.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash counts as an escape only when three octal digits follow it, which the i + 3
        // < size test ensures. Any other backslash, including a trailing one, is copied as it
        // stands.
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + static_cast<long>(i) + 1, field.begin() + static_cast<long>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            // Three octal digits give one byte. For example "\040" gives 0*64 + 4*8 + 0 = 32, a
            // blank, so "/media/user/My\040Card" becomes "/media/user/My Card".
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            // This skips the three digits; the loop's ++i then moves past the last of them.
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool ReadsOne(const fs::path& file) {
    std::ifstream in(file);
    char c = 0;
    // True only when the first character is '1'. A missing or empty file gives false, so a
    // removable flag that cannot be read counts as not removable.
    return in.get(c) && c == '1';
}

std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    // Only the first line is returned, without its newline; a missing file gives an empty string.
    std::getline(in, line);
    return line;
}

// The sysfs folder of the whole disk a block device belongs to; empty when unknown.
fs::path DiskFolder(const std::string& majorMinor, const std::string& source) {
    const fs::path sys = SysfsRoot();
    std::error_code ec;
    // /sys/dev/block/MAJ:MIN is a link to the block device's own sysfs folder.
    fs::path dev = sys / "dev" / "block" / majorMinor;
    if (fs::exists(dev, ec)) {
        // Resolving the link lets parent_path climb the real device tree rather than
        // /sys/dev/block.
        fs::path real = fs::weakly_canonical(dev, ec);
        if (!ec) {
            // A partition's folder holds a "partition" file, and its parent is the whole disk. For
            // 8:17 (sdb1) the result is the folder of sdb.
            if (fs::exists(real / "partition", ec)) real = real.parent_path();
            // Only a folder that has a removable flag is accepted; otherwise the lookup falls back
            // to the device name.
            if (fs::exists(real / "removable", ec)) return real;
        }
    }
    // By name: /dev/sdb1 is /sys/block/sdb/sdb1, /dev/sdb is /sys/block/sdb.
    if (source.rfind("/dev/", 0) != 0) return {};
    const std::string name = fs::path(source).filename().string();
    if (name.empty()) return {};
    // The device is a whole disk listed directly under /sys/block.
    if (fs::exists(sys / "block" / name / "removable", ec)) return sys / "block" / name;
    // The device is a partition: the disk whose folder holds a subfolder of that name, such as
    // /sys/block/sdb/sdb1 for /dev/sdb1.
    for (const fs::directory_entry& disk : fs::directory_iterator(sys / "block", ec))
        if (fs::is_directory(disk.path() / name, ec)) return disk.path();
    return {};
}

bool IsRemovable(const std::string& majorMinor, const std::string& source, const std::string& mountPoint) {
    const fs::path disk = DiskFolder(majorMinor, source);
    if (!disk.empty()) {
        // Three tests in turn: the disk's removable flag, then an SD or MMC type for mmcblk disks,
        // then the mount point's place. Any one of them is enough.
        if (ReadsOne(disk / "removable")) return true;
        // Memory cards in a built-in reader are not marked removable, but are SD or MMC cards.
        if (disk.filename().string().rfind("mmcblk", 0) == 0) {
            const std::string type = ReadLine(disk / "device" / "type");
            if (type == "SD" || type == "MMC") return true;
        }
    }
    // Volumes the desktop mounted on plugging in (udisks) live under /media and /run/media.
    return mountPoint.rfind("/media/", 0) == 0 || mountPoint.rfind("/run/media/", 0) == 0;
}

bool IsDirectory(const fs::path& p) {
    std::error_code ec;
    // The error code makes a missing or inaccessible path give false instead of throwing.
    return fs::is_directory(p, ec);
}

// Hidden or system files of FAT volumes (camera cards are FAT) are left out like dot files.
bool HiddenOrSystem(const fs::path& file) {
    // O_NOFOLLOW keeps links out, and O_NONBLOCK keeps the open of a special file from waiting.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A file that cannot be opened counts as not hidden and is kept.
    if (fd < 0) return false;
    uint32_t attributes = 0;
    // The attribute ioctl succeeds only on FAT files. On other file systems it fails, so their
    // files are never left out for this reason.
    const bool fat = ::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) == 0;
    ::close(fd);
    return fat && (attributes & (ATTR_HIDDEN | ATTR_SYS)) != 0;
}

bool MaskAccepts(const std::string& upperMask, const std::string& name) {
    const size_t dot = name.rfind('.');
    // Names without a dot, or ending in one, are rejected. Only the text after the last dot
    // counts, so "a.tar.gz" is checked as GZ.
    if (dot == std::string::npos || dot + 1 >= name.size()) return false;
    // The caller upper-cases the mask and ends it with ";". For example "IMG_0001.jpg" against
    // "*.JPG;*.TIF;" looks for "*.JPG;", finds it and is accepted.
    return upperMask.find("*." + AsciiUpper(name.substr(dot + 1)) + ";") != std::string::npos;
}

void Collect(const fs::path& folder, const std::string& upperMask, std::vector<fs::path>& out, int depth) {
    // This bounds recursion through deeply nested folders.
    if (depth > 64) return;
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // The entries are gathered first so that they can be sorted before any is used.
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) entries.push_back(e);
    // Name order: camera file names count up, so this is the order the pictures were taken in.
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
        // Names are compared character by character, so "IMG_10" comes before "IMG_9". Numeric
        // order holds only when the names have equal width.
        return a.path().filename() < b.path().filename();
    });
    for (const fs::directory_entry& e : entries) {
        const std::string name = e.path().filename().string();
        // Dot folders are skipped as well as dot files, so they are never searched.
        if (name.empty() || name[0] == '.') continue;
        // Links are not followed: a card's pictures are its own files.
        if (e.is_symlink(ec)) continue;
        if (e.is_directory(ec)) {
            // Depth first: a subfolder's pictures take that folder's place in the name order.
            Collect(e.path(), upperMask, out, depth + 1);
        } else if (e.is_regular_file(ec) && MaskAccepts(upperMask, name) && !HiddenOrSystem(e.path())) {
            out.push_back(e.path());
        }
    }
}

// Copies the file into the folder under its own name, replacing a file of that name only once
// the whole copy is written and closed. Empty on success, else the reason.
std::string CopyInto(const fs::path& source, const fs::path& folder) {
    const fs::path target = folder / source.filename();
    std::error_code ec;
    // When the file is copied into its own folder, the target already is the source. Nothing is
    // written and the copy counts as a success.
    if (fs::exists(target, ec) && fs::equivalent(source, target, ec)) return {};
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::strerror(errno);
    // The hidden temporary file sits in the target folder, so the final rename stays on one file
    // system. mkstemp replaces the XXXXXX in place.
    std::string temp = (folder / ("." + source.filename().string() + ".XXXXXX")).string();
    const int out = ::mkstemp(temp.data());
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return std::strerror(e);
    }
    std::string why;
    // A 64 KiB buffer on the stack.
    char buffer[1 << 16];
    while (why.empty()) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            // A read cut short by a signal is retried.
            if (errno == EINTR) continue;
            why = std::strerror(errno);
            break;
        }
        if (n == 0) break;
        // write may take only part of the chunk, so the loop goes on until all n bytes are
        // written.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                why = std::strerror(errno);
                // This leaves only the write loop; the non-empty why then ends the read loop.
                break;
            }
            done += w;
        }
    }
    ::close(in);
    // The data is flushed before the rename makes the file visible under its own name.
    if (why.empty() && ::fsync(out) != 0) why = std::strerror(errno);
    // A failed close is reported only when nothing failed before it.
    if (::close(out) != 0 && why.empty()) why = std::strerror(errno);
    if (why.empty()) {
        ::fchmodat(AT_FDCWD, temp.c_str(), 0644, 0);
        // rename replaces an existing target in one step, so readers see either the old file or
        // the whole new one.
        if (::rename(temp.c_str(), target.c_str()) != 0) why = std::strerror(errno);
    }
    // On any failure the temporary file is removed. An existing target is left as it was.
    if (!why.empty()) ::unlink(temp.c_str());
    return why;
}

}  // namespace

void AssignPictureParams(TIOParamsVals& to, const TIOParamsVals& picture) {
    // Assigning params to themselves returns at once.
    if (&to == &picture) return;
    // A snapshot of to, taken before AssignParams overwrites it; only the fields restored below
    // are read from it.
    const TIOParamsData kept = to;
    to.AssignParams(picture);
    to.PsMediaWidth = kept.PsMediaWidth;
    to.PsMediaHeight = kept.PsMediaHeight;
    to.PsImageCoding = kept.PsImageCoding;
    to.PsDocTitle = kept.PsDocTitle;
    to.PdfMediaWidth = kept.PdfMediaWidth;
    to.PdfMediaHeight = kept.PdfMediaHeight;
    to.PdfImageCoding = kept.PdfImageCoding;
    to.PdfInfoTitle = kept.PdfInfoTitle;
    to.PdfInfoAuthor = kept.PdfInfoAuthor;
    to.PdfInfoSubject = kept.PdfInfoSubject;
    to.PdfInfoKeywords = kept.PdfInfoKeywords;
    to.PdfInfoCreator = kept.PdfInfoCreator;
    to.PdfInfoProducer = kept.PdfInfoProducer;
    to.NativePixelFormat = kept.NativePixelFormat;
}

std::vector<CameraVolume> FindCameraVolumes() {
    std::vector<CameraVolume> volumes;
    // A missing mount table gives no lines and so no volumes.
    std::ifstream table(MountInfoPath());
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        // The fields are split on blanks. The table escapes blanks inside fields, and Unescape
        // decodes them later.
        for (std::string word; fields >> word;) f.push_back(word);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const auto dash = std::find(f.begin(), f.end(), "-");
        // A line needs six leading fields and, after the dash, a type and a source. For example
        // "36 25 8:17 / /media/user/CARD rw - vfat /dev/sdb1 rw" gives 8:17, root "/",
        // /media/user/CARD, vfat and /dev/sdb1.
        if (f.size() < 6 || dash == f.end() || f.end() - dash < 3) continue;
        const std::string& majorMinor = f[2];
        // Only whole volumes (root "/"): a bind mount of a folder inside one is not a camera's top.
        const std::string type = *(dash + 1);
        // Only volumes on block devices: file systems in memory or over the network are not
        // cards, but file systems in user space on a card (ntfs-3g, exfat-fuse) are.
        if (Unescape(f[3]) != "/" || (majorMinor.rfind("0:", 0) == 0 && type != "fuseblk")) continue;
        const std::string mountPoint = Unescape(f[4]);
        const std::string source = Unescape(*(dash + 2));
        // The device number, source and mount point are all needed, because IsRemovable falls back
        // from one to the next.
        if (!IsRemovable(majorMinor, source, mountPoint)) continue;
        if (!IsDirectory(fs::path(mountPoint) / "DCIM")) continue;
        const auto same = [&](const CameraVolume& v) { return v.MountPoint == mountPoint; };
        // A mount point listed twice keeps only its first entry.
        if (std::any_of(volumes.begin(), volumes.end(), same)) continue;
        volumes.push_back({mountPoint, source});
    }
    return volumes;
}

int32_t TIEDcimAcquire::ListDrives(std::vector<std::string>& strings, bool namesOnly) {
    // A selected folder that no longer exists, such as one on a removed card, is dropped, so the
    // first folder found below takes its place.
    if (!SelectedFolder.empty() && !IsDirectory(SelectedFolder)) SelectedFolder.clear();
    for (const CameraVolume& v : FindCameraVolumes()) {
        const std::string folder = (fs::path(v.MountPoint) / "DCIM").string();
        if (SelectedFolder.empty()) SelectedFolder = folder;
        if (namesOnly) {
            strings.push_back(folder);
        } else {
            TIEAcquireSource source;
            source.Api = ApiCameraFolder;
            // The mount point is the Id, so SelectFolder maps this entry back to the volume's DCIM
            // folder.
            source.Id = v.MountPoint;
            source.Name = FormatText("Device on %s", v.MountPoint.c_str());
            source.Kind = KindDrive;
            strings.push_back(AcquireSourceToRaw(source));
        }
    }
    // The count includes any entries strings already held before the call.
    return static_cast<int32_t>(strings.size());
}

bool TIEDcimAcquire::SelectFolder(const std::string& text) {
    lastError_.clear();
    std::string folder;
    if (text.empty()) {
        const std::vector<CameraVolume> volumes = FindCameraVolumes();
        if (volumes.empty()) {
            lastError_ = "no camera folder was found";
            return false;
        }
        folder = (fs::path(volumes.front().MountPoint) / "DCIM").string();
    } else {
        // For entries made by ListDrives the raw string's Id is the mount point.
        const std::string path = IsRawAcquireSource(text) ? AcquireSourceFromRaw(text).Id : text;
        folder = path;
        // A camera volume stands for its DCIM folder.
        for (const CameraVolume& v : FindCameraVolumes())
            if (fs::path(v.MountPoint).lexically_normal() == fs::path(path).lexically_normal())
                folder = (fs::path(v.MountPoint) / "DCIM").string();
    }
    // On failure SelectedFolder keeps its earlier value.
    if (!IsDirectory(folder)) {
        lastError_ = "there is no folder " + folder;
        return false;
    }
    SelectedFolder = folder;
    return true;
}

std::string TIEDcimAcquire::EffectiveMask() const {
    // An empty FileMask falls back to the format registry's pattern list.
    return FileMask.empty() ? FormatRegistryPatternList(true, false, false) : FileMask;
}

std::vector<fs::path> TIEDcimAcquire::CollectFiles() const {
    std::vector<fs::path> files;
    if (SelectedFolder.empty()) return files;
    // The mask is upper-cased and given a trailing ";" so MaskAccepts can match every pattern, the
    // last one included. With no folder selected the result is an empty list.
    Collect(SelectedFolder, AsciiUpper(EffectiveMask()) + ";", files, 0);
    return files;
}

bool TIEDcimAcquire::Fail(const std::string& message, const std::string& reason) {
    lastError_ = reason;
    lastMessage_ = message;
    // The message box appears only when ShowMessages is set and the application supplied
    // ShowError. Both texts are kept either way.
    if (ShowMessages && AcquireUi().ShowError) AcquireUi().ShowError(message);
    // It always returns false, so callers can return Fail(...) directly.
    return false;
}

bool TIEDcimAcquire::ImportImages(bool allImages, TIEBitmap& bitmap, const ProgressEvent& progress,
                                  const DcimImportOptions& options, TIOParamsVals& params) {
    // An abort requested before the call is discarded. Only one set during the import, for example
    // from the callback, stops it.
    AbortRequested = false;
    lastError_.clear();
    lastMessage_.clear();
    if (progress) progress(Owner, 0);
    // With nothing selected, the first camera folder is tried; if there is none, SelectedFolder
    // stays empty and the message below says so.
    if (SelectedFolder.empty()) SelectFolder("");
    const std::vector<fs::path> files = CollectFiles();
    if (files.empty()) {
        const std::string where =
            SelectedFolder.empty() ? std::string("no camera folder was found") : "no pictures in " + SelectedFolder;
        return Fail(kNoImagesFoundText, where);
    }
    int32_t loaded = 0;
    // Pictures that could not be read ("PATH: reason"): the others are imported all the same.
    std::vector<std::string> unreadable;
    for (size_t i = 0; i < files.size(); ++i) {
        const fs::path& file = files[i];
        // The progress is i * 100 / n, rounded. With three files it reports 0, 33 and 67, then 100
        // after the loop.
        if (progress)
            progress(Owner, static_cast<int32_t>(
                                std::lround(static_cast<double>(i) * 100.0 / static_cast<double>(files.size()))));
        // The picture as the page road loads it, upright; the front end makes the page.
        TImageIO io(&bitmap);
        PageSource source = PageSource::File(file);
        PageOptions picture;
        picture.Output = PageOutput::Image;
        picture.TurnUpright = TurnPhotosUpright;
        // The picture is loaded into the caller's bitmap through this object.
        const PageResult result = MakePage(source, picture, io);
        if (!result) {
            // Failure texts are gathered here and reported together after the loop.
            unreadable.push_back(result.Failure->Text);
            // The first picture alone was asked for: that one failed.
            if (!allImages || AbortRequested) break;
            continue;
        }
        // The picture's parameters are copied into the caller's params, which keep their document
        // settings.
        AssignPictureParams(params, io.Params());
        ++loaded;
        bool more = true;
        // A false return stops the import only after this picture has been copied, and deleted if
        // asked.
        if (options.PageCallback) more = options.PageCallback(bitmap, params, params.ResolutionY, params.ResolutionX);
        if (!options.CopyTo.empty()) {
            const std::string copyError = CopyInto(file, options.CopyTo);
            if (!copyError.empty()) {
                const std::string reason = kUnableToCopyText + file.string() + " (" + copyError + ")";
                // A copy failure ends the whole import at once, with this picture already loaded
                // and handed on.
                Fail(kRetrieveErrorText + reason, reason);
                return false;
            }
            std::error_code ec;
            // Only a file whose copy now stands in the copy-to folder, and is not the same file,
            // is deleted.
            const fs::path target = options.CopyTo / file.filename();
            // The original is deleted only when DeleteAfterCopy is set, the target is not the same
            // file, and the equivalence check raised no error. An error in that check skips the
            // deletion without a failure.
            if (options.DeleteAfterCopy && !fs::equivalent(file, target, ec) && !ec && !fs::remove(file, ec)) {
                const std::string reason =
                    "could not delete " + file.string() + " after copying it (" + ec.message() + ")";
                Fail(kRetrieveErrorText + reason, reason);
                return false;
            }
        }
        // The loop stops after one picture when only the first was asked for, on an abort, or when
        // the callback returns false.
        if (!allImages || AbortRequested || !more) break;
    }
    if (progress) progress(Owner, 100);
    if (!unreadable.empty()) {
        std::string reason;
        for (const std::string& text : unreadable) reason += (reason.empty() ? "" : "; ") + text;
        // Unreadable pictures make the result false even when others loaded. Their texts are
        // joined with "; ".
        return Fail(kRetrieveErrorText + reason, reason);
    }
    // The result is true only when at least one picture was loaded.
    return loaded > 0;
}

}  // namespace quirelle
