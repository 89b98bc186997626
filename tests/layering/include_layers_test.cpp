// The layering of the source folders: every #include of a folder's files may name its own folder
// or a folder below it, never one above it or beside it, and the engine folders include no Qt
// header. The rules are read from the source tree itself, so a new include that breaks them fails
// here with its file and line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;

// Folders in layering order. Folders of one rank are beside each other: they may not include
// each other.
const std::map<std::string, int> kRank = {
    {"platform", 0},          {"image", 1},   {"params", 2},  {"codecs", 3}, {"recognise", 3}, {"readers", 4},
    {"output/postscript", 4}, {"output/pdf", 4}, {"io", 5}, {"acquire", 6}, {"gui", 7},
    {"cli", 7},               {"app", 8},
    // Our TWAIN source manager (loaded at run time, never included by the engine) and its Qt
    // dialog plug-in.
    {"twaindsm", 7},          {"twaindsm/dialog", 8},
};
// Folders that may not use a folder below them: the document writers draw the words a page
// carries and never call the recogniser.
const std::vector<std::pair<std::string, std::string>> kApart = {
    {"output/pdf", "recognise"},
    {"output/postscript", "recognise"},
};
// Folders that build without Qt.
const std::vector<std::string> kEngine = {"platform", "image",      "params", "codecs", "recognise", "readers",
                                          "output/postscript", "output/pdf", "io", "acquire", "cli",
                                          "twaindsm"};

// The layer folder of a path relative to the repository root ("output/pdf/x.h" -> "output/pdf");
// empty for paths outside the layers (tests, system headers).
std::string LayerOf(const std::string& path) {
    for (const auto& [folder, rank] : kRank)
        if (path.rfind(folder + "/", 0) == 0 && path.find('/', folder.size() + 1) == std::string::npos) return folder;
    return {};
}

struct Violation {
    std::string file;
    int line;
    std::string text;
};

// Checks one file's text; file is its path relative to the repository root.
std::vector<Violation> CheckFile(const std::string& file, std::istream& text) {
    std::vector<Violation> out;
    const std::string layer = LayerOf(file);
    if (layer.empty()) return out;
    const bool engine = std::find(kEngine.begin(), kEngine.end(), layer) != kEngine.end();
    static const std::regex quoted(R"(^\s*#\s*include\s*"([^"]+)\")");
    static const std::regex angled(R"(^\s*#\s*include\s*<(Q[A-Za-z]*|qt[^>]*|Qt[^>]*)>)");
    std::string line;
    for (int number = 1; std::getline(text, line); ++number) {
        std::smatch m;
        if (std::regex_search(line, m, quoted)) {
            const std::string target = m[1];
            const std::string to = LayerOf(target);
            if (to.empty() || to == layer) continue;
            if (kRank.at(to) >= kRank.at(layer) ||
                std::find(kApart.begin(), kApart.end(), std::pair{layer, to}) != kApart.end())
                out.push_back({file, number, line + "  (" + layer + " may not use " + to + ")"});
        } else if (engine && std::regex_search(line, m, angled)) {
            out.push_back({file, number, line + "  (" + layer + " builds without Qt)"});
        }
    }
    return out;
}

std::vector<Violation> CheckText(const std::string& file, const std::string& text) {
    std::istringstream in(text);
    return CheckFile(file, in);
}

TEST(Layering, CheckerCatchesUpwardSidewaysAndQtIncludes) {
    struct Case {
        const char* file;
        const char* text;
        bool allowed;
    };
    for (const Case& c : {
             Case{"readers/x.cpp", "#include \"params/ioparams.h\"\n", true},
             Case{"readers/x.cpp", "#include \"readers/y.h\"\n", true},
             Case{"io/x.cpp", "#include \"output/pdf/y.h\"\n", true},
             Case{"codecs/x.cpp", "#include \"readers/y.h\"\n", false},
             Case{"recognise/x.cpp", "#include \"image/y.h\"\n", true},
             Case{"recognise/x.cpp", "#include \"codecs/y.h\"\n", false},
             Case{"codecs/x.cpp", "#include \"recognise/y.h\"\n", false},
             Case{"io/x.cpp", "#include \"recognise/y.h\"\n", true},
             Case{"output/pdf/x.cpp", "#include \"recognise/y.h\"\n", false},
             Case{"output/pdf/x.cpp", "#include \"output/postscript/y.h\"\n", false},
             Case{"readers/x.cpp", " #  include \"io/imageio.h\"\n", false},
             Case{"params/x.h", "#include \"io/imageio.h\"\n", false},
             Case{"cli/x.cpp", "#include \"gui/y.h\"\n", false},
             Case{"io/x.cpp", "#include <QString>\n", false},
             Case{"gui/x.cpp", "#include <QString>\n", true},
             Case{"tests/x.cpp", "#include \"app/umain.h\"\n", true},
         }) {
        EXPECT_EQ(CheckText(c.file, c.text).empty(), c.allowed) << c.file << ": " << c.text;
    }
    const auto v = CheckText("codecs/a.cpp", "// one\n#include <vector>\n#include \"io/b.h\"\n");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].line, 3);
}

TEST(Layering, EveryIncludeOfTheSourceFoldersPointsDown) {
    const fs::path root = test::SourceDir();
    size_t files = 0;
    std::vector<Violation> all;
    for (const auto& [folder, rank] : kRank) {
        const fs::path dir = root / folder;
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".in")) continue;
            std::ifstream in(entry.path());
            const std::string relative = fs::relative(entry.path(), root).generic_string();
            for (auto& v : CheckFile(relative, in)) all.push_back(std::move(v));
            ++files;
        }
    }
    EXPECT_GT(files, 50u);
    for (const Violation& v : all) ADD_FAILURE() << v.file << ":" << v.line << ": " << v.text;
}

}  // namespace
}  // namespace quirelle
