// config.json as the program reads it. Checked: a configuration that reads
// is written (as -encrypt-password writes it) and read again unchanged.

#include "fuzz_support.h"
#include "main/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Config cfg = defaultConfig();
  if (!DecodeConfig(AsText(data, size), cfg)) return 0;
  std::string written = ConfigJson(cfg);
  Config again = defaultConfig();
  auto read = DecodeConfig(written, again);
  FUZZ_CHECK(read.has_value(), read.error().message + "\n" + written);
  FUZZ_CHECK(again == cfg, "written and read again, the configuration differs:\n" + written);
  FUZZ_CHECK(ConfigJson(again) == written, "written twice, the texts differ");
  return 0;
}
