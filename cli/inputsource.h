// One INPUT of the command line: a file, an http/https/ftp address, or "-" for standard input.
// Addresses and standard input are read into memory once, so that every page of a multi-page
// input comes from the same bytes; files are read by the page road (io/iepage.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quirelle {

class TImageIO;

struct InputSource {
    explicit InputSource(std::string given) : name(std::move(given)) {}
    std::string name;  // as given
    bool inMemory = false;
    std::vector<uint8_t> data;
    std::string extensionHint;  // for data in memory: the extension or content type that breaks ties

    // The name messages use: "standard input" for "-".
    std::string Shown() const { return name == "-" ? "standard input" : name; }
};

bool IsUrl(const std::string& input);

// Makes the input's bytes available: downloads an address, reads standard input. Files are left
// where they are. Empty text on success, else "NAME: reason".
std::string FetchInput(InputSource& source, const TImageIO& io);

}  // namespace quirelle
