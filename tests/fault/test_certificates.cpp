/*
 * Maps each kind of bad certificate to a validity window and, for the other host, to names, then
 * passes that to the certificate writer.
 */
#include "test_certificates.h"

#include "test_ca.h"

namespace zarvek::testing {
namespace {

constexpr long kDay = 24L * 3600;

service::ServerCertificateSpec SpecFor(BadCertificate kind) {
  service::ServerCertificateSpec spec;
  if (kind == BadCertificate::kExpired) {
    // The window runs from 20 days ago to one day ago; the names keep the spec's defaults.
    spec.notBefore = -20 * kDay;
    spec.notAfter = -kDay;
  } else {
    spec.commonName = "other.example";
    spec.altNames = "DNS:other.example";
    spec.notBefore = -kDay;
    spec.notAfter = 365 * kDay;
  }
  return spec;
}

}  // namespace

bool WriteBadCertificates(const std::string& folder, BadCertificate kind, std::string& error) {
  service::TestCertificates files;
  return service::WriteTestCertificates(folder, SpecFor(kind), &files, &error);
}

}  // namespace zarvek::testing
