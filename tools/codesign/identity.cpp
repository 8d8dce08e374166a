/*
 * Finds a certificate and private key pair on disk, and makes or checks detached CMS signatures
 * with OpenSSL. FindIdentity reads the whole keystore folder again on each call, keeps the pairs
 * whose key fits the certificate, and moves the chosen pair into the caller's SigningIdentity,
 * which SignDetached then borrows. VerifyDetached needs no keystore, because it uses the
 * certificate carried in the signature.
 */
#include "identity.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/hex_encode.h"

namespace zarvek::tools::codesign {
namespace {

namespace fs = std::filesystem;

constexpr char kCertSuffix[] = ".cert.pem";
constexpr char kKeySuffix[] = ".key.pem";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// Reports the oldest queued error and drops the rest, so that they do not turn up in the message
// of a later call.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// Returns the first common name of the subject as UTF-8, whatever string type the certificate
// stores it in, or an empty string when there is none.
std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  // Copied by length, since the name may hold a zero byte. OpenSSL allocated the buffer, so
  // OPENSSL_free must release it.
  std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

std::string Sha1Hex(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha1(), digest, &length);
  return installer::HexEncode(digest, length, installer::HexCase::kUpper);
}

// Lets FindIdentity accept a fingerprint typed in small letters, as Sha1Hex gives capitals. Only
// ASCII letters change, whatever the locale.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool LoadPair(const fs::path& certPath, SigningIdentity& identity) {
  std::string base = certPath.string();
  // The path must end in kCertSuffix, which LoadKeystore has checked. The suffix has 9 characters,
  // so "dev.cert.pem" (12) is cut to "dev" and the key is looked for in "dev.key.pem".
  base.resize(base.size() - (sizeof kCertSuffix - 1));
  Bio certBio(BIO_new_file(certPath.c_str(), "r"));
  Bio keyBio(BIO_new_file((base + kKeySuffix).c_str(), "r"));
  if (!certBio || !keyBio) return false;
  identity.certificate.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  identity.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!identity.certificate || !identity.key) return false;
  // Both files may parse and still not belong together; such a pair would make signatures that its
  // own certificate cannot verify.
  if (X509_check_private_key(identity.certificate.get(), identity.key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  identity.commonName = CommonName(identity.certificate.get());
  return true;
}

std::vector<SigningIdentity> LoadKeystore() {
  std::vector<SigningIdentity> identities;
  std::error_code ec;
  for (fs::directory_iterator it(KeystoreFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The length test keeps the subtraction below from wrapping round, and also skips a file
    // called just ".cert.pem", which has no base name.
    if (name.size() <= sizeof kCertSuffix - 1 ||
        name.compare(name.size() - (sizeof kCertSuffix - 1), std::string::npos, kCertSuffix) != 0)
      continue;
    SigningIdentity identity;
    if (LoadPair(it->path(), identity)) identities.push_back(std::move(identity));
  }
  return identities;
}

}  // namespace

std::string KeystoreFolder() {
  const char* explicitFolder = std::getenv("ZARVEK_CODESIGN_KEYSTORE");
  if (explicitFolder != nullptr && explicitFolder[0] != '\0') return explicitFolder;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] != '\0') return std::string(config) + "/zarvek/codesign";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/zarvek/codesign";
}

bool FindIdentity(const std::string& name, SigningIdentity& identity, std::string& error) {
  std::vector<SigningIdentity> all = LoadKeystore();
  // Points into all, which must not grow or shrink while these pointers are in use.
  std::vector<SigningIdentity*> partial;
  for (SigningIdentity& candidate : all) {
    // An exact name or a fingerprint wins at once, even if partial matches were collected before
    // it.
    if (candidate.commonName == name || Upper(name) == Sha1Hex(candidate.certificate.get())) {
      identity = std::move(candidate);
      return true;
    }
    // An empty name is contained in every common name, so it is kept out of the partial search.
    if (!name.empty() && candidate.commonName.find(name) != std::string::npos)
      partial.push_back(&candidate);
  }
  if (partial.size() == 1) {
    identity = std::move(*partial.front());
    return true;
  }
  // For "Dev" with "Dev One" and "Dev Two" in the folder both are named; with three or more
  // matches the message still shows the first two.
  if (partial.size() > 1) {
    error = name + ": ambiguous (matches \"" + partial[0]->commonName + "\" and \"" +
            partial[1]->commonName + "\")";
    return false;
  }
  error = name + ": no identity found";
  return false;
}

bool SignDetached(const SigningIdentity& identity, const std::string& content,
                  std::string& signature, std::string& error) {
  Bio in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // CMS_DETACHED leaves the content out of the message. CMS_BINARY stops OpenSSL from converting
  // line ends, so the exact bytes are signed; VerifyDetached must pass it too.
  Cms cms(CMS_sign(identity.certificate.get(), identity.key.get(), nullptr, in.get(),
                   CMS_DETACHED | CMS_BINARY));
  Bio out(BIO_new(BIO_s_mem()));
  if (!cms || !out || i2d_CMS_bio(out.get(), cms.get()) != 1) {
    error = "cannot sign: " + OpenSslError();
    return false;
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  // The data belongs to the memory BIO, so it is copied before out is destroyed.
  signature.assign(data, static_cast<std::size_t>(length));
  return true;
}

bool VerifyDetached(const std::string& signature, const std::string& content,
                    std::string& signer, std::string& error) {
  Bio der(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
  Cms cms(d2i_CMS_bio(der.get(), nullptr));
  if (!cms) {
    ERR_clear_error();
    error = "the signature is not a CMS message";
    return false;
  }
  Bio data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                 CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    ERR_clear_error();
    error = "invalid signature (code or signature have been modified)";
    return false;
  }
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  signer = (signers != nullptr && sk_X509_num(signers) > 0)
               ? CommonName(sk_X509_value(signers, 0)) : std::string();
  // Frees only the list: the certificates in it still belong to cms.
  sk_X509_free(signers);
  return true;
}

}  // namespace zarvek::tools::codesign
