/*
 * Builds the document skeleton and writes a whole file in order. AddIndirect numbers objects by
 * their place in a PdfObjectList, so the list order is both the object numbering and the file
 * order. CreateCatalog must register first so the catalog is object 1, which the trailer's /Root
 * and CreatePagesTree's list.front() rely on. Pages are registered before the pages tree, and the
 * tree then gives each page its Parent. WritePdfHeader, WriteObjects and WriteXrefAndTrailer must
 * run in that order, because the cross-reference table reads the FileOffset values that
 * WriteObjects records.
 */
#include "output/pdf/iepdfdocument.h"

#include <algorithm>

#include "platform/ieexception.h"
#include "platform/ietext.h"

namespace quirelle {

namespace {

// The largest offset a cross-reference entry's 10 digits can hold.
constexpr int64_t kMaxXrefOffset = 9999999999;

}  // namespace

// The line is joined in memory first so the text and its line feed go out in one WriteString call.
void WriteLineLf(TStream& stream, std::string_view text) {
    std::string line(text);
    line += '\n';
    stream.WriteString(line);
}

void WriteRaw(TStream& stream, std::string_view text) {
    stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

// Text already width long or longer comes back unchanged; "1234" padded to 10 with '0' gives
// "0000001234".
std::string LeftPadded(std::string text, size_t width, char character) {
    if (text.size() < width) text.insert(0, width - text.size(), character);
    return text;
}

void AddIndirect(PdfObjectList& list, TIEPDFObject& object) {
    list.push_back(&object);
    // Numbers start at 1 because object 0 is the free head of the cross-reference table; the third
    // object registered gets 3.
    object.ObjectNumber = static_cast<int32_t>(list.size());
}

std::unique_ptr<TIEPDFDictionaryObject> CreateCatalog(PdfObjectList& list) {
    auto catalog = std::make_unique<TIEPDFDictionaryObject>();
    catalog->Add("Type", std::make_unique<TIEPDFNameObject>("Catalog"));
    AddIndirect(list, *catalog);
    return catalog;
}

TIEPDFDictionaryObject& CreatePage(PdfObjectList& list, PdfPageList& pages,
                                   const TIEPDFDictionaryObject* resources, int32_t contentsNumber,
                                   std::unique_ptr<TIEPDFArrayObject> mediaBox) {
    auto page = std::make_unique<TIEPDFDictionaryObject>();
    page->Add("Type", std::make_unique<TIEPDFNameObject>("Page"));
    // With a null resources dictionary the page has no Resources entry at all.
    if (resources) page->Add("Resources", std::make_unique<TIEPDFRefObject>(resources->ObjectNumber, 0));
    page->Add("MediaBox", std::move(mediaBox));
    page->Add("Contents", std::make_unique<TIEPDFRefObject>(contentsNumber, 0));
    // The reference is taken before the move, since pages owns the dictionary afterwards and the
    // unique_ptr is empty.
    TIEPDFDictionaryObject& result = *page;
    pages.push_back(std::move(page));
    AddIndirect(list, result);
    return result;
}

std::unique_ptr<TIEPDFDictionaryObject> CreatePagesTree(PdfObjectList& list, const PdfPageList& pages) {
    auto tree = std::make_unique<TIEPDFDictionaryObject>();
    // The tree is registered before it is filled, so its ObjectNumber is known when each page gets
    // its Parent.
    AddIndirect(list, *tree);
    tree->Add("Type", std::make_unique<TIEPDFNameObject>("Pages"));
    auto kids = std::make_unique<TIEPDFArrayObject>();
    for (const auto& page : pages) {
        kids->Add(std::make_unique<TIEPDFRefObject>(page->ObjectNumber, 0));
        page->Add("Parent", std::make_unique<TIEPDFRefObject>(tree->ObjectNumber, 0));
    }
    tree->Add("Kids", std::move(kids));
    tree->Add("Count", std::make_unique<TIEPDFNumericObject>(static_cast<double>(pages.size())));
    // The cast leaves the catalog untouched when the first registered object is not a dictionary.
    if (auto* catalog = dynamic_cast<TIEPDFDictionaryObject*>(list.front()))
        catalog->Add("Pages", std::make_unique<TIEPDFRefObject>(tree->ObjectNumber, 0));
    return tree;
}

std::unique_ptr<TIEPDFDictionaryObject> CreatePagesTree(PdfObjectList& list, const PdfPageList& pages, size_t maxKids,
                                                        std::vector<std::unique_ptr<TIEPDFDictionaryObject>>& nodes) {
    // Up to maxKids pages still get the one-level tree, with no inner nodes.
    if (pages.size() <= maxKids) return CreatePagesTree(list, pages);
    // The count of inner nodes is pages/maxKids rounded up. With maxKids 8191 and 20000 pages that
    // is 3 nodes, which fits; more than 8191 × 8191 pages would need a third level, so they are
    // refused.
    if (maxKids == 0 || (pages.size() + maxKids - 1) / maxKids > maxKids)
        throw EIEException(FormatText("%zu pages are too many for one document", pages.size()));
    auto ref = [](const TIEPDFObject& object) { return std::make_unique<TIEPDFRefObject>(object.ObjectNumber, 0); };
    auto tree = std::make_unique<TIEPDFDictionaryObject>();
    AddIndirect(list, *tree);
    tree->Add("Type", std::make_unique<TIEPDFNameObject>("Pages"));
    auto kids = std::make_unique<TIEPDFArrayObject>();
    for (size_t first = 0; first < pages.size(); first += maxKids) {
        const size_t end = std::min(pages.size(), first + maxKids);
        auto node = std::make_unique<TIEPDFDictionaryObject>();
        // Inner nodes are numbered after the tree and after every page, because the pages were
        // registered before this call.
        AddIndirect(list, *node);
        node->Add("Type", std::make_unique<TIEPDFNameObject>("Pages"));
        node->Add("Parent", ref(*tree));
        auto nodeKids = std::make_unique<TIEPDFArrayObject>();
        for (size_t i = first; i < end; ++i) {
            nodeKids->Add(ref(*pages[i]));
            // Each page's Parent points at its inner node, not at the root; the root's Count still
            // totals every page.
            pages[i]->Add("Parent", ref(*node));
        }
        node->Add("Kids", std::move(nodeKids));
        node->Add("Count", std::make_unique<TIEPDFNumericObject>(static_cast<double>(end - first)));
        kids->Add(ref(*node));
        nodes.push_back(std::move(node));
    }
    tree->Add("Kids", std::move(kids));
    tree->Add("Count", std::make_unique<TIEPDFNumericObject>(static_cast<double>(pages.size())));
    if (auto* catalog = dynamic_cast<TIEPDFDictionaryObject*>(list.front())) catalog->Add("Pages", ref(*tree));
    return tree;
}

void WritePdfHeader(TStream& stream) {
    WriteLineLf(stream, "%PDF-1.4");
    WriteLineLf(stream, "%\xC8\xD2\xF0\xFE");
}

void WriteObjects(TStream& stream, const PdfObjectList& list) {
    for (TIEPDFObject* object : list) {
        // The start is kept because each object's WriteTo sets its own FileOffset to where its
        // syntax begins, after the "n 0 obj" line; the offset is set again after writing so the
        // table points at the header line.
        const int64_t start = stream.Position();
        WriteLineLf(stream, DecimalText(object->ObjectNumber) + " 0 obj");
        object->WriteTo(stream);
        WriteRaw(stream, "\nendobj\n");
        object->FileOffset = start;
    }
}

void WriteXrefAndTrailer(TStream& stream, const PdfObjectList& list, const TIEPDFObject* info,
                         std::span<const uint8_t> fileId) {
    const int64_t xrefStart = stream.Position();
    // Size counts the free object 0 as well as every registered object.
    const std::string size = DecimalText(static_cast<int64_t>(list.size()) + 1);

    // The table is built in memory (20 bytes an entry) and written at once.
    std::string table = "xref\n0 " + size + "\n0000000000 65535 f \n";
    // Each entry is exactly 20 bytes: 10 offset digits, space, 5 generation digits, space, "n",
    // space, line feed.
    table.reserve(table.size() + 20 * list.size());
    for (const TIEPDFObject* object : list) {
        // An offset still at a negative value, or past ten digits, cannot be written in the
        // fixed-width field.
        if (object->FileOffset < 0 || object->FileOffset > kMaxXrefOffset)
            throw EIEException(FormatText("The offset %lld of PDF object %d does not fit the cross-reference table",
                                        static_cast<long long>(object->FileOffset), object->ObjectNumber));
        // Entries follow list order, which matches object numbers 1..n because AddIndirect
        // numbered them that way.
        table += LeftPadded(DecimalText(object->FileOffset), 10, '0');
        table += " 00000 n \n";
    }
    WriteRaw(stream, table);

    WriteLineLf(stream, "trailer");
    WriteLineLf(stream, "<< /Size " + size);
    // Object 1 is always taken as the root, which holds only when CreateCatalog registered first.
    WriteLineLf(stream, "/Root 1 0 R");
    if (info) WriteLineLf(stream, "/Info " + DecimalText(info->ObjectNumber) + " 0 R");
    if (!fileId.empty()) {
        std::string hex;
        // Each identifier byte becomes two upper-case hex digits, so a 16-byte digest gives 32
        // digits, written twice.
        for (uint8_t b : fileId) hex += FormatText("%02X", b);
        WriteLineLf(stream, "/ID [<" + hex + "> <" + hex + ">]");
    }
    WriteLineLf(stream, ">>");
    WriteLineLf(stream, "startxref");
    WriteLineLf(stream, DecimalText(xrefStart));
    WriteLineLf(stream, "%%EOF");
}

}  // namespace quirelle
