#pragma once
// The run modes of the command line: the one-shot modes, each chosen by its
// flag, and the service when no such flag is set. A one-shot mode
// returns on success (exit status 0) and ends the process with a fatal log
// line on failure.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "main/flags.h"
#include "web/web.h"

// One row of the table of one-shot modes. A new mode is a row and its
// function (with its flags in flags.cpp).
struct Mode {
  bool (*chosen)(const Flags& flags);
  // What is wrong with the flags the mode needs, in the command line's words;
  // empty when they are right. Null: the mode needs nothing more.
  std::string (*check)(const Flags& flags);
  void (*run)(const Flags& flags);
};

// The one-shot mode that `flags` choose (when several of their flags are
// set, the first of the table); null for the service.
const Mode* chosenMode(const Flags& flags);

void encryptPasswordMode(const std::string& cfg_path);
void listTrunksMode(const std::string& cfg_path, int64_t months);
// Re-prices the stored answered outgoing calls of the local days `from` to
// `to` (YYYY-MM-DD, both included) by the configured pricelists and prints
// per trunk the calls whose price changed and the old and new totals; with
// `dry_run` nothing is written. The service may run meanwhile.
void repriceMode(const std::string& cfg_path, const std::string& from, const std::string& to, bool dry_run);
// Sends the configured report `name` for `period` (YYYY-MM or YYYY-Www, as
// its kind takes) now, whether the service runs or not; it reads the store
// and records nothing, so the scheduled sending is not affected. With
// `dry_run` the whole message goes to a new file in the working folder
// instead, and its path to standard output.
void sendReportMode(const std::string& cfg_path, const std::string& name, const std::string& period, bool dry_run);

// The service: start-up, then the web server in the foreground. Returns the
// exit status.
int runService(const std::string& cfg_path);

// The address of the web interface printed at start-up: "http://localhost"
// followed by `listen` when it begins with ":", else "http://" and `listen`
// with "localhost" in place of the host 0.0.0.0 or [::]; "https://" in place
// of "http://" with `https`.
std::string webAddress(std::string_view listen, bool https = false);

// The web interface's part of the configuration; the self-signed pair of
// "tls" is "kalvion.crt" and "kalvion.key" in the data folder. The
// machine's names are left empty.
WebSettings webSettings(const Config& cfg);
