#pragma once
// The reports mailed by themselves (the configuration's `reports`): their
// periods, the mail of one report, and the schedule that sends each due
// report once per period.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "departments/budgets.h"
#include "mail/mail.h"
#include "util/error.h"
#include "util/time.h"

class DepartmentStore;
class ExtNameStore;
class ReportReader;
class Store;
struct WebSettings;

// A report's period: the local days [from, to) and its text, "YYYY-MM" for
// a month, the ISO 8601 week "YYYY-Www" (Monday to Sunday) for a week.
struct ReportPeriod {
  TimePoint from;
  TimePoint to;
  std::string text;

  bool operator==(const ReportPeriod&) const = default;
};

// The period that `report` is due for at `now`: a monthly report of day N
// the previous month, from day N of the month on (from the month's last day
// when it has fewer days); a weekly report of day N the previous week, from
// weekday N (1 Monday, 7 Sunday) of the week on. Nothing before that.
std::optional<ReportPeriod> DueReportPeriod(const ReportConfig& report, TimePoint now);

// `text` as a period of `report`'s kind: "YYYY-MM" for a monthly report,
// "YYYY-Www" for a weekly one; nothing when it is not one.
std::optional<ReportPeriod> ParseReportPeriod(const ReportConfig& report, std::string_view text);

// Whether `text` has the form of a period of either kind.
bool IsReportPeriodText(std::string_view text);

// The budget alerts of the log (LoggedBudgetAlerts), each also mailed, when
// the mail is set, in one mail to the addresses of the department concerned
// (for an extension's own budget, those of its department) and to the
// administrator. The mail goes on a thread of its own, so the import loop
// never waits for the server; a failure is logged once per distinct text and
// not tried again (the alert is noted as given before it is sent).
class MailedBudgetAlerts : public BudgetAlerts {
 public:
  // `cfg` (its mail password plain) and `departments` outlive the object.
  MailedBudgetAlerts(const Config& cfg, const DepartmentStore& departments);
  void Alert(const BudgetAlert& alert) override;

 private:
  const Config& cfg_;
  const DepartmentStore& departments_;
  LoggedBudgetAlerts log_;
  std::shared_ptr<std::string> last_error_ = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();  // guards *last_error_
};

// What a report is made from. The objects outlive the calls.
struct ReportSources {
  const Config& cfg;  // the mail password already plain
  const WebSettings& web;
  ReportReader& store;
  const ExtNameStore& names;
  const DepartmentStore& departments;
};

// The mail of `report` over `period`: to the report's addresses, a short
// Slovak text with the period's totals, and the workbook of the calls export
// of the period (narrowed to the report's department when it names one, with
// a sheet of the departments' totals) as the attachment.
Result<MailMessage> ComposeReport(const ReportSources& src, const ReportConfig& report, const ReportPeriod& period);

// Sends each due report that is not yet recorded as sent for its period,
// then records it in the store. A failure is logged once per distinct text
// and report and tried again at the next Run. The sending runs on a thread
// of its own, so the caller (the import loop) never waits for a mail server;
// a Run while the one before is still sending does nothing.
class ReportScheduler {
 public:
  // `store` and the sources must outlive the process.
  ReportScheduler(const ReportSources& src, Store& store);

  void Run(TimePoint now);
  // The same on the calling thread; for tests.
  void RunHere(TimePoint now);

 private:
  ReportSources src_;
  SmtpSettings smtp_;
  Store& store_;
  std::atomic<bool> running_{false};
  // By report name; touched by one Run at a time (running_).
  std::map<std::string, std::string> last_error_;
};
