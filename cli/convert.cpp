/*
 * Makes one PDF or PostScript document from its inputs. PageSettingsFor and PageInputsFor turn the
 * options into page work. MakePages hands each finished page, in order, to DocumentMaker::Take.
 * Finish then closes the document and returns its PendingOutput, which CommitDocument puts in
 * place. Once any step fails, the maker drops its writer, so later Take calls return false, Finish
 * returns null, and Outcome() holds the reason. Convert runs these steps for the command line.
 */
#include "cli/convert.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "io/iepage.h"
#include "io/imageio.h"
#include "platform/ieclock.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"
#include "platform/ietext.h"

namespace quirelle {

void Report(const std::string& message) { std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str()); }

// Page indexes are zero-based but shown one-based. Index 2 prints "page 3". Index 0 is shown with
// no page number at all, the same as a one-page input.
void ReportWarnings(const std::string& shown, int32_t page, const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings)
        Report(page > 0 ? FormatText("%s: page %d: warning: %s", shown.c_str(), page + 1, warning.c_str())
                        : shown + ": warning: " + warning);
}

// An engine exception that carries a file name already names the file in its text, so it is
// returned unchanged. Any other exception, including an engine one without a file name, gets the
// output's name in front.
std::string FailureText(const std::exception& e, const std::string& output) {
    const auto* engine = dynamic_cast<const EIEException*>(&e);
    if (engine && !engine->FileName.empty()) return e.what();
    return output + ": " + e.what();
}

// This only stores the prefix; EndPage prints it together with the detail, so each page gets a
// single line, and nothing appears if EndPage is never called.
void ProgressReporter::StartPage(int page, int pages, const std::string& name) {
    if (!enabled_) return;
    prefix_ = FormatText("[%d/%d] %s", page, pages, name.c_str());
}

void ProgressReporter::EndPage(const std::string& detail) {
    if (!enabled_) return;
    std::fprintf(stderr, "%s: %s\n", prefix_.c_str(), detail.c_str());
}

void ProgressReporter::Message(const std::string& text) {
    if (enabled_) std::fprintf(stderr, "%s\n", text.c_str());
}

// compression and paper are read through ->, so both must be set before this is called. When no
// coding was chosen, PDF falls back to Flate and PostScript to RunLength.
PageSettings PageSettingsFor(const Options& o) {
    PageSettings settings;
    PageOptions& options = settings.page;
    options.Document = o.kind == "pdf" ? DocumentKind::Pdf : DocumentKind::PostScript;
    options.Coding.Automatic = o.compression->automatic;
    options.Coding.Pdf = o.compression->pdf.value_or(PdfCoding::Flate);
    options.Coding.PostScript = o.compression->ps.value_or(PsCoding::RunLength);
    options.JpegQuality = o.jpegQuality;
    options.PaperWidth = o.paper->Width;
    options.PaperHeight = o.paper->Height;
    options.Frames = o.frames;
    options.TurnUpright = o.autoRotate;
    options.Clean = o.clean;
    options.OcrLanguages = o.ocr;
    settings.scan = o.scanSettings;
    return settings;
}

// The loop runs one past the last input, so scans positioned at the input count go after every
// file. Scans at position i come before input i. With inputs a and b, a scan at 1 gives a, scan,
// b; a scan at 2 gives a, b, scan.
std::vector<PageInput> PageInputsFor(const Options& o, size_t group, const PageSettings* settings) {
    std::vector<PageInput> inputs;
    for (size_t i = 0; i <= o.inputs.size(); ++i) {
        for (const ScanInput& scan : o.scans)
            if (scan.position == i) inputs.push_back({scan.id, true, group, settings});
        if (i < o.inputs.size()) inputs.push_back({o.inputs[i], false, group, settings});
    }
    return inputs;
}

// ---------------------------------------------------------------------------------------------
// DocumentMaker

// The document's file and the writer's state.
struct DocumentMaker::Writer {
    // pending is declared before stream, so it is built first; the stream then opens the temporary
    // file that pending created.
    explicit Writer(const OutputTarget& target)
        : pending(std::make_unique<PendingOutput>(target)), stream(pending->Path(), OpenCreate) {}
    std::unique_ptr<PendingOutput> pending;
    TIEWideFileStream stream;
    TIOParamsVals params;
    std::unique_ptr<PdfDocState> pdf;
    std::unique_ptr<PsDocState> ps;
};

DocumentMaker::DocumentMaker(const Options& o, const OutputTarget& target, ProgressReporter& progress,
                             size_t inputCount)
    : o_(o), progress_(progress), writer_(std::make_unique<Writer>(target)), inputCount_(inputCount) {
    // The PDF state is built apart from the stream and written only at close. PostScript writes
    // its opening to the stream now, with the paper size and any title.
    if (o_.kind == "pdf") {
        writer_->pdf = PdfOpenDocument(o_.pdfa ? PdfConformance::PdfA1b : PdfConformance::Plain);
    } else {
        TIOParamsVals& p = writer_->params;
        p.PsMediaWidth = o_.paper->Width;
        p.PsMediaHeight = o_.paper->Height;
        if (o_.title) p.PsDocTitle = *o_.title;
        writer_->ps = PsOpenDocument(writer_->stream, p, DocumentDate());
    }
}

DocumentMaker::~DocumentMaker() = default;

// Resetting the writer destroys the PendingOutput, which removes the temporary file, and closes
// the stream.
void DocumentMaker::Fail(const std::string& reason) {
    outcome_.status = kFailed;
    outcome_.reason = reason;
    // The document is abandoned: the pending file goes, the output stays as it was.
    writer_.reset();
}

bool DocumentMaker::Take(MadePage& page) {
    if (!writer_) return false;
    // Counts inputs for the progress line. The count goes up on the first page of any input, or
    // when the input's name changes from the last page taken.
    if (page.page == 0 || page.input != lastInput_) ++inputNumber_;
    lastInput_ = page.input;
    if (!page.failure.empty()) {
        if (!o_.keepGoing) {
            Fail(page.failure);
            return false;
        }
        // With --keep-going the input (or the rest of its pages) is skipped and the run goes on.
        Report(page.failure + " (skipped)");
        ++skipped_;
        return true;
    }
    // The page count is given when it is known to be above one. A later page with no known count
    // shows only its number. A single page shows the bare input name.
    const std::string name = page.pages > 1 ? FormatText("%s page %d/%d", page.input.c_str(), page.page + 1, page.pages)
                             : page.page > 0 ? FormatText("%s page %d", page.input.c_str(), page.page + 1)
                                             : page.input;
    progress_.StartPage(inputNumber_, static_cast<int>(inputCount_), name);
    FinishedPage& finished = *page.finished;
    ReportWarnings(page.input == "-" ? "standard input" : page.input, page.page, finished.Warnings);
    if (finished.LeftOut) {
        // "page 4 (scan twain:..., sheet 4): blank, left out": the page's place among all the
        // pages, and where it came from.
        const bool scan =
            std::any_of(o_.scans.begin(), o_.scans.end(), [&](const ScanInput& s) { return s.id == page.input; });
        const std::string from = scan ? FormatText("scan %s, sheet %d", page.input.c_str(), page.page + 1)
                                 : page.pages > 1 || page.page > 0
                                     ? FormatText("%s, page %d", page.input.c_str(), page.page + 1)
                                     : page.input;
        // The number counts pages written and pages left out so far. With 3 written and 1 left
        // out, the next blank is "page 5".
        Report(notePrefix_ + FormatText("page %d (%s): blank, left out", outcome_.pages + leftOut_ + 1, from.c_str()));
        ++leftOut_;
        progress_.EndPage(finished.Detail);
        return true;
    }
    try {
        // The page's PDF data is moved into the document and so is used up here; PostScript is
        // written straight to the stream.
        if (writer_->pdf)
            PdfAppendPageImage(*writer_->pdf, std::move(*finished.Pdf), o_.paper->Width, o_.paper->Height,
                               finished.Words);
        else
            PsAppendPageImage(*writer_->ps, writer_->stream, *finished.PostScript, o_.paper->Width, o_.paper->Height);
    } catch (const std::exception& e) {
        Fail(FailureText(e, o_.output));
        return false;
    }
    ++outcome_.pages;
    progress_.EndPage(finished.Detail);
    return true;
}

std::unique_ptr<PendingOutput> DocumentMaker::Finish() {
    if (!writer_) return nullptr;
    // An empty document is refused. It is reported as all blank when at least one page was left
    // out, and as unreadable inputs when none was.
    if (outcome_.pages == 0 && leftOut_ > 0) {
        Fail(o_.output + ": every page is blank, so no document was written");
        return nullptr;
    }
    if (outcome_.pages == 0) {
        Fail(o_.output + ": no input could be read, so no document was written");
        return nullptr;
    }
    try {
        TIOParamsVals& p = writer_->params;
        if (writer_->pdf) {
            p.PdfInfoTitle = o_.title.value_or("");
            p.PdfInfoAuthor = o_.author.value_or("");
            p.PdfInfoSubject = o_.subject.value_or("");
            p.PdfInfoKeywords = o_.keywords.value_or("");
            p.PdfInfoCreator = o_.creator.value_or("");
            p.PdfInfoProducer = o_.producer.value_or("");
            PdfCloseDocument(writer_->pdf, writer_->stream, p, DocumentDate());
        } else {
            PsCloseDocument(writer_->ps, writer_->stream);
        }
    } catch (const std::exception& e) {
        Fail(FailureText(e, o_.output));
        return nullptr;
    }
    // The kSkipped status is set only after the close succeeds, so a failed close stays kFailed.
    if (skipped_ > 0) {
        outcome_.status = kSkipped;
        outcome_.reason = FormatText("%s: written without %d unreadable input%s", o_.output.c_str(), skipped_,
                                     skipped_ == 1 ? "" : "s");
    }
    // The pending output is moved out first, so that resetting the writer closes the stream
    // without deleting the finished temporary file.
    std::unique_ptr<PendingOutput> pending = std::move(writer_->pending);
    writer_.reset();  // closes the file
    return pending;
}

std::string CommitDocument(PendingOutput& pending, const std::string& output, bool syncFolder) {
    try {
        pending.Commit(syncFolder);
    } catch (const std::exception& e) {
        return FailureText(e, output);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// One document from the command line

int Convert(const Options& o, const OutputTarget& target) {
    // Progress is on by default when standard error is a terminal; o.progress overrides that
    // default.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    // Progress on standard error would end up inside a document written there.
    const bool documentOnStderr = target.kind == OutputTarget::Descriptor && target.descriptor == STDERR_FILENO;
    ProgressReporter progress(o.progress.value_or(terminal) && !documentOnStderr);

    const std::vector<PageInput> inputs = PageInputsFor(o);
    std::unique_ptr<DocumentMaker> maker;
    try {
        maker = std::make_unique<DocumentMaker>(o, target, progress, inputs.size());
    } catch (const std::exception& e) {
        Report(FailureText(e, o.output));
        return kFailed;
    }
    // Returning Stop once Take refuses a page ends the page work early.
    MakePages(inputs, PageSettingsFor(o), o.jobs,
              [&](MadePage& page) { return maker->Take(page) ? PageFlow::Next : PageFlow::Stop; });
    std::unique_ptr<PendingOutput> pending = maker->Finish();
    DocumentOutcome outcome = maker->Outcome();
    // Commit runs only when Finish returned a document. A commit failure turns any outcome into
    // kFailed, with the commit's text as the reason.
    if (pending) {
        if (std::string failure = CommitDocument(*pending, o.output); !failure.empty()) {
            outcome.status = kFailed;
            outcome.reason = failure;
        }
    }
    if (outcome.status == kFailed) {
        Report(outcome.reason);
        return kFailed;
    }
    progress.Message(FormatText("%s: %d page%s", o.output.c_str(), outcome.pages, outcome.pages == 1 ? "" : "s"));
    // A document written without some inputs still gets its page-count line; the skipped note
    // follows it, and kSkipped becomes the exit status.
    if (outcome.status == kSkipped) Report(outcome.reason);
    return outcome.status;
}

}  // namespace quirelle
