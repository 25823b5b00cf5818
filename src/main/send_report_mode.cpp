// Sending one configured report now, for checking the mail's set-up.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "departments/departments.h"
#include "extnames/extnames.h"
#include "mail/mail.h"
#include "main/config_file.h"
#include "main/modes.h"
#include "main/password_stage.h"
#include "reports/reports.h"
#include "store/store.h"
#include "util/file.h"
#include "util/log.h"
#include "util/quote.h"

namespace {

// How long a read waits for the lock of the running service's writer.
constexpr std::chrono::seconds kBusyTimeout{60};

// A file of the working folder that did not exist before, holding `content`:
// "report-<period>.eml", else with "-2", "-3"... before the extension.
Result<std::string> WriteNewFile(const std::string& period, const std::string& content) {
  // Tries report-<period>.eml, then report-<period>-2.eml and so on. Only EEXIST moves on to the
  // next name, and once n reaches 1000 even that error is returned.
  for (int n = 1;; ++n) {
    std::string path = n == 1 ? fmt::format("report-{}.eml", period) : fmt::format("report-{}-{}.eml", period, n);
    auto created = CreateNewFile(path);
    if (!created) {
      if (created.error().code == EEXIST && n < 1000) continue;
      return std::unexpected(created.error());
    }
    // The file is filled after it has been created, with owner-only permissions 0600.
    if (auto written = WriteFile(path, content, 0600); !written) return std::unexpected(written.error());
    return path;
  }
}

}  // namespace

void sendReportMode(const std::string& cfg_path, const std::string& name, const std::string& period_text,
                    bool dry_run) {
  auto cfg = loadConfig(cfg_path);
  if (!cfg) Fatalf("Chyba konfiguracie: {}", cfg.error().message);
  const ReportConfig* report = nullptr;
  // There is no break, so if several reports share the name, the last one is used.
  for (const ReportConfig& r : cfg->Reports) {
    if (r.Name == name) report = &r;
  }
  if (report == nullptr) Fatalf("Report {} nie je v {} (reports)", Quote(name), cfg_path);
  auto period = ParseReportPeriod(*report, period_text);
  if (!period) {
    // The hint follows the report's Period. Any value other than "monthly" gets the weekly form.
    Fatalf("Obdobie {} nepatri k reportu {}: {}", period_text, Quote(name),
           report->Period == "monthly" ? "mesacny report ma obdobie RRRR-MM" : "tyzdenny report ma obdobie RRRR-Wtt");
  }
  // The mail password is needed only for sending, so a dry run does not prepare it.
  if (!dry_run) PrepareMailPassword(*cfg, cfg_path);

  std::string db_path = JoinPath(cfg->DataDir, "kalvion.db");
  // Checked before OpenStore, so a wrong data folder ends the run with this explicit message.
  if (!std::filesystem::exists(NativePath(db_path))) {
    Fatalf("Databaza {} neexistuje - nie je z coho robit report", db_path);
  }
  auto store = OpenStore(db_path);
  if (!store) Fatalf("Chyba databazy: {}", store.error().message);
  (*store)->SetBusyTimeout(kBusyTimeout);
  NewExtNameStoreResult names = NewExtNameStore(cfg->ExtNames);
  // A failed name or department file only gives a warning. Its store is still passed to the report
  // below.
  if (!names.loaded) Logf("UPOZORNENIE: mena klapiek sa nepodarilo nacitat ({})", names.loaded.error().message);
  NewDepartmentStoreResult departments = NewDepartmentStore(cfg->ExtNames);
  if (!departments.departments_loaded) {
    Logf("UPOZORNENIE: oddelenia sa nepodarilo nacitat ({})", departments.departments_loaded.error().message);
  }

  WebSettings web = webSettings(*cfg);
  ReportSources sources{*cfg, web, **store, *names.store, *departments.store};
  auto mail = ComposeReport(sources, *report, *period);
  if (!mail) Fatalf("Report {} sa nepodarilo zostavit: {}", Quote(name), mail.error().message);
  // The same MIME text is either written out or sent, so a dry run shows exactly what would go.
  std::string message = BuildMime(*mail, std::chrono::system_clock::now());
  if (dry_run) {
    auto path = WriteNewFile(period->text, message);
    if (!path) Fatalf("Postu sa nepodarilo zapisat: {}", path.error().message);
    // Only the file's path goes to stdout, flushed at once; the rest goes to the log.
    std::printf("%s\n", path->c_str());
    std::fflush(stdout);
    Logf("Skusobny beh - report {} za {} zapisany do {}, nic sa neodoslalo", Quote(name), period->text, *path);
    return;
  }
  // Sent once to everyone in mail->to; any failure ends the run.
  if (auto sent = SendMail(SmtpSettingsOf(cfg->Mail), mail->from, mail->to, message); !sent) {
    Fatalf("Report {} za {} sa nepodarilo odoslat: {}", Quote(name), period->text, sent.error().message);
  }
  Logf("Report {} za {} odoslany ({} prijemcov)", Quote(name), period->text, mail->to.size());
}
