// The budgets of a month and the editing of the departments and budgets
// files.

#include <fmt/format.h>

#include "departments/budgets.h"
#include "util/file.h"
#include "util/json_tree.h"
#include "util/log.h"
#include "web/handlers.h"
#include "web/json_writer.h"

Handler budgetsHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    // An absent or empty month means the current local month. Otherwise the text must be
    // "YYYY-MM"; for example, month 03 gives 00:00 local time on the first day of March.
    std::string month_text = QueryValue(r.query, "month");
    std::optional<TimePoint> month =
        month_text.empty() ? StartOfLocalMonth(std::chrono::system_clock::now()) : ParseLocalMonth(month_text);
    if (!month) return SendError(w, 400, "Neplatný mesiac (očakáva sa RRRR-MM)");
    auto uses = BudgetsOfMonth(ctx->store, *ctx->departments->CurrentDepartments(), *ctx->departments->CurrentBudgets(),
                               *month);
    if (!uses) return SendError(w, 500, uses.error().message);
    JsonWriter j;
    j.BeginArray();
    for (const BudgetUse& use : *uses) {
      j.BeginObject();
      // A use with no department is an extension's own budget and goes out under "ext"; otherwise
      // it goes out under "dept", so each object carries exactly one of these two keys.
      if (use.Dept.empty()) {
        j.Key("ext").String(use.Ext);
      } else {
        j.Key("dept").String(use.Dept);
      }
      j.Key("spent").Double(use.Spent.Value()).Key("budget").Double(use.Budget.Value());
      j.Key("share").Double(use.Share()).EndObject();
    }
    j.EndArray();
    writeJSON(w, j.text());
  };
}

namespace {

void GetFiles(const WebContext& ctx, ResponseWriter& w) {
  const DepartmentFiles& files = ctx.departments->Files();
  JsonWriter j;
  j.BeginObject().Key("editable").Bool(ctx.departments->Editable());
  // Both files are handled alike: each is written under a key of the same name holding the file's
  // whole text.
  for (auto [key, path] : {std::pair{"departments", &files.departments}, std::pair{"budgets", &files.budgets}}) {
    // A file with no path configured gives a default Result, taken as an empty text. A read
    // failure on either file ends the whole answer with a 500 before any JSON is sent.
    auto text = path->empty() ? Result<std::string>() : ReadOptionalFile(*path);
    if (!text) return SendError(w, 500, text.error().message);
    j.Key(key).String(*text);
  }
  j.EndObject();
  writeJSON(w, j.text());
}

void PostFile(const WebContext& ctx, const Request& r, ResponseWriter& w) {
  // The content type is checked only by its prefix, so a charset parameter after it is accepted.
  if (!r.headers.Get("Content-Type").starts_with("application/json")) {
    return SendError(w, 415, "Očakáva sa Content-Type: application/json");
  }
  if (r.body_too_large) return SendError(w, 400, "Chybný formát požiadavky: telo požiadavky je väčšie ako 1 MiB");
  auto root = ParseJsonTree(r.body, false);
  if (!root) return SendError(w, 400, "Chybný formát požiadavky: neplatný JSON: " + root.error().message);
  // A root that is not an object finds neither member, so it is rejected below.
  const JsonValue* departments = root->kind == JsonValue::kObject ? FindJsonMember(*root, "departments") : nullptr;
  const JsonValue* budgets = root->kind == JsonValue::kObject ? FindJsonMember(*root, "budgets") : nullptr;
  const JsonValue* text = departments != nullptr ? departments : budgets;
  // Exactly one of the two members must be present, and it must be a string. When both are null,
  // the equality test is already true and the || stops before text is dereferenced.
  if ((departments != nullptr) == (budgets != nullptr) || text->kind != JsonValue::kString) {
    return SendError(w, 400, "Chybný formát požiadavky: očakáva sa objekt s textom \"departments\" alebo \"budgets\"");
  }
  auto saved = departments != nullptr ? ctx.departments->ReplaceDepartments(text->text)
                                      : ctx.departments->ReplaceBudgets(text->text);
  // A text that the replace rejects is answered with 400 and the replace's own message.
  if (!saved) return SendError(w, 400, saved.error().message);
  const DepartmentFiles& files = ctx.departments->Files();
  if (departments != nullptr) {
    Logf("Oddelenia ulozene do {}", files.departments);
  } else {
    Logf("Rozpocty klapiek ulozene do {}", files.budgets);
  }
  writeJSON(w, R"({"ok":true})");
}

}  // namespace

Handler departmentFilesHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    // GET returns both files, POST replaces one of them, and any other method gets 405 with an
    // Allow header.
    if (r.method == "GET") return GetFiles(*ctx, w);
    if (r.method == "POST") return PostFile(*ctx, r, w);
    w.header().Set("Allow", "GET, POST");
    SendError(w, 405, "Nepodporovaná metóda");
  };
}
