// One INPUT of the command line: a file, an http/https/ftp address, or "-" for standard input,
// and loading its pages the way the converter does.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quirelle {

class TImageIO;

// Addresses and standard input are read into memory once, so that every page of a multi-page
// input comes from the same bytes; files stay where they are unless read into memory to pass
// their data through.
struct InputSource {
    explicit InputSource(std::string given) : name(std::move(given)) {}
    std::string name;  // as given
    bool inMemory = false;
    std::vector<uint8_t> data;
    std::string extensionHint;  // for data in memory: the extension or content type that breaks ties
    bool readFromFile = false;  // data in memory that is a copy of the file `name`

    // The name messages use: "standard input" for "-".
    std::string Shown() const { return name == "-" ? "standard input" : name; }
};

bool IsUrl(const std::string& input);

// Makes the input's bytes available: downloads an address, reads standard input. Files are left
// where they are. Empty text on success, else "NAME: reason".
std::string FetchInput(InputSource& source, const TImageIO& io);

// Reads a file input into memory (for passing its data through). False, leaving the source as
// it was, when the file cannot be read; the load then explains why.
bool ReadFileInput(InputSource& source);

// Loads page `page` of an input as the converter does: content detection, the extension
// breaking ties. Returns an empty text on success, else "NAME: reason".
std::string LoadInputPage(TImageIO& io, const InputSource& source, int32_t page);

}  // namespace quirelle
