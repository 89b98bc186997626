// libcurl is loaded with dlopen on the first download, so that runs without addresses never load
// it (with its twenty-odd libraries) and a machine without it reads every file all the same.
#include "io/ieurl.h"

#define CURL_DISABLE_TYPECHECK  // the functions are called through pointers, not the checking macros
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "io/ieengine.h"
#include "io/ieformats.h"
#include "io/imageio.h"
#include "platform/ieexception.h"
#include "platform/ieruntimelibrary.h"
#include "platform/iestreams.h"
#include "platform/ietext.h"

namespace quirelle {

namespace {

// The functions of libcurl this file calls.
class LibCurl final : public RuntimeLibrary {
public:
    LibCurl() : RuntimeLibrary("libcurl.so.4", "QUIRELLE_LIBCURL") {}
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;

private:
    // All nine names must resolve. The && chain stops at the first missing one and reports
    // failure.
    bool BindFunctions() override {
        return Bind(global_init, "curl_global_init") && Bind(easy_init, "curl_easy_init") &&
               Bind(easy_setopt, "curl_easy_setopt") && Bind(easy_getinfo, "curl_easy_getinfo") &&
               Bind(easy_perform, "curl_easy_perform") && Bind(easy_cleanup, "curl_easy_cleanup") &&
               Bind(easy_strerror, "curl_easy_strerror") && Bind(slist_append, "curl_slist_append") &&
               Bind(slist_free_all, "curl_slist_free_all");
    }
};

// There is one instance per process, built on first use. DownloadUrl reads its Failure() text when
// Curl() returns null.
LibCurl& CurlLibrary() {
    static LibCurl library;
    return library;
}

// The loaded library with its global state set up once; null when it cannot be loaded.
const LibCurl* Curl() {
    static std::once_flag once;
    LibCurl& library = CurlLibrary();
    if (!library.Load()) return nullptr;
    // curl_global_init runs only after a successful load, and call_once keeps two threads starting
    // downloads from running it twice.
    std::call_once(once, [&library] { library.global_init(CURL_GLOBAL_DEFAULT); });
    return &library;
}

// The deleters carry the library because libcurl's free functions are reached only through its
// pointers.
struct CurlEasyDeleter {
    const LibCurl* curl;
    void operator()(CURL* c) const { curl->easy_cleanup(c); }
};
struct CurlListDeleter {
    const LibCurl* curl;
    void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};

// DownloadUrl and WriteBody share this through CURLOPT_WRITEDATA. The two flags tell afterwards
// which reason made WriteBody stop the transfer.
struct Transfer {
    TMemoryStream* out;
    const UrlRequest* request;
    const LibCurl* lib;
    CURL* curl;
    bool tooLarge = false;
    bool cancelled = false;
};

// This is libcurl's write callback. Returning fewer bytes than it was given makes libcurl abort
// with a write error, which is how cancelling, the size limit and a failed write all stop the
// transfer.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (t->request->CancelFlag && *t->request->CancelFlag) {
        t->cancelled = true;
        return 0;
    }
    // With MaxBytes 1000, 900 bytes held and a 200-byte chunk, the total of 1100 passes the limit
    // and the chunk is dropped.
    if (t->out->Size() + static_cast<int64_t>(bytes) > t->request->MaxBytes) {
        t->tooLarge = true;
        return 0;
    }
    // A short write stops the transfer with neither flag set, so the caller shows libcurl's own
    // message.
    if (t->out->Write(data, static_cast<int64_t>(bytes)) != static_cast<int64_t>(bytes)) return 0;
    if (t->request->Progress) {
        curl_off_t length = -1;
        // Progress needs a known length: 500 of 2000 bytes reports 25. An unknown (-1) or zero
        // length reports nothing, and the percentage is capped at 100.
        if (t->lib->easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
            t->request->Progress(static_cast<int32_t>(std::min<int64_t>(100, t->out->Size() * 100 / length)));
    }
    return bytes;
}

}  // namespace

// Splits an address into scheme, credentials, host, port and path. parts is reset first, and on
// failure error says why.
bool ParseUrl(const std::string& url, UrlParts& parts, std::string& error) {
    parts = UrlParts{};
    // Only the scheme is matched on the lowered copy. Host, credentials and path are cut from the
    // original and keep their case.
    const std::string lower = AsciiLower(url);
    struct Scheme {
        const char* prefix;
        const char* name;
        int32_t port;
    };
    static constexpr Scheme kSchemes[] = {{"http://", "http", 80}, {"https://", "https", 443}, {"ftp://", "ftp", 21}};
    size_t rest = std::string::npos;
    for (const Scheme& s : kSchemes) {
        if (lower.rfind(s.prefix, 0) == 0) {
            parts.Scheme = s.name;
            parts.Port = s.port;
            rest = std::char_traits<char>::length(s.prefix);
            break;
        }
    }
    if (rest == std::string::npos) {
        error = "only http, https and ftp addresses can be loaded";
        return false;
    }
    const size_t slash = url.find('/', rest);
    std::string hostPart = url.substr(rest, slash == std::string::npos ? std::string::npos : slash - rest);
    parts.Path = slash == std::string::npos ? "/" : url.substr(slash);
    // The last '@' ends the credentials, and the first ':' inside them splits user from password.
    // A password may therefore hold ':' or '@' itself.
    const size_t at = hostPart.rfind('@');
    if (at != std::string::npos) {
        const std::string credentials = hostPart.substr(0, at);
        const size_t colon = credentials.find(':');
        if (colon == std::string::npos) {
            error = "the address gives a user name without a password";
            return false;
        }
        parts.HasCredentials = true;
        parts.User = credentials.substr(0, colon);
        parts.Password = credentials.substr(colon + 1);
        hostPart.erase(0, at + 1);
    }
    // A bracketed IPv6 literal keeps its colons.
    const size_t bracket = hostPart.rfind(']');
    const size_t portColon = hostPart.rfind(':');
    if (portColon != std::string::npos && (bracket == std::string::npos || portColon > bracket)) {
        const std::string port = hostPart.substr(portColon + 1);
        const bool numeric = !port.empty() && port.size() <= 5 &&
                             std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
        // "host:8080" gives 8080. An empty, non-numeric or over-long port, such as in "host:x",
        // gives 80 whatever the scheme.
        parts.Port = numeric ? std::stoi(port) : 80;
        hostPart.erase(portColon);
    }
    parts.Host = hostPart;
    if (parts.Host.empty()) {
        error = "the address names no host";
        return false;
    }
    return true;
}

std::string UrlForDisplay(const UrlParts& parts) {
    return parts.Scheme + "://" + parts.Host + ":" + std::to_string(parts.Port) + parts.Path;
}

bool DownloadUrl(const std::string& url, const UrlRequest& request, TMemoryStream& out,
                   std::string& contentTypeHint, std::string& error) {
    contentTypeHint.clear();
    UrlParts parts;
    // The address is checked before libcurl is loaded, so a malformed one fails without touching
    // the library.
    if (!ParseUrl(url, parts, error)) return false;
    const LibCurl* lib = Curl();
    if (!lib) {
        error = "http, https and ftp addresses cannot be loaded here: " + CurlLibrary().Failure();
        return false;
    }
    std::unique_ptr<CURL, CurlEasyDeleter> curl(lib->easy_init(), CurlEasyDeleter{lib});
    if (!curl) {
        error = "the internet functions could not be started";
        return false;
    }
    CURL* c = curl.get();
    // libcurl gets the rebuilt address, which holds no credentials. They go through
    // CURLOPT_USERNAME and CURLOPT_PASSWORD instead.
    const std::string target = UrlForDisplay(parts);
    // libcurl writes its failure text here. The buffer, the transfer and headers, whose list
    // libcurl holds by pointer, must all outlive easy_perform.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Transfer transfer{&out, &request, lib, c};
    std::unique_ptr<curl_slist, CurlListDeleter> headers(nullptr, CurlListDeleter{lib});
    lib->easy_setopt(c, CURLOPT_URL, target.c_str());
    lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    lib->easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when loads run off
    // the main thread.
    lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(c, CURLOPT_USERAGENT, "Mozilla/4.*");
    lib->easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
    lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    lib->easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    lib->easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A server that stops sending ends the download instead of hanging the load.
    lib->easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib->easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    if (parts.HasCredentials) {
        lib->easy_setopt(c, CURLOPT_USERNAME, parts.User.c_str());
        lib->easy_setopt(c, CURLOPT_PASSWORD, parts.Password.c_str());
    }
    if (!request.ProxyAddress.empty()) {
        lib->easy_setopt(c, CURLOPT_PROXY, request.ProxyAddress.c_str());
        if (!request.ProxyUser.empty()) {
            lib->easy_setopt(c, CURLOPT_PROXYUSERNAME, request.ProxyUser.c_str());
            lib->easy_setopt(c, CURLOPT_PROXYPASSWORD, request.ProxyPassword.c_str());
        }
    } else {
        lib->easy_setopt(c, CURLOPT_PROXY, "");  // direct, whatever the environment says
    }
    if (parts.Scheme != "ftp") {
        lib->easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        lib->easy_setopt(c, CURLOPT_HTTPGET, 1L);
        // FAILONERROR turns an HTTP status of 400 or more into a failure, so an error page is
        // never saved as the image.
        lib->easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        lib->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        lib->easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        // Redirects, at most 10, may lead only to http or https, never to ftp or another protocol.
        lib->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Always a fresh copy: nothing cached on the way is used or kept.
        curl_slist* list = lib->slist_append(nullptr, "Cache-Control: no-cache");
        if (list) list = lib->slist_append(list, "Pragma: no-cache");
        headers.reset(list);
        lib->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }
    // The server's certificate and host name are checked.
    lib->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    lib->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.CaFile.empty()) lib->easy_setopt(c, CURLOPT_CAINFO, request.CaFile.c_str());

    const CURLcode result = lib->easy_perform(c);
    if (result != CURLE_OK) {
        // The buffer's text is preferred. When libcurl left it empty, the generic text for the
        // code is used.
        const std::string detail = errorBuffer[0] ? errorBuffer : lib->easy_strerror(result);
        // The flags are tested before the result code because a transfer stopped by WriteBody ends
        // in a write error whose text would not say why.
        if (transfer.cancelled)
            error = "the download was cancelled";
        else if (transfer.tooLarge)
            error = FormatText("the download is larger than %lld bytes", static_cast<long long>(request.MaxBytes));
        else if (result == CURLE_PEER_FAILED_VERIFICATION)
            error = "the server's certificate was not accepted (" + detail + ")";
        else
            error = detail;
        return false;
    }
    const char* contentType = nullptr;
    if (lib->easy_getinfo(c, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
        std::string type = AsciiLower(contentType);
        // "image/PNG; charset=x" is lowered, loses its parameters and keeps what follows the
        // slash, giving "png", which is later looked up as an extension.
        type = type.substr(0, type.find(';'));
        const size_t slash = type.find('/');
        if (slash != std::string::npos) contentTypeHint = type.substr(slash + 1);
        while (!contentTypeHint.empty() && std::isspace(static_cast<unsigned char>(contentTypeHint.back())))
            contentTypeHint.pop_back();
    }
    // The stream is rewound so that format detection and loading read from its first byte.
    out.Seek(0, soBeginning);
    return true;
}

// Loads an http, https or ftp address into this object. It downloads into memory, then picks the
// format from the content or, failing that, from the reply's content type.
void TImageIO::LoadUrl(const std::string& url) {
    if (UseBackground()) {
        // In a background run the same call is handed to TIEIOThread with url captured by copy,
        // and this call returns at once.
        TIEIOThread::Start(*this, TIEIOThread::kPath, [=, this] { LoadUrl(url); });
        return;
    }
    InitializeEngine();
    LastError.clear();
    UrlRequest request;
    request.ProxyAddress = ProxyAddress;
    request.ProxyUser = ProxyUser;
    request.ProxyPassword = ProxyPassword;
    request.CaFile = UrlCaFile;
    // CancelRequested is cleared before the download and handed to WriteBody, which checks it
    // before each chunk.
    CancelRequested = 0;
    request.CancelFlag = &CancelRequested;
    request.Progress = [this](int32_t percent) { ReportProgress(this, percent); };
    TMemoryStream body;
    std::string hint, error;
    UrlParts parts;
    std::string shown = url;
    // Messages show the address as rebuilt, without credentials. An address that does not parse is
    // shown as given.
    if (std::string parseError; ParseUrl(url, parts, parseError)) shown = UrlForDisplay(parts);
    if (!DownloadUrl(url, request, body, hint, error)) {
        CancelRequested = 1;
        LastError = FormatText("Cannot load \"%s\": %s", shown.c_str(), error.c_str());
        ReportFinish();
        return;
    }
    // The content decides; the reply's content type helps when the content says nothing.
    int32_t formatId = DetectStreamFormat(body);
    // The content type only helps when detection found nothing or an unregistered id; "jpeg" from
    // image/jpeg is then looked up as a file extension.
    if ((formatId == 0 || !FormatRegistryFind(formatId)) && !hint.empty()) formatId = FormatIdFromExtension(hint);
    if (formatId != 0)
        LoadStreamOfFormat(body, formatId);
    else
        LoadStream(body);
}

}  // namespace quirelle
