#include "readers/ielibrary.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>

#include "params/iereadlimits.h"
#include "platform/iestreams.h"

namespace quirelle {

bool RuntimeLibrary::Load() {
    std::call_once(once_, [this] { LoadOnce(); });
    return ok_;
}

bool RuntimeLibrary::KnownMissing() const {
    return tried_.load() && !ok_.load();
}

std::string RuntimeLibrary::Failure() const { return KnownMissing() ? failure_ : std::string(); }

void RuntimeLibrary::LoadOnce() {
    const char* file = soname_;
    if (const char* other = std::getenv(environment_); other && *other) file = other;
    dlerror();
    handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        failure_ = std::string(soname_) + " cannot be loaded (" + (why ? why : "unknown reason") + ")";
    } else if (BindFunctions()) {
        ok_ = true;
    } else if (failure_.empty()) {
        failure_ = std::string(soname_) + " is not the version this program needs";
    }
    tried_ = true;
}

void* RuntimeLibrary::Symbol(const char* name) {
    void* symbol = handle_ ? dlsym(handle_, name) : nullptr;
    if (!symbol && failure_.empty())
        failure_ = std::string(soname_) + " lacks the function " + name + " (an older version than this program needs)";
    return symbol;
}

void* RuntimeLibrary::OptionalSymbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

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
    const int64_t neededBytes = width * height / pixelsPerByte;
    return BodyAllocationAllowed(width, height, neededBytes, availableBytes);
}

}  // namespace quirelle
