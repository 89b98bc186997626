// Writes the manual pages and the shell completions from what the programs themselves say, so
// that --help, the manual pages and the completions never disagree:
//
//   quirelle_docs man NAME SECTION VERSION DATE HELP [OPTIONS]   > NAME.SECTION
//   quirelle_docs bash|zsh|fish OPTIONS                           > completion
//
// HELP is a program's --help text (sections in capitals at the left margin, their text indented
// by four spaces, an entry's text by more); OPTIONS is quirelle-convert's option table as its
// --list-options prints it (one JSON object per line). An option of the table that the help text
// does not describe gets an entry of its own from the table. The completions offer the options,
// the fixed values of those that have them, the installed languages after --ocr, the sources
// --list-sources prints after --scan, and image files of the formats the engine reads.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "io/ieengine.h"
#include "io/ieformattable.h"

namespace {

using Json = nlohmann::json;

struct Option {
    std::string name;         // without dashes
    char letter = 0;          // 0: none
    std::string value;        // "none", "required" or "optional"
    std::string placeholder;  // "FILE", "NAME", ...
    std::string help;
    std::vector<std::string> choices;
};

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<Option> ReadOptions(const char* path) {
    std::vector<Option> options;
    std::istringstream lines(ReadFile(path));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const Json row = Json::parse(line);
        Option o;
        o.name = row.at("name").get<std::string>();
        if (row.contains("letter") && row["letter"].is_string() && !row["letter"].get<std::string>().empty())
            o.letter = row["letter"].get<std::string>()[0];
        o.value = row.value("value", "none");
        o.placeholder = row.value("placeholder", "");
        o.help = row.value("help", "");
        if (row.contains("choices") && row["choices"].is_array())
            for (const Json& c : row["choices"]) o.choices.push_back(c.get<std::string>());
        options.push_back(std::move(o));
    }
    return options;
}

// The extensions of the formats the engine reads, without dots, lower case, each once.
std::vector<std::string> ReadableExtensions() {
    quirelle::InitializeEngine();
    std::set<std::string> extensions;
    for (const quirelle::FormatRow* row : quirelle::ReadableFormatRows()) {
        std::string list = quirelle::ExtensionsText(*row);  // ".jpg .jpeg .jpe"
        std::replace(list.begin(), list.end(), ',', ' ');
        std::replace(list.begin(), list.end(), '.', ' ');
        std::istringstream words(list);
        for (std::string w; words >> w;) {
            std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
            if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos)
                extensions.insert(w);
        }
    }
    return {extensions.begin(), extensions.end()};
}

std::string Join(const std::vector<std::string>& words, const std::string& separator) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : separator) + w;
    return out;
}

// What an option's value is completed with.
enum class ValueKind { None, Choices, File, Languages, Sources, Free };
ValueKind KindOf(const Option& o) {
    if (o.value == "none") return ValueKind::None;
    if (!o.choices.empty()) return ValueKind::Choices;
    if (o.name == "ocr") return ValueKind::Languages;
    if (o.name == "scan") return ValueKind::Sources;
    if (o.placeholder.find("FILE") != std::string::npos) return ValueKind::File;
    return ValueKind::Free;
}

// ---------------------------------------------------------------------------------------------
// Manual pages

// Text for roff: backslashes and minus signs escaped, a control character at a line's start
// neutralised.
std::string Roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// Text whose words are never hyphenated.
std::string Unbroken(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        const std::string word = text.substr(at, space == std::string::npos ? std::string::npos : space - at);
        if (!word.empty()) out += "\\%" + Roff(word);
        if (space == std::string::npos) break;
        out += ' ';
        at = space + 1;
    }
    return out;
}

struct Line {
    int indent;
    std::string text;  // without the indent; empty for a blank line
};

int IndentOf(const std::string& line) {
    const size_t at = line.find_first_not_of(' ');
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

// "auto   (default) each page ...": a term, two or more spaces, its meaning.
bool SplitTableRow(const std::string& text, std::string& term, std::string& rest) {
    const size_t gap = text.find("  ");
    if (gap == std::string::npos || gap == 0 || text.find(' ') < gap) return false;
    const size_t start = text.find_first_not_of(' ', gap);
    if (start == std::string::npos) return false;
    term = text.substr(0, gap);
    rest = text.substr(start);
    return true;
}

// An option heading of a help text: "-o, --output FILE", "--kind pdf|ps".
std::string RoffHeading(const std::string& text) {
    std::string out;
    std::istringstream words(text);
    bool first = true;
    for (std::string w; words >> w; first = false) {
        if (!first) out += ' ';
        std::string tail;
        if (!w.empty() && w.back() == ',') {
            tail = ",";
            w.pop_back();
        }
        if (w[0] == '-')
            out += "\\fB\\%" + Roff(w) + "\\fR" + tail;
        else
            out += "\\fI\\%" + Roff(w) + "\\fR" + tail;
    }
    return out;
}

// Writes lines (no blank lines among them) whose least indent is base.
void RenderBlock(std::ostream& out, const std::vector<Line>& lines, bool startsParagraph);

// The lines of one group: a head line at the block's indent and the deeper lines after it.
struct Group {
    Line head;
    std::vector<Line> deeper;
};

std::vector<Group> Groups(const std::vector<Line>& lines) {
    std::vector<Group> groups;
    const int base = lines.empty() ? 0 : lines.front().indent;
    for (const Line& l : lines) {
        if (groups.empty() || l.indent <= base)
            groups.push_back({l, {}});
        else
            groups.back().deeper.push_back(l);
    }
    return groups;
}

std::string Joined(const std::vector<Line>& lines) {
    std::string text;
    for (const Line& l : lines) text += (text.empty() ? "" : " ") + l.text;
    return text;
}

void RenderBlock(std::ostream& out, const std::vector<Line>& lines, bool startsParagraph) {
    std::vector<Group> groups = Groups(lines);
    // An entry's own text (startsParagraph false) holds its table rows indented below it.
    const bool nested = !startsParagraph;
    bool inRows = false;
    bool afterEntry = false;
    bool afterList = false;  // a paragraph's text goes on after an indented list
    std::string filled;      // plain text waiting to be written as one filled paragraph
    auto endRows = [&] {
        if (inRows && nested) out << ".RE\n";
        inRows = false;
    };
    auto flush = [&] {
        if (filled.empty()) return;
        if (inRows || afterList) {
            endRows();
            out << (nested ? ".IP\n" : ".PP\n");
            afterList = false;
        }
        out << Roff(filled) << "\n";
        filled.clear();
    };
    for (size_t i = 0; i < groups.size(); ++i) {
        const Group& g = groups[i];
        std::string term, rest;
        // An entry's heading begins a paragraph, or follows another entry.
        const bool first = (i == 0 && startsParagraph) || afterEntry;
        afterEntry = false;
        if (SplitTableRow(g.head.text, term, rest)) {
            flush();
            if (!inRows && nested) out << ".RS\n";
            inRows = true;
            std::vector<Line> body{{0, rest}};
            body.insert(body.end(), g.deeper.begin(), g.deeper.end());
            out << ".TP\n\\fB" << Roff(term) << "\\fR\n" << Roff(Joined(body)) << "\n";
        } else if (first && !g.deeper.empty() && g.head.text.back() != ':') {
            flush();
            out << ".TP\n" << RoffHeading(g.head.text) << "\n";
            RenderBlock(out, g.deeper, false);
            afterEntry = true;
        } else {
            filled += (filled.empty() ? "" : " ") + g.head.text;
            if (!g.deeper.empty()) {
                flush();
                // An indented list after its introduction: one item a line, notes indented.
                // Items are not hyphenated or stretched: they are often commands and names.
                out << ".RS\n.ad l\n";
                for (const Group& item : Groups(g.deeper)) {
                    out << ".br\n" << Unbroken(item.head.text) << "\n";
                    if (!item.deeper.empty()) out << ".RS\n.br\n" << Roff(Joined(item.deeper)) << "\n.RE\n";
                }
                out << ".ad\n.RE\n";
                afterList = true;
            }
        }
    }
    flush();
    endRows();
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

void WriteManPage(std::ostream& out, const std::string& name, const std::string& section, const std::string& version,
                  const std::string& date, const std::string& help, const std::vector<Option>& options) {
    // The help text's sections.
    std::vector<std::pair<std::string, std::vector<Line>>> sections;
    std::istringstream in(help);
    for (std::string raw; std::getline(in, raw);) {
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\r')) raw.pop_back();
        const int indent = IndentOf(raw);
        if (indent == 0) {
            sections.push_back({raw, {}});
        } else if (!sections.empty()) {
            sections.back().second.push_back({indent, indent < 0 ? std::string() : raw.substr(indent)});
        }
    }
    // The options the help text describes, and those of the table it does not.
    std::string described;
    for (const auto& [title, lines] : sections)
        if (title == "OPTIONS")
            for (const Line& l : lines)
                if (l.indent == 4 && !l.text.empty() && l.text[0] == '-') described += " " + l.text + " ";
    std::vector<const Option*> missing;
    for (const Option& o : options) {
        const std::string longName = "--" + o.name;
        bool found = false;
        for (size_t at = described.find(longName); at != std::string::npos; at = described.find(longName, at + 1)) {
            const char after = described[at + longName.size()];
            if (after == ' ' || after == ',' || after == '=' || after == '[') found = true;
        }
        if (!found) missing.push_back(&o);
    }

    out << ".\\\" Generated from the program's --help text and option table; do not edit.\n";
    out << ".TH " << Upper(name) << " " << section << " \"" << date << "\" \"Quirelle " << version
        << "\" \"User Commands\"\n";
    bool sawOptions = false;
    for (const auto& [title, lines] : sections) {
        out << ".SH " << title << "\n";
        if (title == "NAME") {
            // "prog - what it does"
            const std::string text = Joined([&] {
                std::vector<Line> nonBlank;
                for (const Line& l : lines)
                    if (l.indent >= 0) nonBlank.push_back(l);
                return nonBlank;
            }());
            const size_t dash = text.find(" - ");
            out << (dash == std::string::npos ? Roff(text)
                                              : Roff(text.substr(0, dash)) + " \\- " + Roff(text.substr(dash + 3)))
                << "\n";
            continue;
        }
        if (title == "SYNOPSIS") {
            bool first = true;
            for (const Line& l : lines) {
                if (l.indent < 0) continue;
                if (!first) out << ".br\n";
                out << Roff(l.text) << "\n";
                first = false;
            }
            continue;
        }
        // Paragraphs: runs of lines between blank lines. A paragraph indented deeper than the
        // section's text continues the entry before it.
        std::vector<Line> paragraph;
        bool inEntry = false;
        auto emit = [&] {
            if (paragraph.empty()) return;
            const bool continues = paragraph.front().indent > 4 && inEntry;
            std::ostringstream block;
            RenderBlock(block, paragraph, !continues);
            const std::string text = block.str();
            // An entry (.TP) starts a paragraph of its own.
            const bool entry = text.rfind(".TP\n", 0) == 0;
            if (continues)
                out << ".IP\n";
            else if (!entry)
                out << ".PP\n";
            if (!continues) inEntry = entry;
            out << text;
            paragraph.clear();
        };
        for (const Line& l : lines) {
            if (l.indent < 0)
                emit();
            else
                paragraph.push_back(l);
        }
        emit();
        if (title == "OPTIONS") {
            sawOptions = true;
            for (const Option* o : missing) {
                std::string heading = o->letter ? std::string("-") + o->letter + ", --" + o->name : "--" + o->name;
                if (o->value == "required") heading += " " + o->placeholder;
                if (o->value == "optional") heading += "[=" + o->placeholder + "]";
                out << ".TP\n" << RoffHeading(heading) << "\n" << Roff(o->help);
                if (!o->choices.empty()) out << ": " << Roff(Join(o->choices, ", "));
                out << ".\n";
            }
        }
    }
    if (!sawOptions && !missing.empty()) throw std::runtime_error("the help text has no OPTIONS section");
    out << ".SH SEE ALSO\n";
    if (name == "quirelle-convert")
        out << ".BR quirelle (1),\n.BR sane (7),\n.BR tesseract (1)\n";
    else
        out << ".BR quirelle\\-convert (1),\n.BR sane (7)\n";
    out << ".PP\nThe help page: /usr/share/doc/quirelle/help.html.\n";
}

// ---------------------------------------------------------------------------------------------
// Shell completions

const char* const kProgram = "quirelle-convert";
const char* const kTessdata = "/usr/share/tesseract-ocr/5/tessdata";

void WriteBash(std::ostream& out, const std::vector<Option>& options, const std::vector<std::string>& extensions) {
    std::vector<std::string> words;
    for (const Option& o : options) {
        if (o.letter) words.push_back(std::string("-") + o.letter);
        words.push_back("--" + o.name + (o.value == "optional" ? "=" : ""));
    }
    out << "# bash completion for " << kProgram << "; generated from its option table, do not edit.\n"
        << "_quirelle_convert_languages()\n{\n"
        << "    local dir=${TESSDATA_PREFIX:-" << kTessdata << "}\n"
        << "    [[ -d $dir/tessdata ]] && ! compgen -G \"$dir/*.traineddata\" >/dev/null && dir=$dir/tessdata\n"
        << "    local f\n    for f in \"$dir\"/*.traineddata; do\n"
        << "        [[ -e $f ]] || continue\n        f=${f##*/}\n        f=${f%.traineddata}\n"
        << "        [[ $f == osd ]] || printf '%s\\n' \"$f\"\n    done\n}\n\n"
        << "_quirelle_convert()\n{\n"
        << "    local cur prev words cword split\n"
        << "    _init_completion -s -n : || return\n\n"
        << "    case $prev in\n";
    for (const Option& o : options) {
        const ValueKind kind = KindOf(o);
        if (kind == ValueKind::None) continue;
        std::string pattern = "--" + o.name;
        if (o.letter) pattern = std::string("-") + o.letter + "|" + pattern;
        out << "        " << pattern << ")\n";
        switch (kind) {
            case ValueKind::Choices:
                out << "            COMPREPLY=($(compgen -W '" << Join(o.choices, " ") << "' -- \"$cur\"))\n";
                break;
            case ValueKind::File: out << "            _filedir\n"; break;
            case ValueKind::Languages:
                out << "            local prefix=\n"
                    << "            [[ $cur == *+* ]] && prefix=${cur%+*}+\n"
                    << "            COMPREPLY=($(compgen -P \"$prefix\" -W \"$(_quirelle_convert_languages)\" -- "
                       "\"${cur##*+}\"))\n";
                break;
            case ValueKind::Sources:
                out << "            COMPREPLY=($(compgen -W \"$(" << kProgram
                    << " --list-sources 2>/dev/null | cut -f1)\" -- \"$cur\"))\n"
                    << "            __ltrim_colon_completions \"$cur\"\n";
                break;
            default: break;
        }
        out << "            return\n            ;;\n";
    }
    out << "    esac\n    $split && return\n\n"
        << "    if [[ $cur == -* ]]; then\n"
        << "        COMPREPLY=($(compgen -W '" << Join(words, " ") << "' -- \"$cur\"))\n"
        << "        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace\n"
        << "        return\n    fi\n"
        << "    _filedir '" << Join(extensions, "|") << "'\n"
        << "} &&\n    complete -F _quirelle_convert " << kProgram << "\n";
}

// Text inside a single-quoted zsh word and an _arguments description.
std::string ZshDescription(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else if (c == '[')
            out += '(';
        else if (c == ']')
            out += ')';
        else if (c == ':')
            out += "\\:";
        else
            out += c;
    }
    return out;
}

void WriteZsh(std::ostream& out, const std::vector<Option>& options, const std::vector<std::string>& extensions) {
    out << "#compdef " << kProgram << "\n# zsh completion for " << kProgram
        << "; generated from its option table, do not edit.\n\n"
        << "_quirelle_convert_languages() {\n"
        << "  local dir=${TESSDATA_PREFIX:-" << kTessdata << "}\n"
        << "  local -a langs\n"
        << "  langs=( $dir/*.traineddata(N:t:r) )\n"
        << "  (( ${#langs} )) || langs=( $dir/tessdata/*.traineddata(N:t:r) )\n"
        << "  _values -s + 'language' ${langs:#osd}\n}\n\n"
        << "_quirelle_convert_sources() {\n"
        << "  local -a ids\n"
        << "  ids=( ${(f)\"$(" << kProgram << " --list-sources 2>/dev/null | cut -f1)\"} )\n"
        << "  compadd -a ids\n}\n\n"
        << "_arguments -s -S \\\n";
    for (const Option& o : options) {
        const ValueKind kind = KindOf(o);
        const std::string description = "[" + ZshDescription(o.help) + "]";
        std::string action;
        switch (kind) {
            case ValueKind::Choices:
                action = ":" + ZshDescription(o.placeholder) + ":(" + Join(o.choices, " ") + ")";
                break;
            case ValueKind::File: action = ":file:_files"; break;
            case ValueKind::Languages: action = ":language:_quirelle_convert_languages"; break;
            case ValueKind::Sources: action = ":source:_quirelle_convert_sources"; break;
            case ValueKind::Free: action = ":" + ZshDescription(o.placeholder) + ": "; break;
            case ValueKind::None: break;
        }
        const std::string suffix = kind == ValueKind::None ? "" : o.value == "optional" ? "=-" : "=";
        const bool repeats = o.name == "scan";
        std::string argument;
        if (o.letter) {
            const std::string shortSuffix = kind == ValueKind::None ? "" : "+";
            argument = std::string("'(-") + o.letter + " --" + o.name + ")'{-" + o.letter + shortSuffix + ",--" +
                       o.name + suffix + "}'" + description + (o.value == "optional" ? ":" + action : action) + "'";
        } else {
            argument = std::string("'") + (repeats ? "*" : "") + "--" + o.name + suffix + description +
                       (o.value == "optional" ? ":" + action : action) + "'";
        }
        out << "  " << argument << " \\\n";
    }
    out << "  '*:image file:_files -g \"*.(#i)(" << Join(extensions, "|") << ")(-.)\"'\n";
}

std::string FishQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

void WriteFish(std::ostream& out, const std::vector<Option>& options, const std::vector<std::string>& extensions) {
    out << "# fish completion for " << kProgram << "; generated from its option table, do not edit.\n"
        << "function __quirelle_convert_languages\n"
        << "    set -l dir " << kTessdata << "\n"
        << "    set -q TESSDATA_PREFIX; and set dir $TESSDATA_PREFIX\n"
        << "    set -l files $dir/*.traineddata\n"
        << "    set -q files[1]; or set files $dir/tessdata/*.traineddata\n"
        << "    set -l token (commandline -ct)\n"
        << "    set -l prefix (string match -r '.*\\+' -- $token)\n"
        << "    for f in $files\n"
        << "        set -l name (string replace -r '.*/(.*)\\.traineddata$' '$1' -- $f)\n"
        << "        test \"$name\" = osd; or echo $prefix$name\n"
        << "    end\nend\n\n"
        << "function __quirelle_convert_images\n"
        << "    set -l token (commandline -ct)\n"
        << "    for f in $token*\n"
        << "        if test -d $f\n            echo $f/\n"
        << "        else if string match -qri '\\.(" << Join(extensions, "|") << ")$' -- $f\n"
        << "            echo $f\n        end\n    end\nend\n\n"
        << "complete -c " << kProgram << " -f\n"
        << "complete -c " << kProgram << " -k -a '(__quirelle_convert_images)'\n";
    for (const Option& o : options) {
        out << "complete -c " << kProgram;
        if (o.letter) out << " -s " << o.letter;
        out << " -l " << o.name;
        switch (KindOf(o)) {
            case ValueKind::Choices: out << " -x -a " << FishQuote(Join(o.choices, " ")); break;
            case ValueKind::File: out << " -r -F"; break;
            case ValueKind::Languages: out << " -x -a '(__quirelle_convert_languages)'"; break;
            case ValueKind::Sources:
                out << " -x -a '(" << kProgram << " --list-sources 2>/dev/null | string split -f1 \\t)'";
                break;
            case ValueKind::Free: out << " -x"; break;
            case ValueKind::None: break;
        }
        out << " -d " << FishQuote(o.help) << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "man" && (argc == 7 || argc == 8)) {
            const std::vector<Option> options = argc == 8 ? ReadOptions(argv[7]) : std::vector<Option>{};
            WriteManPage(std::cout, argv[2], argv[3], argv[4], argv[5], ReadFile(argv[6]), options);
        } else if ((command == "bash" || command == "zsh" || command == "fish") && argc == 3) {
            const std::vector<Option> options = ReadOptions(argv[2]);
            const std::vector<std::string> extensions = ReadableExtensions();
            if (command == "bash") WriteBash(std::cout, options, extensions);
            if (command == "zsh") WriteZsh(std::cout, options, extensions);
            if (command == "fish") WriteFish(std::cout, options, extensions);
        } else {
            std::fprintf(stderr,
                         "usage: quirelle_docs man NAME SECTION VERSION DATE HELP [OPTIONS]\n"
                         "       quirelle_docs bash|zsh|fish OPTIONS\n");
            return 2;
        }
        std::cout.flush();
        return std::cout ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quirelle_docs: %s\n", e.what());
        return 1;
    }
}
