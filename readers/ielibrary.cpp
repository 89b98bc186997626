/*
 * Shared helpers for the library-backed readers: the failure text for a missing library, reading
 * the rest of a stream into memory, and the size check made before a decoder allocates anything.
 */
#include "readers/ielibrary.h"

#include <algorithm>

#include "params/iereadlimits.h"
#include "platform/iestreams.h"

namespace quirelle {

std::string MissingLibraryText(const char* formatName, const RuntimeLibrary& library) {
    return std::string(formatName) + " files cannot be read here: " + library.Failure();
}

std::vector<uint8_t> ReadStreamRest(TStream& stream, int64_t maxBytes) {
    const int64_t size = stream.Size() - stream.Position();
    if (size <= 0 || size > maxBytes) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    const int64_t got = stream.Read(bytes.data(), size);
    bytes.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    return bytes;
}

bool CompressedBodyAllowed(int64_t width, int64_t height, int64_t availableBytes, int64_t pixelsPerByte) {
    if (width < 1 || height < 1 || width > (int64_t{1} << 30) || height > (int64_t{1} << 30)) return false;
    // With 65536 pixels a byte, a 100000 x 100000 header needs 152587 bytes of data; that need
    // goes to BodyAllocationAllowed with the bytes actually available.
    const int64_t neededBytes = width * height / pixelsPerByte;
    return BodyAllocationAllowed(width, height, neededBytes, availableBytes);
}

}  // namespace quirelle
