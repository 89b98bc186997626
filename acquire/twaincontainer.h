// Reading and building the capability containers of TWAIN (one value, enumeration, array, range)
// in global memory blocks. Shared by the application side and our source managers, which build
// them from the same header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "acquire/twain.h"
#include "platform/ieglobalmem.h"

namespace quirelle::twain {

// Bytes one item of the type takes in a container; 0 for types that are not numbers.
inline size_t ItemSize(TW_UINT16 type) {
    // Answers the bytes per item that ReadContainer uses to step through a container's items and
    // the Make functions use to size their blocks. A result of 0 makes ReadContainer give up on
    // the container, so any type not listed here can never be read.
    switch (type) {
        case TWTY_INT8:
        case TWTY_UINT8: return 1;
        case TWTY_INT16:
        case TWTY_UINT16:
        case TWTY_BOOL: return 2;
        case TWTY_INT32:
        case TWTY_UINT32:
        case TWTY_FIX32: return 4;
        default: return 0;
    }
}

// One item as a number (fixed-point items as their real value).
inline double ItemValue(const uint8_t* at, TW_UINT16 type) {
    // Reads from a byte pointer that may not be aligned, so each value is copied out with memcpy
    // rather than cast in place. Any type not listed reads as 0.
    switch (type) {
        case TWTY_INT8: return static_cast<int8_t>(*at);
        case TWTY_UINT8: return *at;
        case TWTY_INT16: {
            int16_t v;
            std::memcpy(&v, at, 2);
            return v;
        }
        case TWTY_UINT16:
        case TWTY_BOOL: {
            uint16_t v;
            std::memcpy(&v, at, 2);
            return v;
        }
        case TWTY_INT32: {
            int32_t v;
            std::memcpy(&v, at, 4);
            return v;
        }
        case TWTY_UINT32: {
            uint32_t v;
            std::memcpy(&v, at, 4);
            return v;
        }
        case TWTY_FIX32: {
            TW_FIX32 v;
            std::memcpy(&v, at, 4);
            return Fix32ToDouble(v);
        }
        default: return 0;
    }
}

// Writes one item at a byte position with the same layout ItemValue reads, so a value written here
// reads back the same, apart from rounding toward zero in the integer casts.
inline void WriteItem(uint8_t* at, TW_UINT16 type, double value) {
    switch (type) {
        case TWTY_INT8:
        // Going through int32_t first makes negative values wrap instead of being converted
        // straight to unsigned: -1 written as UINT8 becomes 255, and reads back as 255.
        case TWTY_UINT8: *at = static_cast<uint8_t>(static_cast<int32_t>(value)); break;
        case TWTY_INT16: {
            const int16_t v = static_cast<int16_t>(value);
            std::memcpy(at, &v, 2);
            break;
        }
        case TWTY_UINT16:
        case TWTY_BOOL: {
            // -1 written as UINT16 or BOOL becomes 65535 by the same route through int32_t.
            const uint16_t v = static_cast<uint16_t>(static_cast<int32_t>(value));
            std::memcpy(at, &v, 2);
            break;
        }
        case TWTY_INT32: {
            const int32_t v = static_cast<int32_t>(value);
            std::memcpy(at, &v, 4);
            break;
        }
        case TWTY_UINT32: {
            // int64_t holds every uint32 value and every negative int32 value, so 4000000000 is
            // stored unchanged and -1 is stored as 4294967295.
            const uint32_t v = static_cast<uint32_t>(static_cast<int64_t>(value));
            std::memcpy(at, &v, 4);
            break;
        }
        case TWTY_FIX32: {
            const TW_FIX32 v = DoubleToFix32(value);
            std::memcpy(at, &v, 4);
            break;
        }
        default: break;
    }
}

// A capability's values as read from a container.
struct CapValues {
    // The container kind the caller named, kept as given.
    TW_UINT16 ConType = 0;
    // Read from the first two bytes of the block, and left at 0 when the block is shorter than
    // that.
    TW_UINT16 ItemType = 0;
    std::vector<double> Items;  // array and enumeration items; the one value; range: min, max, step
    // Stays 0 when an enumeration's current index is past its last item.
    double Current = 0;
    double Default = 0;
    // Only enumerations set this; for an array it stays 0.
    size_t CurrentIndex = 0;
};

// Decodes a container; false when it is missing, of an unknown kind, or shorter than it says.
inline bool ReadContainer(TW_UINT16 conType, TW_HANDLE container, CapValues& out) {
    // GlobalSize is taken before the lock, and each size test below is made against it so that no
    // read goes past the block.
    auto* block = static_cast<HGLOBAL>(container);
    const size_t size = GlobalSize(block);
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
    if (!bytes) return false;
    bool ok = false;
    // The output is reset first, so a failed read never leaves values from an earlier call behind.
    out = CapValues{};
    out.ConType = conType;
    if (size >= 2) std::memcpy(&out.ItemType, bytes, 2);
    // An unknown or missing item type gives 0 here, and then no branch runs and the result is
    // false.
    const size_t item = ItemSize(out.ItemType);
    if (item != 0) {
        // A one-value container holds the type and one item, so that item is both the current and
        // the default value.
        if (conType == TWON_ONEVALUE && size >= 2 + item) {
            out.Current = out.Default = ItemValue(bytes + 2, out.ItemType);
            out.Items = {out.Current};
            ok = true;
        } else if (conType == TWON_RANGE && size >= sizeof(TW_RANGE)) {
            // MinValue, MaxValue, StepSize, DefaultValue, CurrentValue: 4 bytes each after the type.
            auto value = [&](int field) { return ItemValue(bytes + 2 + 4 * field, out.ItemType); };
            // For a range, Items holds min, max and step in that order, and not the values in
            // between.
            out.Items = {value(0), value(1), value(2)};
            out.Default = value(3);
            out.Current = value(4);
            ok = true;
        } else if ((conType == TWON_ENUMERATION && size >= 14) || (conType == TWON_ARRAY && size >= 6)) {
            // Enumeration header: type (2) + count (4) + current index (4) + default index (4) =
            // 14 bytes; an array has only type and count = 6 bytes.
            uint32_t count = 0, current = 0, def = 0;
            std::memcpy(&count, bytes + 2, 4);
            size_t offset = 6;
            if (conType == TWON_ENUMERATION) {
                std::memcpy(&current, bytes + 6, 4);
                std::memcpy(&def, bytes + 10, 4);
                offset = 14;
            }
            // Divides instead of multiplying, so a huge count cannot overflow count*item. Example:
            // a 22-byte UINT16 enumeration fits (22-14)/2 = 4 items, and a count of 5 makes the
            // read fail.
            if (count <= (size - offset) / item) {
                for (uint32_t i = 0; i < count; ++i)
                    out.Items.push_back(ItemValue(bytes + offset + i * item, out.ItemType));
                // An index past the items is ignored, and Current keeps 0 and CurrentIndex keeps
                // 0.
                if (current < count) {
                    out.CurrentIndex = current;
                    out.Current = out.Items[current];
                }
                if (def < count) out.Default = out.Items[def];
                ok = true;
            }
        }
    }
    // The block is unlocked on every path that locked it, whether the read succeeded or not.
    GlobalUnlock(block);
    return ok;
}

// The caller owns the returned block. GHND asks for movable, zero-filled memory, so a block whose
// lock fails is handed back with all bytes 0.
inline HGLOBAL MakeOneValue(TW_UINT16 type, double value) {
    HGLOBAL block = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
    if (auto* p = static_cast<uint8_t*>(GlobalLock(block))) {
        std::memcpy(p, &type, 2);
        WriteItem(p + 2, type, value);
        GlobalUnlock(block);
    }
    return block;
}

// Writes the same layout ReadContainer reads: the 14-byte header, then count items of
// ItemSize(type) bytes each. For a 3-item UINT16 list the block is 14 + 6 = 20 bytes. current and
// def are stored as given and are not checked against the count.
inline HGLOBAL MakeEnumeration(TW_UINT16 type, const std::vector<double>& items, size_t current, size_t def) {
    const size_t item = ItemSize(type);
    // With a type whose ItemSize is 0, this allocates only the header and writes no items.
    HGLOBAL block = GlobalAlloc(GHND, 14 + items.size() * item);
    if (auto* p = static_cast<uint8_t*>(GlobalLock(block))) {
        const uint32_t count = static_cast<uint32_t>(items.size()), cur = static_cast<uint32_t>(current),
                       dflt = static_cast<uint32_t>(def);
        std::memcpy(p, &type, 2);
        std::memcpy(p + 2, &count, 4);
        std::memcpy(p + 6, &cur, 4);
        std::memcpy(p + 10, &dflt, 4);
        for (size_t i = 0; i < items.size(); ++i) WriteItem(p + 14 + i * item, type, items[i]);
        GlobalUnlock(block);
    }
    return block;
}

// Writes the five fields in the order ReadContainer reads them back: min, max, step, default,
// current, each in a 4-byte slot.
inline HGLOBAL MakeRange(TW_UINT16 type, double min, double max, double step, double def, double current) {
    HGLOBAL block = GlobalAlloc(GHND, sizeof(TW_RANGE));
    if (auto* p = static_cast<uint8_t*>(GlobalLock(block))) {
        std::memcpy(p, &type, 2);
        const double values[5] = {min, max, step, def, current};
        for (int i = 0; i < 5; ++i) WriteItem(p + 2 + 4 * i, type, values[i]);
        GlobalUnlock(block);
    }
    return block;
}

}  // namespace quirelle::twain
