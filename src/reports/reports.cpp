/*
 * Works out the period each configured report is due for and builds its mail with a calls workbook
 * attached. Due reports are sent on a detached thread and recorded in the store, so each goes once
 * per period. ReportScheduler::Run lets only one pass run at a time through an atomic flag.
 * RunHere walks the reports: due period, store check, compose, send, record. MailedBudgetAlerts
 * logs each alert and, when a mail host is set, mails it on its own detached thread. It shares the
 * last error text and its mutex with that thread through shared pointers.
 */
#include "reports/reports.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "departments/departments.h"
#include "store/store.h"
#include "util/fold.h"
#include "util/log.h"
#include "util/text.h"
#include "web/workbook.h"

namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::weekday;
using std::chrono::year;
using std::chrono::year_month_day;

constexpr std::string_view kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Local midnight of `date`.
TimePoint LocalMidnight(year_month_day date) {
  LocalFields f{.year = static_cast<int>(date.year()),
                .month = static_cast<int>(static_cast<unsigned>(date.month())),
                .day = static_cast<int>(static_cast<unsigned>(date.day())),
                .hour = 0,
                .minute = 0,
                .second = 0};
  // A local time that FromLocalFields cannot give becomes the zero time point, not an error.
  return FromLocalFields(f).value_or(TimePoint{});
}

ReportPeriod MonthPeriod(year y, month m) {
  year_month_day first = y / m / 1;
  // Adding one month to the first of a month gives the next month's first, so the period is
  // half-open. For example, December 2026 ends at 1 January 2027.
  year_month_day next = sys_days(first + std::chrono::months(1));
  return {LocalMidnight(first), LocalMidnight(next),
          fmt::format("{:04}-{:02}", static_cast<int>(y), static_cast<unsigned>(m))};
}

// The week from `monday`, named by its ISO week: the year of its Thursday and
// the number of that Thursday's week in it.
ReportPeriod WeekPeriod(sys_days monday) {
  // The ISO week year is the year of the week's Thursday. The week number is that Thursday's
  // zero-based day of the year divided by seven, plus one. For example, Monday 16 November 2026
  // has Thursday 19 November, which is day 322; 322/7+1 = 47 gives "2026-W47".
  year_month_day thursday{monday + days(3)};
  auto day_of_year = (sys_days(thursday) - sys_days(thursday.year() / 1 / 1)).count();
  return {LocalMidnight(year_month_day{monday}), LocalMidnight(year_month_day{monday + days(7)}),
          fmt::format("{:04}-W{:02}", static_cast<int>(thursday.year()), day_of_year / 7 + 1)};
}

// ISO weekday: 1 Monday to 7 Sunday.
unsigned IsoWeekday(sys_days date) { return weekday(date).iso_encoding(); }

std::optional<int64_t> Digits(std::string_view text) {
  if (!IsDigits(text)) return std::nullopt;
  auto n = ParseDecimal(text);
  return n ? std::optional<int64_t>(*n) : std::nullopt;
}

constexpr std::array<const char*, 12> kMonthNames = {"január",    "február", "marec",    "apríl",
                                                     "máj",       "jún",     "júl",      "august",
                                                     "september", "október", "november", "december"};

// The period for people: "november 2026", "týždeň 2026-W47 (16.11.2026 – 22.11.2026)".
std::string PeriodWords(const ReportConfig& report, const ReportPeriod& period) {
  if (report.Period == "monthly") {
    LocalFields f = ToLocalFields(period.from);
    return fmt::format("{} {}", kMonthNames[static_cast<size_t>(f.month - 1)], f.year);
  }
  // period.to is the next Monday's midnight. Stepping back twelve hours stays within Sunday even
  // across a clock change, so the range reads Monday to Sunday.
  return fmt::format("týždeň {} ({} – {})", period.text, FormatLocal(period.from, "%d.%m.%Y"),
                     FormatLocal(period.to - std::chrono::hours(12), "%d.%m.%Y"));
}

// "H:MM:SS" of a count of seconds.
std::string Clock(int64_t seconds) {
  // Hours do not wrap at 24: 90061 seconds gives "25:01:01".
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// `addresses` without repeats: an address listed twice (in any letter case)
// would get two copies.
std::vector<std::string> UniqueAddresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> unique;
  for (const std::string& address : addresses) {
    auto same = [&address](const std::string& other) { return EqualFoldAscii(other, address); };
    // The first spelling of each address is the one kept.
    if (std::none_of(unique.begin(), unique.end(), same)) unique.push_back(address);
  }
  return unique;
}

}  // namespace

std::optional<ReportPeriod> DueReportPeriod(const ReportConfig& report, TimePoint now) {
  LocalFields f = ToLocalFields(now);
  // The calendar date is taken from the local fields of `now`, not from its UTC date.
  year_month_day today{year(f.year), month(static_cast<unsigned>(f.month)), day(static_cast<unsigned>(f.day))};
  if (report.Period == "monthly") {
    auto last = static_cast<unsigned>((today.year() / today.month() / std::chrono::last).day());
    // Day is clamped to the month's last day. A Day of 31 in February 2027 becomes 28, so the
    // report is still due on 28 February.
    if (static_cast<unsigned>(today.day()) < std::min<unsigned>(static_cast<unsigned>(report.Day), last)) {
      return std::nullopt;
    }
    // Month arithmetic carries into the year: January 2027 minus one month gives December 2026.
    auto previous = today.year() / today.month() - std::chrono::months(1);
    return MonthPeriod(previous.year(), previous.month());
  }
  if (report.Period == "weekly") {
    sys_days date(today);
    unsigned weekday_now = IsoWeekday(date);
    if (weekday_now < static_cast<unsigned>(report.Day)) return std::nullopt;
    // This step goes back to this week's Monday and then seven days more. For example, Wednesday
    // 25 November 2026 (weekday 3) minus 2 and then 7 days gives Monday 16 November.
    return WeekPeriod(date - days(weekday_now - 1) - days(7));
  }
  return std::nullopt;
}

bool IsReportPeriodText(std::string_view text) {
  // Only the shape is checked here: "2026-11" and "2026-W47" both pass. ParseReportPeriod checks
  // the month and week ranges.
  if (text.size() == 7 && text[4] == '-') return Digits(text.substr(0, 4)) && Digits(text.substr(5, 2));
  if (text.size() == 8 && text.substr(4, 2) == "-W") return Digits(text.substr(0, 4)) && Digits(text.substr(6, 2));
  return false;
}

std::optional<ReportPeriod> ParseReportPeriod(const ReportConfig& report, std::string_view text) {
  if (!IsReportPeriodText(text)) return std::nullopt;
  auto y = static_cast<int>(*Digits(text.substr(0, 4)));
  // The text's kind must match the report's Period. A week text for a monthly report gives
  // nothing.
  if (report.Period == "monthly" && text[5] != 'W') {
    auto m = static_cast<unsigned>(*Digits(text.substr(5, 2)));
    if (m < 1 || m > 12) return std::nullopt;
    return MonthPeriod(year(y), month(m));
  }
  if (report.Period == "weekly" && text[5] == 'W') {
    auto week = *Digits(text.substr(6, 2));
    // Week 1 holds 4 January.
    sys_days jan4 = year(y) / 1 / 4;
    // Week 1 starts on the Monday of the week that holds 4 January, and each later week adds seven
    // days. In 2026, 4 January is a Sunday (ISO 7), so week 1 starts on Monday 29 December 2025.
    sys_days monday = jan4 - days(IsoWeekday(jan4) - 1) + days(7 * (week - 1));
    ReportPeriod period = WeekPeriod(monday);
    // A week past the year's last rolls into the next year, so its rebuilt text differs from
    // `text` and it is refused.
    if (week < 1 || period.text != text) return std::nullopt;  // week 53 of a year with 52
    return period;
  }
  return std::nullopt;
}

Result<MailMessage> ComposeReport(const ReportSources& src, const ReportConfig& report, const ReportPeriod& period) {
  // The shared snapshot keeps the departments alive while the workbook uses its raw pointer.
  std::shared_ptr<const Departments> departments = src.departments.CurrentDepartments();
  CallFilter filter;
  filter.From = period.from;
  filter.To = period.to;
  auto workbook = BuildCallsWorkbook(src.web, src.names, src.store, filter,
                                     CallsWorkbookOptions{.departments = departments.get(), .dept = report.Dept});
  if (!workbook) return std::unexpected(Wrap("zosit reportu", workbook.error()));
  const WorkbookTotals& t = workbook->totals;
  std::string words = PeriodWords(report, period);
  std::string cost = t.cost.Format();
  // Every point in the formatted amount becomes a comma, the Slovak decimal sign.
  std::replace(cost.begin(), cost.end(), '.', ',');

  MailMessage mail;
  mail.from = src.cfg.Mail.From;
  mail.to = UniqueAddresses(report.To);
  mail.subject = fmt::format("Vyúčtovanie hovorov: {} – {}", report.Name, words);
  mail.body = fmt::format(
      "Dobrý deň,\n\n"
      "v prílohe je vyúčtovanie hovorov „{}“ za {}{}.\n\n"
      "Hovorov: {}\n"
      "Prijatých/spojených: {}\n"
      "Účtovaný čas: {}\n"
      "Cena spolu: {} {}\n\n"
      "Túto správu poslal Kalvion.\n",
      report.Name, words, report.Dept.empty() ? "" : fmt::format(", oddelenie {}", report.Dept), t.calls, t.answered,
      Clock(t.billsec), cost, src.cfg.Currency);
  mail.attachments.push_back(MailAttachment{.file_name = fmt::format("Vyúčtovanie hovorov {}.xlsx", period.text),
                                            .content_type = std::string(kXlsxType),
                                            .bytes = std::move(workbook->bytes)});
  return mail;
}

ReportScheduler::ReportScheduler(const ReportSources& src, Store& store)
    : src_(src), smtp_(SmtpSettingsOf(src.cfg.Mail)), store_(store) {}

void ReportScheduler::Run(TimePoint now) {
  // exchange sets the flag and returns its old value, so a Run during a pass returns at once. With
  // no reports configured the flag stays untouched.
  if (src_.cfg.Reports.empty() || running_.exchange(true)) return;
  // The detached thread captures this, so the scheduler must outlive any pass still running.
  // running_ clears only after RunHere returns.
  std::thread([this, now] {
    RunHere(now);
    running_ = false;
  }).detach();
}

void ReportScheduler::RunHere(TimePoint now) {
  for (const ReportConfig& report : src_.cfg.Reports) {
    auto period = DueReportPeriod(report, now);
    if (!period) continue;
    // An error from ReportSent becomes the outcome, and it is logged like a send failure.
    auto sent = store_.ReportSent(report.Name, period->text);
    Status outcome;
    if (sent && *sent) continue;
    if (!sent) {
      outcome = std::unexpected(sent.error());
    } else if (auto mail = ComposeReport(src_, report, *period); !mail) {
      outcome = std::unexpected(mail.error());
    } else {
      outcome = SendMail(smtp_, mail->from, mail->to, BuildMime(*mail, std::chrono::system_clock::now()));
      // The report is recorded only after the mail went out. If recording fails, the mail is sent
      // again at a later Run.
      if (outcome) outcome = store_.RecordReportSent(report.Name, period->text, std::chrono::system_clock::now());
      if (outcome) {
        Logf("Report {} za {} odoslany ({} prijemcov)", report.Name, period->text, mail->to.size());
        // Clearing the remembered error lets the same failure be logged again if it comes back
        // later.
        last_error_.erase(report.Name);
        continue;
      }
    }
    std::string& last = last_error_[report.Name];
    // A repeated message for the same report is logged once, so a server that stays down does not
    // log at every import.
    if (last != outcome.error().message) {
      last = outcome.error().message;
      Logf("UPOZORNENIE: report {} za {} sa nepodarilo odoslat: {} (skusim znova po dalsom importe)", report.Name,
           period->text, last);
    }
  }
}

MailedBudgetAlerts::MailedBudgetAlerts(const Config& cfg, const DepartmentStore& departments)
    : cfg_(cfg), departments_(departments) {}

void MailedBudgetAlerts::Alert(const BudgetAlert& alert) {
  log_.Alert(alert);
  // The alert is logged before the mail check, so it is recorded even with no mail host.
  if (cfg_.Mail.Host.empty()) return;
  const BudgetUse& use = alert.use;
  std::vector<std::string> addresses = use.Addresses;
  // An alert without a department is for an extension's own budget. When that extension belongs to
  // a department, the department's addresses replace the alert's own.
  if (use.Dept.empty()) {
    std::shared_ptr<const Departments> departments = departments_.CurrentDepartments();
    if (const Department* dept = departments->DepartmentOf(use.Ext)) addresses = dept->addresses;
  }
  if (!cfg_.Mail.Admin.empty()) addresses.push_back(cfg_.Mail.Admin);
  MailMessage mail;
  mail.from = cfg_.Mail.From;
  mail.to = UniqueAddresses(addresses);
  if (mail.to.empty()) return;
  std::string subject = use.Dept.empty() ? fmt::format("klapka {}", use.Ext) : fmt::format("oddelenie {}", use.Dept);
  auto money = [this](Money amount) {
    std::string text = amount.Format();
    std::replace(text.begin(), text.end(), '.', ',');
    return text + " " + cfg_.Currency;
  };
  mail.subject = fmt::format("Rozpočet: {} – {} % za {}", subject, alert.threshold, alert.month);
  mail.body = fmt::format(
      "Dobrý deň,\n\n"
      "{} {} % mesačného rozpočtu za {}: minuté {} z {}.\n\n"
      "Túto správu poslal Kalvion.\n",
      use.Dept.empty() ? fmt::format("Klapka {} dosiahla", use.Ext) : fmt::format("Oddelenie {} dosiahlo", use.Dept),
      alert.threshold, alert.month, money(use.Spent), money(use.Budget));
  // The MIME text is built on the caller's thread, so the background thread only talks to the
  // server.
  std::string message = BuildMime(mail, std::chrono::system_clock::now());
  // The thread takes its own settings, mail and message, plus the shared error text and mutex. So
  // it touches no member of this object, and those two stay alive as long as it needs them.
  std::thread([smtp = SmtpSettingsOf(cfg_.Mail), mail = std::move(mail), message = std::move(message),
               last = last_error_, mu = mu_, subject] {
    auto sent = SendMail(smtp, mail.from, mail.to, message);
    std::lock_guard lock(*mu);
    if (sent) {
      last->clear();
    } else if (*last != sent.error().message) {
      *last = sent.error().message;
      Logf("UPOZORNENIE: upozornenie na rozpocet ({}) sa nepodarilo poslat postou: {}", subject, *last);
    }
  }).detach();
}
