// Writes the help page from its template, listing the image formats the engine reads as its
// format table says, and quirelle-convert's options as its option table says (the JSON lines of
// quirelle-convert --list-options): help_page TEMPLATE OUTPUT [OPTIONS].
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "io/ieengine.h"
#include "io/ieformattable.h"

namespace {

// Escapes only &, < and >, which is enough for element text. Quotes are left as they are, so the
// result does not suit attribute values.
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

// The table of quirelle-convert's options, one row per option of its option table.
std::string OptionsTable(std::istream& lines) {
    // Each JSON line becomes one row. For example, name "output", letter "o", value "required" and
    // placeholder "FILE" give "-o, --output FILE"; value "optional" gives "--output[=FILE]". A
    // malformed line or a missing name throws, and nothing here catches it.
    std::string table = "<table>\n  <tr><th>Option</th><th>What it does</th></tr>\n";
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const nlohmann::json row = nlohmann::json::parse(line);
        std::string option = "--" + row.at("name").get<std::string>();
        if (row.contains("letter") && row["letter"].is_string())
            option = "-" + row["letter"].get<std::string>() + ", " + option;
        const std::string value = row.value("value", "none");
        const std::string placeholder = row.value("placeholder", "");
        if (value == "required") option += " " + placeholder;
        if (value == "optional") option += "[=" + placeholder + "]";
        std::string help = Html(row.value("help", ""));
        if (row.contains("choices") && row["choices"].is_array()) {
            std::string choices;
            for (const auto& c : row["choices"]) choices += (choices.empty() ? "" : ", ") + c.get<std::string>();
            help += " (" + Html(choices) + ")";
        }
        table += "  <tr><td><code>" + Html(option) + "</code></td><td>" + help + "</td></tr>\n";
    }
    return table + "</table>";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quirelle;
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: help_page TEMPLATE OUTPUT [OPTIONS]\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    // A template that cannot be opened leaves page empty. That failure is reported together with
    // the missing-mark check below.
    text << in.rdbuf();
    std::string page = text.str();
    // The engine is initialised before its readable format rows are listed.
    InitializeEngine();
    std::string list = "<ul>\n";
    for (const FormatRow* row : ReadableFormatRows()) {
        const std::string extensions = ExtensionsText(*row);
        list += "  <li><b>" + Html(row->Description) + "</b>";
        if (!extensions.empty()) list += " (" + Html(extensions) + ")";
        // Notes is tested by its first character, so an empty note adds nothing.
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
    const std::string optionsMark = "@COMMAND_LINE_OPTIONS@";
    // The options mark is optional. Only when it is present must a readable fourth argument be
    // given; with three arguments the empty path fails to open.
    if (const size_t options = page.find(optionsMark); options != std::string::npos) {
        std::ifstream table(argc == 4 ? argv[3] : "");
        if (!table) {
            std::fprintf(stderr, "help_page: %s has %s, and no option table was given\n", argv[1], optionsMark.c_str());
            return 1;
        }
        page.replace(options, optionsMark.size(), OptionsTable(table));
    }
    std::ofstream out(argv[2], std::ios::binary);
    out << page;
    // The exit status reflects whether opening and writing the output succeeded.
    return out ? 0 : 1;
}
