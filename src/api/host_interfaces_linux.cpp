/*
 * Reads the interface list with getifaddrs and turns each node into an InterfaceAddressEntry, in
 * list order. ToEntry copies what it needs, so the entries outlive the system's list, which is
 * freed on return.
 */
#include "api/host_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace zarvek::installer {
namespace {

struct IfaddrsRelease {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

InterfaceAddressEntry ToEntry(const ifaddrs& item) {
  InterfaceAddressEntry entry;
  if (item.ifa_name != nullptr) entry.name = item.ifa_name;
  entry.isLoopback = (item.ifa_flags & IFF_LOOPBACK) != 0;
  entry.hasAddress = item.ifa_addr != nullptr;
  // The family must be checked before the cast below, as only AF_PACKET addresses are sockaddr_ll.
  if (!entry.hasAddress || item.ifa_addr->sa_family != AF_PACKET) return entry;
  entry.isLinkLayer = true;
  const auto* link = reinterpret_cast<const sockaddr_ll*>(item.ifa_addr);
  // sll_addr holds 8 bytes but sll_halen can claim more; a 20-byte InfiniBand address is cut to 8.
  const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
  entry.hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
  return entry;
}

}  // namespace

std::vector<InterfaceAddressEntry> ListInterfaceAddresses() {
  std::vector<InterfaceAddressEntry> entries;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return entries;
  std::unique_ptr<ifaddrs, IfaddrsRelease> list(raw);
  for (const ifaddrs* item = list.get(); item != nullptr; item = item->ifa_next)
    entries.push_back(ToEntry(*item));
  return entries;
}

}  // namespace zarvek::installer
