// URL loading against servers on 127.0.0.1 that the tests start and stop: a small HTTP server
// thread of our own, and an https server (Python's ssl module) with certificates made by openssl.
#include "io/ieurl.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "io/ieengine.h"
#include "io/ieformats.h"
#include "io/imageio.h"
#include "platform/iestreams.h"
#include "tests/support/testsupport.h"
#include "tests/support/tinyhttpserver.h"

extern char** environ;

namespace quirelle {
namespace {

std::string Pgm(int w, int h) {
    std::string s = "P5 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
    for (int i = 0; i < w * h; ++i) s.push_back(static_cast<char>(i * 7));
    return s;
}

// Stand-in PGM reader: "P5 w h 255\n" and the gray bytes.
void StandInPgm(TStream& s, TIEBitmap& bitmap, TIOParamsVals& params, bool, ProgressRecord& progress) {
    std::string header;
    char c;
    int fields = 0;
    bool inToken = false;
    while (fields < 4 && s.Read(&c, 1) == 1) {
        header.push_back(c);
        const bool space = c == ' ' || c == '\n';
        if (space && inToken) ++fields;
        inToken = !space;
    }
    int w = 0, h = 0;
    if (std::sscanf(header.c_str(), "P5 %d %d 255", &w, &h) != 2 || w <= 0 || h <= 0 || w > 4096 || h > 4096 ||
        !bitmap.Allocate(w, h, ie8g)) {
        progress.Cancel();
        return;
    }
    params.PixelWidth = w;
    params.PixelHeight = h;
    for (int y = 0; y < h; ++y)
        if (s.Read(bitmap.RowAddress(y), w) != w) progress.Cancel();
}

class UrlLoading : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterReader(iofmtPXM, StandInPgm);
        server.Set("/img.pgm", {200, "image/x-portable-graymap", Pgm(4, 3), true});
        server.Set("/nolength.pgm", {200, "image/x-portable-graymap", Pgm(5, 2), false});
        io.OnFinishWork = [this](TImageIO*) { ++finishes; };
    }
    void TearDown() override { RestoreBuiltInReader(iofmtPXM); }
    std::string Url(const std::string& path, const std::string& credentials = "") const {
        return "http://" + credentials + "127.0.0.1:" + std::to_string(server.Port()) + path;
    }

    test::TinyHttpServer server;
    TImageIO io;
    int finishes = 0;
};

TEST_F(UrlLoading, LoadsOverHttpWithTheRequestProperties) {
    io.LoadUrl(Url("/img.pgm"));
    EXPECT_EQ(io.CancelRequested, 0) << io.LastError;
    EXPECT_EQ(io.LastError, "");
    EXPECT_EQ(io.Params().FormatId, iofmtPXM);
    EXPECT_TRUE(io.Params().SourcePath.empty());
    EXPECT_EQ(io.Bitmap()->Width(), 4);
    EXPECT_EQ(io.Bitmap()->GetPixel8(1, 0), 7);
    const std::string request = server.LastRequest();
    EXPECT_EQ(request.rfind("GET /img.pgm HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("User-Agent: Mozilla/4.*\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("Cache-Control: no-cache\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("Pragma: no-cache\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Authorization:"), std::string::npos);
    EXPECT_EQ(finishes, 1);

    // Without a content length the body is read to the end; LoadFile hands URLs over too.
    io.LoadFile(Url("/nolength.pgm"), -1);
    EXPECT_EQ(io.CancelRequested, 0) << io.LastError;
    EXPECT_EQ(io.Bitmap()->Width(), 5);
}

TEST_F(UrlLoading, CredentialsAndProxy) {
    io.LoadUrl(Url("/img.pgm", "user:pw@"));
    EXPECT_EQ(io.CancelRequested, 0) << io.LastError;
    EXPECT_NE(server.LastRequest().find("Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos);
    EXPECT_EQ(io.LastError.find("pw"), std::string::npos);

    io.LoadUrl(Url("/img.pgm", "user@"));
    EXPECT_EQ(io.CancelRequested, 1);
    EXPECT_NE(io.LastError.find("without a password"), std::string::npos) << io.LastError;

    // Through a proxy (our server again): the request names the whole address.
    io.ProxyAddress = "127.0.0.1:" + std::to_string(server.Port());
    io.ProxyUser = "pu";
    io.ProxyPassword = "pp";
    io.LoadUrl("http://images.invalid/img.pgm");
    EXPECT_EQ(io.CancelRequested, 0) << io.LastError;
    const std::string request = server.LastRequest();
    EXPECT_EQ(request.rfind("GET http://images.invalid/img.pgm HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("Proxy-Authorization: Basic cHU6cHA=\r\n"), std::string::npos) << request;
}

TEST_F(UrlLoading, FailuresSetCancelRequestedWithAReason) {
    io.LoadUrl(Url("/missing"));
    EXPECT_EQ(io.CancelRequested, 1);
    EXPECT_NE(io.LastError.find("404"), std::string::npos) << io.LastError;
    EXPECT_EQ(finishes, 1);

    server.Set("/words", {200, "text/plain", "no image in here at all", true});
    io.LoadUrl(Url("/words"));
    EXPECT_EQ(io.CancelRequested, 1);
    EXPECT_NE(io.LastError.find("not recognised"), std::string::npos) << io.LastError;

    io.LoadUrl("gopher://127.0.0.1/x");
    EXPECT_EQ(io.CancelRequested, 1);

    // A port where nobody listens: ours, after the server is gone, is the safest choice.
    int closedPort;
    {
        test::TinyHttpServer gone;
        closedPort = gone.Port();
    }
    io.LoadUrl("http://127.0.0.1:" + std::to_string(closedPort) + "/img.pgm");
    EXPECT_EQ(io.CancelRequested, 1);
    EXPECT_FALSE(io.LastError.empty());
}

TEST_F(UrlLoading, ProgressAndCancel) {
    server.Set("/big.pgm", {200, "image/x-portable-graymap", Pgm(400, 500), true});
    std::vector<int32_t> percents;
    io.OnProgress = [&](TImageIO*, int32_t percent) { percents.push_back(percent); };
    io.LoadUrl(Url("/big.pgm"));
    EXPECT_EQ(io.CancelRequested, 0) << io.LastError;
    EXPECT_EQ(io.Bitmap()->Height(), 500);
    ASSERT_GE(percents.size(), 3u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_LT(percents.front(), 100);
    EXPECT_EQ(percents.back(), 100);
    // Cancelling from the progress event stops the download.
    io.OnProgress = [&](TImageIO* sender, int32_t) { sender->CancelRequested = 1; };
    io.LoadUrl(Url("/big.pgm"));
    EXPECT_EQ(io.CancelRequested, 1);
    EXPECT_NE(io.LastError.find("cancelled"), std::string::npos) << io.LastError;
}

TEST_F(UrlLoading, ContentTypeHelpsWhenTheContentSaysNothing) {
    auto info = std::make_unique<TIEFileFormatInfo>();
    info->FormatId = 7400;
    info->Description = "Opaque";
    info->ExtensionList = "OPQ";
    info->ReadProc = [](TStream& s, TIEBitmap& b, TIOParamsVals&, bool, ProgressRecord&) {
        char c;
        s.Read(&c, 1);
        b.Allocate(2, 2, ie8g);
    };
    FormatRegistryAdd(std::move(info));
    server.Set("/thing", {200, "image/opq; charset=binary", "plain words", true});
    io.LoadUrl(Url("/thing"));
    EXPECT_EQ(io.CancelRequested, 0) << io.LastError;
    EXPECT_EQ(io.Params().FormatId, 7400);
    FormatRegistryRemove(7400);
}

TEST(UrlParsing, Parts) {
    struct Case {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        int32_t port;
        const char* path;
        const char* user;
    };
    const Case cases[] = {
        {"http://images.example/a/b.png", true, "http", "images.example", 80, "/a/b.png", ""},
        {"HTTPS://Images.Example:8443", true, "https", "Images.Example", 8443, "/", ""},
        {"ftp://me:secret@files.example/pub/x.tif", true, "ftp", "files.example", 21, "/pub/x.tif", "me"},
        {"http://host:abc/x", true, "http", "host", 80, "/x", ""},
        {"https://host:/x", true, "https", "host", 80, "/x", ""},
        {"http://[::1]:8080/x", true, "http", "[::1]", 8080, "/x", ""},
        {"http://me@host/x", false, "", "", 0, "", ""},
        {"http:///x", false, "", "", 0, "", ""},
        {"gopher://host/x", false, "", "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        UrlParts parts;
        std::string error;
        ASSERT_EQ(ParseUrl(c.url, parts, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(parts.Scheme, c.scheme);
        EXPECT_EQ(parts.Host, c.host);
        EXPECT_EQ(parts.Port, c.port);
        EXPECT_EQ(parts.Path, c.path);
        EXPECT_EQ(parts.User, c.user);
    }
}

// --- https -------------------------------------------------------------------------------------

const char* kHttpsServerScript = R"(import http.server, os, ssl, sys, threading
root, cert, key = sys.argv[1:4]
os.chdir(root)
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Quiet)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Timer(120, lambda: os._exit(0)).start()
print(server.server_address[1], flush=True)
server.serve_forever()
)";

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

// Runs a program to completion with its output discarded; true when it exits with 0.
bool RunQuietly(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An https server on 127.0.0.1 serving the files of a folder with the given certificate.
class HttpsServer {
public:
    HttpsServer(const std::filesystem::path& root, const std::filesystem::path& cert, const std::filesystem::path& key,
                const std::filesystem::path& script) {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"/usr/bin/python3", script.string(), root.string(), cert.string(), key.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c;
        while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~HttpsServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

class HttpsLoading : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Executable("/usr/bin/openssl") || !Executable("/usr/bin/python3"))
            GTEST_SKIP() << "openssl or /usr/bin/python3 is missing";
        RegisterReader(iofmtPXM, StandInPgm);
        test::WriteFileBytes(dir / "img.pgm", [] {
            const std::string s = Pgm(3, 3);
            return std::vector<uint8_t>(s.begin(), s.end());
        }());
        const std::string script = kHttpsServerScript;
        test::WriteFileBytes(dir / "server.py", std::vector<uint8_t>(script.begin(), script.end()));
    }
    void TearDown() override { RestoreBuiltInReader(iofmtPXM); }

    // A self-signed certificate for the given subjectAltName.
    void MakeCertificate(const std::string& name, const std::string& altName) {
        ASSERT_TRUE(RunQuietly({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + altName,
                         "-keyout", (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string()}))
            << "openssl could not make a certificate";
    }
    std::unique_ptr<HttpsServer> Serve(const std::string& name) {
        auto server = std::make_unique<HttpsServer>(dir.Path(), dir / (name + ".pem"), dir / (name + ".key"), dir / "server.py");
        EXPECT_GT(server->Port(), 0) << "the https server did not start";
        return server;
    }

    test::ScratchDir dir;
    TImageIO io;
};

TEST_F(HttpsLoading, AnUntrustedCertificateIsRefused) {
    MakeCertificate("self", "IP:127.0.0.1");
    auto server = Serve("self");
    const std::string url = "https://127.0.0.1:" + std::to_string(server->Port()) + "/img.pgm";
    io.LoadUrl(url);
    EXPECT_EQ(io.CancelRequested, 1);
    EXPECT_NE(io.LastError.find("certificate"), std::string::npos) << io.LastError;
    EXPECT_TRUE(io.Bitmap()->IsEmpty());
    // Trusting the certificate lets the same server through.
    io.UrlCaFile = (dir / "self.pem").string();
    io.LoadUrl(url);
    EXPECT_EQ(io.CancelRequested, 0) << io.LastError;
    EXPECT_EQ(io.Params().FormatId, iofmtPXM);
    EXPECT_EQ(io.Bitmap()->Width(), 3);
}

TEST_F(HttpsLoading, AWrongHostNameIsRefusedEvenWithATrustedCertificate) {
    MakeCertificate("other", "DNS:images.invalid");
    auto server = Serve("other");
    io.UrlCaFile = (dir / "other.pem").string();
    io.LoadUrl("https://127.0.0.1:" + std::to_string(server->Port()) + "/img.pgm");
    EXPECT_EQ(io.CancelRequested, 1);
    EXPECT_NE(io.LastError.find("certificate"), std::string::npos) << io.LastError;
}

}  // namespace
}  // namespace quirelle
