#include "io/ieengine.h"

#include <map>
#include <mutex>

#include "codecs/giflzw.h"
#include "codecs/tiflzw.h"
#include "io/ieformats.h"
#include "params/ioparams.h"
#include "readers/ielibrary.h"

namespace quirelle {

void BuildFormatRegistry();  // io/ieformats.cpp

namespace {

LoaderEntry EntryOf(const FormatRow& row) {
    return LoaderEntry{row.Read, row.ReadEx, row.Loading};
}

// The loader's entries, one per loadable row of the format table.
std::map<int32_t, LoaderEntry>& LoaderTable() {
    static std::map<int32_t, LoaderEntry> table = [] {
        std::map<int32_t, LoaderEntry> t;
        for (const FormatRow& row : FormatTable())
            if (row.Loadable) t.emplace(row.Id, EntryOf(row));
        return t;
    }();
    return table;
}

std::recursive_mutex& EngineMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

void SetReader(int32_t formatId, ReaderFn reader, ReaderExFn readerEx) {
    auto& table = LoaderTable();
    auto it = table.find(formatId);
    if (it == table.end()) return;  // only loadable formats have readers
    it->second.Read = std::move(reader);
    it->second.ReadEx = std::move(readerEx);
    RefreshReadMark(formatId);
}

}  // namespace

void InitializeEngine() {
    static bool initialized = false;
    std::lock_guard<std::recursive_mutex> lock(EngineMutex());
    if (initialized) return;
    initialized = true;
    // 1. Default codec hooks (installed before the registry, whose GIF entry follows them).
    DefTiffLzwDecoder = TiffLzwDecodeRow;
    DefTiffLzwEncoder = TiffLzwEncode;
    DefGifLzwDecoder = GifLzwDecode;
    DefGifLzwEncoder = GifLzwEncode;
    // 2. The loader's readers, then the format registry with its read marks.
    LoaderTable();
    BuildFormatRegistry();
}

void RegisterReader(int32_t formatId, ReaderFn reader) {
    InitializeEngine();
    std::lock_guard<std::recursive_mutex> lock(EngineMutex());
    SetReader(formatId, std::move(reader), nullptr);
}

void RegisterReaderEx(int32_t formatId, ReaderExFn reader) {
    InitializeEngine();
    std::lock_guard<std::recursive_mutex> lock(EngineMutex());
    SetReader(formatId, nullptr, std::move(reader));
}

void UnregisterReader(int32_t formatId) {
    InitializeEngine();
    std::lock_guard<std::recursive_mutex> lock(EngineMutex());
    SetReader(formatId, nullptr, nullptr);
}

void RestoreBuiltInReader(int32_t formatId) {
    InitializeEngine();
    std::lock_guard<std::recursive_mutex> lock(EngineMutex());
    if (const FormatRow* row = FindFormatRow(formatId)) {
        const LoaderEntry e = EntryOf(*row);
        SetReader(formatId, e.Read, e.ReadEx);
    }
}

bool CanReadFormat(int32_t formatId) {
    const LoaderEntry* entry = FindLoader(formatId);
    if (!entry || !entry->HasReader()) return false;
    // A library loaded on first use counts as there until a load has found it missing.
    if (const FormatRow* row = FindFormatRow(formatId); row && row->Library && row->Library().KnownMissing()) return false;
    return formatId != iofmtGIF || DefGifLzwDecoder != nullptr;
}

std::vector<const FormatRow*> ReadableFormatRows() {
    std::vector<const FormatRow*> rows;
    for (const FormatRow& row : FormatTable()) {
        // Help texts say what really reads: the libraries are looked for now.
        if (row.Library) row.Library().Load();
        if (CanReadFormat(row.Id)) rows.push_back(&row);
    }
    return rows;
}

const LoaderEntry* FindLoader(int32_t formatId) {
    InitializeEngine();
    auto& table = LoaderTable();
    auto it = table.find(formatId);
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace quirelle
