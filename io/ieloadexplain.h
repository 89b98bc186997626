// Loading a file for a person: the front ends (the command line, the wizard, the open dialog's
// preview) load through this one function, so a file that cannot be read is explained the same
// way everywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quirelle {

class TImageIO;

enum class LoadBy : uint8_t {
    Content,    // the content decides, the extension breaks ties (TImageIO::LoadFileAuto)
    Extension,  // the extension decides (TImageIO::LoadFile)
};

// Loads the file into the I/O object's buffer. Returns an empty text when an image was loaded,
// else the reason in a few words, without the file's name: "no such file", "is a directory",
// "unsupported format (no reader for TIFF files is built in)", "damaged or truncated image (PNG
// data ends at row 12 of 40)", or the system's text for a file that cannot be opened. Never
// raises for a failed load.
std::string LoadAndExplain(TImageIO& io, const std::filesystem::path& file, LoadBy by);

// Loads image data held in memory (a download, standard input) the same way: the content
// decides; extensionHint (".png", or a content type's "png") breaks ties for formats without a
// signature. Returns an empty text or the reason, as above.
std::string LoadMemoryAndExplain(TImageIO& io, const void* data, int64_t size, const std::string& extensionHint);

// The same in two steps, detection and loading, with the kind of problem beside its reason (the
// page road detects once and loads each page of an input).
enum class LoadProblem : uint8_t {
    None,
    Missing,      // no such file, a folder, no data
    Unreadable,   // the file cannot be opened or read
    Unsupported,  // a format without a reader, or not recognised
    Damaged,      // the reader found the data damaged or cut short
};
struct LoadOutcome {
    LoadProblem Problem = LoadProblem::None;
    std::string Reason;  // empty after a load that gave an image
};
// The format a file is loaded as: by content, 0 when it is not recognised or when the extension
// is to decide (LoadBy::Extension).
int32_t DetectFileForLoad(const std::filesystem::path& file, LoadBy by);
// The format of data in memory: by content, else by the extension hint; 0 when unknown.
int32_t DetectMemoryForLoad(const void* data, int64_t size, const std::string& extensionHint);
// Loads a file as formatId (0: the extension decides), or data in memory as formatId.
LoadOutcome LoadFileOutcome(TImageIO& io, const std::filesystem::path& file, int32_t formatId);
LoadOutcome LoadMemoryOutcome(TImageIO& io, const void* data, int64_t size, int32_t formatId);

}  // namespace quirelle
