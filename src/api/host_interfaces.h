#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarvek::installer {

// One entry of the host's interface-address list, reduced to what the device
// identity reads. The platform lists one entry per interface and address
// family; only link-layer entries carry a hardware address.
struct InterfaceAddressEntry {
  std::string name;
  // False when the system gives the entry no address at all.
  bool hasAddress = false;
  // The platform's link-layer family (AF_PACKET on Linux, AF_LINK on macOS).
  bool isLinkLayer = false;
  bool isLoopback = false;
  // The link-layer address bytes, as many as the system reports.
  std::vector<std::uint8_t> hardwareAddress;
};

// The host's interface addresses in the order the system lists them. Empty
// when the system cannot list them.
std::vector<InterfaceAddressEntry> ListInterfaceAddresses();

}  // namespace zarvek::installer
