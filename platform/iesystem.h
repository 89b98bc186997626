// Facts about the machine and the process-wide settings that go with them: the temporary folder,
// total physical memory, and the block allocators behind TIEBitmap::AllocatorKind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quirelle {

// When not empty, temporary files go here instead of the system temporary folder.
extern std::string TempDirectoryOverride;

// TempDirectoryOverride, else $TMPDIR, else /tmp; always ends with "/".
std::filesystem::path TempDirectory();

// Total physical memory in bytes, 0 when it cannot be read.
int64_t TotalPhysicalMemory();

// A random number in 0 .. 2,147,483,646 for temporary file names.
uint32_t RandomNameNumber();

// Allocator kinds: 0 the heap, 1 zero-initialised "global" blocks, 2 mixed (heap below 1 MiB,
// zero-initialised blocks above, with a tag byte in front recording which).
enum BlockAllocator : uint8_t { AllocHeap = 0, AllocGlobal = 1, AllocMixed = 2 };

// Returns null on failure; never raises.
void* AllocateBlock(BlockAllocator kind, size_t size);
void FreeBlock(BlockAllocator kind, void* block);

// Testing aid: requests larger than this many bytes fail as if memory had run out (-1: no limit).
extern int64_t AllocationFailureThreshold;

// Testing aid: when set, creating temporary files fails as if the folder were unwritable.
extern bool TemporaryFilesFailForTesting;

}  // namespace quirelle
