// The service: start-up stages, the import loop in the background and the web
// server in the foreground.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/build_info.h"
#include "departments/budgets.h"
#include "departments/departments.h"
#include "extnames/extnames.h"
#include "importing/import.h"
#include "importing/status.h"
#include "main/collector_factory.h"
#include "main/config_file.h"
#include "main/modes.h"
#include "main/password_stage.h"
#include "main/retention.h"
#include "rating/rating.h"
#include "reports/reports.h"
#include "store/store.h"
#include "util/descriptors.h"
#include "util/file.h"
#include "util/log.h"
#include "util/machine.h"
#include "util/quote.h"
#include "web/web.h"

namespace {
// Shorter than the 60 seconds of the one-off command modes, because the service's own import and
// web requests wait on it.
constexpr std::chrono::seconds kServiceBusyTimeout{5};
}  // namespace

std::string webAddress(std::string_view listen, bool https) {
  std::string scheme = https ? "https://" : "http://";
  if (listen.starts_with(':')) return scheme + "localhost" + std::string(listen);
  for (std::string_view any : {"0.0.0.0:", "[::]:"}) {
    if (listen.starts_with(any)) return scheme + "localhost:" + std::string(listen.substr(any.size()));
  }
  return scheme + std::string(listen);
}

// Copies the web fields of the configuration and leaves Machine empty. runService fills Machine
// in, while sendReportMode leaves it empty.
WebSettings webSettings(const Config& cfg) {
  WebSettings settings{.Listen = cfg.Listen,
                       .AdminPass = cfg.AdminPass,
                       .Currency = cfg.Currency,
                       .Language = cfg.Language,
                       .PBXType = cfg.PBXType,
                       .TrunkOperators = {},
                       .TlsCert = cfg.TlsCert,
                       .TlsKey = cfg.TlsKey,
                       .TlsSelfSigned = !cfg.Tls.empty(),
                       .HttpRedirect = cfg.ListenHttpRedirect,
                       .AllowedHosts = cfg.AllowedHosts,
                       .Machine = {}};
  if (cfg.Trunks) {
    // Each configured trunk's operator is copied under the trunk's name.
    for (const auto& [trunk, trunk_cfg] : *cfg.Trunks) settings.TrunkOperators[trunk] = trunk_cfg.Operator;
  }
  // A non-empty tls setting means a self-signed certificate. The configured cert and key paths are
  // then replaced by kalvion.crt and kalvion.key in the data folder.
  if (settings.TlsSelfSigned) {
    settings.TlsCert = JoinPath(cfg.DataDir, "kalvion.crt");
    settings.TlsKey = JoinPath(cfg.DataDir, "kalvion.key");
  }
  return settings;
}

int runService(const std::string& cfg_path) {
  Logf("Kalvion v{} - rozuctovanie telefonnych hovorov", kVersion);
  // A build without a valid date still runs, but it logs that it is not a release build.
  if (isValidBuildDate(kBuildDate)) {
    Logf("Verzia zostavena: {}", kBuildDate);
  } else {
    Log("POZOR: vyvojovy build bez datumu zostavenia. Verzia pre zakaznika sa musi robit skriptom "
        "scripts/build-windows.sh alebo scripts/package.sh (datum zostavenia sa zadava nastavenim CMake "
        "-DBuildDate=RRRR-MM-DD)");
  }
  // Every web connection, export and store file holds a descriptor; the
  // usual soft limit of 1024 is far below what the system allows.
  if (auto raised = RaiseOpenFileLimit(); !raised) {
    Logf("UPOZORNENIE: limit otvorenych suborov sa nepodarilo zvysit: {}", raised.error().message);
  }
  auto loaded = loadConfig(cfg_path);
  if (!loaded) Fatalf("Chyba konfiguracie: {}", loaded.error().message);
  // The long-lived objects are never destroyed: the import thread uses them
  // until the process ends.
  Config& cfg = *new Config(std::move(*loaded));

  // Both passwords are prepared first, before any folder or file is created.
  PreparePbxPassword(cfg, cfg_path);
  PrepareMailPassword(cfg, cfg_path);

  // DataDir must exist before the database file and the certificate paths inside it are used.
  if (auto made = MakeFolders(cfg.DataDir, 0755); !made) {
    Fatalf("Nepodarilo sa vytvorit datovy priecinok: {}", made.error().message);
  }

  WebSettings web = webSettings(cfg);
  web.Machine = LocalMachineNames();
  // A null result means plain HTTP, and that is how the printed address below picks its scheme.
  auto tls = prepareTls(web);
  if (!tls) Fatalf("Chyba HTTPS: {}", tls.error().message);

  std::string db_path = JoinPath(cfg.DataDir, "kalvion.db");
  auto opened = OpenStore(db_path);
  if (!opened) Fatalf("Chyba databazy: {}", opened.error().message);
  Store& store = *opened->release();
  // Another process may write the file (a re-pricing run): wait for its short
  // transactions instead of failing the import pass or a report.
  store.SetBusyTimeout(kServiceBusyTimeout);

  std::shared_ptr<const Rater> rater;
  // A missing or broken default pricelist is not fatal, because an empty Rater prices nothing. A
  // failing trunk pricelist below does stop the start.
  if (auto pricelist = LoadPricelist(cfg.Pricelist); pricelist) {
    Logf("Cennik nacitany: {} ({} poloziek)", pricelist->Name(), pricelist->Rules().size());
    rater = std::make_shared<const Rater>(std::move(*pricelist));
  } else {
    Logf("UPOZORNENIE: cennik sa nepodarilo nacitat ({}) - hovory budu bez ceny", pricelist.error().message);
    rater = std::make_shared<const Rater>();
  }

  NewExtNameStoreResult names = NewExtNameStore(cfg.ExtNames);
  if (!names.loaded) {
    Logf("UPOZORNENIE: mena klapiek sa nepodarilo nacitat ({}) - klapky budu bez mien", names.loaded.error().message);
  } else if (names.store->Count() < 1) {
    Logf("Mena klapiek nie su nastavene ({}) - doplnte ich vo webe v zalozke Klapky", cfg.ExtNames);
  } else {
    Logf("Mena klapiek nacitane: {} ({} klapiek)", cfg.ExtNames, names.store->Count());
  }
  ExtNameStore& name_store = *names.store.release();

  NewDepartmentStoreResult departments = NewDepartmentStore(cfg.ExtNames);
  // Shared with the web interface, which lives as long as the process.
  std::shared_ptr<DepartmentStore> department_holder(std::move(departments.store));
  const DepartmentStore& department_store = *department_holder;
  if (!departments.departments_loaded) {
    Logf("UPOZORNENIE: oddelenia sa nepodarilo nacitat ({}) - hovory budu bez oddelenia",
         departments.departments_loaded.error().message);
  } else if (size_t count = department_store.CurrentDepartments()->List().size(); count > 0) {
    Logf("Oddelenia nacitane: {} ({} oddeleni)", department_store.Files().departments, count);
  }
  if (!departments.budgets_loaded) {
    Logf("UPOZORNENIE: rozpocty klapiek sa nepodarilo nacitat ({}) - klapky budu bez vlastnych rozpoctov",
         departments.budgets_loaded.error().message);
  } else if (size_t count = department_store.CurrentBudgets()->List().size(); count > 0) {
    Logf("Rozpocty klapiek nacitane: {} ({} klapiek)", department_store.Files().budgets, count);
  }

  // Trunk pricelists share the default Rater. A trunk pricelist that fails to load stops the
  // start.
  auto trunk_rating = NewTrunkRating(cfg.Trunks, cfg.Pricelist, rater);
  if (!trunk_rating) Fatalf("Chyba cennikov pre linky: {}", trunk_rating.error().message);
  const TrunkRating& rating = *new TrunkRating(std::move(*trunk_rating));

  // Both an absent and an empty trunks section give the warning.
  if (cfg.Trunks && !cfg.Trunks->empty()) {
    for (const auto& [trunk, settings] : *cfg.Trunks) {
      Logf("Linka {}: operator {}, cennik {}", trunk, Quote(settings.Operator),
           settings.Pricelist.empty() ? cfg.Pricelist : settings.Pricelist);
    }
  } else {
    Log("UPOZORNENIE: ziadne linky nie su nastavene - vsetko sa tarifikuje predvolenym cennikom. "
        "Zoznam liniek: kalvion.exe -list-trunks");
  }

  // The same object is passed to both RunImportLoop and RunWeb.
  StavPripojenia& stav = *new StavPripojenia();
  // The reports' copy, which lives as long as the process.
  const WebSettings& report_web = *new WebSettings(web);
  ReportScheduler& reports =
      *new ReportScheduler(ReportSources{cfg, report_web, store, name_store, department_store}, store);
  if (!cfg.Reports.empty()) {
    Logf("Reporty postou: {} (posielaju sa po importe cez {})", cfg.Reports.size(), cfg.Mail.Host);
  }

  // From here on nobody changes the configuration.
  std::thread([&cfg, &stav, &store, &rating, &reports, department_holder] {
    // Bounded to about ten years, within the span of the clock's type.
    ReconcileSettings reconcile{.interval = std::chrono::seconds(std::min<int64_t>(cfg.ReconcileSec, 315'360'000)),
                                .recent = std::chrono::hours(std::min<int64_t>(cfg.ReconcileHours, 87'600)),
                                .deep = std::chrono::days(std::min<int64_t>(cfg.ReconcileDays, 3'650))};
    // Before the first import, while the page already answers; a failure is
    // tried again at the next start.
    if (auto built = BuildStoredConversations(store, rating, cfg.ExtMaxLen, std::chrono::system_clock::now()); !built) {
      // The failure is only logged, and the import loop starts regardless.
      Logf("Zostavenie rozhovorov zlyhalo: {}", built.error().message);
    }
    MailedBudgetAlerts alerts(cfg, *department_holder);
    std::string last_budget_error;  // logged once until it changes
    // Logs an error only when it differs from the previous outcome. A success clears
    // last_budget_error, so the same error after a good check is logged again.
    auto check_budgets = [&] {
      auto checked = CheckBudgets(store, *department_holder->CurrentDepartments(), *department_holder->CurrentBudgets(),
                                  std::chrono::system_clock::now(), alerts);
      std::string error = checked ? std::string() : checked.error().message;
      if (!error.empty() && error != last_budget_error) Logf("Kontrola rozpoctov zlyhala: {}", error);
      last_budget_error = std::move(error);
    };
    // At the start and then once a day, between passes.
    RetentionPurge purge(store, cfg.RetentionMonths);
    // With retention_months at 0 or less, this and every later call do nothing.
    purge.RunIfDue(std::chrono::system_clock::now());
    // A fresh collector is made through the factory lambda. The last lambda runs between passes in
    // a fixed order: budgets, then the retention purge, then reports, each with its own current
    // time.
    RunImportLoop(
        cfg.PollSec, stav, store, rating, [&cfg] { return NewCollector(cfg); }, reconcile, cfg.ExtMaxLen,
        [&] {
          check_budgets();
          purge.RunIfDue(std::chrono::system_clock::now());
          reports.Run(std::chrono::system_clock::now());
        });
  }).detach();

  // Printed to stdout and flushed, so the address appears before the web server takes over this
  // thread.
  std::printf("Web rozhranie bezi na %s\n", webAddress(cfg.Listen, *tls != nullptr).c_str());
  std::fflush(stdout);

  // Runs in the foreground until it returns; an error ends the process through Fatal.
  auto served = RunWeb(std::move(web), *tls, store, *rater, name_store, stav, rating, department_holder);
  if (!served) Fatal(served.error().message);
  // Nothing is torn down: the import thread still uses the objects above.
  std::_Exit(0);
}
