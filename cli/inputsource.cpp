/*
 * Gives bytes to the inputs that are not plain files. "-" is read whole from standard input, and
 * an http, https or ftp address is downloaded using the proxy and CA file settings of the
 * TImageIO. Both set inMemory, and a download also sets an extension hint. Any other name is left
 * untouched with an empty result, so the loader reads it from disk.
 */
#include "cli/inputsource.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "io/ieurl.h"
#include "io/imageio.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"
#include "platform/ietext.h"

namespace quirelle {

namespace fs = std::filesystem;

bool IsUrl(const std::string& input) {
    const std::string lower = AsciiLower(input.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("ftp://", 0) == 0;
}

namespace {

// Reads standard input to its end. Empty text on success, else the reason.
std::string ReadStandardInput(std::vector<uint8_t>& data) {
    // Reading a terminal would wait for typing, so it is refused before any read.
    if (::isatty(STDIN_FILENO) == 1) return "it is a terminal; pipe an image into it";
    uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::strerror(errno);
        }
        data.insert(data.end(), chunk, chunk + got);
    }
    // A pipe that closes at once is an error ("no data"), not an empty success.
    return data.empty() ? "no data" : "";
}

}  // namespace

std::string FetchInput(InputSource& source, const TImageIO& io) {
    if (source.name == "-") {
        source.inMemory = true;
        const std::string reason = ReadStandardInput(source.data);
        return reason.empty() ? reason : "standard input: " + reason;
    }
    if (!IsUrl(source.name)) return {};
    source.inMemory = true;
    UrlParts parts;
    // Until the address parses, messages name it as given; afterwards they use UrlForDisplay's
    // form.
    std::string shown = source.name, error;
    if (!ParseUrl(source.name, parts, error)) return source.name + ": " + error;
    shown = UrlForDisplay(parts);
    UrlRequest request;
    request.ProxyAddress = io.ProxyAddress;
    request.ProxyUser = io.ProxyUser;
    request.ProxyPassword = io.ProxyPassword;
    request.CaFile = io.UrlCaFile;
    TMemoryStream body;
    std::string contentType;
    if (!DownloadUrl(source.name, request, body, contentType, error)) return shown + ": " + error;
    source.data = body.Bytes();
    // The address's own extension names the format before the server's content type does.
    const std::string path = parts.Path.substr(0, parts.Path.find_first_of("?#"));
    source.extensionHint = fs::path(path).extension().string();
    if (source.extensionHint.empty() && !contentType.empty()) source.extensionHint = "." + contentType;
    return {};
}

}  // namespace quirelle
