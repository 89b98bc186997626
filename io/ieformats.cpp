/*
 * Keeps the process-wide list of format entries in a function-local static vector of owned
 * TIEFileFormatInfo objects, with lookups over it by id and by extension. BuildFormatRegistry
 * fills it from the rows of FormatTable marked InRegistry. Every other accessor goes through
 * Registry(), which calls InitializeEngine first, so the list is built before its first lookup.
 * Built-in entries carry do-nothing procedures whose presence is the read or write mark, and
 * RefreshGifCapabilities and RefreshReadMark set or clear those marks again later. Every scan runs
 * in registration order, so the first matching entry wins.
 */
#include "io/ieformats.h"

#include <algorithm>

#include "io/ieengine.h"
#include "io/ieformattable.h"
#include "params/ioparams.h"
#include "platform/ietext.h"

namespace quirelle {

namespace {

// The one storage of the registry. As a function-local static it exists from its first call
// whatever the order of static initialisation. Lookups use Registry instead, so that the engine
// has started.
std::vector<std::unique_ptr<TIEFileFormatInfo>>& RegistryStorage() {
    static std::vector<std::unique_ptr<TIEFileFormatInfo>> registry;
    return registry;
}

// The registry after start-up has run (it is built on first use when nobody started the engine).
std::vector<std::unique_ptr<TIEFileFormatInfo>>& Registry() {
    InitializeEngine();
    return RegistryStorage();
}

// Placeholders of the built-in entries: only their presence matters.
void PlaceholderRead(TStream&, TIEBitmap&, TIOParamsVals&, bool, ProgressRecord&) {}
void PlaceholderWrite(TStream&, TIEBitmap&, TIOParamsVals&, ProgressRecord&) {}
// Always false: the probe of a built-in entry recognises nothing by itself.
bool PlaceholderProbe(TStream&, int32_t) { return false; }

// The write mark of a built-in format: the table's, and GIF also needs the LZW encoder hook.
bool CanWrite(const FormatRow& row) { return row.WriteMark && (row.Id != iofmtGIF || DefGifLzwEncoder != nullptr); }

}  // namespace

// The registry holds the rows of the format table that are registered, in table order. A read
// mark means the engine can read the format; the write marks are the table's.
void BuildFormatRegistry() {
    auto& registry = RegistryStorage();
    // Cleared first, so a second build replaces every entry, including any added by
    // FormatRegistryAdd, instead of appending duplicates.
    registry.clear();
    for (const FormatRow& row : FormatTable()) {
        // Rows outside the registry, such as HD Photo and the video formats of FormatTable, get no
        // entry.
        if (!row.InRegistry) continue;
        auto info = std::make_unique<TIEFileFormatInfo>();
        info->FormatId = row.Id;
        info->Description = row.Description;
        info->ExtensionList = row.Extensions;
        info->BuiltIn = true;
        info->ParamPages = row.ParamPages;
        // The read mark follows CanReadFormat at build time. RefreshReadMark updates it later.
        if (CanReadFormat(row.Id)) info->ReadProc = PlaceholderRead;
        if (CanWrite(row)) info->WriteProc = PlaceholderWrite;
        // Every built-in entry gets the probe, whether it is readable or not.
        info->ProbeProc = PlaceholderProbe;
        registry.push_back(std::move(info));
    }
}

const std::vector<std::unique_ptr<TIEFileFormatInfo>>& FormatRegistryEntries() { return Registry(); }

void FormatRegistryAdd(std::unique_ptr<TIEFileFormatInfo> info) {
    // A null pointer is ignored. The entry goes at the end, so earlier entries with the same id or
    // extension keep winning every lookup.
    if (info) Registry().push_back(std::move(info));
}

void FormatRegistryRemove(int32_t formatId) {
    auto& registry = Registry();
    // Only the first entry with the id is removed, so a later duplicate then becomes the one that
    // lookups find.
    auto it = std::find_if(registry.begin(), registry.end(), [&](const auto& e) { return e->FormatId == formatId; });
    if (it != registry.end()) registry.erase(it);
}

TIEFileFormatInfo* FormatRegistryFind(int32_t formatId) {
    for (const auto& e : Registry())
        if (e->FormatId == formatId) return e.get();
    return nullptr;
}

std::string FormatRegistryExtension(int32_t formatId, int32_t n) {
    const TIEFileFormatInfo* info = FormatRegistryFind(formatId);
    // An unknown id or a negative n gives an empty string.
    if (!info || n < 0) return {};
    const std::string& list = info->ExtensionList;
    size_t start = 0;
    // Example for "TIF;TIFF": n = 0 returns "TIF" (end = 3). n = 1 moves start to 4, finds no ";"
    // and returns "TIFF". n = 2 reaches the end while i = 1 and returns empty.
    for (int32_t i = 0;; ++i) {
        const size_t end = list.find(';', start);
        if (i == n) return list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

int32_t FormatRegistryExtensionCount(int32_t formatId) {
    int32_t n = 0;
    while (!FormatRegistryExtension(formatId, n).empty()) ++n;
    return n;
}

TIEFileFormatInfo* FormatRegistryFindByExtension(const std::string& ext) {
    std::string wanted = AsciiLower(ext);
    // Only one leading dot is stripped, so "..png" is looked up as ".png".
    if (!wanted.empty() && wanted.front() == '.') wanted.erase(0, 1);
    if (wanted.empty()) return nullptr;
    for (const auto& e : Registry()) {
        const std::string list = AsciiLower(e->ExtensionList);
        size_t start = 0;
        // Uses <= so that the segment after the last ";" is still compared. The empty segment
        // after a trailing ";" never matches, because wanted is not empty.
        while (start <= list.size()) {
            size_t end = list.find(';', start);
            if (end == std::string::npos) end = list.size();
            // The whole segment must equal wanted, so "tif" does not match "tiff".
            if (list.compare(start, end - start, wanted) == 0 && end - start == wanted.size()) return e.get();
            start = end + 1;
        }
    }
    return nullptr;
}

std::vector<std::string> ExtensionPatterns(const std::string& extensionList) {
    std::vector<std::string> out;
    const std::string list = AsciiLower(extensionList);
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        // Empty segments, such as those from ";;" or a trailing ";", give no pattern.
        if (end > start) out.push_back("*." + list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

int32_t FormatIdFromExtension(const std::string& ext) {
    // Gives 0 when no entry lists the extension; the leading dot is handled by the lookup.
    const TIEFileFormatInfo* info = FormatRegistryFindByExtension(AsciiLower(ext));
    return info ? info->FormatId : 0;
}

std::string FormatRegistryPatternList(bool forRead, bool forWrite, bool withVideo) {
    std::string patterns;
    for (const auto& e : Registry()) {
        if (e->ExtensionList.empty()) continue;
        // An entry passes when either requested mark is present. With both flags false, only the
        // video patterns can be listed.
        if (!((forWrite && e->WriteProc) || (forRead && e->ReadProc))) continue;
        for (const std::string& pattern : ExtensionPatterns(e->ExtensionList)) patterns += pattern + ";";
    }
    if (withVideo) {
        patterns += "*.avi;";
        // The video loader accepts both MPEG extensions, so both are listed.
        if (forRead) patterns += "*.mpeg;*.mpg;*.wmv;";
    }
    // Every pattern was followed by ";"; this drops the last one, so "*.gif;*.png;" becomes
    // "*.gif;*.png".
    if (!patterns.empty()) patterns.pop_back();
    return patterns;
}

void RefreshGifCapabilities() {
    TIEFileFormatInfo* gif = FormatRegistryFind(iofmtGIF);
    // When the first GIF entry is not built-in, its procedures are left as they are.
    if (!gif || !gif->BuiltIn) return;
    gif->ReadProc = CanReadFormat(iofmtGIF) ? ReaderFn(PlaceholderRead) : ReaderFn();
    // FindFormatRow finds the GIF row here, because the table holds one.
    gif->WriteProc = CanWrite(*FindFormatRow(iofmtGIF)) ? WriterFn(PlaceholderWrite) : WriterFn();
}

void RefreshReadMark(int32_t formatId) {
    if (formatId == iofmtGIF) {
        RefreshGifCapabilities();
        return;
    }
    // Only the built-in entry of the id; the registry may not exist yet during start-up.
    for (const auto& e : RegistryStorage())
        if (e->FormatId == formatId && e->BuiltIn) e->ReadProc = CanReadFormat(formatId) ? ReaderFn(PlaceholderRead) : ReaderFn();
}

}  // namespace quirelle
