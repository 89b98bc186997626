// Engine start-up and the readers the loader uses.
//
// InitializeEngine builds the process-wide tables once (the default codec hooks, the format
// registry from the format table, the loader's readers). Every registry lookup and every load
// calls it first, so a program that forgets to call it still works; calling it early keeps
// start-up order explicit.
//
// The loader takes each format's reader and loading rules from its row of the format table
// (io/ieformattable.h). A reader can be replaced at run time (tests put stand-ins in); a format
// without a reader fails its loads with a clear LastError text.
#pragma once

#include <cstdint>

#include "image/iebitmap.h"
#include "io/ieformattable.h"
#include "params/ioparams.h"
#include "params/iereader.h"

namespace quirelle {

// What the loader runs for one format id: the reader (one of the two shapes) and the rules the
// loader wraps around it.
struct LoaderEntry {
    ReaderFn Read;
    ReaderExFn ReadEx;
    LoadingRules Rules;

    bool HasReader() const { return static_cast<bool>(Read) || static_cast<bool>(ReadEx); }
};

// Builds the process-wide tables once; later calls do nothing.
void InitializeEngine();

// Replaces the reader of a loadable format id (ids without a loader are ignored); the loading
// rules stay those of the format's row. The registry's read mark follows.
void RegisterReader(int32_t formatId, ReaderFn reader);
void RegisterReaderEx(int32_t formatId, ReaderExFn reader);
// Removes the reader (the format then fails its loads with "no reader").
void UnregisterReader(int32_t formatId);
// Puts the reader of the format's row back.
void RestoreBuiltInReader(int32_t formatId);

// Whether the loader can read the format now: it has a reader, and GIF also needs the GIF LZW
// decoder hook. The registry's read marks, the help texts and the failure messages follow it.
bool CanReadFormat(int32_t formatId);

// Resamples the image so that its horizontal and vertical resolutions (in params) become equal,
// for AutoAdjustDPI after a load or an acquisition. False when nothing was to be done or the
// image is too large to resample.
bool EqualizeResolution(TIEBitmap& bitmap, TIOParamsVals& params, bool filtered);

// The loader entry of a format id; null for ids the loader has no path for (PostScript, PDF,
// video and application ids).
const LoaderEntry* FindLoader(int32_t formatId);

}  // namespace quirelle
