#pragma once
// The HTTP(S) test peer (tests/peers/httppeer/http_peer.py) and the certificates its HTTPS runs
// use: a CA made in the test, a server certificate from it for "localhost" (and 127.0.0.1), and a
// second CA that signed nothing the server shows.
#include <memory>
#include <string>

#include "tests/support/TestSupport.h"

namespace vz::test {

inline constexpr const char* kHttpPeerCertificates = R"SH(
set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; }
ca() { key "$1"; openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 30 -subj "/CN=$2" 2>/dev/null; }
ca ca "VZ HTTP Test CA"
ca otherca "VZ Other CA"
key server
openssl req -new -key server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf "subjectAltName=DNS:localhost,IP:127.0.0.1\n" > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -extfile server.ext \
  -out server.crt 2>/dev/null
echo made
)SH";

// Makes the certificates in the working folder; true when they are there.
inline bool MakeHttpPeerCertificates() {
    int status = -1;
    return RunCommand(kHttpPeerCertificates, &status) == "made\n" && status == 0;
}

// The peer on 127.0.0.1:port serving the folder `root`, logging requests to `log`; HTTPS with the
// certificate made above when tls. NULL when it did not come up.
inline std::unique_ptr<BackgroundProcess> StartHttpPeer(int port, const std::string& root, const std::string& log,
                                                        bool tls) {
    std::string cmd = "exec /usr/bin/python3 " + ShellQuote(std::string(SourceDir()) + "/tests/peers/httppeer/http_peer.py") +
                      " --port " + std::to_string(port) + " --root " + ShellQuote(root) + " --log " + ShellQuote(log);
    if (tls) cmd += " --cert server.crt --key server.key";
    cmd += " >httppeer.out 2>&1";
    auto p = std::make_unique<BackgroundProcess>(cmd);
    if (!WaitForTcpPort(port, 10000)) return nullptr;
    return p;
}

}  // namespace vz::test
