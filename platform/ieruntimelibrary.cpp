/*
 * Loads each library once through std::call_once. The environment variable's value replaces the
 * soname when it is set and not empty. The derived class then binds its functions, and the first
 * reason for a failure is kept in failure_.
 */
#include "platform/ieruntimelibrary.h"

#include <dlfcn.h>

#include <cstdlib>

namespace quirelle {

bool RuntimeLibrary::Load() {
    std::call_once(once_, [this] { LoadOnce(); });
    return ok_;
}

bool RuntimeLibrary::KnownMissing() const { return tried_.load() && !ok_.load(); }

std::string RuntimeLibrary::Failure() const { return KnownMissing() ? failure_ : std::string(); }

void RuntimeLibrary::LoadOnce() {
    const char* file = soname_;
    if (const char* other = std::getenv(environment_); other && *other) file = other;
    // Clears any earlier dlerror text, so the text read after a failed dlopen belongs to it.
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

}  // namespace quirelle
