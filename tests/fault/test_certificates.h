// Certificates a careful client must refuse, from a CA of the test's own:
// written as the maker service's state folder expects them (ca.pem,
// server.pem, server-key.pem), for MakerService::Start(config, folder).
#pragma once

#include <string>

namespace zarvek::testing {

enum class BadCertificate {
  kExpired,    // for localhost and 127.0.0.1, valid until yesterday
  kOtherHost,  // valid now, for other.example only
};

// Writes the three files into `folder` (created). False with a reason.
bool WriteBadCertificates(const std::string& folder, BadCertificate kind, std::string& error);

}  // namespace zarvek::testing
