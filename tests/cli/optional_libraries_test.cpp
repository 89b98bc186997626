// The optional libraries (libcurl, Little CMS, SANE and the readers' image libraries) are loaded
// when a run first needs them: the programs do not link them, a run that does not need one does not
// load it, and a run that needs a missing one says which library is missing and still does the
// rest of its work.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

const std::string kProgram = QUIRELLE_CONVERT_PATH;

// Libraries no program may need at start-up: each is loaded with dlopen by the code that uses it.
const char* const kLoadedOnDemand[] = {"libcurl",    "liblcms2", "libsane",      "libheif", "libwebp",
                                       "libopenjp2", "libraw",   "libtesseract", "liblept"};

bool NamesOnDemandLibrary(const std::string& text, std::string* which, const std::set<std::string>& tolerated = {}) {
    for (const char* name : kLoadedOnDemand)
        if (!tolerated.count(name) && (text.find(std::string("/") + name) != std::string::npos ||
                                       text.find(std::string("=") + name) != std::string::npos)) {
            *which = name;
            return true;
        }
    return false;
}

class OptionalLibraries : public ::testing::Test {
protected:
    void SetUp() override {
        std::string bytes = "P5 8 8 255\n" + std::string(64, '\x80');
        test::WriteFileBytes(dir_ / "gray.pgm", std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    // Runs the program in the scratch folder with the environment assignments in front; returns
    // its exit status and its standard error.
    int Run(const std::string& environment, const std::string& arguments, std::string* err) const {
        return test::RunCommand("{ cd " + test::ShellQuote(dir_.Path().string()) + " && " + environment + " " +
                                    kProgram + " " + arguments + " 2>&1 >/dev/null; }",
                                err);
    }
    test::ScratchDir dir_;
};

TEST_F(OptionalLibraries, ProgramsDoNotLinkThem) {
    std::vector<std::string> programs = {kProgram};
#ifdef QUIRELLE_WIZARD_PATH
    programs.push_back(QUIRELLE_WIZARD_PATH);
#endif
    for (const std::string& program : programs) {
        std::string out;
        ASSERT_EQ(test::RunCommand("ldd " + test::ShellQuote(program), &out), 0) << out;
        std::string which;
        EXPECT_FALSE(NamesOnDemandLibrary(out, &which)) << program << " needs " << which << ":\n" << out;
    }
}

// What the dynamic loader maps for a run: the libraries linked, and those opened with dlopen.
TEST_F(OptionalLibraries, ARunLoadsOnlyWhatItUses) {
    const struct {
        const char* what;
        const char* arguments;
    } runs[] = {{"--version", "--version"},
                {"a gray page to PDF", "gray.pgm -o out.pdf"},
                {"a gray page to PostScript", "gray.pgm -o out.ps"}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.what);
        std::string err;
        ASSERT_EQ(
            Run("LD_DEBUG=files LD_DEBUG_OUTPUT=" + test::ShellQuote((dir_ / "ld").string()), run.arguments, &err), 0)
            << err;
        std::string log;
        for (const auto& file : test::FilesMatching(dir_.Path(), "ld.", "")) {
            const auto bytes = test::ReadFileBytes(file);
            log.append(bytes.begin(), bytes.end());
            std::filesystem::remove(file);
        }
        std::istringstream lines(log);
        std::set<std::string> mapped;
        for (std::string line; std::getline(lines, line);)
            if (line.find("generating link map") != std::string::npos) mapped.insert(line);
        ASSERT_FALSE(mapped.empty()) << "no loader log";
        for (const std::string& line : mapped) {
            std::string which;
            EXPECT_FALSE(NamesOnDemandLibrary(line, &which)) << line;
        }
    }
}

// Each library pointed at a file that is not there: the feature it serves fails, or falls back,
// with a message that names the library; everything else is done.
TEST_F(OptionalLibraries, AMissingLibraryIsNamedAndTheRestIsDone) {
    if (test::RunCommand("/usr/bin/convert -size 16x16 xc:'cmyk(0,255,255,0)' -colorspace cmyk " +
                         test::ShellQuote((dir_ / "cmyk.jpg").string())) != 0)
        GTEST_SKIP() << "ImageMagick is missing";
    const struct {
        const char* what;
        const char* environment;
        const char* arguments;
        int status;
        const char* message;
    } cases[] = {
        {"an address without libcurl", "QUIRELLE_LIBCURL=/nowhere/libcurl.so.4",
         "http://127.0.0.1:9/a.png gray.pgm --keep-going -o out.pdf", 3,
         "http://127.0.0.1:9/a.png: http, https and ftp addresses cannot be loaded here: libcurl.so.4 cannot be "
         "loaded (/nowhere/libcurl.so.4: cannot open shared object file"},
        {"CMYK without Little CMS", "QUIRELLE_LIBLCMS2=/nowhere/liblcms2.so.2", "cmyk.jpg -c flate -o cmyk.pdf", 0,
         "note: CMYK colours were converted by the plain arithmetic rule, without the press profile: liblcms2.so.2 "
         "cannot be loaded (/nowhere/liblcms2.so.2: cannot open shared object file"},
        {"PDF/A without Little CMS", "QUIRELLE_LIBLCMS2=/nowhere/liblcms2.so.2", "gray.pgm --pdfa -o pdfa.pdf", 1,
         "pdfa.pdf: The sRGB colour profile for the PDF/A output intent could not be made: liblcms2.so.2 cannot be "
         "loaded (/nowhere/liblcms2.so.2: cannot open shared object file"},
        {"Little CMS that is not Little CMS", "QUIRELLE_LIBLCMS2=libz.so.1", "cmyk.jpg -c flate -o cmyk2.pdf", 0,
         "liblcms2.so.2 lacks the function cmsOpenProfileFromMem"},
        {"text recognition without its plug-in", "QUIRELLE_OCR_PLUGIN=/nowhere/libquirelle-ocr.so",
         "gray.pgm --ocr eng -o text.pdf", 0,
         "text recognition failed: libquirelle-ocr.so, the text recogniser built on libtesseract, cannot be loaded "
         "(/nowhere/libquirelle-ocr.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        EXPECT_EQ(Run(c.environment, c.arguments, &err), c.status) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    EXPECT_TRUE(std::filesystem::exists(dir_ / "out.pdf")) << "the other input is a page";
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pdfa.pdf"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "text.pdf")) << "the page is made without its text";

    // With the library there: no note, and the CMYK page is colour managed (a different red).
    std::string err;
    EXPECT_EQ(Run("", "cmyk.jpg -c flate -o managed.pdf", &err), 0) << err;
    EXPECT_EQ(err.find("note:"), std::string::npos) << err;
    EXPECT_NE(test::ReadFileBytes(dir_ / "managed.pdf"), test::ReadFileBytes(dir_ / "cmyk.pdf"));
}

}  // namespace
}  // namespace quirelle
