#include "test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace zarvek::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using File = std::unique_ptr<std::FILE, FileClose>;

constexpr long kDay = 24L * 3600;

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate valid from `from` to `until` seconds from now.
Cert NewCert(const char* commonName, EVP_PKEY* key, long serial, long from, long until) {
  Cert cert(X509_new());
  if (!cert) return cert;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), until);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

bool WriteCert(const std::string& path, X509* cert, const char* mode) {
  File file(std::fopen(path.c_str(), mode));
  return file && PEM_write_X509(file.get(), cert) == 1;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  File file(std::fopen(path.c_str(), "wb"));
  return file &&
         PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

bool WriteBadCertificates(const std::string& folder, BadCertificate kind, std::string& error) {
  std::filesystem::create_directories(folder);
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) {
    error = "cannot make P-256 keys";
    return false;
  }
  Cert ca = NewCert("Zarvek fault test CA", caKey.get(), 1, -30 * kDay, 3650 * kDay);
  const bool expired = kind == BadCertificate::kExpired;
  Cert server = NewCert(expired ? "localhost" : "other.example", serverKey.get(), 2,
                        expired ? -20 * kDay : -kDay, expired ? -kDay : 365 * kDay);
  if (!ca || !server) {
    error = "cannot make certificates";
    return false;
  }
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  const char* names = expired ? "DNS:localhost,IP:127.0.0.1,IP:::1" : "DNS:other.example";
  const bool extended =
      AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
      AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
      AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
      AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      AddExtension(server.get(), ca.get(), NID_subject_alt_name, names) &&
      AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
      AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (!extended || X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0 ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
    error = "cannot sign certificates";
    return false;
  }
  const bool written = WriteCert(folder + "/ca.pem", ca.get(), "wb") &&
                       WriteCert(folder + "/server.pem", server.get(), "wb") &&
                       WriteCert(folder + "/server.pem", ca.get(), "ab") &&
                       WriteKey(folder + "/server-key.pem", serverKey.get());
  if (!written) error = "cannot write certificates into " + folder;
  return written;
}

}  // namespace zarvek::testing
