// CMYK colour management: transforms between the embedded press profile and sRGB, built with
// Little CMS on first use. Little CMS is loaded with dlopen then, so that runs without CMYK pixels
// or PDF/A never load it, and a machine without it still converts CMYK by the plain arithmetic
// rules, which also apply when management is switched off.
#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "image/iecolorprofiles.h"
#include "image/iepixel.h"
#include "platform/ieruntimelibrary.h"

// The zlib-compressed profile, embedded by the assembler.
extern "C" const unsigned char quirelle_fogra27l_z[];
extern "C" const unsigned char quirelle_fogra27l_z_end[];
asm(".section .rodata\n"
    ".global quirelle_fogra27l_z\n"
    "quirelle_fogra27l_z:\n"
    ".incbin \"" QUIRELLE_ICC_DATA "\"\n"
    ".global quirelle_fogra27l_z_end\n"
    "quirelle_fogra27l_z_end:\n"
    ".previous\n");

namespace quirelle {

bool CmykColorManagement = true;

namespace {

// The functions of Little CMS this file calls.
class LittleCms final : public RuntimeLibrary {
public:
    LittleCms() : RuntimeLibrary("liblcms2.so.2", "QUIRELLE_LIBLCMS2") {}
    decltype(&::cmsOpenProfileFromMem) cmsOpenProfileFromMem = nullptr;
    decltype(&::cmsCreate_sRGBProfile) cmsCreate_sRGBProfile = nullptr;
    decltype(&::cmsCloseProfile) cmsCloseProfile = nullptr;
    decltype(&::cmsCreateTransform) cmsCreateTransform = nullptr;
    decltype(&::cmsDeleteTransform) cmsDeleteTransform = nullptr;
    decltype(&::cmsDoTransform) cmsDoTransform = nullptr;
    decltype(&::cmsSetProfileVersion) cmsSetProfileVersion = nullptr;
    decltype(&::cmsSaveProfileToMem) cmsSaveProfileToMem = nullptr;

private:
    bool BindFunctions() override {
        return Bind(cmsOpenProfileFromMem, "cmsOpenProfileFromMem") &&
               Bind(cmsCreate_sRGBProfile, "cmsCreate_sRGBProfile") && Bind(cmsCloseProfile, "cmsCloseProfile") &&
               Bind(cmsCreateTransform, "cmsCreateTransform") && Bind(cmsDeleteTransform, "cmsDeleteTransform") &&
               Bind(cmsDoTransform, "cmsDoTransform") && Bind(cmsSetProfileVersion, "cmsSetProfileVersion") &&
               Bind(cmsSaveProfileToMem, "cmsSaveProfileToMem");
    }
};

LittleCms& Lcms() {
    static LittleCms library;
    return library;
}

// Set when a CMYK conversion wanted the transforms and had to use the arithmetic rules.
std::atomic<bool> unmanagedConversion{false};

constexpr uLongf kProfileSize = 225824;

struct Transforms {
    cmsHTRANSFORM toRgb = nullptr;    // stored (complemented) 8-bit CMYK -> 16-bit BGR
    cmsHTRANSFORM toCmyk = nullptr;   // 8-bit BGR -> 16-bit ink CMYK
    ~Transforms() {
        if (toRgb) Lcms().cmsDeleteTransform(toRgb);
        if (toCmyk) Lcms().cmsDeleteTransform(toCmyk);
    }
};

const Transforms* BuildTransforms() {
    Lcms();  // made first, so that it outlives the transforms at exit
    static Transforms transforms;
    static std::once_flag once;
    std::call_once(once, [] {
        if (!Lcms().Load()) return;
        const LittleCms& lcms = Lcms();
        std::vector<unsigned char> profile(kProfileSize);
        uLongf size = kProfileSize;
        const auto compressedSize = static_cast<uLong>(quirelle_fogra27l_z_end - quirelle_fogra27l_z);
        if (uncompress(profile.data(), &size, quirelle_fogra27l_z, compressedSize) != Z_OK) return;
        cmsHPROFILE cmyk = lcms.cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(size));
        cmsHPROFILE srgb = lcms.cmsCreate_sRGBProfile();
        if (cmyk && srgb) {
            // A stored byte v is the ink amount 65535 - 257 v: exactly the reversed 8-bit CMYK type.
            transforms.toRgb =
                lcms.cmsCreateTransform(cmyk, TYPE_CMYK_8_REV, srgb, TYPE_BGR_16, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
            transforms.toCmyk =
                lcms.cmsCreateTransform(srgb, TYPE_BGR_8, cmyk, TYPE_CMYK_16, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
        }
        if (cmyk) lcms.cmsCloseProfile(cmyk);
        if (srgb) lcms.cmsCloseProfile(srgb);
    });
    return transforms.toRgb && transforms.toCmyk ? &transforms : nullptr;
}

const Transforms* ActiveTransforms() {
    if (!CmykColorManagement) return nullptr;
    const Transforms* transforms = BuildTransforms();
    if (!transforms) unmanagedConversion.store(true, std::memory_order_relaxed);
    return transforms;
}

constexpr int32_t kChunk = 512;

}  // namespace

std::span<const uint8_t> PressProfileZlib() {
    return {quirelle_fogra27l_z, static_cast<size_t>(quirelle_fogra27l_z_end - quirelle_fogra27l_z)};
}

const std::vector<uint8_t>& SrgbProfileBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> out;
        if (!Lcms().Load()) return out;
        const LittleCms& lcms = Lcms();
        cmsHPROFILE srgb = lcms.cmsCreate_sRGBProfile();
        if (!srgb) return out;
        lcms.cmsSetProfileVersion(srgb, 2.1);
        cmsUInt32Number size = 0;
        if (lcms.cmsSaveProfileToMem(srgb, nullptr, &size) && size > 0) {
            out.resize(size);
            if (!lcms.cmsSaveProfileToMem(srgb, out.data(), &size)) out.clear();
        }
        // Little CMS stamps a profile it creates with the time of day; this one is always the same
        // profile, and documents that embed it must not change with the second they were made in.
        // The header's creation date (bytes 24 to 35: year, month, day, hour, minute, second, each
        // two bytes, big-endian) is set to a fixed 2023-01-01 00:00:00. A version 2 profile carries
        // no checksum over its header.
        if (out.size() >= 128) {
            constexpr uint8_t kFixedDate[12] = {0x07, 0xE7, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
            std::copy(std::begin(kFixedDate), std::end(kFixedDate), out.begin() + 24);
        }
        lcms.cmsCloseProfile(srgb);
        return out;
    }();
    return bytes;
}

std::string ColorManagementFailure() { return Lcms().Failure(); }

std::string UnmanagedCmykNote() {
    if (!unmanagedConversion.load(std::memory_order_relaxed)) return {};
    const std::string why = ColorManagementFailure();
    return "CMYK colours were converted by the plain arithmetic rule, without the press profile" +
           (why.empty() ? std::string(": the colour transforms could not be built") : ": " + why);
}

void CmykRowToBgr(const uint8_t* cmyk, uint8_t* bgr, int32_t n) {
    if (const Transforms* t = ActiveTransforms()) {
        uint16_t wide[kChunk * 3];
        for (int32_t done = 0; done < n; done += kChunk) {
            const int32_t count = std::min(kChunk, n - done);
            Lcms().cmsDoTransform(t->toRgb, cmyk + 4 * done, wide, static_cast<cmsUInt32Number>(count));
            for (int32_t i = 0; i < count * 3; ++i) bgr[3 * done + i] = static_cast<uint8_t>(wide[i] >> 8);
        }
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        const BgrColor c = CmykToRgbArithmetic(TCMYK{cmyk[4 * i], cmyk[4 * i + 1], cmyk[4 * i + 2], cmyk[4 * i + 3]});
        bgr[3 * i] = c.b, bgr[3 * i + 1] = c.g, bgr[3 * i + 2] = c.r;
    }
}

void BgrRowToCmyk(const uint8_t* bgr, uint8_t* cmyk, int32_t n) {
    if (const Transforms* t = ActiveTransforms()) {
        uint16_t wide[kChunk * 4];
        for (int32_t done = 0; done < n; done += kChunk) {
            const int32_t count = std::min(kChunk, n - done);
            Lcms().cmsDoTransform(t->toCmyk, bgr + 3 * done, wide, static_cast<cmsUInt32Number>(count));
            for (int32_t i = 0; i < count * 4; ++i) cmyk[4 * done + i] = static_cast<uint8_t>(255 - (wide[i] >> 8));
        }
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        const TCMYK c = RgbToCmykArithmetic(bgr[3 * i + 2], bgr[3 * i + 1], bgr[3 * i]);
        cmyk[4 * i] = c.c, cmyk[4 * i + 1] = c.m, cmyk[4 * i + 2] = c.y, cmyk[4 * i + 3] = c.k;
    }
}

TCMYK RgbToCmyk(uint8_t r, uint8_t g, uint8_t b) {
    const uint8_t bgr[3] = {b, g, r};
    uint8_t out[4];
    BgrRowToCmyk(bgr, out, 1);
    return TCMYK{out[0], out[1], out[2], out[3]};
}

BgrColor CmykToRgb(TCMYK c) {
    const uint8_t in[4] = {c.c, c.m, c.y, c.k};
    uint8_t out[3];
    CmykRowToBgr(in, out, 1);
    return BgrColor{out[0], out[1], out[2]};
}

}  // namespace quirelle
