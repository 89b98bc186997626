/*
 * Tests TImageIO's PostScript and PDF output: multi-page documents opened with a Begin call,
 * extended page by page and finished by an End call, plus one-shot saves to a file or a stream. A
 * document is completed by End, by beginning another document or by destroying the object, and Add
 * or End without an open document does nothing. File creation and write failures raise
 * EIEFileError with the system's reason and leave no document open. With an external buffer and a
 * windowed view, saves run on a worker thread and post their notices through the main message
 * queue. A final test writes pages with quarter turns and checks them by rendering with
 * Ghostscript.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "image/ieutils.h"
#include "io/iepage.h"
#include "io/imageio.h"
#include "params/iepagefit.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::ReadFileBytes;
using test::ScratchDir;

// Reads the whole file as text, so searches see the raw PostScript including its CRLF line ends.
std::string FileText(const std::filesystem::path& p) {
    const auto bytes = ReadFileBytes(p);
    return std::string(bytes.begin(), bytes.end());
}

int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    // Counts matches that don't overlap, since the search restarts just past each match.
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// The first page is added with the default media, which gives the 594 x 841 bounding box and the
// "0 842 translate"; the second page sees the 612 x 792 set after it, which shows that the
// parameters are read again for each page rather than once at Begin.
TEST(PsDocuments, BeginAddEndWritesEveryPageWithTheCurrentSettings) {
    ScratchDir dir;
    TImageIO io;
    const auto path = dir / "out.ps";
    io.BeginPsDocument(path);
    EXPECT_TRUE(io.PsDocumentOpen());
    io.Bitmap()->Allocate(10, 10, ie1g);
    io.Bitmap()->Fill(255);
    io.Params().PsImageCoding = 0;
    io.AddPsPage();
    io.Params().PsMediaWidth = 612;  // read again for every page
    io.Params().PsMediaHeight = 792;
    io.AddPsPage();
    io.EndPsDocument();
    EXPECT_FALSE(io.PsDocumentOpen());
    const std::string text = FileText(path);
    // The page count line is matched with its trailing spaces as written to the file.
    EXPECT_NE(text.find("%%Pages: 2     "), std::string::npos);
    EXPECT_NE(text.find("%%BoundingBox: 0 0 594 841"), std::string::npos);
    EXPECT_NE(text.find("0 842 translate"), std::string::npos);
    EXPECT_NE(text.find("0 792 translate"), std::string::npos);
    // The last 7 bytes are "%%EOF" plus CR LF.
    EXPECT_EQ(text.substr(text.size() - 7), "%%EOF\r\n");
}

TEST(PsDocuments, AddAndEndWithoutBeginDoNothing) {
    TImageIO io;
    io.Bitmap()->Allocate(4, 4, ie8g);
    io.AddPsPage();
    io.EndPsDocument();
    // Had AddPsPage run, the bitmap could have been prepared for output; an unchanged 8-bit gray
    // format shows that nothing touched it.
    EXPECT_EQ(io.Bitmap()->Format(), ie8g);  // not even prepared
}

TEST(PsDocuments, CreationFailureRaisesTheMessageAndLeavesNothingOpen) {
    ScratchDir dir;
    TImageIO io;
    // The parent directory doesn't exist, so creating the file fails with the system's "No such
    // file or directory".
    const auto path = dir.Path() / "missing" / "x.ps";
    try {
        io.BeginPsDocument(path);
        ADD_FAILURE() << "no error";
    } catch (const EIEException& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + path.string() + "\". No such file or directory");
    }
    EXPECT_FALSE(io.PsDocumentOpen());
    // A failing one-shot save must leave SourcePath and FormatId as they were; they are only set
    // after a successful save, as the single-page test below shows.
    io.Params().SourcePath = "before";
    io.Params().FormatId = 3;
    EXPECT_THROW(io.SavePsToFile(path), EIEFileError);
    EXPECT_EQ(io.Params().SourcePath, "before");
    EXPECT_EQ(io.Params().FormatId, 3);
}

// Creating a new document only: whatever already has the name (a file, a pipe, a link, even a
// dangling one) is refused with the system's reason and left exactly as it was.
TEST(PsDocuments, ANewDocumentNeverOverwritesOrFollowsWhatIsThere) {
    // With OpenCreateNew, a regular file, a named pipe and a dangling symlink are each refused
    // with "File exists" for both PDF and PostScript. Afterwards the file keeps its bytes, the
    // pipe and the link are still there, and the link's target was never created, so the link
    // wasn't followed.
    ScratchDir dir;
    test::WriteFileBytes(dir / "file.pdf", {'o', 'l', 'd'});
    ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "target.pdf", dir / "dangling.pdf");
    for (const char* name : {"file.pdf", "pipe.pdf", "dangling.pdf"}) {
        for (const bool pdf : {true, false}) {
            TImageIO io;
            const auto path = dir / name;
            try {
                if (pdf)
                    io.BeginPdfDocument(path, OpenCreateNew);
                else
                    io.BeginPsDocument(path, OpenCreateNew);
                ADD_FAILURE() << name << ": no error";
            } catch (const EIEFileError& e) {
                EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + path.string() + "\". File exists");
            }
            EXPECT_FALSE(io.PdfDocumentOpen() || io.PsDocumentOpen()) << name;
        }
    }
    EXPECT_EQ(ReadFileBytes(dir / "file.pdf"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe.pdf"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.pdf"));
    EXPECT_FALSE(std::filesystem::exists(dir / "target.pdf"));
    TImageIO io;
    io.BeginPsDocument(dir / "new.ps", OpenCreateNew);
    io.EndPsDocument();
    EXPECT_EQ(CountOf(FileText(dir / "new.ps"), "%%EOF"), 1);
}

// Beginning second.ps first finishes first.ps with its one page and a single %%EOF; the second
// document gets no pages and is ended normally.
TEST(PsDocuments, BeginningASecondDocumentCompletesTheFirst) {
    ScratchDir dir;
    TImageIO io;
    io.Bitmap()->Allocate(8, 8, ie1g);
    io.BeginPsDocument(dir / "first.ps");
    io.AddPsPage();
    io.BeginPsDocument(dir / "second.ps");
    io.EndPsDocument();
    EXPECT_NE(FileText(dir / "first.ps").find("%%Pages: 1     "), std::string::npos);
    EXPECT_EQ(CountOf(FileText(dir / "first.ps"), "%%EOF"), 1);
    EXPECT_EQ(CountOf(FileText(dir / "second.ps"), "%%EOF"), 1);
}

// The object is destroyed inside this block with the document still open, and destruction writes
// the trailer: the 18 bytes "%%Trailer" CR LF "%%EOF" CR LF end the file.
TEST(PsDocuments, DestroyingTheObjectCompletesTheOpenDocument) {
    ScratchDir dir;
    {
        TImageIO io;
        io.Bitmap()->Allocate(8, 8, ie1g);
        io.BeginPsDocument(dir / "open.ps");
        io.AddPsPage();
    }
    const std::string text = FileText(dir / "open.ps");
    EXPECT_NE(text.find("%%Pages: 1     "), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 18), "%%Trailer\r\n%%EOF\r\n");
}

TEST(PsDocuments, SinglePageSaveSetsSourcePathAndFormatIdAndReportsFinish) {
    ScratchDir dir;
    TImageIO io;
    io.Bitmap()->Allocate(8, 8, ie24RGB);
    std::vector<int32_t> progress;
    int finished = 0;
    io.OnProgress = [&](TImageIO*, int32_t p) { progress.push_back(p); };
    io.OnFinishWork = [&](TImageIO* sender) {
        EXPECT_EQ(sender, &io);
        ++finished;
    };
    // A pending cancel request set before the save is cleared by it, so it doesn't stop this save.
    io.CancelRequested = 1;
    io.SavePsToFile(dir / "one.ps");
    // 17 is the format id that a PostScript save records.
    EXPECT_EQ(io.Params().FormatId, 17);
    EXPECT_EQ(io.Params().SourcePath, dir / "one.ps");
    EXPECT_EQ(io.CancelRequested, 0);
    EXPECT_EQ(finished, 1);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);

    TMemoryStream memory;
    // Saving to a stream also fires OnFinishWork, which brings the count to 2.
    io.SavePsToStream(memory);
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(std::string(memory.Bytes().begin(), memory.Bytes().begin() + 14), "%!PS-Adobe-3.0");
}

TEST(PsDocuments, AFullDiskRaisesTheSystemsReason) {
    // /dev/full opens normally but every write fails with ENOSPC, which exposes the error path of
    // each save without filling a real disk.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TImageIO io;
    io.Bitmap()->Allocate(64, 64, ie24RGB);
    // Loops over pointers to both save methods so that PostScript and PDF are held to the same
    // message.
    for (auto save : {&TImageIO::SavePsToFile, &TImageIO::SavePdfToFile}) {
        try {
            (io.*save)("/dev/full");
            ADD_FAILURE() << "no error";
        } catch (const EIEFileError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot write to file \"/dev/full\". No space left on device");
        }
        EXPECT_TRUE(std::filesystem::exists("/dev/full"));  // a device is never removed
    }
    // BeginPsDocument writes its header at once, so it fails here and leaves no document open.
    // BeginPdfDocument writes nothing until EndPdfDocument, where the failure surfaces; the
    // document is closed afterwards anyway.
    EXPECT_THROW(io.BeginPsDocument("/dev/full"), EIEFileError);  // the header is written at once
    EXPECT_FALSE(io.PsDocumentOpen());
    io.BeginPdfDocument("/dev/full");  // nothing is written before the end
    io.AddPdfPage();
    EXPECT_THROW(io.EndPdfDocument(), EIEFileError);
    EXPECT_FALSE(io.PdfDocumentOpen());
}

TEST(PsDocuments, SinglePageSaveOfAnEmptyImageFailsAndLeavesNoFile) {
    ScratchDir dir;
    TImageIO io;
    // The image was never allocated, so the save raises, no file is left behind and the PostScript
    // format id is not recorded.
    EXPECT_THROW(io.SavePsToFile(dir / "empty.ps"), EIEException);
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.ps"));
    EXPECT_NE(io.Params().FormatId, 17);
}

// A view that sits in a window: background notices go through the message queue.
class WindowedView : public IImageViewLink {
public:
    void BeginUpdate() override {}
    void EndUpdate() override {}
    void SetDpiX(int32_t) override {}
    void SetDpiY(int32_t) override {}
    bool HasParentWindow() override { return true; }
};

TEST(Workers, BackgroundSavesPostTheirNoticesToTheViewThread) {
    ScratchDir dir;
    WindowedView view;
    // Passing an external buffer and a view lets RunInBackground take effect; the test below
    // without a view shows work staying on the calling thread.
    TIEBitmap buffer(40, ie24RGB, 40);
    TImageIO io(&buffer, &view);
    io.RunInBackground = true;
    std::atomic<int> finishedOnCaller{0};
    const std::thread::id caller = std::this_thread::get_id();
    // Each callback checks that it runs on the test's thread, which holds only if it came through
    // the message queue.
    io.OnFinishWork = [&](TImageIO*) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        ++finishedOnCaller;
    };
    io.OnProgress = [&](TImageIO*, int32_t) { EXPECT_EQ(std::this_thread::get_id(), caller); };
    io.SavePsToFile(dir / "bg.ps");
    // Waits for the worker to finish; the notices it posted stay queued until Drain delivers them
    // on this thread.
    io.WaitForWorkers(false);
    EXPECT_EQ(io.WorkerCount(), 0);
    EXPECT_EQ(finishedOnCaller, 0);  // posted, not yet delivered
    EXPECT_GT(MainMessageQueue().Drain(), 0);
    EXPECT_EQ(finishedOnCaller, 1);
    EXPECT_EQ(io.Params().FormatId, 17);
    EXPECT_NE(FileText(dir / "bg.ps").find("%%EOF"), std::string::npos);
}

TEST(Workers, AnErrorInAWorkerSetsTheCancelFlag) {
    ScratchDir dir;
    WindowedView view;
    TIEBitmap buffer(4, ie24RGB, 4);
    TImageIO io(&buffer, &view);
    io.RunInBackground = true;
    // The missing directory makes the save fail on the worker; the error isn't raised to the
    // caller, and CancelRequested records it instead.
    io.SavePsToFile(dir.Path() / "missing" / "x.ps");
    io.WaitForWorkers(false);
    EXPECT_EQ(io.CancelRequested, 1);
    // Drains the queued notices so they don't reach later tests.
    MainMessageQueue().Drain();
}

TEST(Workers, WithoutAViewTheWorkRunsOnTheCallingThread) {
    ScratchDir dir;
    TImageIO io;
    io.RunInBackground = true;  // an object with its own buffer never uses workers
    io.Bitmap()->Allocate(4, 4, ie1g);
    io.SavePsToFile(dir / "direct.ps");
    EXPECT_EQ(io.Params().FormatId, 17);
    // No notice was queued, so every callback ran directly during the save.
    EXPECT_EQ(MainMessageQueue().Pending(), 0u);
}

TEST(Workers, NoticesForADestroyedObjectAreDropped) {
    ScratchDir dir;
    WindowedView view;
    TIEBitmap buffer(4, ie24RGB, 4);
    int delivered = 0;
    {
        TImageIO io(&buffer, &view);
        io.RunInBackground = true;
        io.OnFinishWork = [&](TImageIO*) { ++delivered; };
        // The destructor at the end of this block waits for the worker to finish, and the notices
        // it posted stay in the queue.
        io.SavePsToFile(dir / "gone.ps");
    }  // destruction waits for the worker
    MainMessageQueue().Drain();
    // The notices for the destroyed object are dropped when drained, so its callback never runs.
    EXPECT_EQ(delivered, 0);
}

// A page turned by its QuarterTurns is drawn through the page's matrix, fitted to the paper in its
// turned shape at the top-left corner, without coding its image again; the same finished page
// (its data shared and spooled) can go into a second document, as after a failed write.
TEST(FinishedPages, TurnedPagesAreDrawnThroughTheirMatrix) {
    // Quadrants: red top left, green top right, blue bottom left, black bottom right.
    const BgrColor quadrant[2][2] = {{{0, 0, 255}, {0, 255, 0}}, {{255, 0, 0}, {0, 0, 0}}};
    TIEBitmap bitmap;
    bitmap.Allocate(30, 20, ie24RGB);
    for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 30; ++x) {
            // y / 10 and x / 15 split the 30 x 20 image into four equal quadrants; the colours are
            // stored blue, green, red.
            const BgrColor c = quadrant[y / 10][x / 15];
            uint8_t* p = bitmap.RowAddress(y) + 3 * x;
            p[0] = c.b, p[1] = c.g, p[2] = c.r;
        }
    // Besides 0 to 3 the list has -1 and 6, which QuarterTurnsOf maps into the range used below.
    const std::vector<int32_t> turns = {0, 1, 2, 3, -1, 6};
    for (const bool pdf : {true, false}) {
        SCOPED_TRACE(pdf ? "PDF" : "PostScript");
        TIOParamsVals params;
        PageSource source = PageSource::Image("quadrants", bitmap, params);
        PageOptions options;
        options.Document = pdf ? DocumentKind::Pdf : DocumentKind::PostScript;
        options.Coding = {false, PdfCoding::Flate, PsCoding::RunLength};
        PageResult made = MakePage(source, options);
        ASSERT_TRUE(made) << made.Failure->Text;
        // After spooling, the PostScript page holds no image data in memory, yet it can still be
        // added to two documents.
        SpoolPageData(*made.Page);
        if (!pdf) {
            EXPECT_TRUE(made.Page->PostScript->Data.empty());
        }
        ScratchDir dir;
        for (const char* name : {"first", "second"}) {
            const auto path = dir / (std::string(name) + (pdf ? ".pdf" : ".ps"));
            TImageIO io;
            if (pdf)
                io.BeginPdfDocument(path);
            else
                io.BeginPsDocument(path);
            for (int32_t t : turns) {
                // Each turn gets its own copy of the finished page, so setting QuarterTurns
                // doesn't change the shared page.
                FinishedPage page = *made.Page;
                page.QuarterTurns = t;
                io.AddFinishedPage(page);
            }
            if (pdf)
                io.EndPdfDocument();
            else
                io.EndPsDocument();
            // The skip comes after the first document is written, so document writing is still
            // exercised without Ghostscript.
            if (!test::HaveProgram("gs")) GTEST_SKIP() << "Ghostscript is not installed";
            std::string log;
            const auto pages = test::RenderWithGhostscript(path, 595, 842, 72, &log);
            ASSERT_EQ(pages.size(), turns.size()) << log;
            for (size_t i = 0; i < pages.size(); ++i) {
                const int32_t t = QuarterTurnsOf(turns[i]);
                int32_t sw = 0, sh = 0;
                // Odd turns swap the image's sides before fitting: a turn of 1 fits a 20 x 30
                // picture to the 595 x 842 page, giving the size sw x sh it occupies from the
                // top-left corner.
                FitImageToPage(t % 2 ? 20 : 30, t % 2 ? 30 : 20, 595, 842, sw, sh);
                for (int qy = 0; qy < 2; ++qy)
                    for (int qx = 0; qx < 2; ++qx) {
                        // Maps the quadrant seen on the page back to the one it came from in the
                        // image; for one quarter turn, page quadrant (qx, qy) shows image quadrant
                        // (qy, 1 - qx).
                        int ox = qx, oy = qy;  // the quadrant of the image as it was
                        if (t == 1) ox = qy, oy = 1 - qx;
                        if (t == 2) ox = 1 - qx, oy = 1 - qy;
                        if (t == 3) ox = 1 - qy, oy = qx;
                        const BgrColor want = quadrant[oy][ox];
                        // Samples the centre of each quadrant of the fitted area, for example (sw
                        // / 4, sh / 4) for the top-left one; the rendered pixels are read in red,
                        // green, blue order, within a tolerance of 8 per channel.
                        const uint8_t* got = pages[i].At((2 * qx + 1) * sw / 4, (2 * qy + 1) * sh / 4);
                        EXPECT_TRUE(std::abs(got[0] - want.r) < 8 && std::abs(got[1] - want.g) < 8 &&
                                    std::abs(got[2] - want.b) < 8)
                            << name << " page " << i + 1 << " (turns " << turns[i] << ") quadrant " << qx << "," << qy;
                    }
                // Outside the fitted picture the paper is white.
                if (sh + 4 < 842) {
                    EXPECT_EQ(pages[i].At(4, sh + 4)[0], 255) << name << " page " << i + 1;
                }
                if (sw + 4 < 595) {
                    EXPECT_EQ(pages[i].At(sw + 4, 4)[0], 255) << name << " page " << i + 1;
                }
            }
            // The image itself is never coded again: every page shows the one 30 x 20 picture.
            if (pdf && test::HaveProgram("pdfimages")) {
                EXPECT_EQ(test::PdfImageSizes(path), std::vector<std::string>(turns.size(), "30x20"));
            }
        }
    }
}

}  // namespace
}  // namespace quirelle
