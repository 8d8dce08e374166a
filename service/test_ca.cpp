/*
 * Creates a certificate authority and a server certificate signed by it, and stores them as PEM
 * files. EnsureTestCertificates returns the paths of an existing set or hands over to
 * WriteTestCertificates, which finishes both certificates in memory before it writes to the
 * folder. There the order is fixed: keys, subject and validity, issuer names, extensions,
 * signatures, files. Keys and certificates are held by owning pointers, so an early return frees
 * them.
 */
#include "test_ca.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

namespace zarvek::service {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey NewP256Key() { return Pkey(EVP_EC_gen("P-256")); }

// Builds one extension from OpenSSL's configuration syntax and appends it. The context supplies
// the certificates that values such as hash and keyid:always are derived from; with no
// configuration database, the text must be complete in itself. X509_add_ext stores a copy, hence
// the free afterwards.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate valid from `from` to `until` seconds from now.
Cert NewCert(const char* commonName, EVP_PKEY* key, long from, long until) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits in 16 bytes of DER; a set bit would need a leading zero
  // byte to stay positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), until);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Zarvek test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Takes its own reference on the key, so the caller still owns and frees its own.
  X509_set_pubkey(cert.get(), key);
  return cert;
}

// fopen asks for mode 0666, so a new file gets 0600 under umask 077 and 0644 under 022. The mask
// belongs to the whole process and is put back right after the open. `write` must return 1 for
// success.
bool WritePem(const std::string& path, bool secret, const std::function<int(FILE*)>& write) {
  const mode_t old = umask(secret ? 077 : 022);
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "wb"));
  umask(old);
  return f && write(f.get()) == 1;
}

}  // namespace

bool EnsureTestCertificates(const std::string& dir, TestCertificates* files, std::string* error) {
  std::error_code ec;
  // Presence of all three files is the whole test. With one missing the full set is made again,
  // because a new CA would not match an old server certificate.
  if (std::filesystem::exists(dir + "/ca.pem", ec) &&
      std::filesystem::exists(dir + "/server.pem", ec) &&
      std::filesystem::exists(dir + "/server-key.pem", ec)) {
    files->caCertFile = dir + "/ca.pem";
    files->serverCertFile = dir + "/server.pem";
    files->serverKeyFile = dir + "/server-key.pem";
    return true;
  }
  return WriteTestCertificates(dir, ServerCertificateSpec{}, files, error);
}

bool WriteTestCertificates(const std::string& dir, const ServerCertificateSpec& spec,
                           TestCertificates* files, std::string* error) {
  files->caCertFile = dir + "/ca.pem";
  files->serverCertFile = dir + "/server.pem";
  files->serverKeyFile = dir + "/server-key.pem";
  std::error_code ec;
  Pkey caKey = NewP256Key();
  Pkey serverKey = NewP256Key();
  if (!caKey || !serverKey) {
    *error = "cannot generate P-256 keys";
    return false;
  }
  const ServerCertificateSpec caWindow;  // the CA keeps the default window whatever the spec
  Cert ca = NewCert("Zarvek Test CA", caKey.get(), caWindow.notBefore, caWindow.notAfter);
  Cert server =
      NewCert(spec.commonName.c_str(), serverKey.get(), spec.notBefore, spec.notAfter);
  if (!ca || !server) {
    *error = "cannot create certificates";
    return false;
  }
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  // The order matters: keyid:always copies the issuer's subject key identifier, so the CA needs
  // its own before either authority identifier is added. The signatures cover the extensions, so
  // signing comes last.
  const bool extensionsOk =
      AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
      AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
      AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
      AddExtension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always") &&
      AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") &&
      AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
      AddExtension(server.get(), ca.get(), NID_subject_alt_name, spec.altNames.c_str()) &&
      AddExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash") &&
      AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (!extensionsOk || X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0 ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
    *error = "cannot sign the test certificates";
    return false;
  }
  // A failure here stays in ec and shows up as a failed write below.
  std::filesystem::create_directories(dir, ec);
  // The CA's private key is not kept: nothing else is ever signed with it.
  const bool written =
      WritePem(files->serverKeyFile, true,
               [&](FILE* f) {
                 return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr);
               }) &&
      WritePem(files->serverCertFile, false,
               [&](FILE* f) {
                 // Server certificate first, then its issuer, the order OpenSSL expects in a chain
                 // file.
                 return PEM_write_X509(f, server.get()) == 1 && PEM_write_X509(f, ca.get()) == 1
                            ? 1
                            : 0;
               }) &&
      WritePem(files->caCertFile, false, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  if (!written) {
    *error = "cannot write the test certificates into " + dir;
    return false;
  }
  return true;
}

}  // namespace zarvek::service
