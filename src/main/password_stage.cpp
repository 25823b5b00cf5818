#include "main/password_stage.h"

#include "secret/secret.h"
#include "util/log.h"

void decryptPBXPassword(Config& cfg) {
  if (!IsEncrypted(cfg.FreePBX.Password)) return;
  auto plain = DecryptSecret(cfg.FreePBX.Password);
  if (!plain) Fatalf("Chyba hesla k ustredni: {}", plain.error().message);
  cfg.FreePBX.Password = std::move(*plain);
}

void preparePBXPassword(Config& cfg, const std::string& cfg_path) {
  if (!IsEncrypted(cfg.FreePBX.Password) && !cfg.FreePBX.Password.empty()) {
    Logf(
        "UPOZORNENIE: heslo k ustredni je v {} v citatelnej podobe - zasifrujete ho prikazom: "
        "kalvion.exe -encrypt-password",
        cfg_path);
  }
  decryptPBXPassword(cfg);
}
