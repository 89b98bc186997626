/*
 * Process-wide platform settings and services: the choice of temporary folder, the physical memory
 * size, a shared random source for temporary names, and block allocation with a test hook that
 * refuses large requests. Mixed blocks carry a 16-byte prefix whose last byte records which
 * allocation call produced them. AllocateBlock and FreeBlock must be given the same kind for a
 * block, because FreeBlock steps back over that prefix only for the mixed kind.
 */
#include "platform/iesystem.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <random>

namespace quirelle {

std::string TempDirectoryOverride;
int64_t AllocationFailureThreshold = -1;
bool TemporaryFilesFailForTesting = false;

std::filesystem::path TempDirectory() {
    std::string dir = TempDirectoryOverride;
    if (dir.empty()) {
        const char* env = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset, so dir is never empty when its last character is
        // checked below.
        dir = (env && *env) ? env : "/tmp";
    }
    if (dir.back() != '/') dir += '/';
    return std::filesystem::path(dir);
}

int64_t TotalPhysicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when a value is unavailable, and 0 is reported then.
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<int64_t>(pages) * static_cast<int64_t>(pageSize);
}

uint32_t RandomNameNumber() {
    // The generator is seeded once and shared by all callers; the mutex serialises calls because
    // mt19937 has no locking of its own.
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    return std::uniform_int_distribution<uint32_t>(0, 2147483646u)(generator);
}

namespace {

constexpr size_t kMixedHeader = 16;  // keeps the returned block 16-byte aligned
constexpr size_t kMixedHeapLimit = 1048576;

bool RefusedForTesting(size_t size) {
    return AllocationFailureThreshold >= 0 && size > static_cast<uint64_t>(AllocationFailureThreshold);
}

}  // namespace

void* AllocateBlock(BlockAllocator kind, size_t size) {
    if (RefusedForTesting(size)) return nullptr;
    switch (kind) {
        case AllocHeap:
            return std::malloc(size ? size : 1);
        case AllocGlobal:
            return std::calloc(1, size ? size : 1);
        case AllocMixed: {
            // Keeps size + kMixedHeader from wrapping around.
            if (size > SIZE_MAX - kMixedHeader) return nullptr;
            unsigned char* raw = nullptr;
            unsigned char tag = 0;
            // Below the limit, calloc is tried when malloc fails, and the tag records which of the
            // two calls succeeded.
            if (size < kMixedHeapLimit) {
                raw = static_cast<unsigned char*>(std::malloc(size + kMixedHeader));
                if (!raw) {
                    raw = static_cast<unsigned char*>(std::calloc(1, size + kMixedHeader));
                    tag = 1;
                }
            } else {
                raw = static_cast<unsigned char*>(std::calloc(1, size + kMixedHeader));
                tag = 1;
            }
            if (!raw) return nullptr;
            // The tag sits just before the returned pointer: a 100-byte request allocates 116
            // bytes and returns raw + 16.
            raw[kMixedHeader - 1] = tag;
            return raw + kMixedHeader;
        }
    }
    return nullptr;
}

void FreeBlock(BlockAllocator kind, void* block) {
    if (!block) return;
    if (kind == AllocMixed) {
        // Both tags free with free(); the tag is kept so the block records where it came from.
        std::free(static_cast<unsigned char*>(block) - kMixedHeader);
    } else {
        std::free(block);
    }
}

}  // namespace quirelle
