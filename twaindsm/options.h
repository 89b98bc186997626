// SANE options by name, and what TWAIN's capabilities need of them: the kinds of pixel a device
// offers, its paper sources (flatbed, feeder, two-sided feeder), its resolution.
#pragma once

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "twaindsm/saneclient.h"

namespace quirelle::twaindsm {

// Shared with the source and mode matching in options.cpp.
std::string Lower(std::string s);
bool Contains(const std::string& haystack, const char* needle);

// Reads and writes a device's options by name, holding only a reference to the SaneDevice. Nothing
// is cached, so each call finds whichever option is active at that moment.
class Options {
public:
    explicit Options(SaneDevice& device) : device_(device) {}

    // Starts at 1 because SANE's option 0 holds the option count. An inactive option of the name
    // is passed over, and the result is -1 once Descriptor returns null.
    int Find(const char* name) const {
        for (SANE_Int i = 1;; ++i) {
            const SANE_Option_Descriptor* d = device_.Descriptor(i);
            if (!d) return -1;
            if (d->name && std::strcmp(d->name, name) == 0 && SANE_OPTION_IS_ACTIVE(d->cap)) return i;
        }
    }
    const SANE_Option_Descriptor* Descriptor(const char* name) const {
        const int i = Find(name);
        return i < 0 ? nullptr : device_.Descriptor(i);
    }
    bool Has(const char* name) const { return Find(name) >= 0; }

    bool GetString(const char* name, std::string& out) const {
        const int i = Find(name);
        const SANE_Option_Descriptor* d = i < 0 ? nullptr : device_.Descriptor(i);
        if (!d || d->type != SANE_TYPE_STRING || d->size <= 0) return false;
        // One byte beyond the option's size and zero-filled, so the value is terminated even when
        // the backend fills every byte.
        std::vector<char> value(static_cast<size_t>(d->size) + 1, 0);
        if (device_.Control(i, SANE_ACTION_GET_VALUE, value.data(), nullptr) != SANE_STATUS_GOOD)
            return false;
        out = value.data();
        return true;
    }
    bool SetString(const char* name, const std::string& value) {
        const int i = Find(name);
        const SANE_Option_Descriptor* d = i < 0 ? nullptr : device_.Descriptor(i);
        if (!d || d->type != SANE_TYPE_STRING || !SANE_OPTION_IS_SETTABLE(d->cap)) return false;
        // At least the option's size, since the backend reads that many bytes, or the value's
        // length plus its terminator when longer. info is asked for but not examined.
        std::vector<char> buffer(std::max<size_t>(static_cast<size_t>(d->size), value.size() + 1), 0);
        std::memcpy(buffer.data(), value.data(), value.size());
        SANE_Int info = 0;
        return device_.Control(i, SANE_ACTION_SET_VALUE, buffer.data(), &info) == SANE_STATUS_GOOD;
    }
    std::vector<std::string> StringList(const char* name) const {
        std::vector<std::string> out;
        const SANE_Option_Descriptor* d = Descriptor(name);
        // Empty when the option is missing or inactive, or is not constrained to a string list.
        if (d && d->constraint_type == SANE_CONSTRAINT_STRING_LIST)
            for (const SANE_String_Const* s = d->constraint.string_list; *s; ++s) out.emplace_back(*s);
        return out;
    }

    bool GetNumber(const char* name, double& out) const {
        const int i = Find(name);
        const SANE_Option_Descriptor* d = i < 0 ? nullptr : device_.Descriptor(i);
        if (!d || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED) ||
            d->size < static_cast<SANE_Int>(sizeof(SANE_Word)))
            return false;
        // An array option is read whole, but only its first word is returned.
        std::vector<SANE_Word> value(static_cast<size_t>(d->size) / sizeof(SANE_Word), 0);
        if (device_.Control(i, SANE_ACTION_GET_VALUE, value.data(), nullptr) != SANE_STATUS_GOOD)
            return false;
        out = d->type == SANE_TYPE_FIXED ? SANE_UNFIX(value[0]) : value[0];
        return true;
    }
    bool SetNumber(const char* name, double number) {
        const int i = Find(name);
        const SANE_Option_Descriptor* d = i < 0 ? nullptr : device_.Descriptor(i);
        if (!d || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED) || !SANE_OPTION_IS_SETTABLE(d->cap) ||
            d->size < static_cast<SANE_Int>(sizeof(SANE_Word)))
            return false;
        // Every word of an array option gets the same value; integers are rounded, so 299.6
        // becomes 300.
        std::vector<SANE_Word> value(
            static_cast<size_t>(d->size) / sizeof(SANE_Word),
            d->type == SANE_TYPE_FIXED ? SANE_FIX(number) : static_cast<SANE_Word>(std::lround(number)));
        SANE_Int info = 0;
        return device_.Control(i, SANE_ACTION_SET_VALUE, value.data(), &info) == SANE_STATUS_GOOD;
    }
    // The numbers an option allows: a word list, or a range (min, max, step) when range is set.
    std::vector<double> NumberList(const char* name, bool& range) const {
        std::vector<double> out;
        range = false;
        const SANE_Option_Descriptor* d = Descriptor(name);
        if (!d) return out;
        auto value = [&](SANE_Word w) { return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : static_cast<double>(w); };
        if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
            // Word 0 of a word list holds the count, and the entries follow from index 1.
            for (SANE_Int k = 1; k <= d->constraint.word_list[0]; ++k) out.push_back(value(d->constraint.word_list[k]));
        } else if (d->constraint_type == SANE_CONSTRAINT_RANGE) {
            range = true;
            const SANE_Range* r = d->constraint.range;
            // A quant of 0 allows any value in the range, and is reported as a step of 1.
            out = {value(r->min), value(r->max), r->quant ? value(r->quant) : 1.0};
        }
        return out;
    }

private:
    SaneDevice& device_;
};

// Kinds sorts in this order.
enum class PixelKind { Bw, Gray, Rgb };

PixelKind ModeKind(const std::string& mode);
PixelKind CurrentKind(Options& o);
std::vector<double> Depths(Options& o);
std::vector<PixelKind> Kinds(Options& o);
bool SetKind(Options& o, PixelKind kind);
int BitsPerPixel(Options& o);
// The device's paper sources by what they do (empty when it has none of the kind): a feeder is
// one-sided where the device has both kinds.
std::string FeederSource(Options& o);
// The first source naming duplex, or empty.
std::string DuplexSource(Options& o);
std::string FlatbedSource(Options& o);
bool FeederSelected(Options& o);  // either feeder
bool DuplexSelected(Options& o);
// y picks the vertical resolution; the result is 0 when the device reports none.
double Resolution(Options& o, bool y);

}  // namespace quirelle::twaindsm
