#pragma once
// The configuration record of the whole system, read once at start from one
// JSON file (main/config_file.h reads and writes it). A plain value: after
// start-up nobody changes it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct FreePBXConfig {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;  // plain, or protected ("dpapi:...")
  std::string Database;

  bool operator==(const FreePBXConfig&) const = default;
};

struct TrunkConfig {
  std::string Operator;   // empty: the operator of the pricelist row
  std::string Pricelist;  // empty: the default pricelist

  bool operator==(const TrunkConfig&) const = default;
};

// The mail server that reports go through; no mail while Host is empty.
struct MailConfig {
  std::string Host;
  int64_t Port = 0;      // 0: the usual port of Tls (587, 465, 25)
  std::string Tls;       // "starttls" (also when empty), "tls" or "none"
  std::string User;      // empty: no authentication
  std::string Password;  // plain, or protected ("dpapi:...")
  std::string From;      // the sender's address
  std::string Admin;     // the administrator's address; may be empty
  std::string CaFile;    // PEM certificates to trust; empty: the system's

  bool operator==(const MailConfig&) const = default;
};

// A report mailed by itself: the calls of the previous month ("monthly", due
// from day `Day` of the month, 1-31, the month's last day when it is shorter)
// or of the previous Monday-Sunday week ("weekly", due from weekday `Day`,
// 1 Monday to 7 Sunday).
struct ReportConfig {
  std::string Name;  // unique among the reports
  std::string Period;
  int64_t Day = 0;
  std::vector<std::string> To;
  std::string Dept;  // empty: every call; else that department's calls only

  bool operator==(const ReportConfig&) const = default;
};

// Keyed by the trunk name as the PBX channel gives it, in byte order.
using TrunkConfigs = std::map<std::string, TrunkConfig>;

struct Config {
  std::string Listen;
  std::string PBXType;
  std::string DataDir;
  std::string Pricelist;
  std::string Currency;
  std::string Language;
  int64_t ExtMaxLen = 0;
  int64_t PollSec = 0;
  // The reconciliation with the PBX: its interval in seconds (0 or less: off)
  // and the spans it checks every interval (hours) and once a day (days).
  // Written to the file only when they differ from the defaults.
  int64_t ReconcileSec = 0;
  int64_t ReconcileHours = 0;
  int64_t ReconcileDays = 0;
  // The calendar months kept before the current one; 0 or less: every call
  // is kept. Written to the file only when set.
  int64_t RetentionMonths = 0;
  std::string ExtNames;
  std::string AdminPass;
  // HTTPS on Listen: a given certificate and key (PEM files), or with Tls
  // "self-signed" a pair made for the machine in DataDir. Empty: plain HTTP.
  std::string TlsCert;
  std::string TlsKey;
  std::string Tls;
  // With HTTPS, host:port where plain HTTP is redirected to it; empty: none.
  std::string ListenHttpRedirect;
  // Names the web interface answers beside the machine's own (no port).
  std::vector<std::string> AllowedHosts;
  FreePBXConfig FreePBX;
  // nullopt: no trunks (written as null); an empty map is written as {}.
  std::optional<TrunkConfigs> Trunks;
  // Written to the file only when set.
  MailConfig Mail;
  std::vector<ReportConfig> Reports;

  bool operator==(const Config&) const = default;
};
