#pragma once

// A certificate authority and a server certificate for 127.0.0.1 and
// localhost (and one more IP address when asked), made with openssl at test
// time, for the peers that speak TLS.
// Clients trust `authority`; the peer serves `certificate` with `key`.

#include "ChildProcesses.h"

#include <filesystem>
#include <optional>
#include <string>

namespace brevant::testing {

struct TestCertificates {
    std::filesystem::path authority;
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// Writes ca.pem, server.pem and server-key.pem (and their helpers) into
// `folder`; none when openssl fails.
inline std::optional<TestCertificates> makeTestCertificates(const std::filesystem::path& folder,
                                                            const std::string& alsoAddress = {}) {
    const std::string dir = folder.string();
    const std::string log = dir + "/openssl.log";
    const std::string extensions = dir + "/server.ext";
    {
        std::ofstream out(extensions);
        out << "subjectAltName=IP:127.0.0.1,DNS:localhost"
            << (alsoAddress.empty() ? "" : ",IP:" + alsoAddress)
            << "\n"
               "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n";
    }
    const std::vector<std::vector<std::string>> steps = {
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         dir + "/ca-key.pem",
         "-out",
         dir + "/ca.pem",
         "-days",
         "2",
         "-subj",
         "/CN=Brevant Test Authority",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir + "/server-key.pem", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
         dir + "/ca-key.pem", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile",
         extensions},
    };
    for (const auto& step : steps)
        if (runProgram(step, log) != 0) return std::nullopt;
    return TestCertificates{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
}

} // namespace brevant::testing
