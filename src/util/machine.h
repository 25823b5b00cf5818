#pragma once
// The names and addresses by which this machine is reached.

#include <string>
#include <vector>

struct MachineNames {
  std::string host_name;               // as the system names it, e.g. "uctaren"; may be empty
  std::string fqdn;                    // the fully qualified name, e.g. "uctaren.firma.local"; empty when unknown
  std::vector<std::string> addresses;  // IPv4 and IPv6 addresses as text, loopback included
};

// Asks the system; a part it cannot tell stays empty. May wait for a name
// lookup: call it once at start.
MachineNames LocalMachineNames();
