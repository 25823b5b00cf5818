// "/api/export.csv": the filtered calls as a CSV file for a spreadsheet.

#include <fmt/format.h>

#include <charconv>
#include <unordered_set>

#include "extnames/extnames.h"
#include "store/store.h"
#include "util/json_text.h"
#include "util/text.h"
#include "util/time.h"
#include "web/filter.h"
#include "web/handlers.h"

namespace {

constexpr int64_t kMaxExportedCalls = 1'000'000;
// Calls read per turn of the store's lock: other requests and the import wait
// for one turn at most, never for the whole export or the client's download.
constexpr int64_t kCallsPerRead = 1000;

// Digits with at most one decimal point after the sign, at least one digit.
bool IsPlainNumber(std::string_view rest) {
  bool digit = false, point = false;
  for (char c : rest) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

bool LooksLikeFormula(std::string_view field) {
  if (field.empty()) return false;
  switch (field[0]) {
    case '=':
    case '@':
    case '\t':
    case '\r': return true;
    case '+':
    case '-': return !IsPlainNumber(field.substr(1));
    default: return false;
  }
}

// Integers as decimal text in a buffer of the caller.
std::string_view Decimal(char (&buffer)[24], int64_t value) {
  return {buffer, static_cast<size_t>(std::to_chars(buffer, buffer + sizeof buffer, value).ptr - buffer)};
}

void AppendRow(std::string& line, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) line += ';';
    first = false;
    AppendCsvField(line, field);
  }
  line += '\n';
}

}  // namespace

void AppendCsvField(std::string& out, std::string_view field) {
  std::string guarded;
  if (LooksLikeFormula(field)) {
    guarded = "'";
    guarded += field;
    field = guarded;
  }
  bool quote =
      field == "\\." || LeadingSpaceLength(field) > 0 || field.find_first_of(";\"\r\n") != std::string_view::npos;
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

Handler exportHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    CallFilter f = parseFilter(r);
    // The offset is counted here rather than in the query, so that each turn
    // can go on from where the previous one ended.
    int64_t to_skip = std::max<int64_t>(f.Offset, 0);
    f.Offset = 0;
    f.Limit = kCallsPerRead;
    std::vector<Call> calls;
    auto read_turn = [&] {
      calls.clear();
      return ctx->store.ReadCalls(f, [&calls](Call& call) {
        calls.push_back(std::move(call));
        return true;
      });
    };
    if (auto st = read_turn(); !st) return SendError(w, 500, st.error().message);

    std::string file_name = fmt::format("hovory_{}.csv", FormatLocal(std::chrono::system_clock::now(), "%Y%m%d"));
    w.header().Set("Content-Type", "text/csv; charset=utf-8");
    w.header().Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", file_name));
    w.WriteHeader(200);
    w.Write("\xEF\xBB\xBF");
    std::string line;
    std::string cost_header = "Cena (" + ctx->cfg.Currency + ")";
    AppendRow(line, {"Dátum a čas", "Klapka", "Meno", "Zdroj", "Volané číslo", "Smer", "Linka", "Destinácia",
                     "Operátor", "Trvanie (s)", "Účtované (s)", "Stav", cost_header});
    if (!w.Write(line)) return;

    // Each later turn reads below the oldest start of the turns before (the
    // period's end moved to just after it); the calls of that very second
    // that were read already are recognised by their id.
    int64_t written = 0;
    TimePoint boundary{};
    std::unordered_set<int64_t> read_at_boundary;
    char duration[24], billsec[24], cost[320];  // %.4f of any double fits
    LocalStampFormatter stamps;
    for (;;) {
      for (const Call& call : calls) {
        if (call.Start == boundary && read_at_boundary.contains(call.ID)) continue;
        if (to_skip > 0) {
          --to_skip;
          continue;
        }
        line.clear();
        auto cost_end = fmt::format_to_n(cost, sizeof cost, "{:.4f}", call.Cost).out;
        AppendRow(line, {stamps.Format(call.Start), call.Ext, ctx->names.Name(call.Ext), call.Src, call.Dst,
                         call.Direction, call.Trunk, call.DstName, call.Operator, Decimal(duration, call.Duration),
                         Decimal(billsec, call.BillSec), call.Status,
                         std::string_view(cost, static_cast<size_t>(cost_end - cost))});
        if (!w.Write(line)) return;
        if (++written == kMaxExportedCalls) return;
      }
      if (static_cast<int64_t>(calls.size()) < f.Limit) return;
      if (calls.back().Start != boundary) {
        boundary = calls.back().Start;
        read_at_boundary.clear();
      }
      for (const Call& call : calls) {
        if (call.Start == boundary) read_at_boundary.insert(call.ID);
      }
      f.To = boundary + std::chrono::seconds(1);
      f.Limit = kCallsPerRead + static_cast<int64_t>(read_at_boundary.size());
      if (!read_turn()) return;  // the file is cut short: its head is gone already
    }
  };
}
