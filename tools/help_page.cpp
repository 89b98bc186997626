// Writes the help page from its template, listing the image formats the engine reads as its
// format table says: help_page TEMPLATE OUTPUT.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "io/ieengine.h"
#include "io/ieformattable.h"

namespace {

std::string Html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quirelle;
    if (argc != 3) {
        std::fprintf(stderr, "usage: help_page TEMPLATE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    std::string page = text.str();
    InitializeEngine();
    std::string list = "<ul>\n";
    for (const FormatRow* row : ReadableFormatRows()) {
        const std::string extensions = ExtensionsText(*row);
        list += "  <li><b>" + Html(row->Description) + "</b>";
        if (!extensions.empty()) list += " (" + Html(extensions) + ")";
        if (*row->Notes) list += ": " + Html(row->Notes);
        list += "</li>\n";
    }
    list += "</ul>";
    const std::string mark = "@READABLE_FORMATS@";
    const size_t at = page.find(mark);
    if (!in || at == std::string::npos) {
        std::fprintf(stderr, "help_page: %s has no %s\n", argv[1], mark.c_str());
        return 1;
    }
    page.replace(at, mark.size(), list);
    std::ofstream out(argv[2], std::ios::binary);
    out << page;
    return out ? 0 : 1;
}
