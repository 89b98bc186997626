// Optional libraries loaded with dlopen on first use: the image libraries some readers decode
// through (libheif, libwebp, OpenJPEG, LibRaw), libcurl for addresses given as input and Little
// CMS for colour management. The program starts, and everything that does not need a library
// works, on a machine that lacks it; what needs a missing library fails with the reason. Loading
// on first use also keeps start-up fast: a run loads only what it uses (libcurl alone pulls in
// some twenty libraries, libheif four video codecs).
//
// Each library is one object that its user defines by deriving from RuntimeLibrary and binding
// the functions it calls. A test (or a user) can point a library at another file through its
// environment variable, for example QUIRELLE_LIBHEIF=/nowhere to see how the program behaves
// without libheif.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace quirelle {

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
    const char* EnvironmentName() const { return environment_; }

protected:
    // Binds every function the user calls (through Bind); false when one is missing.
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

}  // namespace quirelle
