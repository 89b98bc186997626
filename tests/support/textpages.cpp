/*
 * Draws text pages with a Python script, reads where it put each word, and scores the text found
 * on those pages. MatchWords pairs drawn and found words by a longest common subsequence of their
 * texts. WordAccuracy and LargestBoxError both measure over those pairs. PdfWords gives the found
 * words of a PDF from pdftotext's bounding-box output.
 */
#include "tests/support/textpages.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle::test {

bool RenderTextPages(const std::filesystem::path& folder, const std::vector<std::string>& recipes) {
    // Each recipe is quoted as a separate argument, and any nonzero exit of the script counts as
    // failure.
    std::string command = "/usr/bin/python3 " + ShellQuote((SourceDir() / "tests/support/text_pages.py").string()) +
                          ' ' + ShellQuote(folder.string());
    for (const std::string& recipe : recipes) command += ' ' + ShellQuote(recipe);
    return RunCommand(command) == 0;
}

TextPageTruth ReadTextPageTruth(const std::filesystem::path& file) {
    TextPageTruth truth;
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return truth;
    // The first line holds the page width and height. Each later line holds a box's left, top,
    // right and bottom, one blank, and then the text. Lines without text are dropped, and a
    // missing file gives zero sizes and no words.
    std::istringstream(line) >> truth.width >> truth.height;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        PlacedWord word;
        fields >> word.left >> word.top >> word.right >> word.bottom;
        // Skips the single blank after bottom, so the text keeps any blanks of its own.
        fields.ignore(1);
        std::getline(fields, word.text);
        if (!word.text.empty()) truth.words.push_back(word);
    }
    return truth;
}

std::vector<std::pair<size_t, size_t>> MatchWords(const std::vector<PlacedWord>& drawn,
                                                  const std::vector<PlacedWord>& found) {
    const size_t n = drawn.size(), m = found.size();
    // table[i][j] holds the length of the longest common subsequence of drawn from i and found
    // from j. It is filled from the ends back, and row n and column m stay 0.
    std::vector<std::vector<uint16_t>> table(n + 1, std::vector<uint16_t>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            table[i][j] =
                drawn[i].text == found[j].text ? table[i + 1][j + 1] + 1 : std::max(table[i + 1][j], table[i][j + 1]);
    std::vector<std::pair<size_t, size_t>> pairs;
    // Walks the table from the start. Equal texts pair up; otherwise the side whose skip keeps the
    // longer subsequence advances, with drawn advancing on a tie. Drawn a b c against found a c
    // first gives (0,0). Then b and c differ, and table[2][1] = 1 beats table[1][2] = 0, so drawn
    // advances. That gives (2,1).
    for (size_t i = 0, j = 0; i < n && j < m;) {
        if (drawn[i].text == found[j].text) {
            pairs.emplace_back(i++, j++);
        } else if (table[i + 1][j] >= table[i][j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
    return pairs;
}

double WordAccuracy(const std::vector<PlacedWord>& drawn, const std::vector<PlacedWord>& found) {
    // No drawn words gives 0, and 2 matched words out of 3 drawn gives 0.667.
    return drawn.empty() ? 0 : static_cast<double>(MatchWords(drawn, found).size()) / static_cast<double>(drawn.size());
}

double LargestBoxError(const std::vector<PlacedWord>& drawn, const std::vector<PlacedWord>& found, double scaleX,
                       double scaleY) {
    double largest = 0;
    // The scales bring drawn boxes into the units of the found boxes: a drawn left of 1000 at
    // scale 0.24, against a found left of 241.5, is an error of 1.5. No matched pairs gives 0.
    for (const auto& [i, j] : MatchWords(drawn, found)) {
        const PlacedWord &d = drawn[i], &f = found[j];
        for (double error : {d.left * scaleX - f.left, d.top * scaleY - f.top, d.right * scaleX - f.right,
                             d.bottom * scaleY - f.bottom})
            largest = std::max(largest, std::abs(error));
    }
    return largest;
}

namespace {

std::string HtmlUnescape(std::string text) {
    static const std::pair<const char*, const char*> kEntities[] = {{"&lt;", "<"},   {"&gt;", ">"},  {"&quot;", "\""},
                                                                    {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
    // &amp; comes last, so an ampersand it yields is not read as the start of an earlier entity,
    // as in &amp;lt;.
    for (const auto& [entity, character] : kEntities)
        for (size_t at; (at = text.find(entity)) != std::string::npos;)
            text.replace(at, std::strlen(entity), character);
    return text;
}

}  // namespace

std::vector<std::vector<PlacedWord>> PdfWords(const std::filesystem::path& pdf) {
    std::string output;
    // pdftotext writes its XHTML to standard output through -. Its standard error is discarded, so
    // RunCommand captures only the page text.
    if (RunCommand("pdftotext -bbox " + ShellQuote(pdf.string()) + " - 2>/dev/null", &output) != 0) return {};
    std::vector<std::vector<PlacedWord>> pages;
    static const std::regex word(
        R"re(<word xMin="([-0-9.]+)" yMin="([-0-9.]+)" xMax="([-0-9.]+)" yMax="([-0-9.]+)">([^<]*)</word>)re");
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Each line holding a page element starts a new page. A word line before any page is
        // ignored, and each line yields at most its first word element.
        if (line.find("<page ") != std::string::npos) pages.emplace_back();
        std::smatch m;
        if (!pages.empty() && std::regex_search(line, m, word))
            pages.back().push_back(
                {std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), HtmlUnescape(m[5].str())});
    }
    return pages;
}

}  // namespace quirelle::test
