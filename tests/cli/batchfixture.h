// A batch of small documents for the tests of quirelle-convert --batch: tiny gray pages written
// as PGM, and a manifest whose lines mix one- and two-page documents, PDF and PostScript, and
// document options, so that a line's options reaching its own document shows in the bytes.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle::test {

inline const std::string kConvert = QUIRELLE_CONVERT_PATH;

// Writes in/p1.pgm ... in/pN.pgm into dir: 24 x 16 gray pages, each a picture of its own.
inline void WriteBatchPages(const std::filesystem::path& dir, int count) {
    std::filesystem::create_directories(dir / "in");
    for (int i = 1; i <= count; ++i) {
        std::string data = "P5\n24 16\n255\n";
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 24; ++x) data += static_cast<char>((x * 9 + y * 13 + i * 37) & 255);
        std::ofstream(dir / "in" / ("p" + std::to_string(i) + ".pgm"), std::ios::binary) << data;
    }
}

// The manifest line of document i (from 1) writing into folder `out`.
inline std::string BatchLine(int i, const std::string& out, int pages) {
    const bool ps = i % 7 == 0;
    std::string line = "{\"output\": \"" + out + "/d" + std::to_string(i) + (ps ? ".ps" : ".pdf") +
                       "\", \"inputs\": [\"in/p" + std::to_string(i % pages + 1) + ".pgm\"";
    if (i % 3 == 0) line += ", \"in/p" + std::to_string((i * 5) % pages + 1) + ".pgm\"";
    line += "]";
    if (i % 4 == 1) line += ", \"options\": {\"paper\": \"letter\", \"title\": \"Document " + std::to_string(i) + "\"}";
    if (i % 4 == 2 && !ps) line += ", \"options\": {\"compression\": \"jpeg\", \"jpeg-quality\": \"40\"}";
    return line + "}\n";
}

// A manifest of `documents` lines over `pages` page files; returns its path.
inline std::filesystem::path WriteManifest(const std::filesystem::path& dir, const std::string& name,
                                           const std::string& out, int documents, int pages) {
    std::ofstream file(dir / name, std::ios::binary);
    for (int i = 1; i <= documents; ++i) file << BatchLine(i, out, pages);
    return dir / name;
}

// The names of the documents of a folder, sorted.
inline std::vector<std::string> DocumentNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs a shell command in dir with SOURCE_DATE_EPOCH set, so that documents are reproducible.
inline int RunIn(const std::filesystem::path& dir, const std::string& command, std::string* output = nullptr) {
    return RunCommand("cd " + ShellQuote(dir.string()) + " && SOURCE_DATE_EPOCH=1700000000 " + command, output);
}

}  // namespace quirelle::test
