// Libraries that some readers decode through (libheif, libwebp, OpenJPEG, LibRaw), loaded with
// dlopen on first use. The program starts, and every other format reads, on a machine that lacks
// one of them; the formats of a missing library fail their loads with the reason, and the format
// table lists them as unreadable once the library is known to be missing. Loading on first use
// also keeps start-up fast: libheif alone pulls in four video codecs.
//
// Each library is one object that a reader defines by deriving from RuntimeLibrary and binding
// the functions it calls. A test (or a user) can point a library at another file through its
// environment variable, for example QUIRELLE_LIBHEIF=/nowhere to see how the program behaves
// without libheif.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quirelle {

class TStream;

class RuntimeLibrary {
public:
    // soname: the file dlopen looks for ("libheif.so.1"); environmentName: the variable that may
    // name another file instead.
    RuntimeLibrary(const char* soname, const char* environmentName) : soname_(soname), environment_(environmentName) {}
    virtual ~RuntimeLibrary() = default;
    RuntimeLibrary(const RuntimeLibrary&) = delete;
    RuntimeLibrary& operator=(const RuntimeLibrary&) = delete;

    // Loads the library and binds its functions the first time it is called (from any thread);
    // true when the library and every function are there. The library stays loaded.
    bool Load();
    // True when a load was tried and failed; never loads.
    bool KnownMissing() const;
    // Why the library is not there: "libheif.so.1 cannot be loaded (...)"; empty while it is.
    std::string Failure() const;
    const char* SoName() const { return soname_; }

protected:
    // Binds every function the reader calls (through Bind); false when one is missing.
    virtual bool BindFunctions() = 0;
    // Looks a function up by name; false (and the failure recorded) when the library lacks it.
    template <typename F>
    bool Bind(F*& function, const char* name) {
        function = reinterpret_cast<F*>(Symbol(name));
        return function != nullptr;
    }
    // Whether the library has this function (for optional ones); does not record a failure.
    void* OptionalSymbol(const char* name) const;

private:
    void* Symbol(const char* name);
    void LoadOnce();

    const char* soname_;
    const char* environment_;
    std::once_flag once_;
    void* handle_ = nullptr;
    // Set once, inside the once_flag's call: ok_ and failure_ before tried_, so that a thread that
    // sees tried_ also sees them.
    std::atomic<bool> tried_{false};
    std::atomic<bool> ok_{false};
    std::string failure_;
};

// What a reader says when its library is missing: "HEIF files cannot be read here: libheif.so.1
// cannot be loaded (...)".
std::string MissingLibraryText(const char* formatName, const RuntimeLibrary& library);

// The bytes from the stream's position to its end (the stream is left at its end); empty when
// there are more than maxBytes.
std::vector<uint8_t> ReadStreamRest(TStream& stream, int64_t maxBytes = int64_t{1} << 32);

// True when a reader may allocate width x height pixels for an image whose compressed data is
// availableBytes long, given that no file of the format describes more than pixelsPerByte pixels
// per byte of data: images up to the truncated-file allowance always, larger ones only when the
// data could hold them. Checked before the library allocates anything for the image.
bool CompressedBodyAllowed(int64_t width, int64_t height, int64_t availableBytes, int64_t pixelsPerByte);

}  // namespace quirelle
