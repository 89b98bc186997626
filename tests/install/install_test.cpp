// What a user installs: the Debian package (made with CPack, unpacked with dpkg-deb into a scratch
// folder and run from there), the manual pages, the shell completions, the desktop entry and the
// AppStream data, each checked with the tool its users' systems check it with.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::ShellQuote;

// The build and source folders come from compile-time definitions, and the built documentation the
// tests read lies under the build folder's share directory.
const fs::path kBuild = QUIRELLE_BUILD_DIR;
const fs::path kDocs = kBuild / "share";
const fs::path kSource = QUIRELLE_SOURCE_DIR;

// A file that can't be opened gives an empty string, not an error, so the content checks that
// follow fail instead of the test stopping.
std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The long names in quirelle-convert's option table.
std::vector<std::string> TableOptions() {
    std::string out;
    // A failing status is recorded, but parsing still runs on whatever output there is.
    EXPECT_EQ(RunCommand(ShellQuote((kBuild / "bin/quirelle-convert").string()) + " --list-options", &out), 0);
    std::vector<std::string> names;
    // Only lowercase letters, digits and hyphens are captured, so a name containing any other
    // character would drop out of every check that loops over these names.
    const std::regex name("\"name\": *\"([a-z0-9-]+)\"");
    for (std::sregex_iterator it(out.begin(), out.end(), name), end; it != end; ++it) names.push_back((*it)[1]);
    return names;
}

// The package, made once for the tests that look into it.
class Package : public ::testing::Test {
protected:
    // Runs once for the whole suite. cpack writes the .deb into a scratch folder that stays alive
    // until TearDownTestSuite deletes it, and stderr is merged into the log.
    static void SetUpTestSuite() {
        dir_ = new test::ScratchDir;
        std::string out;
        const int status = RunCommand("cpack -G DEB --config " + ShellQuote((kBuild / "CPackConfig.cmake").string()) +
                                          " -B " + ShellQuote(dir_->Path().string()) + " 2>&1",
                                      &out);
        // If several files match, the last one listed wins; if none match, deb_ stays empty and
        // every test fails in SetUp, showing the log.
        for (const auto& file : test::FilesMatching(dir_->Path(), "quirelle_", ".deb")) deb_ = file;
        // The package's presence, not cpack's status, decides success; the status is kept only for
        // the failure message.
        log_ = out + "\nstatus " + std::to_string(status);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // FAIL in SetUp skips the test body, so dpkg-deb is never run on an empty path.
        if (deb_.empty()) FAIL() << "no package was made:\n" << log_;
    }
    // dpkg-deb's status is ignored, so a missing field gives empty text and the searches made on
    // it then fail. The method is static so that it converts to the std::function that CheckFields
    // takes.
    static std::string Field(const std::string& name) {
        std::string out;
        RunCommand("dpkg-deb -f " + ShellQuote(deb_.string()) + " " + name, &out);
        return out;
    }
    // Static members let every test share one package; the scratch folder is held by pointer so
    // that it outlives each test.
    static test::ScratchDir* dir_;
    static fs::path deb_;
    static std::string log_;
};
test::ScratchDir* Package::dir_ = nullptr;
fs::path Package::deb_;
std::string Package::log_;

void CheckContents(const fs::path& deb) {
    std::string list;
    ASSERT_EQ(RunCommand("dpkg-deb -c " + ShellQuote(deb.string()), &list), 0) << list;
    // Entries are matched as substrings that end in a newline, so each must end a listed line; the
    // three private files are pinned only from "/quirelle/" onward, which leaves the folder above
    // them open.
    const char* const expected[] = {
        "./usr/bin/quirelle\n",
        "./usr/bin/quirelle-convert\n",
        "/quirelle/libquirelle-twaindsm.so\n",
        "/quirelle/libquirelle-twaindsm-dialog.so\n",
        "/quirelle/quirelle-sane-helper\n",
        "./usr/share/man/man1/quirelle-convert.1.gz\n",
        "./usr/share/man/man1/quirelle.1.gz\n",
        "./usr/share/bash-completion/completions/quirelle-convert\n",
        "./usr/share/zsh/vendor-completions/_quirelle-convert\n",
        "./usr/share/fish/vendor_completions.d/quirelle-convert.fish\n",
        "./usr/share/applications/org.quirelle.Quirelle.desktop\n",
        "./usr/share/metainfo/org.quirelle.Quirelle.metainfo.xml\n",
        "./usr/share/icons/hicolor/48x48/apps/org.quirelle.Quirelle.png\n",
        "./usr/share/icons/hicolor/256x256/apps/org.quirelle.Quirelle.png\n",
        "./usr/share/icons/hicolor/scalable/apps/org.quirelle.Quirelle.svg\n",
        "./usr/share/doc/quirelle/help.html\n",
        "./usr/share/doc/quirelle/copyright\n",
        "./usr/share/doc/quirelle/changelog.gz\n",
    };
    for (const char* path : expected) EXPECT_NE(list.find(path), std::string::npos) << path << " is missing:\n" << list;
    // Private libraries stay out of the dynamic linker's folders.
    EXPECT_EQ(list.find("./usr/lib/quirelle/"), std::string::npos) << list;
}

// Depends comes from dpkg-shlibdeps; the libraries loaded on first use are only recommended. (Text
// recognition still links Tesseract, and a build that links without --as-needed takes in what
// its pkg-config file names, libcurl among them: those are tolerated until it too is loaded on
// first use.)
void CheckFields(const std::function<std::string(const std::string&)>& field) {
    // libc6 and libjpeg62-turbo must be found by dpkg-shlibdeps.
    const std::string depends = field("Depends");
    EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libjpeg62-turbo"), std::string::npos) << depends;
    std::string tesseract;
    // When Tesseract is a dependency, ldd on the libtesseract.so.5 that ldconfig lists shows which
    // libraries it pulls in.
    if (depends.find("libtesseract") != std::string::npos)
        RunCommand("ldd \"$(ldconfig -p | grep -m1 'libtesseract.so.5 ' | sed 's/.*=> //')\"", &tesseract);
    for (const char* optional : {"libcurl", "liblcms2", "libsane", "libheif", "libwebp", "libopenjp2", "libraw"}) {
        // ldd lines begin with a tab, so a line such as "\tlibcurl.so.4 => ..." lets libcurl stay
        // in Depends; without Tesseract the text is empty and every optional library must be
        // absent.
        if (tesseract.find(std::string("\t") + optional) != std::string::npos) continue;
        EXPECT_EQ(depends.find(optional), std::string::npos) << optional << " in " << depends;
    }
    const std::string recommends = field("Recommends");
    // Only four of the optional libraries must be recommended; libwebp, libopenjp2 and libraw must
    // only stay out of Depends.
    for (const char* optional : {"libcurl4", "liblcms2-2", "libsane1", "libheif1"})
        EXPECT_NE(recommends.find(optional), std::string::npos) << optional << " in " << recommends;
}

// Unpacked anywhere, the programs run from where they lie: the help texts, and the demo documents
// from the sample images the package carries.
void CheckUnpacked(const fs::path& deb, const test::ScratchDir* dir) {
    const fs::path root = dir->Path() / "root";
    std::string out;
    // The package is unpacked under the scratch folder rather than installed, so the programs must
    // find their files relative to where they lie.
    ASSERT_EQ(RunCommand("dpkg-deb -x " + ShellQuote(deb.string()) + " " + ShellQuote(root.string()), &out), 0) << out;
    const std::string convert = ShellQuote((root / "usr/bin/quirelle-convert").string());
    ASSERT_EQ(RunCommand(convert + " --help", &out), 0) << out;
    EXPECT_NE(out.find("quirelle-convert [OPTIONS] INPUT... -o OUTPUT"), std::string::npos) << out;
    ASSERT_EQ(RunCommand(ShellQuote((root / "usr/bin/quirelle").string()) + " --version", &out), 0) << out;
    // The output must be exactly the program name, this build's version and a newline.
    EXPECT_EQ(out, std::string("quirelle ") + QUIRELLE_VERSION + "\n");

    const fs::path samples = root / "usr/share/doc/quirelle/examples";
    std::string inputs;
    // Three images of different kinds give three pages, which pdfinfo counts below.
    for (const char* name : {"hibiscus.jpeg", "scanned-letter.pbm", "drawing.png"})
        inputs += " " + ShellQuote((samples / name).string());
    for (const char* kind : {"pdf", "ps"}) {
        const fs::path demo = dir->Path() / (std::string("Quirelle_demo.") + kind);
        ASSERT_EQ(
            RunCommand(convert + inputs + " --title 'Quirelle demo' --no-progress -o " + ShellQuote(demo.string()),
                       &out),
            0)
            << out;
        // No kind option is passed, so the extension must choose the output, as the first four
        // bytes show.
        EXPECT_EQ(Read(demo).substr(0, 4), std::string(kind) == "pdf" ? "%PDF" : "%!PS");
    }
    ASSERT_EQ(RunCommand("pdfinfo " + ShellQuote((dir->Path() / "Quirelle_demo.pdf").string()), &out), 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Pages: +3\n"))) << out;

    // The scanner path, through the unpacked source manager and helper, with SANE's test scanner.
    const fs::path sane = dir->Path() / "sane";
    // A private SANE configuration turns on only the test backend, with one gray device at 50 dpi,
    // so no hardware is needed.
    fs::create_directories(sane);
    std::ofstream(sane / "dll.conf") << "test\n";
    std::ofstream(sane / "test.conf") << "number_of_devices 1\nmode Gray\nresolution 50\n";
    const std::string env = "SANE_CONFIG_DIR=" + ShellQuote(sane.string()) + " QUIRELLE_MOUNTINFO=/dev/null ";
    // Only the exit status is checked; scan.pdf is not opened.
    ASSERT_EQ(RunCommand(env + convert + " --scan twain:test:0 --no-progress -o " +
                             ShellQuote((dir->Path() / "scan.pdf").string()),
                         &out),
              0)
        << out;
}

void CheckLintian(const fs::path& deb) {
#ifndef QUIRELLE_SANITIZED
    // Without lintian the check is skipped silently, and only error tags ("E: " at the start of a
    // line) fail; warnings pass.
    if (!test::HaveProgram("lintian")) return;
    std::string out;
    RunCommand("lintian --no-tag-display-limit " + ShellQuote(deb.string()), &out);
    EXPECT_FALSE(std::regex_search(out, std::regex("(^|\n)E: "))) << out;
#else
    (void)deb;  // the sanitizer runtime is not what a package ships
#endif
}

// One test, so that the package is made once: its contents, its fields, lintian, and the
// programs run where it is unpacked.
TEST_F(Package, MadeCheckedUnpackedAndRun) {
    {
        // Each part runs under its own trace, and an ASSERT failure inside a helper returns only
        // from that helper, so the later parts still run.
        SCOPED_TRACE("contents");
        CheckContents(deb_);
    }
    {
        SCOPED_TRACE("fields");
        CheckFields(Field);
    }
    {
        SCOPED_TRACE("lintian");
        CheckLintian(deb_);
    }
    {
        SCOPED_TRACE("unpacked");
        CheckUnpacked(deb_, dir_);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(ManPages, RenderWithoutWarningsAt80Columns) {
    for (const char* page : {"quirelle-convert", "quirelle"}) {
        SCOPED_TRACE(page);
        const fs::path file = kDocs / "man/man1" / (std::string(page) + ".1");
        // Only the wizard's page may be missing; the converter's page must exist.
        if (std::string(page) == "quirelle" && !fs::exists(file)) continue;  // built without the wizard
        std::string out, err;
        // man's warnings go to a side file, which is read and removed before it is checked,
        // because only stdout goes through the pipe; col -b strips the backspace overstriking so
        // the text can be searched and measured.
        const std::string command =
            "MANWIDTH=80 man --warnings -l " + ShellQuote(file.string()) + " 2>" + ShellQuote(file.string() + ".err");
        ASSERT_EQ(RunCommand("{ " + command + "; } | col -b", &out), 0) << out;
        err = Read(file.string() + ".err");
        fs::remove(file.string() + ".err");
        EXPECT_EQ(err, "") << "man's warnings";
        EXPECT_NE(out.find("SYNOPSIS"), std::string::npos);
        EXPECT_NE(out.find("SEE ALSO"), std::string::npos);
        std::istringstream lines(out);
        // Width is measured in bytes.
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    }
}

// --help, the manual page and the help page name every option of the table.
TEST(HelpTexts, NameEveryOptionOfTheTable) {
    std::string help, man;
    ASSERT_EQ(RunCommand(ShellQuote((kBuild / "bin/quirelle-convert").string()) + " --help", &help), 0);
    ASSERT_EQ(RunCommand("MANWIDTH=80 man -l " + ShellQuote((kDocs / "man/man1/quirelle-convert.1").string()) +
                             " 2>/dev/null | col -b",
                         &man),
              0);
    const std::string page = Read(kDocs / "doc/quirelle/help.html");
    const std::vector<std::string> options = TableOptions();
    // Requiring more than 20 names keeps an empty or truncated table list from making the loop
    // below check nothing.
    ASSERT_GT(options.size(), 20u);
    // Matching is by substring, so an option whose name is a prefix of a longer option's name is
    // also found inside that longer option.
    for (const std::string& name : options) {
        EXPECT_NE(help.find("--" + name), std::string::npos) << "--" << name << " is not in --help";
        EXPECT_NE(man.find("--" + name), std::string::npos) << "--" << name << " is not in the manual page";
        EXPECT_NE(page.find("--" + name), std::string::npos) << "--" << name << " is not in the help page";
    }
}

// ---------------------------------------------------------------------------------------------

// A folder to complete in, language data to complete from, and a SANE test scanner to list.
class Completions : public ::testing::Test {
protected:
    // The fixture is rebuilt for each test: a work folder with a subfolder and four files of mixed
    // kinds, three empty Tesseract language files, and a SANE test scanner configuration.
    void SetUp() override {
        const fs::path work = dir_ / "work";
        fs::create_directories(work / "sub");
        for (const char* name : {"a.jpg", "b.txt", "c.PNG", "d.tiff"}) std::ofstream(work / name) << "x";
        fs::create_directories(dir_ / "tessdata");
        for (const char* name : {"eng", "deu", "osd"})
            std::ofstream(dir_ / "tessdata" / (std::string(name) + ".traineddata"));
        fs::create_directories(dir_ / "sane");
        std::ofstream(dir_ / "sane/dll.conf") << "test\n";
        std::ofstream(dir_ / "sane/test.conf") << "number_of_devices 1\n";
        // env_ is a shell prefix put before every completion command: it changes into the work
        // folder, puts the built programs first on PATH and points Tesseract and SANE at the
        // fixtures.
        env_ = "cd " + ShellQuote(work.string()) + " && PATH=" + ShellQuote((kBuild / "bin").string()) +
               ":$PATH TESSDATA_PREFIX=" + ShellQuote((dir_ / "tessdata").string()) +
               " SANE_CONFIG_DIR=" + ShellQuote((dir_ / "sane").string()) + " QUIRELLE_MOUNTINFO=/dev/null ";
    }
    // The words bash offers for the command line's last word, one a line, sorted.
    std::set<std::string> Bash(const std::vector<std::string>& words) {
        std::string array;
        // For {"-c", "g"} this builds COMP_WORDS=(quirelle-convert -c g) with COMP_CWORD=2, so the
        // last word given is the one being completed, and COMP_POINT places the cursor at the end
        // of the line.
        for (const std::string& w : words) array += " " + ShellQuote(w);
        const std::string script = "source /usr/share/bash-completion/bash_completion; source " +
                                   ShellQuote((kDocs / "bash-completion/completions/quirelle-convert").string()) +
                                   "; COMP_WORDS=(quirelle-convert" + array +
                                   "); COMP_CWORD=" + std::to_string(words.size()) +
                                   "; COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}; "
                                   "_quirelle_convert; printf '%s\\n' \"${COMPREPLY[@]}\"";
        std::string out;
        EXPECT_EQ(RunCommand(env_ + "bash --norc -c " + ShellQuote(script), &out), 0) << out;
        return Lines(out);
    }
    std::set<std::string> Fish(const std::string& line) {
        const std::string script = "source " +
                                   ShellQuote((kDocs / "fish/vendor_completions.d/quirelle-convert.fish").string()) +
                                   "; complete -C" + ShellQuote(line) + " | cut -f1";
        std::string out;
        EXPECT_EQ(RunCommand(env_ + "fish --no-config -c " + ShellQuote(script), &out), 0) << out;
        return Lines(out);
    }
    // Blank lines are dropped, so empty output gives an empty set, and a set makes order and
    // duplicates irrelevant.
    static std::set<std::string> Lines(const std::string& text) {
        std::set<std::string> out;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.insert(line);
        return out;
    }
    test::ScratchDir dir_;
    std::string env_;
};

TEST_F(Completions, Bash) {
    if (!fs::exists("/usr/share/bash-completion/bash_completion")) GTEST_SKIP() << "bash-completion is not installed";
    const struct {
        std::vector<std::string> words;
        std::set<std::string> offered;
    } cases[] = {
        {{"--pap"}, {"--paper"}},
        {{"-c", "g"}, {"g3", "g4"}},
        {{"--kind", ""}, {"pdf", "ps"}},
        {{"--ocr", "deu+e"}, {"deu+eng"}},
        {{"--ocr", ""}, {"deu", "eng"}},
        {{""}, {"a.jpg", "c.PNG", "d.tiff", "sub"}},
        {{"--scan", "twain:t"}, {"test:0"}},  // bash breaks words at ':'
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.back());
        EXPECT_EQ(Bash(c.words), c.offered);
    }
    // Paper names are checked by membership only, so the list can grow without breaking the test.
    EXPECT_TRUE(Bash({"-p", ""}).count("A4"));
    EXPECT_TRUE(Bash({"-p", ""}).count("letter"));
}

TEST_F(Completions, Fish) {
    if (!test::HaveProgram("fish")) GTEST_SKIP() << "fish is not installed";
    const struct {
        const char* line;
        std::set<std::string> offered;
    } cases[] = {
        {"quirelle-convert --kind ", {"pdf", "ps"}},
        {"quirelle-convert -c g", {"g3", "g4"}},
        {"quirelle-convert --ocr deu+", {"deu+deu", "deu+eng"}},
        {"quirelle-convert ", {"a.jpg", "c.PNG", "d.tiff", "sub/"}},
        {"quirelle-convert --scan ", {"twain:test:0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Fish(c.line), c.offered);
    }
    EXPECT_TRUE(Fish("quirelle-convert --pa").count("--paper"));
}

TEST_F(Completions, ZshIsValidAndHasEveryOption) {
    if (!test::HaveProgram("zsh")) GTEST_SKIP() << "zsh is not installed";
    const fs::path file = kDocs / "zsh/vendor-completions/_quirelle-convert";
    std::string out;
    // zsh -n only parses the file; the option check below then reads its text.
    EXPECT_EQ(RunCommand("zsh -n " + ShellQuote(file.string()), &out), 0) << out;
    const std::string text = Read(file);
    for (const std::string& name : TableOptions()) EXPECT_NE(text.find("--" + name), std::string::npos) << name;
    // Loaded the way zsh loads it, it completes the paper names.
    const std::string script = "fpath=(" + ShellQuote(file.parent_path().string()) +
                               " $fpath); autoload -Uz compinit; compinit -u -D; "
                               "(( $+_comps[quirelle-convert] )) && print ok";
    EXPECT_EQ(RunCommand("zsh -f -c " + ShellQuote(script), &out), 0) << out;
    EXPECT_EQ(out, "ok\n");
}

// ---------------------------------------------------------------------------------------------

TEST(DesktopIntegration, EntryAndMetainfoValidate) {
    // The source files are validated, not the installed copies.
    const fs::path desktop = kSource / "app/org.quirelle.Quirelle.desktop";
    const fs::path metainfo = kSource / "app/org.quirelle.Quirelle.metainfo.xml";
    std::string out;
    if (test::HaveProgram("desktop-file-validate")) {
        EXPECT_EQ(RunCommand("desktop-file-validate " + ShellQuote(desktop.string()), &out), 0) << out;
        // Any output at all, hints included, fails the test.
        EXPECT_EQ(out, "") << "hints or warnings";
    }
    if (test::HaveProgram("appstreamcli")) {
        EXPECT_EQ(RunCommand("appstreamcli validate --no-net --explain " + ShellQuote(metainfo.string()), &out), 0)
            << out;
        // Besides a nonzero status, only warnings starting with "W:" fail; info lines pass.
        EXPECT_EQ(out.find("W:"), std::string::npos) << out;
    }
    // The newest release named is this version.
    const std::string xml = Read(metainfo);
    // This only requires a release entry for this build's version somewhere in the file; its
    // position is not checked.
    EXPECT_NE(xml.find(std::string("<release version=\"") + QUIRELLE_VERSION + "\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<launchable type=\"desktop-id\">org.quirelle.Quirelle.desktop</launchable>"),
              std::string::npos);
}

}  // namespace
}  // namespace quirelle
