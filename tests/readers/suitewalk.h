// Walks the public suites' files of some formats through the engine's loader and compares every
// valid file with a reference decoding (Pillow, or a reference rendering the suite names, or a
// file the test makes with another tool). Invalid files must fail with a reason; questionable
// files may load or fail. Files without a usable reference are listed as skipped, with why.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "io/ieengine.h"
#include "io/ieloadexplain.h"
#include "io/imageio.h"
#include "tests/support/testsupport.h"

namespace quirelle::test {

// An RGBA reference image, as tests/support/pillow_reference.py writes it.
struct RgbaImage {
    int32_t width = 0, height = 0, frames = 1;
    std::string mode;
    std::vector<uint8_t> rgba;
    const uint8_t* At(int32_t x, int32_t y) const { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

// How one file is compared.
struct CompareRule {
    // Where the reference comes from: a file Pillow decodes in place of the input (a suite's
    // rendering, or one the test made); empty: Pillow decodes the input itself.
    std::filesystem::path reference;
    // Skip the file, saying why.
    std::string skip;
    // Colour channels are compared at this many high bits (5 for 5-bit Targa channels, which the
    // reader scales by 8 where Pillow replicates the high bits).
    int colourBits = 8;
    // The reference's top-left corner that our image lies at (a single GIF frame smaller than the
    // logical screen keeps its own size).
    int32_t offsetX = 0, offsetY = 0;
    // A reference whose alpha is 0 everywhere counts as opaque (the reader takes such alpha as
    // absent).
    bool zeroAlphaIsOpaque = false;
    // Alpha and colour are compared only where our alpha is not 0 (screen areas that no frame of
    // an animation covered are transparent by design; Pillow fills them otherwise).
    bool onlyWhereCovered = false;
};

// Decodes files with Pillow into dir/<n>.ref; false when Pillow is missing.
inline bool PillowReferences(const std::vector<std::filesystem::path>& files, const std::filesystem::path& dir) {
    std::string command = "/usr/bin/python3 " + (SourceDir() / "tests/support/pillow_reference.py").string() + " '" +
                          dir.string() + "'";
    for (const auto& f : files) command += " '" + f.string() + "'";
    const int status = std::system(command.c_str());
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 77);
}

inline bool ReadReference(const std::filesystem::path& path, RgbaImage& image) {
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    const auto newline = std::find(bytes.begin(), bytes.end(), '\n');
    if (bytes.empty() || newline == bytes.end()) return false;
    std::istringstream(std::string(bytes.begin(), newline)) >> image.width >> image.height >> image.mode >> image.frames;
    image.rgba.assign(newline + 1, bytes.end());
    return image.rgba.size() == static_cast<size_t>(image.width) * image.height * 4;
}

// The first of the suite notes' ref= paths, relative to the suite folder; empty when none.
inline std::string FirstRef(const std::string& notes) {
    const size_t at = notes.find("ref=");
    if (at == std::string::npos || (at > 0 && notes[at - 1] != ' ' && notes[at - 1] != ';')) return {};
    std::string list = notes.substr(at + 4, notes.find(';', at) - at - 4);
    return list.substr(0, list.find(','));
}

// Compares our loaded image (with its alpha plane) with the reference; returns the number of
// differing pixels and describes the first few.
inline int64_t CompareWithReference(TIEBitmap& ours, const RgbaImage& ref, const CompareRule& rule,
                                    std::string& first) {
    bool refAllZeroAlpha = rule.zeroAlphaIsOpaque;
    if (refAllZeroAlpha)
        for (size_t i = 3; i < ref.rgba.size() && refAllZeroAlpha; i += 4) refAllZeroAlpha = ref.rgba[i] == 0;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rule.colourBits));
    int64_t differing = 0;
    for (int32_t y = 0; y < ours.Height(); ++y)
        for (int32_t x = 0; x < ours.Width(); ++x) {
            const uint8_t* r = ref.At(x + rule.offsetX, y + rule.offsetY);
            const uint8_t ourAlpha = ours.GetAlpha(x, y);
            if (rule.onlyWhereCovered && ourAlpha == 0) continue;
            const uint8_t refAlpha = refAllZeroAlpha ? 255 : r[3];
            const BgrColor c = ours.PixelAsBgr(x, y);
            bool same = ourAlpha == refAlpha;
            if (same && refAlpha != 0)
                same = (c.r & mask) == (r[0] & mask) && (c.g & mask) == (r[1] & mask) && (c.b & mask) == (r[2] & mask);
            if (!same && ++differing <= 3) {
                std::ostringstream s;
                s << " (" << x << "," << y << "): ours " << int(c.r) << "," << int(c.g) << "," << int(c.b) << " a"
                  << int(ourAlpha) << " ref " << int(r[0]) << "," << int(r[1]) << "," << int(r[2]) << " a" << int(r[3]);
                first += s.str();
            }
        }
    return differing;
}

// Walks the suite files of the formats. ruleFor fills the comparison rule of a valid file after it
// loaded (it may look at the loader's parameter set).
// skips: (part of a path, why) for valid files that are not compared.
inline void WalkSuite(std::initializer_list<const char*> formats,
                      const std::vector<std::pair<std::string, std::string>>& skips,
                      const std::function<void(const SuiteFile&, TImageIO&, const RgbaImage*, CompareRule&)>& ruleFor) {
    const auto root = SharedTestData();
    if (root.empty()) GTEST_SKIP() << "../shared/testdata is absent";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is absent";
    const std::vector<SuiteFile> files = SuiteFiles(formats);
    ASSERT_FALSE(files.empty());
    ScratchDir scratch;
    std::vector<std::filesystem::path> paths;
    for (const auto& f : files) paths.push_back(root / f.path);
    if (!PillowReferences(paths, scratch.Path())) GTEST_SKIP() << "Pillow is not installed";

    std::vector<std::string> skipped;
    int compared = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const SuiteFile& f = files[i];
        SCOPED_TRACE(f.path);
        TImageIO io;
        const std::string reason = LoadAndExplain(io, paths[i], LoadBy::Content);
        if (f.expected == "invalid") {
            EXPECT_FALSE(reason.empty()) << "an invalid file loaded without an error";
            continue;
        }
        // Questionable files may load or fail; either way cleanly.
        if (f.expected == "questionable") continue;
        const auto skip = std::find_if(skips.begin(), skips.end(),
                                       [&](const auto& s) { return f.path.find(s.first) != std::string::npos; });
        if (skip != skips.end()) {
            skipped.push_back(f.path + ": " + skip->second);
            continue;
        }
        EXPECT_TRUE(reason.empty()) << reason;
        if (!reason.empty()) continue;
        RgbaImage pillow;
        const bool havePillow = ReadReference(scratch / (std::to_string(i) + ".ref"), pillow);
        CompareRule rule;
        if (!havePillow && !FirstRef(f.notes).empty()) rule.reference = root / FirstRef(f.notes);
        ruleFor(f, io, havePillow ? &pillow : nullptr, rule);
        if (!rule.skip.empty()) {
            skipped.push_back(f.path + ": " + rule.skip);
            continue;
        }
        RgbaImage ref = pillow;
        if (!rule.reference.empty()) {
            const auto out = scratch / ("alt" + std::to_string(i));
            std::filesystem::create_directory(out);
            PillowReferences({rule.reference}, out);
            if (!ReadReference(out / "0.ref", ref)) {
                skipped.push_back(f.path + ": the reference " + rule.reference.string() + " cannot be read");
                continue;
            }
        } else if (!havePillow) {
            skipped.push_back(f.path + ": Pillow cannot read it and the suite names no reference rendering");
            continue;
        }
        TIEBitmap& ours = *io.Bitmap();
        if (ours.Width() + rule.offsetX > ref.width || ours.Height() + rule.offsetY > ref.height) {
            ADD_FAILURE() << "ours " << ours.Width() << " x " << ours.Height() << " at " << rule.offsetX << ","
                          << rule.offsetY << ", reference " << ref.width << " x " << ref.height;
            continue;
        }
        if (rule.offsetX == 0 && rule.offsetY == 0) {
            EXPECT_EQ(ours.Width(), ref.width);
            EXPECT_EQ(ours.Height(), ref.height);
        }
        std::string first;
        EXPECT_EQ(CompareWithReference(ours, ref, rule, first), 0) << first;
        ++compared;
    }
    std::cout << "[ compared ] " << compared << " files with their reference\n";
    for (const std::string& s : skipped) std::cout << "[ skipped  ] " << s << "\n";
}

}  // namespace quirelle::test
