// The format table: one row per image format the engine knows.
//
// A row says everything the engine does with a format: its id, description and extensions (the
// registry's entry), the short name used in messages, its content probe, its reader and writer,
// and the particulars the loader wraps around the reader. The registry, the loader, the open
// dialog's filter, the command line's help and the help page are all derived from these rows;
// adding a reader is its file pair, its row, its tests and its fuzz target.
//
// Row order is the registry's registration order, which is the tie-break of every lookup.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "params/ieformatid.h"
#include "params/iereader.h"

namespace quirelle {

class RuntimeLibrary;

// The engine's own 12-byte header that may stand in front of an image inside a stream.
enum StreamHeaderKind : uint8_t {
    HeaderNone = 0,
    HeaderJfif = 1,  // "JFIF": always looked for; skipped when present
    HeaderTiff = 2,  // "TIFF": required while TImageIO::StreamHeaders is on
    HeaderPcx = 3,   // "PCX2" (with length) or the older 4-byte "PCX": required while StreamHeaders is on
};

// The background colour a loader hands to the reader and reads back.
enum BackgroundRule : uint8_t {
    BackgroundNone = 0,
    BackgroundPng = 1,  // TImageIO::Background goes into PngBackgroundColor before reading and comes back after
    BackgroundGif = 2,  // after reading: the transparent colour when the frame has one, else the GIF background
};

// What the loader does around a format's reader.
struct LoadingRules {
    // The reader's transparency mask (ReaderExtra::Mask) becomes the buffer's alpha plane.
    bool MaskToAlphaPlane = false;
    StreamHeaderKind StreamHeader = HeaderNone;
    BackgroundRule Background = BackgroundNone;
    // False for formats whose resolution is not adjusted or shown (wireless bitmaps).
    bool AdjustResolution = true;
    // The file is opened before anything else, so that an open error leaves CancelRequested as it
    // was.
    bool OpenFileFirst = false;
    // Files are read through a buffered read stream of this many bytes (0: none).
    int32_t FileReadBuffer = 0;
};

// A content test from the stream's position; restores the position.
using RowProbeFn = bool (*)(TStream&);

struct FormatRow {
    int32_t Id = iofmtUnknown;
    // The registry's description and extension list ("TIF;TIFF"; may be empty).
    const char* Description = "";
    const char* Extensions = "";
    // The name messages use: "no reader for TIFF files is built in".
    const char* ShortName = "";
    // What the reader takes, for help texts ("baseline and progressive; gray, colour and CMYK").
    const char* Notes = "";
    // The registry's ParamPages set.
    uint16_t ParamPages = 0;
    // Listed in the format registry (formats the loader only meets by other paths are not).
    bool InRegistry = true;
    // The loader has a path for this id (PostScript, PDF and the video formats have none).
    bool Loadable = true;
    // The registry's write mark: the format counts as writable for save dialogs.
    bool WriteMark = false;
    // The format's own content test, as the detector runs it; null when it has none.
    RowProbeFn Probe = nullptr;
    // The reader (one of the two shapes), null when none is built in.
    ReaderFn Read;
    ReaderExFn ReadEx;
    // A single-image writer, empty when none is built in.
    WriterFn Write;
    // The library the reader decodes through, loaded on first use; null for the engine's own
    // readers. Once it is known to be missing, the format counts as unreadable.
    RuntimeLibrary& (*Library)() = nullptr;
    LoadingRules Loading;

    bool HasReader() const { return static_cast<bool>(Read) || static_cast<bool>(ReadEx); }
};

// Every row, in registration order.
std::span<const FormatRow> FormatTable();
// The row of an id; null for ids the engine does not know.
const FormatRow* FindFormatRow(int32_t formatId);
// The short name of an id ("image" for an unknown id).
const char* FormatShortName(int32_t formatId);
// The rows the loader can read now (CanReadFormat), in table order.
std::vector<const FormatRow*> ReadableFormatRows();
// The row's extensions for help texts: ".jpg .jpeg .jpe .jif".
std::string ExtensionsText(const FormatRow& row);

}  // namespace quirelle
