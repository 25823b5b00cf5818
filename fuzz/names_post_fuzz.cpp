// The body of a names POST, through the route's handler, as JSON. Checked: a
// save that answers 200 left a file that loads back as exactly the names now
// served, with the count it reports; any other answer left file and names as
// they were.

#include <string>

#include "extnames/extnames.h"
#include "fuzz_support.h"
#include "importing/status.h"
#include "main/config_file.h"
#include "main/modes.h"
#include "rating/rating.h"
#include "store/store.h"
#include "util/file.h"
#include "web/web.h"
#include "web_test_support.h"

namespace {

struct Service {
  Service() {
    auto opened = OpenStore(FuzzFolder() + "/kalvion.db");
    if (!opened) std::abort();
    store = std::move(*opened);
    names = std::make_unique<ExtNameStore>(FuzzFolder() + "/klapky.csv");
    ctx = std::make_shared<const WebContext>(WebContext{webSettings(defaultConfig()), *store, rater, *names, stav});
    routes = webRoutes(ctx);
  }
  std::unique_ptr<Store> store;
  std::unique_ptr<ExtNameStore> names;
  Rater rater{"Vzor", {}};
  StavPripojenia stav;
  std::shared_ptr<const WebContext> ctx;
  Routes routes;
};

std::string FileText(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : std::string("(none)");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service service;
  ExtNameStore& names = *service.names;
  const ExtNames before = names.All();
  const std::string file_before = FileText(names.Path());

  Request r = MakeRequest("POST", "/api/extnames");
  r.headers.Add("Content-Type", "application/json");
  r.body = std::string(AsText(data, size));
  RecordingWriter w;
  service.routes.Find("/api/extnames")(r, w);

  if (w.status != 200) {
    FUZZ_CHECK(w.status == 400, "status " + std::to_string(w.status));
    FUZZ_CHECK(names.All() == before, "a refused save changed the names");
    FUZZ_CHECK(FileText(names.Path()) == file_before, "a refused save changed the file");
    return 0;
  }
  auto loaded = LoadExtNames(names.Path());
  FUZZ_CHECK(loaded.has_value(), loaded.error().message);
  FUZZ_CHECK(*loaded == names.All(), "the saved file loads as other names than those served");
  FUZZ_CHECK(w.body.find("\"named\":" + std::to_string(names.Count()) + ",") != std::string::npos, w.body);
  return 0;
}
