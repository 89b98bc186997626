/*
 * Implements handle-based memory blocks on the C heap. Each block is one malloc or calloc: a
 * 32-byte GlobalBlock header followed by the caller's bytes, with the handle being the header's
 * address. Lock returns the address just past the header and counts up, Unlock counts down, and
 * Free marks the header and releases the whole allocation.
 */
#include "platform/ieglobalmem.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/iesystem.h"

namespace quirelle {

namespace {

constexpr uint32_t kLiveMagic = 0x424C4B47;  // "GKLB"
constexpr uint32_t kFreedMagic = 0x44454546;

}  // namespace

// The header in front of the bytes; 32 bytes keep them aligned for any scalar type.
struct alignas(16) GlobalBlock {
    uint32_t magic;
    uint32_t locks;
    size_t size;
    unsigned char pad[16];
};
static_assert(sizeof(GlobalBlock) == 32);

namespace {

bool Live(HGLOBAL block) { return block && block->magic == kLiveMagic; }
unsigned char* Bytes(HGLOBAL block) { return reinterpret_cast<unsigned char*>(block) + sizeof(GlobalBlock); }

}  // namespace

HGLOBAL GlobalAlloc(uint32_t flags, size_t bytes) {
    // Rejects sizes whose header-plus-bytes total would wrap around size_t.
    if (bytes > SIZE_MAX - sizeof(GlobalBlock)) return nullptr;
    // When AllocationFailureThreshold is zero or more, any request above it returns null, just as
    // a failed malloc does.
    if (AllocationFailureThreshold >= 0 && bytes > static_cast<uint64_t>(AllocationFailureThreshold)) return nullptr;
    void* raw = (flags & GMEM_ZEROINIT) ? std::calloc(1, sizeof(GlobalBlock) + bytes)
                                        : std::malloc(sizeof(GlobalBlock) + bytes);
    if (!raw) return nullptr;
    auto* block = new (raw) GlobalBlock{kLiveMagic, 0, bytes, {}};
    return block;
}

void* GlobalLock(HGLOBAL block) {
    if (!Live(block)) return nullptr;
    ++block->locks;
    return Bytes(block);
}

bool GlobalUnlock(HGLOBAL block) {
    if (!Live(block) || block->locks == 0) return false;
    // With two locks this leaves one and returns true; with one it leaves none and returns false.
    return --block->locks > 0;
}

size_t GlobalSize(HGLOBAL block) { return Live(block) ? block->size : 0; }

HGLOBAL GlobalFree(HGLOBAL block) {
    if (!Live(block)) return block;
    block->magic = kFreedMagic;
    std::free(block);
    return nullptr;
}

}  // namespace quirelle
