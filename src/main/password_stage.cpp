#include "main/password_stage.h"

#include "secret/secret.h"
#include "util/log.h"

namespace {

// A protected `password` replaced by its plain text; left alone otherwise
// and on failure.
Status OpenPassword(std::string& password) {
  if (!IsEncrypted(password)) return {};
  auto plain = DecryptSecret(password);
  if (!plain) return std::unexpected(plain.error());
  password = std::move(*plain);
  return {};
}

// The password stage for `password`, "the password to <to_what>" in the
// texts.
void PreparePassword(std::string& password, std::string_view to_what, const std::string& cfg_path) {
  if (!cfg_path.empty() && !IsEncrypted(password) && !password.empty()) {
    Logf("UPOZORNENIE: heslo k {} je v {} v citatelnej podobe - zasifrujete ho prikazom: kalvion.exe -encrypt-password",
         to_what, cfg_path);
  }
  if (auto opened = OpenPassword(password); !opened) Fatalf("Chyba hesla k {}: {}", to_what, opened.error().message);
}

}  // namespace

Status DecryptPbxPassword(Config& cfg) { return OpenPassword(cfg.FreePBX.Password); }

void PreparePbxPassword(Config& cfg, const std::string& cfg_path) {
  PreparePassword(cfg.FreePBX.Password, "ustredni", cfg_path);
}

void PrepareMailPassword(Config& cfg, const std::string& cfg_path) {
  PreparePassword(cfg.Mail.Password, "postovemu serveru", cfg_path);
}
