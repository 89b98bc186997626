// quirelle-convert --batch, end to end: manifests run as users run them, alone, in shards under
// GNU parallel, interrupted and run again.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/batchfixture.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"

// The process environment, passed to posix_spawn so the spawned shell inherits PATH and the rest.
extern char** environ;

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::kConvert;
using test::RunIn;
using test::ScratchDir;
using test::ShellQuote;

// Reads the whole file as bytes; a file that cannot be opened gives empty text.
std::string ReadText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Parses each line as its own JSON value. json::parse throws on a malformed or empty line, which
// fails the test.
std::vector<json> ReportLines(const fs::path& path) {
    std::vector<json> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(json::parse(line));
    return lines;
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Every document of folder `a` has the same bytes as its namesake in `b`, and both hold the same
// names.
void ExpectSameDocuments(const fs::path& a, const fs::path& b, size_t count) {
    // The count is checked first, so two empty folders cannot pass as equal.
    const std::vector<std::string> names = test::DocumentNames(a);
    ASSERT_EQ(names.size(), count);
    ASSERT_EQ(names, test::DocumentNames(b));
    for (const std::string& name : names)
        EXPECT_EQ(test::ReadFileBytes(a / name), test::ReadFileBytes(b / name)) << name;
}

// Each test gets its own scratch folder, which serves as the working folder of every run.
class Batch : public ::testing::Test {
protected:
    ScratchDir dir_;
};

// A line's options make the same document as the same options on a command line, and options on
// the batch's command line are every line's defaults, which a line's own options override.
TEST_F(Batch, LineOptionsMakeTheDocumentTheCommandLineMakes) {
    // Each case runs twice: once as a manifest line under the batch's default -p legal, into
    // batch/, and once alone with -p legal plus the same options, into single/. The empty options
    // show that the default reaches the line, and the A5 case shows a line overriding it.
    test::WriteBatchPages(dir_.Path(), 3);
    struct Case {
        const char* options;    // the line's "options"
        const char* arguments;  // the same on a command line
        const char* output;
    };
    const Case cases[] = {
        {R"({})", "-p legal", "plain.pdf"},
        {R"({"paper": "A5"})", "-p A5", "a5.pdf"},
        {R"({"compression": "g4", "title": "Année 2026"})", "-p legal -c g4 --title 'Année 2026'", "g4.pdf"},
        {R"({"compression": "jpeg", "jpeg-quality": 30})", "-p legal -c jpeg --jpeg-quality 30", "jpeg.pdf"},
        {R"({"pdfa": true, "author": "A. N. Other"})", "-p legal --pdfa --author 'A. N. Other'", "pdfa.pdf"},
        {R"({"kind": "ps", "title": "Printed"})", "-p legal --kind ps --title Printed", "printed.doc"},
        {R"({"deskew": true, "crop": true, "no-auto-rotate": true})", "-p legal --deskew --crop --no-auto-rotate",
         "clean.pdf"},
        {R"({"skip-blank": "0.01"})", "-p legal --skip-blank=0.01", "blank.pdf"},
        {R"({"ocr": "eng", "first-frame": true})", "-p legal --ocr eng --first-frame", "ocr.pdf"},
    };
    // Every line uses the same two pages, so only the options tell the documents apart.
    std::string manifest;
    for (const Case& c : cases)
        manifest += std::string(R"({"output": "batch/)") + c.output +
                    R"(", "inputs": ["in/p1.pgm", "in/p3.pgm"], "options": )" + c.options + "}\n";
    WriteText(dir_ / "m.jsonl", manifest);
    std::string output;
    ASSERT_EQ(RunIn(dir_.Path(), kConvert + " --batch m.jsonl -p legal -j 2", &output), 0) << output;
    fs::create_directory(dir_ / "single");
    for (const Case& c : cases) {
        ASSERT_EQ(
            RunIn(dir_.Path(), kConvert + " in/p1.pgm in/p3.pgm " + c.arguments + " -o single/" + c.output, &output), 0)
            << c.arguments << ": " << output;
        // Byte equality means the batch and the single command line produced identical files,
        // metadata included.
        EXPECT_EQ(test::ReadFileBytes(dir_ / "batch" / c.output), test::ReadFileBytes(dir_ / "single" / c.output))
            << c.options;
    }
}

// Shards run at different times make the same bytes: nothing in a document (the PDF/A colour
// profile included) depends on the second it was made in.
TEST_F(Batch, DocumentsDoNotDependOnWhenTheyAreMade) {
    test::WriteBatchPages(dir_.Path(), 1);
    std::string output;
    for (const char* name : {"first.pdf", "second.pdf"}) {
        // A pause of 1.1 s makes sure the two runs fall in different seconds of the clock.
        if (std::string(name) == "second.pdf") std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_EQ(RunIn(dir_.Path(), kConvert + " in/p1.pgm --pdfa -o " + name, &output), 0) << output;
    }
    EXPECT_EQ(test::ReadFileBytes(dir_ / "first.pdf"), test::ReadFileBytes(dir_ / "second.pdf"));
}

// 200 documents made by one process and by four shards under GNU parallel are the same files;
// the shards' shared report names every line once.
TEST_F(Batch, OneRunAndFourShardsUnderParallelMakeTheSameDocuments) {
    if (!test::HaveProgram("parallel")) GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
    constexpr int kDocuments = 200;
    test::WriteBatchPages(dir_.Path(), 60);
    test::WriteManifest(dir_.Path(), "one.jsonl", "one", kDocuments, 60);
    test::WriteManifest(dir_.Path(), "four.jsonl", "four", kDocuments, 60);
    std::string output;
    ASSERT_EQ(RunIn(dir_.Path(), kConvert + " --batch one.jsonl -j 2", &output), 0) << output;
    // parallel keeps its state in $HOME/.parallel: the test's folder stands for the home folder.
    const std::string home = ShellQuote(dir_.Path().string());
    // ::: 1 2 3 4 starts four commands, with {} replaced by each number, which gives --shard 1/4
    // to 4/4. --halt now,fail=1 stops the rest at the first failing shard, so that failure becomes
    // the exit status. All four write to the one report.jsonl.
    ASSERT_EQ(RunIn(dir_.Path(),
                    "HOME=" + home + " PARALLEL_HOME=" + home + "/.parallel parallel --will-cite --halt now,fail=1 " +
                        kConvert + " --batch four.jsonl --shard {}/4 -j 1 --report report.jsonl ::: 1 2 3 4",
                    &output),
              0)
        << output;
    ExpectSameDocuments(dir_ / "one", dir_ / "four", kDocuments);
    // A multiset keeps duplicates, so a line reported twice, or never, shows up in the counts
    // below.
    std::multiset<int> numbers;
    for (const json& line : ReportLines(dir_ / "report.jsonl")) {
        numbers.insert(line["line"].get<int>());
        EXPECT_EQ(line["status"], "done") << line.dump();
        EXPECT_EQ(line["bytes"].get<uintmax_t>(), fs::file_size(dir_ / line["output"].get<std::string>()))
            << line.dump();
    }
    ASSERT_EQ(numbers.size(), size_t(kDocuments));
    for (int i = 1; i <= kDocuments; ++i) EXPECT_EQ(numbers.count(i), 1u) << "line " << i;
}

// A run stopped half way (by SIGTERM, as parallel, Slurm and Kubernetes stop a task) leaves the
// documents it completed and nothing else; run again with --skip-existing, it makes the rest and
// leaves the completed ones untouched.
TEST_F(Batch, AStoppedRunDoneAgainWithSkipExistingMakesOnlyTheRest) {
    constexpr int kDocuments = 40, kStall = 25;
    test::WriteBatchPages(dir_.Path(), 40);
    test::WriteManifest(dir_.Path(), "ref.jsonl", "ref", kDocuments, 40);
    std::string output;
    ASSERT_EQ(RunIn(dir_.Path(), kConvert + " --batch ref.jsonl", &output), 0) << output;

    // Document 25 (whose page is in/p26.pgm) reads a named pipe nobody writes to: the run stalls
    // there, as on a slow input.
    std::string manifest;
    for (int i = 1; i <= kDocuments; ++i) {
        std::string line = test::BatchLine(i, "out", 40);
        // 10 is the length of "in/p26.pgm", so the whole path is replaced.
        if (i == kStall) line.replace(line.find("in/p26.pgm"), 10, "in/stall.pgm");
        manifest += line;
    }
    WriteText(dir_ / "m.jsonl", manifest);
    // Opening a FIFO for reading blocks until some process opens it for writing, so the run halts
    // at document 25.
    ASSERT_EQ(::mkfifo((dir_ / "in" / "stall.pgm").c_str(), 0600), 0);

    pid_t pid = 0;
    // exec replaces the shell with the converter, so pid names the converter itself and SIGTERM
    // reaches it directly.
    const std::string command = "cd " + ShellQuote(dir_.Path().string()) + " && SOURCE_DATE_EPOCH=1700000000 exec " +
                                kConvert + " --batch m.jsonl -j 2 --report first.jsonl";
    // posix_spawn takes a char* const array, hence the const_cast on the literals.
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // The names follow the manifest's outputs: d<i>.pdf, or .ps for every seventh document.
    auto madeBefore = [&] {
        for (int i = 1; i < kStall; ++i)
            if (!fs::exists(dir_ / "out" / ("d" + std::to_string(i) + (i % 7 == 0 ? ".ps" : ".pdf")))) return false;
        return true;
    };
    // The loop waits up to 60 s for documents 1 to 24, and SIGTERM is sent either way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!madeBefore() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // These checks come after waitpid, so the child is reaped even when they fail.
    ASSERT_TRUE(madeBefore()) << "the documents before the stall were not made";
    // The converter must have been ended by the signal itself, not have exited on its own.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    // Only whole documents: those before the stall, no temporary files.
    std::map<std::string, struct stat> before;
    for (const std::string& name : test::DocumentNames(dir_ / "out")) {
        // A name starting with a dot is taken as a temporary file left behind by an interrupted
        // write.
        ASSERT_NE(name[0], '.') << "a temporary file was left behind: " << name;
        ::stat((dir_ / "out" / name).c_str(), &before[name]);
    }
    ASSERT_EQ(before.size(), size_t(kStall - 1));
    EXPECT_EQ(ReportLines(dir_ / "first.jsonl").size(), size_t(kStall - 1));

    // The input is there now; the run done again makes documents 25 to 40 and nothing else.
    fs::remove(dir_ / "in" / "stall.pgm");
    // The FIFO gives way to a copy of p26.pgm, so document 25 now reads the page the reference run
    // used and can match ref.
    fs::copy_file(dir_ / "in" / "p26.pgm", dir_ / "in" / "stall.pgm");
    ASSERT_EQ(RunIn(dir_.Path(), kConvert + " --batch m.jsonl -j 2 --skip-existing --report second.jsonl", &output), 0)
        << output;
    std::map<std::string, int> statuses;
    for (const json& line : ReportLines(dir_ / "second.jsonl")) {
        const std::string name = fs::path(line["output"].get<std::string>()).filename().string();
        // Each document that existed before is expected to be skipped, and each of the rest to be
        // made.
        EXPECT_EQ(line["status"], before.count(name) ? "skipped" : "done") << line.dump();
        ++statuses[line["status"].get<std::string>()];
    }
    EXPECT_EQ(statuses["skipped"], kStall - 1);
    EXPECT_EQ(statuses["done"], kDocuments - kStall + 1);
    // The same inode and the same nanosecond modification time show that each earlier document was
    // neither replaced nor rewritten.
    for (const auto& [name, info] : before) {
        struct stat now {};
        ::stat((dir_ / "out" / name).c_str(), &now);
        EXPECT_EQ(now.st_ino, info.st_ino) << name;
        EXPECT_EQ(now.st_mtim.tv_nsec, info.st_mtim.tv_nsec) << name;
    }
    ExpectSameDocuments(dir_ / "out", dir_ / "ref", kDocuments);
}

// Every bad line is named by its number and nothing is made, not even the good lines' documents.
TEST_F(Batch, BadLinesAreNamedByNumberAndNothingIsMade) {
    test::WriteBatchPages(dir_.Path(), 1);
    struct Case {
        const char* line;
        const char* message;
    };
    const Case cases[] = {
        {R"({"output": "b.pdf", "inputs": ["in/p1.pgm"],)", "line 2: not JSON (column"},
        {R"(["b.pdf", "in/p1.pgm"])", "line 2: not a JSON object"},
        {R"({"output": "b.pdf", "inputs": []})", "line 2: no inputs"},
        {R"({"output": "b.pdf"})", "line 2: no inputs"},
        {R"({"inputs": ["in/p1.pgm"]})", "line 2: no \"output\""},
        {R"({"output": "b.pdf", "inputs": "in/p1.pgm"})", "line 2: \"inputs\" needs a list"},
        {R"({"output": "b.pdf", "inputs": ["in/p1.pgm"], "pages": 3})", "line 2: unknown field 'pages'"},
        {R"({"output": "b.pdf", "inputs": ["in/p1.pgm"], "options": {"colour": "red"}})",
         "line 2: unknown option 'colour'"},
        {R"({"output": "b.pdf", "inputs": ["in/p1.pgm"], "options": {"--paper": "A5"}})",
         "line 2: unknown option '--paper' (options are named without their dashes)"},
        {R"({"output": "b.pdf", "inputs": ["in/p1.pgm"], "options": {"paper": "A9"}})", "line 2: unknown paper 'A9'"},
        {R"({"output": "b.pdf", "inputs": ["in/p1.pgm"], "options": {"pdfa": "yes"}})",
         "line 2: option 'pdfa' is a flag"},
        {R"({"output": "b.pdf", "inputs": ["in/p1.pgm"], "options": {"jobs": "4"}})",
         "line 2: option 'jobs' applies to the whole run"},
        {R"({"output": "b.pdf", "inputs": ["in/p1.pgm"], "options": {"pdfa": true, "compression": "lzw"}})",
         "line 2: compression 'lzw' cannot be used with --pdfa"},
        {R"({"output": "b.pdf", "inputs": ["in/p1.pgm"], "options": {"ocr": "xx-no-such"}})",
         "line 2: text recognition language 'xx-no-such' is not installed"},
        {R"({"output": "b.ps", "inputs": ["in/p1.pgm"], "options": {"ocr": "eng"}})",
         "line 2: --ocr adds an invisible text layer, which PostScript cannot carry"},
        {R"({"output": "b.txt", "inputs": ["in/p1.pgm"]})", "line 2: cannot tell the document kind from 'b.txt'"},
        {R"({"output": "a.pdf", "inputs": ["in/p1.pgm"]})", "line 2: output 'a.pdf' is also the output of line 1"},
        {R"({"output": "-", "inputs": ["in/p1.pgm"]})", "line 2: \"output\" cannot be \"-\""},
    };
    for (const Case& c : cases) {
        WriteText(dir_ / "m.jsonl", std::string(R"({"output": "a.pdf", "inputs": ["in/p1.pgm"]})") + "\n" + c.line +
                                        "\n{\"output\": \"c.pdf\", \"inputs\": [\"in/p1.pgm\"]}\n");
        std::string output;
        // Status 2 means the manifest was rejected before any document was made.
        EXPECT_EQ(RunIn(dir_.Path(), kConvert + " --batch m.jsonl", &output), 2) << c.line << "\n" << output;
        EXPECT_NE(output.find("quirelle-convert: m.jsonl: " + std::string(c.message)), std::string::npos)
            << c.line << "\n"
            << output;
        EXPECT_NE(output.find("m.jsonl: 1 bad line: nothing was made"), std::string::npos) << output;
        EXPECT_FALSE(fs::exists(dir_ / "a.pdf")) << c.line;
        EXPECT_FALSE(fs::exists(dir_ / "c.pdf")) << c.line;
    }
    // Several bad lines are all named, from standard input too.
    std::string output;
    // printf writes "nope" and "{}" as two lines, and --batch - reads the manifest from standard
    // input, which the messages name "standard input".
    EXPECT_EQ(RunIn(dir_.Path(), "printf '%s\\n' nope '{}' | " + kConvert + " --batch -", &output), 2);
    EXPECT_NE(output.find("standard input: line 1: not JSON"), std::string::npos) << output;
    EXPECT_NE(output.find("standard input: line 2: no \"output\""), std::string::npos) << output;
    EXPECT_NE(output.find("standard input: 2 bad lines: nothing was made"), std::string::npos) << output;
}

// A document that cannot be made is reported and the rest go on (status 3); the report says what
// became of each.
TEST_F(Batch, AFailingDocumentIsReportedAndTheNextGoesOn) {
    test::WriteBatchPages(dir_.Path(), 2);
    WriteText(dir_ / "m.jsonl",
              "{\"output\": \"out/good.pdf\", \"inputs\": [\"in/p1.pgm\", \"in/p2.pgm\"]}\n"
              "{\"output\": \"out/missing.pdf\", \"inputs\": [\"in/p1.pgm\", \"in/gone.pgm\"]}\n"
              "\n"
              "{\"output\": \"out/partial.pdf\", \"inputs\": [\"in/gone.pgm\", \"in/p2.pgm\"], \"options\": "
              "{\"keep-going\": true}}\n"
              "{\"output\": \"in/p1.pgm/x.pdf\", \"inputs\": [\"in/p2.pgm\"]}\n"
              "{\"output\": \"out/last.ps\", \"inputs\": [\"in/p2.pgm\"]}\n");
    std::string output;
    // Status 3 means the run went through but at least one document failed.
    ASSERT_EQ(RunIn(dir_.Path(), kConvert + " --batch m.jsonl --report report.jsonl", &output), 3) << output;
    EXPECT_NE(output.find("line 2: out/missing.pdf not written: in/gone.pgm"), std::string::npos) << output;
    EXPECT_NE(output.find("m.jsonl: 2 documents made, 1 made without some inputs, 2 failed"), std::string::npos)
        << output;
    EXPECT_EQ(test::DocumentNames(dir_ / "out"), (std::vector<std::string>{"good.pdf", "last.ps", "partial.pdf"}));

    std::map<int, json> byLine;
    for (const json& line : ReportLines(dir_ / "report.jsonl")) byLine[line["line"].get<int>()] = line;
    ASSERT_EQ(byLine.size(), 5u) << ReadText(dir_ / "report.jsonl");
    EXPECT_EQ(byLine[1]["status"], "done");
    EXPECT_EQ(byLine[1]["pages"], 2);
    EXPECT_EQ(byLine[1]["bytes"].get<uintmax_t>(), fs::file_size(dir_ / "out/good.pdf"));
    EXPECT_TRUE(byLine[1]["reason"].is_null());
    EXPECT_TRUE(byLine[1]["seconds"].is_number());
    EXPECT_EQ(byLine[2]["status"], "failed");
    EXPECT_TRUE(byLine[2]["bytes"].is_null());
    EXPECT_NE(byLine[2]["reason"].get<std::string>().find("in/gone.pgm"), std::string::npos) << byLine[2].dump();
    EXPECT_EQ(byLine[4]["status"], "partial");
    EXPECT_EQ(byLine[4]["pages"], 1);
    EXPECT_EQ(byLine[5]["status"], "failed");
    EXPECT_EQ(byLine[6]["status"], "done");

    // Run again with --skip-existing: the made ones are skipped, the failed ones fail again.
    ASSERT_EQ(RunIn(dir_.Path(), kConvert + " --batch m.jsonl --skip-existing --report again.jsonl", &output), 3)
        << output;
    std::map<std::string, int> statuses;
    for (const json& line : ReportLines(dir_ / "again.jsonl")) ++statuses[line["status"].get<std::string>()];
    EXPECT_EQ(statuses["skipped"], 3);
    EXPECT_EQ(statuses["failed"], 2);
}

// The batch options' own mistakes.
TEST_F(Batch, BatchOptionsAreChecked) {
    test::WriteBatchPages(dir_.Path(), 1);
    WriteText(dir_ / "m.jsonl", "{\"output\": \"a.pdf\", \"inputs\": [\"in/p1.pgm\"]}\n");
    struct Case {
        const char* arguments;
        int status;
        const char* message;
    };
    // Status 2 marks a misuse of options and status 1 a file that cannot be read or written. In
    // every case, a.pdf must not be made.
    const Case cases[] = {
        {"--batch m.jsonl --shard 5/4", 2, "shard '5/4' is not K/N"},
        {"--batch m.jsonl --shard 0/4", 2, "shard '0/4' is not K/N"},
        {"--batch m.jsonl --shard two", 2, "shard 'two' is not K/N"},
        {"in/p1.pgm -o a.pdf --skip-existing", 2, "--shard, --skip-existing and --report go with --batch"},
        {"--batch m.jsonl in/p1.pgm", 2, "with --batch, the manifest names each document's inputs and output"},
        {"--batch missing.jsonl", 1, "missing.jsonl: cannot be read"},
        {"--batch m.jsonl --report nofolder/r.jsonl", 1, "nofolder/r.jsonl: the report cannot be written"},
    };
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(RunIn(dir_.Path(), kConvert + " " + c.arguments, &output), c.status) << c.arguments << "\n" << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.arguments << "\n" << output;
        EXPECT_FALSE(fs::exists(dir_ / "a.pdf")) << c.arguments;
    }
    // The shard that has no line of a short manifest has nothing to do, and succeeds.
    std::string output;
    EXPECT_EQ(RunIn(dir_.Path(), kConvert + " --batch m.jsonl --shard 2/4", &output), 0) << output;
    EXPECT_FALSE(fs::exists(dir_ / "a.pdf"));
    EXPECT_EQ(RunIn(dir_.Path(), kConvert + " --batch m.jsonl --shard 1/4", &output), 0) << output;
    EXPECT_TRUE(fs::exists(dir_ / "a.pdf"));
}

// --list-options gives the option table as data: every option once, with the choices of those
// that take a fixed set of values.
TEST_F(Batch, ListOptionsGivesTheTableAsJsonLines) {
    std::string output;
    // Standard error is dropped, so only the JSON lines on standard output are parsed.
    ASSERT_EQ(test::RunCommand(kConvert + " --list-options 2>/dev/null", &output), 0);
    std::map<std::string, json> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const json row = json::parse(line);
        // emplace fails on a name already seen, which catches an option listed twice.
        EXPECT_TRUE(rows.emplace(row["name"].get<std::string>(), row).second) << line;
        EXPECT_FALSE(row["help"].get<std::string>().empty()) << line;
    }
    ASSERT_TRUE(rows.count("paper"));
    EXPECT_EQ(rows["paper"]["letter"], "p");
    EXPECT_EQ(rows["paper"]["value"], "required");
    EXPECT_EQ(rows["paper"]["scope"], "document");
    // The paper option takes a fixed set of 12 sizes.
    EXPECT_EQ(rows["paper"]["choices"].size(), 12u);
    EXPECT_EQ(rows["compression"]["choices"], json({"auto", "rle", "g3", "g4", "jpeg", "none", "lzw", "flate"}));
    EXPECT_EQ(rows["kind"]["choices"], json({"pdf", "ps"}));
    EXPECT_EQ(rows["skip-blank"]["value"], "optional");
    EXPECT_EQ(rows["batch"]["scope"], "run");
    // A free-text option has no choices, and title has no one-letter form either.
    EXPECT_TRUE(rows["title"]["choices"].is_null());
    EXPECT_TRUE(rows["title"]["letter"].is_null());
}

}  // namespace
}  // namespace quirelle
