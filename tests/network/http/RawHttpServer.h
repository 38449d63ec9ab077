#pragma once
// A scripted HTTP server on 127.0.0.1 for the HTTP clients' tests. It is stepped from the test's
// own loop (no thread): each Step accepts a waiting connection, reads what the client sent and,
// once the request is complete (head and Content-Length body), writes the next piece of the
// connection's script. So a response can be cut into pieces of any size, stop half-way, never
// come, or end with the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tests/network/NetworkPeers.h"

namespace vz::test {

struct RawHttpScript {
    std::vector<std::string> pieces;  // written one per step once the request is in
    bool close = true;    // close the connection after the last piece
    bool silent = false;  // read the request, answer nothing, keep the connection open
};

class RawHttpServer {
public:
    RawHttpServer() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listen_, 8) != 0) {
            close(listen_);
            listen_ = -1;
            return;
        }
        socklen_t len = sizeof(a);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawHttpServer() {
        if (conn_ >= 0) close(conn_);
        if (listen_ >= 0) close(listen_);
    }
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    bool Ok() const { return listen_ >= 0; }
    int Port() const { return port_; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // The script of the next connection not yet accepted (connections past the queue are silent).
    void Serve(RawHttpScript script) { scripts_.push_back(std::move(script)); }
    // One complete response in one piece.
    void Answer(const std::string& response, bool closeAfter = true) {
        RawHttpScript s;
        s.pieces = {response};
        s.close = closeAfter;
        Serve(std::move(s));
    }

    // What each connection sent so far, in the order they were accepted.
    const std::vector<std::string>& Received() const { return received_; }
    int Connections() const { return static_cast<int>(received_.size()); }
    // True once the current connection was closed by the client.
    bool ClientClosed() const { return clientClosed_; }

    void Step() {
        if (listen_ < 0) return;
        if (conn_ < 0) {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            conn_ = fd;
            received_.emplace_back();
            if (!scripts_.empty()) {
                script_ = std::move(scripts_.front());
                scripts_.pop_front();
            } else {
                script_ = RawHttpScript{};
                script_.silent = true;
            }
            sent_ = 0;
            continued_ = false;
            clientClosed_ = false;
        }
        std::string& in = received_.back();
        for (;;) {
            char buf[4096];
            ssize_t n = recv(conn_, buf, sizeof(buf), 0);
            if (n > 0) {
                in.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) clientClosed_ = true;
            break;
        }
        if (!RequestComplete(in)) {
            if (!continued_ && in.find("\r\n\r\n") != std::string::npos &&
                Lower(in.substr(0, in.find("\r\n\r\n"))).find("expect: 100-continue") != std::string::npos) {
                continued_ = true;
                WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
            }
            if (clientClosed_) Drop();
            return;
        }
        if (script_.silent) {
            if (clientClosed_) Drop();
            return;
        }
        if (sent_ < script_.pieces.size()) {
            WriteAll(script_.pieces[sent_++]);
            return;
        }
        if (script_.close || clientClosed_) Drop();
    }

private:
    static std::string Lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    static bool RequestComplete(const std::string& in) {
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const std::string head = Lower(in.substr(0, end));
        size_t at = head.find("\r\ncontent-length:");
        if (at == std::string::npos) return true;
        const size_t length = std::stoul(head.substr(at + 17));
        return in.size() >= end + 4 + length;
    }
    void WriteAll(const std::string& bytes) {
        size_t off = 0;
        for (int spins = 0; off < bytes.size() && spins < 2000; ++spins) {
            ssize_t n = send(conn_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
            poll(nullptr, 0, 1);
        }
    }
    void Drop() {
        close(conn_);
        conn_ = -1;
    }

    int listen_ = -1;
    int port_ = 0;
    int conn_ = -1;
    std::deque<RawHttpScript> scripts_;
    RawHttpScript script_;
    size_t sent_ = 0;
    bool continued_ = false;
    bool clientClosed_ = false;
    std::vector<std::string> received_;
};

// Worker passes with the server stepped before each, until `done`.
template <typename F>
bool DriveWith(TestClock& clock, RawHttpServer& server, F done, int passes = 3000) {
    return DriveUntil(
        clock,
        [&] {
            server.Step();
            return done();
        },
        passes);
}

}  // namespace vz::test
