#include "cli/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/convert.h"
#include "cli/documentoutput.h"
#include "cli/pagepipeline.h"
#include "platform/ieexception.h"
#include "platform/ietext.h"

namespace quirelle {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kSomeFailed = 3;
// Bad lines named before the rest are summed up.
constexpr size_t kBadLinesShown = 20;
// Documents put in place at once, and finished documents waiting for it. A flush to the disk takes
// milliseconds where it waits for the device, far longer than a small document takes to make; the
// file system joins flushes that wait at the same time into one, so many waiting threads keep up
// with the page workers (they only wait; they use no processor time).
constexpr size_t kCommitThreads = 32;
constexpr size_t kCommitQueue = 64;

// One document of the manifest.
struct BatchDocument {
    size_t line = 0;  // from 1
    Options options;  // the command line's options with the line's over them
    PageSettings settings;
};

// ---------------------------------------------------------------------------------------------
// Reading the manifest

// The text of a JSON parse error without the library's prefix and its line, which is always 1
// here: "column 9: syntax error while parsing value - invalid literal; last read: 'x'".
std::string ParseErrorText(const nlohmann::json::parse_error& e) {
    std::string text = e.what();
    if (const size_t column = text.find("column "); column != std::string::npos) return text.substr(column);
    if (const size_t bracket = text.find("] "); bracket != std::string::npos) return text.substr(bracket + 2);
    return text;
}

// An option's value in a line as the command line would give it; nothing when its JSON type does
// not fit the option.
std::optional<std::string> OptionText(const OptionRow& row, const Json& value) {
    if (row.value != OptionValue::Required && value.is_boolean() && value.get<bool>()) return std::string();
    if (row.value == OptionValue::None) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) return value.dump();
    return std::nullopt;
}

// Reads one line into doc (whose options hold the command line's already). Returns the reason the
// line is refused, or empty text.
std::string ReadLine(const std::string& text, BatchDocument& doc) {
    Json line;
    try {
        line = Json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        return "not JSON (" + ParseErrorText(e) + ")";
    }
    if (!line.is_object())
        return "not a JSON object (a line is {\"output\": ..., \"inputs\": [...], \"options\": {...}})";
    Options& o = doc.options;
    for (const auto& [key, value] : line.items()) {
        if (key == "output") {
            if (!value.is_string() || value.get<std::string>().empty()) return "\"output\" needs a file name";
            o.output = value.get<std::string>();
        } else if (key == "inputs") {
            if (!value.is_array()) return "\"inputs\" needs a list of file names or addresses";
            for (const Json& input : value) {
                if (!input.is_string() || input.get<std::string>().empty())
                    return "\"inputs\" needs a list of file names or addresses";
                o.inputs.push_back(input.get<std::string>());
            }
        } else if (key == "options") {
            if (!value.is_object()) return "\"options\" needs an object of options, such as {\"paper\": \"letter\"}";
        } else {
            return "unknown field '" + key + "' (a line has \"output\", \"inputs\" and \"options\")";
        }
    }
    if (o.output.empty()) return "no \"output\"";
    if (o.output == "-") return "\"output\" cannot be \"-\": a batch writes each document to its file";
    if (o.inputs.empty()) return "no inputs";
    if (std::count(o.inputs.begin(), o.inputs.end(), "-") > 0)
        return "standard input ('-') cannot be an input in a batch";
    // The line's options in their order, as on a command line: later ones win.
    if (const auto options = line.find("options"); options != line.end()) {
        for (const auto& [name, value] : options->items()) {
            const OptionRow* row = FindOption(name);
            if (!row && name.rfind("-", 0) == 0 && FindOption(name.substr(name.find_first_not_of('-'))))
                return "unknown option '" + name + "' (options are named without their dashes)";
            if (!row) return "unknown option '" + name + "'";
            if (name == "output") return "the document's output is the line's \"output\", not an option";
            if (name == "scan")
                return "a batch makes documents from files and addresses: --scan cannot be among its inputs";
            if (row->scope == OptionScope::Run)
                return "option '" + name + "' applies to the whole run: give it on the command line";
            if (row->value == OptionValue::Optional && value.is_string() && value.get<std::string>().empty())
                return "option '" + name + "' needs " + row->needs + " (or true)";
            const std::optional<std::string> given = OptionText(*row, value);
            if (!given) {
                if (row->value == OptionValue::None)
                    return "option '" + name + "' is a flag: give it as true, or leave it out";
                return "option '" + name + "' needs " + row->needs;
            }
            if (std::string error = row->apply(o, *given, name); !error.empty()) return error;
        }
    }
    return CheckDocumentOptions(o);
}

// The manifest's lines, or the reason it cannot be read.
std::string ReadManifest(const std::string& name, std::vector<std::string>& lines) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (name != "-") {
        std::error_code ec;
        if (fs::is_directory(name, ec)) return name + ": is a folder, not a manifest";
        file.open(name, std::ios::binary);
        if (!file) return name + ": cannot be read (" + SystemErrorText(errno) + ")";
        in = &file;
    }
    std::string line;
    while (std::getline(*in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (lines.empty() && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // a byte-order mark
        lines.push_back(std::move(line));
    }
    if (in->bad()) return (name == "-" ? std::string("standard input") : name) + ": cannot be read";
    return {};
}

// Every line checked, each document with its options; false (the bad lines reported) when any
// line is refused.
bool CheckManifest(const std::string& shown, const std::vector<std::string>& lines, const Options& run,
                   std::vector<BatchDocument>& documents) {
    std::vector<std::string> bad;
    std::map<std::string, size_t> outputs;  // the output's absolute name, and its line
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find_first_not_of(" \t") == std::string::npos) continue;  // a blank line
        BatchDocument doc;
        doc.line = i + 1;
        doc.options = run;
        std::string error = ReadLine(lines[i], doc);
        if (error.empty()) {
            std::error_code ec;
            fs::path full = fs::absolute(doc.options.output, ec);
            const std::string key = (ec ? fs::path(doc.options.output) : full).lexically_normal().string();
            const auto [place, added] = outputs.emplace(key, doc.line);
            if (!added)
                error =
                    FormatText("output '%s' is also the output of line %zu", doc.options.output.c_str(), place->second);
        }
        if (!error.empty()) {
            bad.push_back(FormatText("%s: line %zu: %s", shown.c_str(), doc.line, error.c_str()));
            continue;
        }
        doc.settings = PageSettingsFor(doc.options);
        documents.push_back(std::move(doc));
    }
    if (bad.empty()) return true;
    for (size_t i = 0; i < bad.size() && i < kBadLinesShown; ++i) Report(bad[i]);
    if (bad.size() > kBadLinesShown)
        Report(FormatText("%s: %zu more bad lines", shown.c_str(), bad.size() - kBadLinesShown));
    Report(FormatText("%s: %zu bad line%s: nothing was made", shown.c_str(), bad.size(), bad.size() == 1 ? "" : "s"));
    return false;
}

// ---------------------------------------------------------------------------------------------
// The report: one JSON line per document, appended and written whole by one write each, so that
// the lines of several processes appending to one local file do not mix.

class BatchReport {
public:
    // Opens the report (nothing for empty text, standard output for "-"). Raises on failure.
    explicit BatchReport(const std::string& name) : name_(name) {
        if (name.empty()) return;
        if (name == "-") {
            fd_ = STDOUT_FILENO;
            return;
        }
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd_ < 0) throw std::runtime_error(name + ": the report cannot be written (" + SystemErrorText(errno) + ")");
        own_ = true;
    }
    ~BatchReport() {
        if (own_) ::close(fd_);
    }
    BatchReport(const BatchReport&) = delete;
    BatchReport& operator=(const BatchReport&) = delete;

    void Add(const BatchDocument& doc, const char* status, std::optional<int> pages, std::optional<uintmax_t> bytes,
             double seconds, const std::string& reason) {
        if (fd_ < 0) return;
        Json line;
        line["line"] = doc.line;
        line["output"] = doc.options.output;
        line["status"] = status;
        line["pages"] = pages ? Json(*pages) : Json();
        line["bytes"] = bytes ? Json(*bytes) : Json();
        line["seconds"] = std::round(seconds * 1000) / 1000;
        line["reason"] = reason.empty() ? Json() : Json(reason);
        // Replacement characters for bytes of names that are not UTF-8, rather than no line.
        const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::lock_guard<std::mutex> lock(mutex_);
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (!failed_)
                    Report(name_ + ": the report cannot be written (" + SystemErrorText(n < 0 ? errno : ENOSPC) + ")");
                failed_ = true;
                return;
            }
            done += static_cast<size_t>(n);
        }
    }
    bool Failed() const { return failed_; }

private:
    std::string name_;
    int fd_ = -1;
    bool own_ = false;
    std::mutex mutex_;
    bool failed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Making the documents

// What the run has done so far, and how it is told: the report, progress lines, failures.
class BatchLedger {
public:
    BatchLedger(BatchReport& report, bool progress, size_t documents)
        : report_(report), progress_(progress), documents_(documents) {}

    void Made(const BatchDocument& doc, const DocumentOutcome& outcome, uintmax_t bytes, Clock::time_point started) {
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::lock_guard<std::mutex> lock(mutex_);
        ++ended_;
        if (outcome.status == kDone) {
            ++made_;
            report_.Add(doc, "done", outcome.pages, bytes, seconds, "");
        } else {
            ++partial_;
            report_.Add(doc, "partial", outcome.pages, bytes, seconds, outcome.reason);
            Report(outcome.reason);
        }
        if (progress_)
            std::fprintf(stderr, "[%zu/%zu] %s: %d page%s\n", ended_, documents_, doc.options.output.c_str(),
                         outcome.pages, outcome.pages == 1 ? "" : "s");
    }
    void Failed(const BatchDocument& doc, const std::string& reason, Clock::time_point started) {
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::lock_guard<std::mutex> lock(mutex_);
        ++ended_;
        ++failed_;
        report_.Add(doc, "failed", std::nullopt, std::nullopt, seconds, reason);
        Report(FormatText("line %zu: %s not written: %s", doc.line, doc.options.output.c_str(), reason.c_str()));
        if (progress_) std::fprintf(stderr, "[%zu/%zu] %s: failed\n", ended_, documents_, doc.options.output.c_str());
    }
    void Skipped(const BatchDocument& doc, uintmax_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ended_;
        ++skipped_;
        report_.Add(doc, "skipped", std::nullopt, bytes, 0, "the output exists");
    }

    size_t made() const { return made_; }
    size_t partial() const { return partial_; }
    size_t failed() const { return failed_; }
    size_t skipped() const { return skipped_; }

private:
    BatchReport& report_;
    bool progress_;
    size_t documents_;
    std::mutex mutex_;
    size_t ended_ = 0, made_ = 0, partial_ = 0, failed_ = 0, skipped_ = 0;
};

// Puts finished documents in place on a few threads of its own, so that the writer goes on to the
// next document while the disk flushes this one.
class Committer {
public:
    Committer(BatchLedger& ledger, size_t threads) : ledger_(ledger) {
        for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    }
    ~Committer() { Close(); }

    // Waits while the queue is full.
    void Add(const BatchDocument& doc, std::unique_ptr<PendingOutput> pending, DocumentOutcome outcome,
             Clock::time_point started) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return queue_.size() < kCommitQueue; });
        queue_.push_back({&doc, std::move(pending), std::move(outcome), started});
        work_.notify_one();
    }
    // Puts every document still queued in place, and ends the threads.
    void Close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            work_.notify_all();
        }
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
        for (const fs::path& folder : folders_) PendingOutput::SyncFolder(folder);
        folders_.clear();
    }

private:
    struct Job {
        const BatchDocument* doc;
        std::unique_ptr<PendingOutput> pending;
        DocumentOutcome outcome;
        Clock::time_point started;
    };
    void Work() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Job job = std::move(queue_.front());
            queue_.pop_front();
            room_.notify_one();
            lock.unlock();
            std::error_code ec;
            const uintmax_t bytes = fs::file_size(job.pending->Path(), ec);
            // Each folder's new names are flushed once, at the end: a document whose name an
            // outage took is missing, never partial, and a run with --skip-existing makes it.
            const OutputTarget& target = job.pending->Target();
            const bool file = target.kind == OutputTarget::NewFile || target.kind == OutputTarget::ReplaceFile;
            const std::string failure = CommitDocument(*job.pending, job.doc->options.output, !file);
            if (failure.empty() && file) {
                std::lock_guard<std::mutex> folders(mutex_);
                folders_.insert(target.path.has_parent_path() ? target.path.parent_path() : fs::path("."));
            }
            job.pending.reset();
            if (failure.empty())
                ledger_.Made(*job.doc, job.outcome, ec ? 0 : bytes, job.started);
            else
                ledger_.Failed(*job.doc, failure, job.started);
        }
    }

    BatchLedger& ledger_;
    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<Job> queue_;
    std::set<fs::path> folders_;  // the folders documents were put in
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

// Takes the pages of every document in order, each document through a DocumentMaker of its own,
// and hands the finished ones to the committer.
class BatchWriter {
public:
    BatchWriter(const std::vector<const BatchDocument*>& documents, BatchLedger& ledger, Committer& committer)
        : documents_(documents), ledger_(ledger), committer_(committer) {}

    PageFlow Take(MadePage& page) {
        while (next_ <= page.group) Begin();
        if (!maker_) return PageFlow::SkipGroup;  // the document could not be started
        if (maker_->Take(page)) return PageFlow::Next;
        End();
        return PageFlow::SkipGroup;
    }
    // Every page of a group was taken: its document is complete.
    void GroupEnded(size_t group) {
        if (current_ && next_ == group + 1) End();
    }
    // Ends the last document, and any that never had a page.
    void Finish() {
        End();
        while (next_ < documents_.size()) {
            Begin();
            End();
        }
    }

private:
    // Ends the current document and starts the next.
    void Begin() {
        End();
        const BatchDocument& doc = *documents_[next_++];
        current_ = &doc;
        started_ = Clock::now();
        const Options& o = doc.options;
        try {
            // The folders a manifest names for its outputs are made as needed.
            const fs::path parent = fs::path(o.output).parent_path();
            if (!parent.empty()) fs::create_directories(parent);
            const OutputTarget target = OutputTarget::Resolve(o.output);
            if (const auto input = InputOverwrittenBy(target, o.inputs))
                throw std::runtime_error("it is the same file as input '" + *input +
                                         "': writing it would destroy the input");
            maker_ = std::make_unique<DocumentMaker>(o, target, pageProgress_, o.inputs.size());
            maker_->SetNotePrefix(o.output + ": ");
        } catch (const std::exception& e) {
            ledger_.Failed(doc, FailureText(e, o.output), started_);
            current_ = nullptr;
        }
    }
    void End() {
        if (!current_) return;
        const BatchDocument& doc = *current_;
        current_ = nullptr;
        if (!maker_) return;
        std::unique_ptr<PendingOutput> pending = maker_->Finish();
        DocumentOutcome outcome = maker_->Outcome();
        maker_.reset();
        if (pending)
            committer_.Add(doc, std::move(pending), std::move(outcome), started_);
        else
            ledger_.Failed(doc, outcome.reason, started_);
    }

    const std::vector<const BatchDocument*>& documents_;
    BatchLedger& ledger_;
    Committer& committer_;
    ProgressReporter pageProgress_{false};  // documents are reported whole, not by page
    size_t next_ = 0;                       // the group of the next document to begin
    const BatchDocument* current_ = nullptr;
    std::unique_ptr<DocumentMaker> maker_;
    Clock::time_point started_;
};

}  // namespace

int RunBatch(const Options& run) {
    const std::string shown = run.batch == "-" ? "standard input" : run.batch;
    std::vector<std::string> lines;
    if (const std::string failure = ReadManifest(run.batch, lines); !failure.empty()) {
        Report(failure);
        return kFailed;
    }
    std::vector<BatchDocument> documents;
    if (!CheckManifest(shown, lines, run, documents)) return kUsage;
    if (documents.empty()) Report(shown + ": the manifest lists no documents");

    std::unique_ptr<BatchReport> report;
    try {
        report = std::make_unique<BatchReport>(run.report);
    } catch (const std::exception& e) {
        Report(e.what());
        return kFailed;
    }

    // This process's share, without the documents that exist already.
    std::vector<const BatchDocument*> share, making;
    for (const BatchDocument& doc : documents)
        if (run.shardCount == 0 ||
            doc.line % static_cast<size_t>(run.shardCount) == static_cast<size_t>(run.shardIndex % run.shardCount))
            share.push_back(&doc);
    const bool progress = run.progress.value_or(::isatty(STDERR_FILENO) == 1);
    BatchLedger ledger(*report, progress, share.size());
    for (const BatchDocument* doc : share) {
        struct stat info {};
        if (run.skipExisting && ::stat(doc->options.output.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
            ledger.Skipped(*doc, static_cast<uintmax_t>(info.st_size));
        else
            making.push_back(doc);
    }
    if (progress && ledger.skipped() > 0)
        Report(FormatText("%zu document%s of %zu exist%s already, left out", ledger.skipped(),
                          ledger.skipped() == 1 ? "" : "s", share.size(), ledger.skipped() == 1 ? "s" : ""));

    // Every input of every document, each document its own group with its own settings.
    std::vector<PageInput> inputs;
    for (size_t i = 0; i < making.size(); ++i) {
        std::vector<PageInput> own = PageInputsFor(making[i]->options, i, &making[i]->settings);
        inputs.insert(inputs.end(), own.begin(), own.end());
    }
    {
        Committer committer(ledger, std::min(kCommitThreads, std::max<size_t>(making.size(), 1)));
        BatchWriter writer(making, ledger, committer);
        MakePages(
            inputs, PageSettings{}, run.jobs, [&](MadePage& page) { return writer.Take(page); },
            [&](size_t group) { writer.GroupEnded(group); });
        writer.Finish();
        committer.Close();
    }
    const size_t unmade = ledger.failed() + ledger.partial();
    if (progress || unmade > 0) {
        std::string summary =
            FormatText("%s: %zu document%s made", shown.c_str(), ledger.made(), ledger.made() == 1 ? "" : "s");
        if (ledger.partial() > 0) summary += FormatText(", %zu made without some inputs", ledger.partial());
        if (ledger.failed() > 0) summary += FormatText(", %zu failed", ledger.failed());
        if (ledger.skipped() > 0) summary += FormatText(", %zu existed already", ledger.skipped());
        Report(summary);
    }
    if (report->Failed()) return kFailed;
    return unmade > 0 ? kSomeFailed : kDone;
}

}  // namespace quirelle
