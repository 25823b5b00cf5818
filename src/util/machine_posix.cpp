/*
 * Collects the machine's names and addresses from the POSIX calls. gethostname gives the host
 * name, getaddrinfo with AI_CANONNAME on that name gives the fully qualified name, and getifaddrs
 * lists the interface addresses, each turned into numeric text by getnameinfo. Each list the
 * system allocates is held by a unique_ptr with a matching free functor, so it is released on
 * every path out.
 */
#include "util/machine.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace {

struct FreeIfAddrs {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
struct FreeAddrInfo {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

MachineNames LocalMachineNames() {
  MachineNames names;
  char host[256] = {};
  // The buffer starts zeroed and one byte is held back from gethostname, so the name always ends
  // in a NUL even if the call truncates it without one.
  if (gethostname(host, sizeof host - 1) == 0) names.host_name = host;
  if (!names.host_name.empty()) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
      std::unique_ptr<addrinfo, FreeAddrInfo> owner(found);
      if (found->ai_canonname != nullptr) names.fqdn = found->ai_canonname;
    }
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    std::unique_ptr<ifaddrs, FreeIfAddrs> owner(list);
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr) continue;
      int family = a->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      // getnameinfo needs the length of the address structure, which differs between the two
      // families.
      socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      char text[NI_MAXHOST];
      if (getnameinfo(a->ifa_addr, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
      // An address that appears on several interface entries is kept only once, in the order
      // getifaddrs first lists it.
      if (std::find(names.addresses.begin(), names.addresses.end(), text) == names.addresses.end()) {
        names.addresses.emplace_back(text);
      }
    }
  }
  return names;
}
