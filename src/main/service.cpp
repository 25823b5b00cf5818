#include "main/build_info.h"
#include "main/config.h"
#include "main/modes.h"
#include "util/log.h"

int runService(const std::string& cfg_path) {
  Logf("Kalvion v{} - rozuctovanie telefonnych hovorov", kVersion);
  if (isValidBuildDate(kBuildDate)) {
    Logf("Verzia zostavena: {}", kBuildDate);
  } else {
    Log("POZOR: vyvojovy build bez datumu zostavenia. Verzia pre zakaznika sa musi robit skriptom "
        "build.ps1 (datum zostavenia sa zadava nastavenim CMake -DBuildDate=RRRR-MM-DD)");
  }
  auto cfg = loadConfig(cfg_path);
  if (!cfg) Fatalf("Chyba konfiguracie: {}", cfg.error().message);
  return 0;
}
