/*
 * Collects the machine's names and addresses on Windows. The host name and the fully qualified
 * name come from GetComputerNameExW, converted to UTF-8. The addresses come from resolving the
 * host name with GetAddrInfoW between WSAStartup and WSACleanup, each written as numeric text by
 * GetNameInfoW, with duplicates dropped. The two loopback addresses are appended when the lookup
 * did not return them, so that loopback is in the list as the header promises.
 */
#include "util/machine.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>

#include "util/windows_text.h"

namespace {

std::string ComputerName(COMPUTER_NAME_FORMAT format) {
  wchar_t name[256];
  DWORD size = 256;
  // On success `size` holds the characters written without the terminating NUL, so the view stops
  // before it. A name that does not fit the 256 characters makes the call fail and gives an empty
  // string.
  if (!GetComputerNameExW(format, name, &size)) return {};
  return Utf8FromWide(std::wstring_view(name, size));
}

struct ReleaseAddrInfo {
  void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};

}  // namespace

MachineNames LocalMachineNames() {
  MachineNames names;
  names.host_name = ComputerName(ComputerNameDnsHostname);
  names.fqdn = ComputerName(ComputerNameDnsFullyQualified);
  // Windows answers its own computer name with every address of the machine.
  WSADATA wsa;
  // When Winsock cannot start, the names are returned with no addresses at all, not even loopback,
  // and there is no WSACleanup to pair.
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return names;
  ADDRINFOW* found = nullptr;
  if (GetAddrInfoW(WideFromUtf8(names.host_name).c_str(), nullptr, nullptr, &found) == 0) {
    std::unique_ptr<ADDRINFOW, ReleaseAddrInfo> owner(found);
    for (ADDRINFOW* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      wchar_t text[NI_MAXHOST];
      if (GetNameInfoW(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, NI_MAXHOST, nullptr, 0,
                       NI_NUMERICHOST) != 0) {
        continue;
      }
      std::string address = Utf8FromWide(text);
      if (std::find(names.addresses.begin(), names.addresses.end(), address) == names.addresses.end()) {
        names.addresses.push_back(std::move(address));
      }
    }
  }
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    if (std::find(names.addresses.begin(), names.addresses.end(), loopback) == names.addresses.end()) {
      names.addresses.emplace_back(loopback);
    }
  }
  // Reached only after a successful WSAStartup, so each startup has exactly one cleanup.
  WSACleanup();
  return names;
}
