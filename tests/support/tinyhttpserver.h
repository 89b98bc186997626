// A small HTTP/1.1 server on 127.0.0.1 for tests: a thread of the test process that answers
// one request per connection from a fixed table of answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace quirelle::test {

// A one-request-per-connection HTTP/1.1 server on 127.0.0.1 with a fixed set of answers.
class TinyHttpServer {
public:
    // One canned reply: an empty contentType leaves out the Content-Type header, and sendLength
    // false leaves out Content-Length, so the client can only find the end of the body when the
    // connection closes.
    struct Answer {
        int status = 200;
        std::string contentType;
        std::string body;
        bool sendLength = true;
    };

    // Binding to port 0 makes the kernel choose a free loopback port, and getsockname then reads
    // it back into port_. The serving thread starts only after listen_ and port_ are set. A failed
    // bind or listen throws before any thread exists.
    TinyHttpServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 8) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // stop_ is set before the listening socket goes away. Serve then leaves its loop through the
    // stop_ check after a poll timeout or through a failed accept, so join waits at most for the
    // connection being handled plus about 200 ms.
    ~TinyHttpServer() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        thread_.join();
    }

    int Port() const { return port_; }
    // Replaces any answer for exactly this path. The mutex lets tests change answers while the
    // thread serves.
    void Set(const std::string& path, Answer answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_[path] = std::move(answer);
    }
    // Returns a copy of the raw bytes read for the latest request that reached the answer lookup:
    // the head up to the blank line, plus any body bytes that came in the same reads.
    std::string LastRequest() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastRequest_;
    }

private:
    void Serve() {
        // Bounded: the server stops by itself after a few hundred connections.
        for (int served = 0; served < 500 && !stop_; ++served) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) {
                // A poll timeout does not count towards the 500 connections.
                --served;
                if (stop_) break;
                continue;
            }
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) break;
            Handle(fd);
            ::close(fd);
        }
    }

    void Handle(int fd) {
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string request;
        char buffer[4096];
        // Reads until the blank line that ends the head, or until at least 64 KiB has arrived. If
        // the peer closes first, or nothing arrives for 5 s, no reply is sent and lastRequest_
        // keeps its old value.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<size_t>(n));
        }
        // "GET /a?x=1 HTTP/1.1" gives "/a?x=1". The query stays in the key, so it does not match
        // an answer set for "/a".
        std::string target = request.substr(0, request.find("\r\n"));
        target = target.substr(target.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        if (target.rfind("http://", 0) == 0) target = target.substr(target.find('/', 7));  // proxy form
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastRequest_ = request;
            auto it = answers_.find(target);
            if (it != answers_.end())
                answer = it->second;
            else
                answer = Answer{404, "text/plain", "not here"};
        }
        // Only 200 gets "OK"; any other status reads, for example, "HTTP/1.1 404 Error".
        std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + (answer.status == 200 ? " OK" : " Error") + "\r\n";
        if (!answer.contentType.empty()) reply += "Content-Type: " + answer.contentType + "\r\n";
        if (answer.sendLength) reply += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        reply += "Connection: close\r\n\r\n" + answer.body;
        size_t sent = 0;
        // send may write only part of the reply, so it loops. MSG_NOSIGNAL turns a vanished client
        // into an error return instead of SIGPIPE.
        while (sent < reply.size()) {
            const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::string lastRequest_;
};

}  // namespace quirelle::test
