// The PDF image-page writer: each image becomes an image XObject on a page of its own, scaled to
// fit the paper and placed at the top-left corner. The document is built as objects in memory
// (image data spooled to temporary files) and written in one pass when it is closed, with an Info
// dictionary from the parameter set.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "params/iecompressedimage.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "params/ocrtext.h"
#include "output/pdf/iepdfa.h"
#include "output/pdf/iepdfdocument.h"
#include "output/pdf/iepdfobjects.h"
#include "output/pdf/iepdftext.h"

namespace quirelle {

class TStream;
class TIEBitmap;

// An open PDF document. Object numbers: catalog 1, resources 2, then for page k its image 3k,
// its content stream 3k + 1 and its page dictionary 3k + 2; at close the pages tree and the Info
// dictionary. A PDF/A document also gets the press profile before its first CMYK image, a further
// resources dictionary before every 4095th page after the first, and at close the inner nodes of
// the pages tree (past 8191 pages), its metadata stream and the sRGB profile of its output
// intent. A document with a text layer gets the objects of its font at close, after the Info
// dictionary.
struct PdfDocState {
    PdfConformance Conformance = PdfConformance::Plain;
    PdfObjectList Objects;
    PdfPageList Pages;
    // Shared with the pages that hold them: a page kept until its document is written keeps its
    // image when a write fails, for the next try.
    std::vector<std::shared_ptr<TIEPDFStreamObject>> Images;
    std::vector<std::unique_ptr<TIEPDFStreamObject>> Contents;
    std::unique_ptr<TIEPDFDictionaryObject> Resources;
    std::unique_ptr<TIEPDFDictionaryObject> Catalog;
    std::unique_ptr<TIEPDFDictionaryObject> PagesTree;
    std::unique_ptr<TIEPDFDictionaryObject> Info;
    TIEPDFDictionaryObject* XObjects = nullptr;  // the resources' XObject dictionary
    // PDF/A only.
    std::unique_ptr<TIEPDFStreamObject> PressProfile;  // the ICC profile of CMYK images
    // Resources shared by the pages after each kPdfAMaxDictionaryEntries pages (XObjects points
    // into the last), and the pages tree's inner nodes when there are more than
    // kPdfAMaxArrayItems pages.
    std::vector<std::unique_ptr<TIEPDFDictionaryObject>> MoreResources;
    std::vector<std::unique_ptr<TIEPDFDictionaryObject>> PageNodes;
    std::unique_ptr<TIEPDFStreamObject> Metadata;       // the XMP packet
    std::unique_ptr<TIEPDFStreamObject> OutputProfile;  // the output intent's sRGB profile
    // The text layer: whether a page has one, and the font every such page uses.
    bool HasText = false;
    std::optional<PdfTextFont> TextFont;
};

// An image XObject ready to become a page: its dictionary complete, its data spooled to a
// temporary file. Encoding it needs nothing of the document, so pages can be encoded on several
// threads and appended in order. Copies share the one stream object (and its spooled data).
struct PdfPageImage {
    int32_t Width = 0;
    int32_t Height = 0;
    std::shared_ptr<TIEPDFStreamObject> Stream;
};

std::unique_ptr<PdfDocState> PdfOpenDocument(PdfConformance conformance = PdfConformance::Plain);
// Encodes the buffer's image (ie1g or ie24RGB) with the parameter set's coding (PdfImageCoding, a
// PdfCoding of params/iecodings.h). Raises
// EIEException for an image without pixels.
PdfPageImage PdfEncodePageImage(TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress);
// The image of compressed data that goes into the document unchanged. With the file the data
// came from (and its place there known), the data is copied from that file when the document is
// written instead of being held until then.
PdfPageImage PdfPassthroughPageImage(CompressedImage image, const std::filesystem::path& sourceFile = {});
// Adds the image as the next page of a mediaWidth x mediaHeight paper, scaled to fit and placed
// at the top-left corner. With quarterTurns (clockwise, any integer) the image is drawn turned
// through the page's matrix, fitted to the paper in its turned shape; its data stays as it is. A
// failure leaves the document as it was. In a PDF/A document an image PDF/A-1 forbids (LZW data,
// transparency, Interpolate) is refused with EIEException, and CMYK images are put in the press
// profile's ICCBased colour space.
// With words, the page also gets their invisible text layer (output/pdf/iepdftext.h), drawn
// through the image's own matrix (turned with it); its content stream then holds both and is
// Flate-compressed.
void PdfAppendPageImage(PdfDocState& state, PdfPageImage image, int32_t mediaWidth, int32_t mediaHeight,
                        const PageText& text = {}, int32_t quarterTurns = 0);
// The content stream that draws image "/lm<n>" on a mediaWidth x mediaHeight paper: scaled to fit
// in its turned shape, at the top-left corner.
std::string PdfPageContent(int32_t imageWidth, int32_t imageHeight, int32_t mediaWidth, int32_t mediaHeight,
                           int32_t quarterTurns, const std::string& imageName);
// Adds the buffer's image (ie1g or ie24RGB) as the next page: PdfEncodePageImage and
// PdfAppendPageImage. Raises EIEException, adding nothing, for an image without pixels.
void PdfAppendImagePage(PdfDocState& state, TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress);
// Writes the whole file and releases the state and its temporary files, also when writing fails
// (the error then reaches the caller). Nothing for a null state. The Info entries that are set are
// written as text strings from their UTF-8 (PdfTextString). A PDF/A document also gets its XMP
// packet, its output intent and a file identifier (PdfFileId).
// created is the creation date as it is shown (local time); it is the modification date too.
void PdfCloseDocument(std::unique_ptr<PdfDocState>& state, TStream& stream, TIOParamsVals& params,
                      const std::tm& created);
void PdfCloseDocument(std::unique_ptr<PdfDocState>& state, TStream& stream, const PdfDocumentInfo& info);
// A document of one page, to the standard params.PdfStandard names.
void PdfWriteSinglePage(TStream& stream, TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress);

// The file identifier of a document about to be written: a digest of its XMP packet (which holds
// every Info text and both dates), of every page's content stream and of every image's
// DataSample. The same pages, texts and dates give the same identifier; nothing is read back from
// spooled data.
std::array<uint8_t, 16> PdfFileId(const PdfDocState& state, const PdfDocumentInfo& info);

}  // namespace quirelle
