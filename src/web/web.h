#pragma once
// The web interface: the route table over the service's shared objects, and
// RunWeb, which serves it. Threads: handlers run concurrently on worker
// threads; they share the objects below, each guarded by its owner.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/call.h"
#include "departments/departments.h"
#include "util/error.h"
#include "web/export_progress.h"
#include "web/export_slots.h"
#include "web/http.h"
#include "web/routes.h"

class Store;
class ReportReader;
class Rater;
class TrunkRating;
class ExtNameStore;
class StavPripojenia;

// The settings of the configuration that the web interface uses.
struct WebSettings {
  std::string Listen;     // host:port to listen on; empty host: all interfaces
  std::string AdminPass;  // empty: no password
  std::string Currency;   // label shown with prices
  std::string Language;   // code reported to the page
  std::string PBXType;    // reported to the page
  // The operator named for a trunk in the configuration, by trunk name.
  std::map<std::string, std::string> TrunkOperators;
};

// What the handlers read; the objects outlive every handler.
struct WebContext {
  WebSettings settings;
  ReportReader& store;
  const Rater& rater;  // the default pricelist; only its Name is shown
  ExtNameStore& names;
  const StavPripojenia& stav;
  const TrunkRating* rating = nullptr;  // the per-trunk rating of the imports; null: prices are not explained
  // The departments and budgets; by default none, and not editable.
  std::shared_ptr<DepartmentStore> departments = std::make_shared<DepartmentStore>(DepartmentFiles{});
  // Shared by the CSV and the workbook export.
  std::shared_ptr<ExportSlots> exports = std::make_shared<ExportSlots>(kMaxRunningExports);
  // How far the running workbook exports have come.
  std::shared_ptr<ExportProgress> progress = std::make_shared<ExportProgress>();
};

// The route table over `ctx`: the API rows of handlers.h and the page.
Routes webRoutes(std::shared_ptr<const WebContext> ctx);

// Serves the route table on `settings.Listen` until the server fails; returns that
// error (for instance the address is in use). Never returns otherwise.
Status RunWeb(WebSettings settings, Store& store, const Rater& rater, ExtNameStore& names, const StavPripojenia& stav,
              const TrunkRating& rating, std::shared_ptr<DepartmentStore> departments);

// Sets every call's ExtName to its extension's name (empty when none).
void withNames(const ExtNameStore& names, std::vector<Call>& calls);

struct ExtensionChoice {
  std::string ext;
  std::string label;
  std::string name;
};
// The "Klapka" choice list of /api/info: every extension of the stored calls,
// in the store's byte order, with its label and name.
std::vector<ExtensionChoice> extensionList(ReportReader& store, const ExtNameStore& names);

struct ExtNameRow;
// The rows of GET /api/extnames: the extensions of the stored calls and the
// named ones, each once, in extLess order, with their names (empty when none).
std::vector<ExtNameRow> extNameRows(ReportReader& store, const ExtNameStore& names);
