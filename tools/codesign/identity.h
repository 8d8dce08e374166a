#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace zarvek::tools::codesign {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A named signing identity: a certificate and its private key, each a PEM
// file in the keystore folder, "<name>.cert.pem" beside "<name>.key.pem".
struct SigningIdentity {
  std::string commonName;
  std::unique_ptr<X509, X509Free> certificate;
  std::unique_ptr<EVP_PKEY, KeyFree> key;
};

// $ZARVEK_CODESIGN_KEYSTORE when set and not empty, else
// $XDG_CONFIG_HOME/zarvek/codesign, else $HOME/.config/zarvek/codesign.
std::string KeystoreFolder();

// The identity whose certificate's common name equals name, else the one
// whose common name contains name (when only one does), else the one whose
// certificate SHA-1 fingerprint is name (40 hex digits). A certificate
// without its matching key does not count. On failure error is
// "<name>: no identity found" or "<name>: ambiguous (matches ...)".
bool FindIdentity(const std::string& name, SigningIdentity& identity, std::string& error);

// A detached CMS signature (DER) over content, carrying the certificate.
bool SignDetached(const SigningIdentity& identity, const std::string& content,
                  std::string& signature, std::string& error);

// Checks a detached CMS signature over content; signer receives the common
// name of the certificate it carries. The certificate's chain is not
// evaluated: keystore identities are self-issued.
bool VerifyDetached(const std::string& signature, const std::string& content,
                    std::string& signer, std::string& error);

}  // namespace zarvek::tools::codesign
