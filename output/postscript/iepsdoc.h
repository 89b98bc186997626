// The PostScript Level 2 document writer: a DSC 3.0 comment header, one page per image (scaled to
// fit the paper, placed at the top-left corner, image data as ASCII85 text of PackBits, CCITT fax
// or JPEG data) and a trailer. Pages are appended to an open file; the header's page count is
// rewritten in place for every page.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "params/iecompressedimage.h"

#include "params/ioprogress.h"

namespace quirelle {

class ClosedTemporaryFile;
class TStream;
class TMemoryStream;
class TIEBitmap;
class TIOParamsVals;

// State of an open document: where the "%%Pages: " line starts and where the last page ends.
struct PsDocState {
    int64_t PagesLinePos = 0;
    int64_t PageEndPos = 0;
};

// The most pages a document can count in its fixed-width header field.
inline constexpr int32_t kPsMaxPages = 999999;

// Writes the header at the stream's current position; its %%Title line holds PsDocTitle as
// DscText gives it. The stream must be readable, writable and seekable: the page count is read
// back for every page.
// created is the creation date as it is shown (local time).
std::unique_ptr<PsDocState> PsOpenDocument(TStream& stream, TIOParamsVals& params, const std::tm& created);
// A page's image encoded and ready to be written: the lines that set up the image operator, the
// operator, and the image data as ASCII85 text. Encoding needs nothing of the document, so pages
// can be encoded on several threads and written in order.
// Copies share the spooled data.
struct PsPageImage {
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<std::string> Setup;  // the lines before %%BeginData
    std::string Operator;            // "image" or "colorimage"
    std::vector<uint8_t> Data;       // ASCII85 text, its "~>" end included (empty once spooled)
    int64_t DigitCount = 0;          // the ASCII85 digits of Data, the figure %%BeginData gives
    // Where the data is once PsSpoolPageImage moved it out of memory, and its length.
    std::shared_ptr<ClosedTemporaryFile> Spool;
    int64_t SpooledBytes = 0;
};

// Encodes the buffer's image (ie1g or ie24RGB) with the parameter set's coding. Raises
// EIEException for an image without pixels.
PsPageImage PsEncodePageImage(TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress);
// The image of compressed data the page carries unchanged (JPEG data for DCTDecode, CCITT fax
// data for CCITTFaxDecode).
PsPageImage PsPassthroughPageImage(const CompressedImage& image);
// Moves the image's data to a temporary file "iepsimg-XXXXXXXX.tmp" and frees its memory, so that a
// page held until its document is written costs no memory for its pixels. Raises EIEInOutError when
// no temporary file can be created, or the file's error when the data cannot be written; the data
// then stays in memory and no file is left behind. Nothing when the data is spooled already.
void PsSpoolPageImage(PsPageImage& image);
// Writes the image as the next page of a mediaWidth x mediaHeight paper. With quarterTurns
// (clockwise, any integer) the image is drawn turned through the page's matrix, fitted to the
// paper in its turned shape at the top-left corner; its data stays as it is. Raises EIEException,
// writing nothing, when the document already counts 999999 pages; a page that fails part way is
// cut off again.
void PsAppendPageImage(PsDocState& state, TStream& stream, const PsPageImage& image, int32_t mediaWidth,
                       int32_t mediaHeight, int32_t quarterTurns = 0);
// Adds the buffer's image (ie1g or ie24RGB) as the next page. Raises EIEException, writing
// nothing, for an image without pixels or when the document already counts 999999 pages.
void PsAppendPage(PsDocState& state, TStream& stream, TIEBitmap& buffer, TIOParamsVals& params,
                  ProgressRecord& progress);
// Writes the trailer and frees the state; nothing for a null state. The stream stays open.
void PsCloseDocument(std::unique_ptr<PsDocState>& state, TStream& stream);
void PsWriteSinglePage(TStream& stream, TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress);

// Page-level pieces, exposed for the tests.
void PsWritePageBody(TStream& stream, TIEBitmap& buffer, TIOParamsVals& params, int32_t pageHeight, int32_t pageWidth,
                     int32_t pageNumber, ProgressRecord& progress);
int64_t PsEncodeImageData(TMemoryStream& output, TIEBitmap& buffer, TIOParamsVals& params, ProgressRecord& progress);
void WriteTextLine(TStream& stream, const std::string& text);
void CopyStream(TStream& target, TStream& source);
// The text of a DSC comment from UTF-8 text, at most room characters long (room at least 2) and
// 7-bit clean, so that it can neither break the comment's line nor the "%%DocumentData: Clean7Bit"
// promise. Printable ASCII stays as it is (cut to room). Any other text becomes a PostScript
// string, the form DSC gives text that plain characters can not carry: "(", ")" and the backslash
// get a backslash in front, every other byte outside " " .. "~" (line breaks, controls and the
// bytes of UTF-8 characters) becomes a three-digit octal escape; ill-formed UTF-8 is first
// replaced by U+FFFD, and a string that would not fit is cut after the last whole character that
// does.
std::string DscText(std::string_view text, size_t room);
// "ddd mmm dd hh:nn:ss yyyy" in local time with English names.
std::string PsCreationDate(const std::tm& created);

}  // namespace quirelle
