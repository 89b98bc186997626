// The messages between our source manager and its SANE helper process: SANE's own calls, one
// request and one reply each, over a stream socket. A message is a 32-bit little-endian length and
// that many bytes; a request's first byte names the call. Both sides read messages through a
// bounded reader, so a short or damaged message is an error, never a read past its end.
#pragma once

#include <sane/sane.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quirelle::twaindsm::wire {

enum class Call : uint8_t {
    Init = 1,        // -> status, version
    GetDevices = 2,  // u8 local only -> status, count, devices
    Open = 3,        // name -> status, handle
    Close = 4,       // handle ->
    Descriptors = 5, // handle -> count, descriptors (option 0 included)
    Control = 6,     // handle, option, action, value -> status, info, value
    Start = 7,       // handle -> status
    Parameters = 8,  // handle -> status, parameters
    Read = 9,        // handle, most bytes -> status, data (the status applies after the data)
    Cancel = 10,     // handle ->
    Exit = 11,       // -> (the helper ends)
};

// The helper's second socket (descriptor 4) carries only handles (32 bits each) whose scan is to be
// cancelled at once, while the first may be busy in a long call: SANE allows sane_cancel from
// another thread at any time.
inline constexpr int kRequestFd = 3, kCancelFd = 4;

// Messages larger than this are refused by both sides: a reply holds at most one read's data.
inline constexpr uint32_t kMaxMessage = 64u << 20;
// The most bytes one Read call returns.
inline constexpr uint32_t kMaxRead = 4u << 20;

class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Writer {
public:
    explicit Writer(Call call) { U8(static_cast<uint8_t>(call)); }
    Writer() = default;
    void U8(uint8_t v) { bytes_.push_back(v); }
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void Bytes(const void* data, size_t size);
    void Str(const char* text);  // a null pointer and "" are kept apart
    const std::vector<uint8_t>& Data() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

class Reader {
public:
    explicit Reader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint8_t U8();
    uint32_t U32();
    int32_t I32() { return static_cast<int32_t>(U32()); }
    std::vector<uint8_t> Bytes();
    // A string and whether one was sent (a null pointer on the sending side).
    std::string Str(bool* present = nullptr);
    bool AtEnd() const { return at_ == bytes_.size(); }

private:
    const uint8_t* Take(size_t n);
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
};

// One SANE option descriptor with the storage its pointers refer to. Updating it in place keeps
// the descriptor's address, as SANE promises for the life of a handle.
struct StoredDescriptor {
    SANE_Option_Descriptor d{};
    bool present = false;
    std::string name, title, desc;
    bool hasName = false, hasTitle = false, hasDesc = false;
    std::vector<std::string> strings;
    std::vector<SANE_String_Const> stringPointers;
    std::vector<SANE_Word> words;
    SANE_Range range{};
};

void PutDescriptor(Writer& w, const SANE_Option_Descriptor* d);
void GetDescriptor(Reader& r, StoredDescriptor& out);

void PutParameters(Writer& w, const SANE_Parameters& p);
SANE_Parameters GetParameters(Reader& r);

// Whole messages over a file descriptor. Send never raises SIGPIPE. Receive waits at most
// timeoutMs for the whole message (negative: no limit) and reports false on a timeout, an end of
// stream or an error; a message over kMaxMessage is an error. While it waits it asks giveUp, when
// given, ten times a second, and gives up when that says so.
bool SendMessage(int fd, const std::vector<uint8_t>& payload);
bool ReceiveMessage(int fd, std::vector<uint8_t>& payload, int timeoutMs,
                    const std::function<bool()>& giveUp = {});

}  // namespace quirelle::twaindsm::wire
