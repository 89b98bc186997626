/*
 * Sets up the environment of every test process and provides file helpers. During static
 * initialization, SANE is pointed at a configuration without backends unless one is already named.
 * XDG_CONFIG_HOME is pointed at a folder of this process, which is deleted when the process exits.
 * The rest reads the shared test-suite index, makes and removes scratch folders, and reads, writes
 * and lists files.
 */
#include "tests/support/testsupport.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quirelle::test {

namespace {

// Test programs never reach the machine's scanners (Debian's SANE configuration searches the
// network for them): unless the environment names a configuration, SANE gets one without backends.
// Tests that scan name their own (tests/support/sanetest.h).
[[maybe_unused]] const bool kSaneGuard = [] {
#ifdef QUIRELLE_SANE_NONE
    // The 0 keeps any SANE_CONFIG_DIR the environment already gives, so a configuration named
    // there wins.
    setenv("SANE_CONFIG_DIR", QUIRELLE_SANE_NONE, 0);
#endif
    return true;
}();

// Settings the program keeps (a scanner's last settings) go to a folder of the test run's own,
// never to the user's configuration: one per test process, removed at its end.
struct ConfigGuard {
    std::filesystem::path dir;
    ConfigGuard() {
        std::error_code ec;
        // The folder is named by process id so that parallel test processes never share settings.
        // Errors are ignored, and setenv replaces any earlier value.
        dir = std::filesystem::temp_directory_path(ec) / ("quirelle-test-config-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir, ec);
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ~ConfigGuard() {
        std::error_code ec;
        // Runs when the process exits, removing the folder together with its contents.
        std::filesystem::remove_all(dir, ec);
    }
};
const ConfigGuard kConfigGuard;

}  // namespace

std::filesystem::path SourceDir() {
    // An empty variable counts as unset.
    if (const char* dir = std::getenv("QUIRELLE_SOURCE_DIR"); dir && *dir) return dir;
    return std::filesystem::current_path();
}

std::filesystem::path SharedTestData() {
    // The shared folder sits beside the repository root, not inside it.
    const std::filesystem::path dir = SourceDir().parent_path() / "shared" / "testdata";
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) ? dir : std::filesystem::path();
}

std::vector<SuiteFile> SuiteFiles(std::initializer_list<const char*> formats) {
    std::vector<SuiteFile> files;
    const std::filesystem::path root = SharedTestData();
    if (root.empty()) return files;
    std::ifstream index(root / "index.tsv");
    std::string line;
    // The first line holds column names and is skipped. A missing index reads no rows.
    std::getline(index, line);  // column names
    while (std::getline(index, line)) {
        std::istringstream fields(line);
        SuiteFile f;
        // Columns are tab-separated in the order path, format, expected, notes, and a short row
        // leaves the rest empty. With formats {"bmp", "tiff"}, a row is kept when its format
        // equals either.
        std::getline(fields, f.path, '\t');
        std::getline(fields, f.format, '\t');
        std::getline(fields, f.expected, '\t');
        std::getline(fields, f.notes, '\t');
        bool wanted = formats.size() == 0;
        for (const char* format : formats) wanted = wanted || f.format == format;
        if (wanted) files.push_back(std::move(f));
    }
    return files;
}

ScratchDir::ScratchDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    // Names come from random numbers. create_directory returns false when the name already exists,
    // so up to 100 names are tried before giving up.
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("quirelle-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch folder");
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Owner permissions are added back first, so a test that made the folder unreadable or
    // unwritable does not block its removal. Errors are ignored.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as no bytes.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::filesystem::path> FilesMatching(const std::filesystem::path& dir, const std::string& prefix,
                                                 const std::string& suffix) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // The length check keeps prefix and suffix from overlapping: with IMG- and .tmp, a name
        // needs at least 8 characters. A missing folder gives no files, and the files come in
        // directory-listing order.
        if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(entry.path());
    }
    return found;
}

}  // namespace quirelle::test
