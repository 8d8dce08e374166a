// The local test CA and the server certificate for "localhost" and
// 127.0.0.1 that the HTTPS listener presents. Made with OpenSSL (ECDSA P-256)
// in the state folder on first start and reused afterwards; the private keys
// are written with mode 0600 and never leave that folder.
#pragma once

#include <string>

namespace zarvek::service {

struct TestCertificates {
  std::string caCertFile;      // PEM, what clients trust (RuntimeSettings::caFile)
  std::string serverCertFile;  // PEM, server certificate
  std::string serverKeyFile;   // PEM, server private key
};

// What the server certificate names and when it is valid, in seconds from
// now. The default is what the listener presents; tests that need a
// certificate a client must refuse change the names or the window.
struct ServerCertificateSpec {
  std::string commonName = "localhost";
  std::string altNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
  long notBefore = -3600;
  long notAfter = 10L * 365 * 24 * 3600;
};

// Makes `dir`/ca.pem, server.pem and server-key.pem unless all three exist.
bool EnsureTestCertificates(const std::string& dir, TestCertificates* files, std::string* error);

// Makes a new CA and a server certificate for `spec` and writes the three
// files into `dir` (created), replacing what is there.
bool WriteTestCertificates(const std::string& dir, const ServerCertificateSpec& spec,
                           TestCertificates* files, std::string* error);

}  // namespace zarvek::service
