// The accountant's totals: "/api/summary/trunks", "/api/summary/destinations",
// "/api/summary/days" and "/api/summary/departments". Each answers a JSON array ([] when empty) of
// records with their keys in declaration order, or 500 with the database's
// text.

#include "departments/departments.h"
#include "store/store.h"
#include "web/filter.h"
#include "web/handlers.h"
#include "web/json_writer.h"

std::string trunkOperator(const WebSettings& settings, const std::string& trunk) {
  auto found = settings.TrunkOperators.find(trunk);
  return found == settings.TrunkOperators.end() ? std::string() : found->second;
}

namespace {

// The answered, billsec and cost members shared by the records.
void Counts(JsonWriter& j, int64_t calls, const int64_t* answered, int64_t billsec, Money cost) {
  j.Key("calls").Int(calls);
  if (answered != nullptr) j.Key("answered").Int(*answered);
  j.Key("billsec").Int(billsec);
  j.Key("cost").Double(cost.Value());
}

// A handler that runs `query` over the request's filter and writes each row
// with `write_row`.
template <class Query, class WriteRow>
Handler totalsHandler(Context ctx, Query query, WriteRow write_row) {
  return [ctx, query, write_row](const Request& r, ResponseWriter& w) {
    auto rows = query(ctx->store, requestFilter(*ctx, r));
    if (!rows) return SendError(w, 500, rows.error().message);
    JsonWriter j;
    j.BeginArray();
    for (const auto& row : *rows) {
      j.BeginObject();
      write_row(j, row);
      j.EndObject();
    }
    j.EndArray();
    writeJSON(w, j.text());
  };
}

}  // namespace

Handler trunkSummaryHandler(Context ctx) {
  return totalsHandler(
      ctx, [](ReportReader& s, const CallFilter& f) { return s.SummaryByTrunk(f); },
      [ctx](JsonWriter& j, const TrunkTotals& t) {
        j.Key("trunk").String(t.Trunk).Key("operator").String(trunkOperator(ctx->settings, t.Trunk));
        Counts(j, t.Calls, &t.Answered, t.BillSec, t.Cost);
      });
}

Handler destinationSummaryHandler(Context ctx) {
  return totalsHandler(
      ctx, [](ReportReader& s, const CallFilter& f) { return s.SummaryByDestination(f); },
      [](JsonWriter& j, const DestinationTotals& d) {
        j.Key("dst_name").String(d.DstName);
        Counts(j, d.Calls, nullptr, d.BillSec, d.Cost);
      });
}

Handler daySummaryHandler(Context ctx) {
  return totalsHandler(
      ctx, [](ReportReader& s, const CallFilter& f) { return s.SummaryByDay(f); },
      [](JsonWriter& j, const DayTotals& d) {
        j.Key("day").String(d.Day);
        Counts(j, d.Calls, &d.Answered, d.BillSec, d.Cost);
      });
}

Handler departmentSummaryHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    // One snapshot for the filter and the grouping.
    std::shared_ptr<const Departments> departments = ctx->departments->CurrentDepartments();
    CallFilter f = parseFilter(r, *departments);
    auto calls = ctx->store.Summary(f);
    if (!calls) return SendError(w, 500, calls.error().message);
    auto conversations = ctx->store.SummarizeConversations(f);
    if (!conversations) return SendError(w, 500, conversations.error().message);
    // A department asked for is the one row; the others would only be zeros.
    std::string only = QueryValue(r.query, "dept");
    JsonWriter j;
    j.BeginArray();
    for (const DepartmentTotals& d : SummarizeByDepartment(*calls, *conversations, *departments)) {
      if (!only.empty() && d.Dept != only) continue;
      j.BeginObject().Key("dept").String(d.Dept);
      Counts(j, d.Calls, &d.Answered, d.BillSec, d.Cost);
      if (!conversations->empty()) j.Key("conversations").Int(d.Conversations).Key("missed").Int(d.Missed);
      j.EndObject();
    }
    j.EndArray();
    writeJSON(w, j.text());
  };
}
