#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "main/config_file.h"
#include "main/modes.h"
#include "secret/secret.h"
#include "util/file.h"
#include "util/log.h"

namespace {

// All of standard input; a read error ends the reading and keeps what came.
// A short count means the end (or an error): reading on would wait for a
// second end-of-file key at a terminal.
std::string readStandardInput() {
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
  const bool at_terminal = ::isatty(STDIN_FILENO) == 1;
  if (at_terminal) {
    std::fprintf(stderr,
                 "Zadajte heslo k databaze ustredne, potom Enter a Ctrl+D (prazdne: heslo z %s): ", cfg_path.c_str());
    std::fflush(stderr);
  }
  std::string password = readStandardInput();
  if (at_terminal && !password.ends_with('\n')) std::fputc('\n', stderr);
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
  // A configuration behind a symbolic link is replaced where it lies: a new
  // file in place of the link would leave the plain password in the old one.
  std::error_code unresolved;
  std::string file = std::filesystem::canonical(cfg_path, unresolved).string();
  if (unresolved) file = cfg_path;
  // A new file is the owner's alone; an existing one keeps its mode.
  struct stat existing {};
  mode_t mode = ::stat(file.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0600;
  if (auto written = ReplaceFile(file, configJSON(*cfg), ".kalvion-config-", mode); !written) {
    Fatalf("Chyba zapisu konfiguracie: {}", written.error().message);
  }
  Logf("Heslo k databaze ustredne zasifrovane a ulozene do {}", cfg_path);
}
