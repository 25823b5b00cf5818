#include <cstdio>
#include <string>

#include "main/config.h"
#include "main/modes.h"
#include "secret/secret.h"
#include "util/file.h"
#include "util/log.h"

namespace {

// All of standard input; a read error ends the reading and keeps what came.
std::string readStandardInput() {
  std::string input;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) input.append(buffer, n);
  return input;
}

}  // namespace

void encryptPasswordMode(const std::string& cfg_path) {
  auto cfg = loadConfig(cfg_path);
  if (!cfg) Fatalf("Chyba konfiguracie: {}", cfg.error().message);

  std::string password = readStandardInput();
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) {
    password.pop_back();
  }
  if (password.empty()) {
    password = cfg->FreePBX.Password;
    if (IsEncrypted(password)) {
      Logf("Heslo v {} uz je zasifrovane, nemenim ho.", cfg_path);
      return;
    }
  }
  if (password.empty()) Fatal("Ziadne heslo na zasifrovanie (podajte ho na standardny vstup).");

  auto protected_form = EncryptSecret(password);
  if (!protected_form) Fatalf("Sifrovanie zlyhalo: {}", protected_form.error().message);
  cfg->FreePBX.Password = std::move(*protected_form);
  // A new file is the owner's alone; an existing one keeps its mode.
  mode_t mode = ModeOfFile(cfg_path, 0600);
  if (auto written = ReplaceFile(cfg_path, configJSON(*cfg), ".kalvion-config-", mode); !written) {
    Fatalf("Chyba zapisu konfiguracie: {}", written.error().message);
  }
  Logf("Heslo k databaze ustredne zasifrovane a ulozene do {}", cfg_path);
}
