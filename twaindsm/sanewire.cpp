/*
 * Encodes and decodes the messages exchanged with the SANE helper: Writer appends little-endian
 * fields, and Reader takes them back in the same order, throwing WireError when a message runs
 * short. Each Put/Get pair for descriptors and parameters must write and read fields in matching
 * order. SendMessage and ReceiveMessage frame each payload with a four-byte little-endian length
 * capped at kMaxMessage, and receiving waits in bounded poll slices so a deadline or giveUp check
 * can end it.
 */
#include "twaindsm/sanewire.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace quirelle::twaindsm::wire {

// Throws before the cast, so a size over kMaxMessage never wraps in the 32-bit length prefix.
void Writer::Bytes(const void* data, size_t size) {
    if (size > kMaxMessage) throw WireError("message too large");
    U32(static_cast<uint32_t>(size));
    const auto* p = static_cast<const uint8_t*>(data);
    if (size) bytes_.insert(bytes_.end(), p, p + size);
}

void Writer::Str(const char* text) {
    // A flag byte tells a null pointer from an empty string: null writes just 0, while "" writes 1
    // and then a zero length.
    U8(text ? 1 : 0);
    if (text) Bytes(text, std::strlen(text));
}

const uint8_t* Reader::Take(size_t n) {
    // Compares against the bytes left instead of adding n to at_, so a huge length from a damaged
    // message cannot overflow the check.
    if (n > bytes_.size() - at_) throw WireError("message cut short");
    const uint8_t* p = bytes_.data() + at_;
    at_ += n;
    return p;
}

uint8_t Reader::U8() {
    return *Take(1);
}

uint32_t Reader::U32() {
    const uint8_t* p = Take(4);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

std::vector<uint8_t> Reader::Bytes() {
    const uint32_t n = U32();
    const uint8_t* p = Take(n);
    return std::vector<uint8_t>(p, p + n);
}

std::string Reader::Str(bool* present) {
    const bool sent = U8() != 0;
    if (present) *present = sent;
    if (!sent) return {};
    const uint32_t n = U32();
    const uint8_t* p = Take(n);
    return std::string(reinterpret_cast<const char*>(p), n);
}

// The field order must match GetDescriptor; constraint types other than the two lists and range
// add nothing after constraint_type.
void PutDescriptor(Writer& w, const SANE_Option_Descriptor* d) {
    w.U8(d ? 1 : 0);
    if (!d) return;
    w.Str(d->name);
    w.Str(d->title);
    w.Str(d->desc);
    w.I32(d->type);
    w.I32(d->unit);
    w.I32(d->size);
    w.I32(d->cap);
    w.I32(d->constraint_type);
    switch (d->constraint_type) {
        case SANE_CONSTRAINT_STRING_LIST: {
            uint32_t n = 0;
            if (d->constraint.string_list)
                while (d->constraint.string_list[n]) ++n;
            w.U32(n);
            for (uint32_t i = 0; i < n; ++i) w.Str(d->constraint.string_list[i]);
            break;
        }
        case SANE_CONSTRAINT_WORD_LIST: {
            // Element 0 holds the list's length: {3, 100, 200, 300} sends 3 and then the three
            // words; a negative count is sent as 0.
            const SANE_Int n = d->constraint.word_list ? std::max<SANE_Int>(d->constraint.word_list[0], 0) : 0;
            w.U32(static_cast<uint32_t>(n));
            for (SANE_Int i = 1; i <= n; ++i) w.I32(d->constraint.word_list[i]);
            break;
        }
        case SANE_CONSTRAINT_RANGE: {
            const SANE_Range* r = d->constraint.range;
            w.I32(r ? r->min : 0);
            w.I32(r ? r->max : 0);
            w.I32(r ? r->quant : 0);
            break;
        }
        default: break;
    }
}

// The filled descriptor points into out's own strings and vectors, so it stays valid only until
// out is refilled.
void GetDescriptor(Reader& r, StoredDescriptor& out) {
    out.present = r.U8() != 0;
    out.d = SANE_Option_Descriptor{};
    if (!out.present) return;
    out.name = r.Str(&out.hasName);
    out.title = r.Str(&out.hasTitle);
    out.desc = r.Str(&out.hasDesc);
    out.d.name = out.hasName ? out.name.c_str() : nullptr;
    out.d.title = out.hasTitle ? out.title.c_str() : nullptr;
    out.d.desc = out.hasDesc ? out.desc.c_str() : nullptr;
    out.d.type = static_cast<SANE_Value_Type>(r.I32());
    out.d.unit = static_cast<SANE_Unit>(r.I32());
    out.d.size = r.I32();
    out.d.cap = r.I32();
    out.d.constraint_type = static_cast<SANE_Constraint_Type>(r.I32());
    switch (out.d.constraint_type) {
        case SANE_CONSTRAINT_STRING_LIST: {
            const uint32_t n = r.U32();
            out.strings.clear();
            for (uint32_t i = 0; i < n; ++i) out.strings.push_back(r.Str());
            // Pointers are taken only after every string is stored, because growing strings can
            // move them and leave earlier c_str pointers dangling; the list ends in a null entry.
            out.stringPointers.clear();
            for (const std::string& s : out.strings) out.stringPointers.push_back(s.c_str());
            out.stringPointers.push_back(nullptr);
            out.d.constraint.string_list = out.stringPointers.data();
            break;
        }
        case SANE_CONSTRAINT_WORD_LIST: {
            const uint32_t n = r.U32();
            // Each word takes four bytes, so a count above kMaxMessage / 4 cannot fit in a message
            // and is refused.
            if (n > kMaxMessage / 4) throw WireError("word list too long");
            out.words.assign(1, static_cast<SANE_Word>(n));
            for (uint32_t i = 0; i < n; ++i) out.words.push_back(r.I32());
            out.d.constraint.word_list = out.words.data();
            break;
        }
        case SANE_CONSTRAINT_RANGE:
            out.range.min = r.I32();
            out.range.max = r.I32();
            out.range.quant = r.I32();
            out.d.constraint.range = &out.range;
            break;
        // Unknown types become NONE with nothing more read, in step with PutDescriptor.
        default: out.d.constraint_type = SANE_CONSTRAINT_NONE; break;
    }
}

void PutParameters(Writer& w, const SANE_Parameters& p) {
    w.I32(p.format);
    w.I32(p.last_frame);
    w.I32(p.bytes_per_line);
    w.I32(p.pixels_per_line);
    w.I32(p.lines);
    w.I32(p.depth);
}

SANE_Parameters GetParameters(Reader& r) {
    SANE_Parameters p{};
    p.format = static_cast<SANE_Frame>(r.I32());
    p.last_frame = r.I32();
    p.bytes_per_line = r.I32();
    p.pixels_per_line = r.I32();
    p.lines = r.I32();
    p.depth = r.I32();
    return p;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for events or the deadline passes; false on a timeout, an error, or
// when giveUp says so.
bool WaitFor(int fd, short events, Clock::time_point deadline, bool unlimited, const std::function<bool()>& giveUp) {
    for (;;) {
        if (giveUp && giveUp()) return false;
        // With a giveUp check, poll waits at most 100 ms per round so the check runs often;
        // without one and without a limit it waits indefinitely.
        int wait = giveUp ? 100 : -1;
        if (!unlimited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            // Example: 250 ms left with giveUp gives a 100 ms poll and 50 ms left gives 50;
            // without giveUp the remaining time is used, capped at 2^30 ms.
            wait = static_cast<int>(std::min<long long>(left, wait < 0 ? 1 << 30 : wait));
        }
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, wait);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool ReadAll(int fd, uint8_t* out, size_t size, Clock::time_point deadline, bool unlimited,
             const std::function<bool()>& giveUp) {
    size_t got = 0;
    while (got < size) {
        if (!WaitFor(fd, POLLIN, deadline, unlimited, giveUp)) return false;
        const ssize_t n = recv(fd, out + got, size - got, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool SendMessage(int fd, const std::vector<uint8_t>& payload) {
    if (payload.size() > kMaxMessage) return false;
    uint8_t head[4];
    const auto size = static_cast<uint32_t>(payload.size());
    // Little-endian prefix: a 300-byte payload sends 2C 01 00 00.
    for (int i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(size >> (8 * i));
    auto sendAll = [fd](const uint8_t* p, size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising
            // SIGPIPE; partial sends resume where they stopped.
            const ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            p += sent;
            n -= static_cast<size_t>(sent);
        }
        return true;
    };
    return sendAll(head, 4) && sendAll(payload.data(), payload.size());
}

bool ReceiveMessage(int fd, std::vector<uint8_t>& payload, int timeoutMs, const std::function<bool()>& giveUp) {
    const bool unlimited = timeoutMs < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeoutMs);
    uint8_t head[4];
    if (!ReadAll(fd, head, 4, deadline, unlimited, giveUp)) return false;
    const uint32_t size = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                          static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
    // Refused before resizing, so a damaged length cannot cause a huge allocation.
    if (size > kMaxMessage) return false;
    payload.resize(size);
    return ReadAll(fd, payload.data(), size, deadline, unlimited, giveUp);
}

}  // namespace quirelle::twaindsm::wire
