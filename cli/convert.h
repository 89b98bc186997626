// Making a document from its inputs: the one way quirelle-convert makes a document, alone (Convert)
// or as one of a batch (cli/batch.h), whose documents share one set of page workers.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cli/documentoutput.h"
#include "cli/options.h"
#include "cli/pagepipeline.h"

namespace quirelle {

inline constexpr const char* kProgram = "quirelle-convert";

// "quirelle-convert: MESSAGE" on standard error.
void Report(const std::string& message);
// What a reader passed over in an image it still read whole: the page is made, the file named.
void ReportWarnings(const std::string& shown, int32_t page, const std::vector<std::string>& warnings);
// The text of a failure while writing a document: engine failures about a file name it in their
// message; any other failure gets the document's name in front.
std::string FailureText(const std::exception& e, const std::string& output);

// Per-page progress on standard error.
class ProgressReporter {
public:
    explicit ProgressReporter(bool enabled) : enabled_(enabled) {}
    bool Enabled() const { return enabled_; }
    // Pages are made on worker threads; a line is shown for each as it joins the document.
    void StartPage(int page, int pages, const std::string& name);
    void EndPage(const std::string& detail);
    void Message(const std::string& text);

private:
    bool enabled_;
    std::string prefix_;
};

// The settings every page of the document is made with, and its inputs with the scans at their
// places, in the given group.
PageSettings PageSettingsFor(const Options& o);
std::vector<PageInput> PageInputsFor(const Options& o, size_t group = 0, const PageSettings* settings = nullptr);

// What became of a document.
struct DocumentOutcome {
    int status = kDone;  // kDone; kSkipped: written without some inputs (--keep-going); kFailed
    int pages = 0;
    std::string reason;  // why it failed, or which inputs it was written without
};

// One document being made: opened under a temporary name beside its output, given its pages in
// order, then closed and handed back to be put in place.
class DocumentMaker {
public:
    // Raises EIEException (naming the output and the reason) when the document cannot be started.
    DocumentMaker(const Options& o, const OutputTarget& target, ProgressReporter& progress, size_t inputCount);
    ~DocumentMaker();
    DocumentMaker(const DocumentMaker&) = delete;
    DocumentMaker& operator=(const DocumentMaker&) = delete;

    // Adds a page, or takes note of an input that could not be read (with --keep-going, skipping
    // it). False when the document cannot be made: Outcome() then says why.
    bool Take(MadePage& page);
    // Completes the document and returns its output, to be put in place by Commit(); null when
    // the document failed (Outcome() says why). The temporary file goes with the output object.
    std::unique_ptr<PendingOutput> Finish();
    const DocumentOutcome& Outcome() const { return outcome_; }
    // Put before the notes on pages left out (a batch names the document there).
    void SetNotePrefix(std::string prefix) { notePrefix_ = std::move(prefix); }

private:
    void Fail(const std::string& reason);
    struct Writer;
    const Options& o_;
    ProgressReporter& progress_;
    std::unique_ptr<Writer> writer_;
    DocumentOutcome outcome_;
    size_t inputCount_ = 0;
    int inputNumber_ = 0;
    int skipped_ = 0;
    int leftOut_ = 0;  // blank pages left out (--skip-blank)
    std::string notePrefix_;
    std::string lastInput_;
};

// Puts a complete document in place (PendingOutput::Commit); empty text, or the failure.
std::string CommitDocument(PendingOutput& pending, const std::string& output, bool syncFolder = true);

// Makes the document o describes at target: the command line's conversion. Returns the exit
// status; failures are reported on standard error.
int Convert(const Options& o, const OutputTarget& target);

}  // namespace quirelle
