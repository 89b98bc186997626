// The PDF image-page writer: each image becomes an image XObject on a page of its own, scaled to
// fit the paper and placed at the top-left corner. The document is built as objects in memory
// (image data spooled to temporary files) and written in one pass when it is closed, with an Info
// dictionary from the parameter set.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "params/iecompressedimage.h"
#include "params/ioprogress.h"
#include "output/pdf/iepdfdocument.h"
#include "output/pdf/iepdfobjects.h"

namespace quirelle {

class TStream;
class TIEBitmap;
class TIOParamsVals;

// An open PDF document. Object numbers: catalog 1, resources 2, then for page k its image 3k,
// its content stream 3k + 1 and its page dictionary 3k + 2; at close the pages tree and the Info
// dictionary.
struct PdfDocState {
    PdfObjectList Objects;
    PdfPageList Pages;
    std::vector<std::unique_ptr<TIEPDFStreamObject>> Images;
    std::vector<std::unique_ptr<TIEPDFStreamObject>> Contents;
    std::unique_ptr<TIEPDFDictionaryObject> Resources;
    std::unique_ptr<TIEPDFDictionaryObject> Catalog;
    std::unique_ptr<TIEPDFDictionaryObject> PagesTree;
    std::unique_ptr<TIEPDFDictionaryObject> Info;
    TIEPDFDictionaryObject* XObjects = nullptr;  // the resources' XObject dictionary
};

// An image XObject ready to become a page: its dictionary complete, its data spooled to a
// temporary file. Encoding it needs nothing of the document, so pages can be encoded on several
// threads and appended in order.
struct PdfPageImage {
    int32_t Width = 0;
    int32_t Height = 0;
    std::unique_ptr<TIEPDFStreamObject> Stream;
};

std::unique_ptr<PdfDocState> PdfOpenDocument();
// Encodes the buffer's image (ie1g or ie24RGB) with the parameter set's coding (PdfImageCoding, a
// PdfCoding of params/iecodings.h). Raises
// EIEException for an image without pixels.
PdfPageImage PdfEncodePageImage(TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress);
// The image of compressed data that goes into the document unchanged. With the file the data
// came from (and its place there known), the data is copied from that file when the document is
// written instead of being held until then.
PdfPageImage PdfPassthroughPageImage(CompressedImage image, const std::filesystem::path& sourceFile = {});
// Adds the image as the next page of a mediaWidth x mediaHeight paper, scaled to fit and placed
// at the top-left corner. A failure leaves the document as it was.
void PdfAppendPageImage(PdfDocState& state, PdfPageImage image, int32_t mediaWidth, int32_t mediaHeight);
// Adds the buffer's image (ie1g or ie24RGB) as the next page: PdfEncodePageImage and
// PdfAppendPageImage. Raises EIEException, adding nothing, for an image without pixels.
void PdfAppendImagePage(PdfDocState& state, TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress);
// Writes the whole file and releases the state and its temporary files, also when writing fails
// (the error then reaches the caller). Nothing for a null state. The Info entries that are set are
// written as text strings from their UTF-8 (PdfTextString).
// created is the creation date as it is shown (local time).
void PdfCloseDocument(std::unique_ptr<PdfDocState>& state, TStream& stream, TIOParamsVals& params,
                      const std::tm& created);
void PdfWriteSinglePage(TStream& stream, TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress);

// "D:yyyymmddhhmmss" in local time.
std::string PdfCreationDate(const std::tm& created);

}  // namespace quirelle
