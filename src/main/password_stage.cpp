#include "main/password_stage.h"

#include "secret/secret.h"
#include "util/log.h"

Status DecryptPbxPassword(Config& cfg) {
  if (!IsEncrypted(cfg.FreePBX.Password)) return {};
  auto plain = DecryptSecret(cfg.FreePBX.Password);
  if (!plain) return std::unexpected(plain.error());
  cfg.FreePBX.Password = std::move(*plain);
  return {};
}

void PreparePbxPassword(Config& cfg, const std::string& cfg_path) {
  if (!cfg_path.empty() && !IsEncrypted(cfg.FreePBX.Password) && !cfg.FreePBX.Password.empty()) {
    Logf(
        "UPOZORNENIE: heslo k ustredni je v {} v citatelnej podobe - zasifrujete ho prikazom: "
        "kalvion.exe -encrypt-password",
        cfg_path);
  }
  if (auto opened = DecryptPbxPassword(cfg); !opened) Fatalf("Chyba hesla k ustredni: {}", opened.error().message);
}
