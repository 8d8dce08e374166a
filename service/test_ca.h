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

// Makes `dir`/ca.pem, server.pem and server-key.pem unless all three exist.
bool EnsureTestCertificates(const std::string& dir, TestCertificates* files, std::string* error);

}  // namespace zarvek::service
