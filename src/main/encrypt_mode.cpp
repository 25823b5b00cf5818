#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "main/config_file.h"
#include "main/modes.h"
#include "secret/secret.h"
#include "util/console.h"
#include "util/file.h"
#include "util/log.h"

namespace {

// All of standard input; a read error ends the reading and keeps what came.
// A short count means the end (or an error): reading on would wait for a
// second end-of-file key at a terminal.
std::string ReadStandardInput() {
  std::string input;
  char buffer[4096];
  for (;;) {
    size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    input.append(buffer, n);
    if (n < sizeof buffer) return input;
  }
}

}  // namespace

void encryptPasswordMode(const std::string& cfg_path) {
  auto cfg = loadConfig(cfg_path);
  if (!cfg) Fatalf("Chyba konfiguracie: {}", cfg.error().message);

  // At a terminal the mode would otherwise wait in silence; standard output
  // stays free of anything but the mode's rule.
  const bool at_terminal = StandardInputIsTerminal();
  if (at_terminal) {
    WriteStandardError(fmt::format(
        "Zadajte heslo k databaze ustredne, potom Enter a {} (prazdne: heslo z {}): ", EndOfInputKeys(), cfg_path));
  }
  std::string password = ReadStandardInput();
  if (at_terminal && !password.ends_with('\n')) WriteStandardError("\n");
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) {
    password.pop_back();
  }
  // A plain mail password in the file is protected in the same rewrite.
  const bool mail_plain = !cfg->Mail.Password.empty() && !IsEncrypted(cfg->Mail.Password);
  if (password.empty()) {
    password = cfg->FreePBX.Password;
    if (IsEncrypted(password)) {
      if (!mail_plain) {
        Logf("Heslo v {} uz je zasifrovane, nemenim ho.", cfg_path);
        return;
      }
      password.clear();
    }
  }
  if (password.empty() && !mail_plain) Fatal("Ziadne heslo na zasifrovanie (podajte ho na standardny vstup).");

  for (std::string* plain : {&password, mail_plain ? &cfg->Mail.Password : nullptr}) {
    if (plain == nullptr || plain->empty()) continue;
    auto protected_form = EncryptSecret(*plain);
    if (!protected_form) Fatalf("Sifrovanie zlyhalo: {}", protected_form.error().message);
    *plain = std::move(*protected_form);
  }
  const bool pbx_changed = !password.empty();
  if (pbx_changed) cfg->FreePBX.Password = std::move(password);
  // A configuration behind a symbolic link is replaced where it lies: a new
  // file in place of the link would leave the plain password in the old one.
  std::string file = ResolvedPath(cfg_path);
  // A new file is the owner's alone; an existing one keeps its mode.
  mode_t mode = ModeOfFile(file, 0600);
  if (auto written = ReplaceFile(file, ConfigJson(*cfg), ".kalvion-config-", mode); !written) {
    Fatalf("Chyba zapisu konfiguracie: {}", written.error().message);
  }
  if (pbx_changed) Logf("Heslo k databaze ustredne zasifrovane a ulozene do {}", cfg_path);
  if (mail_plain) Logf("Heslo k postovemu serveru zasifrovane a ulozene do {}", cfg_path);
}
