// A file's contents mapped read-only into memory: the one read of a file whose bytes are looked
// at in several places (its format, whether its data may pass through, the data itself).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace quirelle {

class MappedFile {
public:
    // Maps a regular, non-empty file. Null when the path names anything else (nothing, a
    // folder, a pipe, an empty file) or the file cannot be opened or mapped: the caller then reads
    // it as a stream, which says why it cannot.
    static std::unique_ptr<MappedFile> Open(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const uint8_t> Bytes() const { return {data_, size_}; }

private:
    MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    const uint8_t* data_;
    size_t size_;
};

}  // namespace quirelle
