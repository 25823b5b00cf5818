// "/api/extnames": the extensions with their names, and the replacement of
// the whole set.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "extnames/extnames.h"
#include "store/store.h"
#include "util/json_tree.h"
#include "util/log.h"
#include "web/handlers.h"
#include "web/json_writer.h"

// Merges the store's extensions with those that only have a name. Each store extension gets
// whatever all.Name gives it, and each named extension absent from the store is added after them.
// The whole list is then sorted by extLess.
std::vector<ExtNameRow> extNameRows(ReportReader& store, const ExtNameStore& names) {
  ExtNames all = names.All();
  std::vector<ExtNameRow> rows;
  std::unordered_set<std::string> seen;
  // `ext` is inserted into `seen` as an lvalue, so the set keeps its own copy before the string is
  // moved into the row.
  for (std::string& ext : store.Extensions()) {
    seen.insert(ext);
    std::string name(all.Name(ext));
    rows.push_back(ExtNameRow{std::move(ext), std::move(name)});
  }
  // These are names kept for extensions the store has no calls for; without this loop they would
  // vanish from the list the page edits.
  for (const auto& [ext, name] : all) {
    if (!seen.contains(ext)) rows.push_back(ExtNameRow{ext, name});
  }
  std::sort(rows.begin(), rows.end(), [](const ExtNameRow& a, const ExtNameRow& b) { return extLess(a.Ext, b.Ext); });
  return rows;
}

namespace {

// An absent or null member leaves `out` untouched, so it stays empty in a fresh row. Any kind
// other than a string fails with the item's index and key, for example extensions[2].name.
Status ReadText(const JsonValue& object, std::string_view key, size_t index, std::string& out) {
  const JsonValue* value = FindJsonMember(object, key);
  if (value == nullptr || value->IsNull()) return {};
  if (value->kind != JsonValue::kString) return Fail(fmt::format("extensions[{}].{}: očakáva sa text", index, key));
  out = value->text;
  return {};
}

// The list of a POST body: one JSON value (what follows it is ignored), an
// object whose "extensions" holds objects with "ext" and "name"; null stands
// for an empty value at every level.
Result<std::vector<ExtNameRow>> DecodeBody(const std::string& body) {
  auto root = ParseJsonTree(body, false);
  if (!root) return Fail("neplatný JSON: " + root.error().message);
  std::vector<ExtNameRow> rows;
  if (root->IsNull()) return rows;
  if (root->kind != JsonValue::kObject) return Fail("očakáva sa objekt JSON");
  const JsonValue* list = FindJsonMember(*root, "extensions");
  if (list == nullptr || list->IsNull()) return rows;
  if (list->kind != JsonValue::kArray) return Fail("extensions: očakáva sa zoznam");
  for (size_t i = 0; i < list->values.size(); ++i) {
    const JsonValue& item = list->values[i];
    ExtNameRow row;
    // A null item still adds a row with empty ext and name; what such a row means is up to
    // Replace.
    if (!item.IsNull()) {
      if (item.kind != JsonValue::kObject) return Fail(fmt::format("extensions[{}]: očakáva sa objekt", i));
      if (auto st = ReadText(item, "ext", i, row.Ext); !st) return std::unexpected(st.error());
      if (auto st = ReadText(item, "name", i, row.Name); !st) return std::unexpected(st.error());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The answer carries whether the names may be edited, every row of extNameRows, and the path of
// the names file.
void GetNames(const WebContext& ctx, ResponseWriter& w) {
  JsonWriter j;
  j.BeginObject().Key("editable").Bool(ctx.names.Editable());
  j.Key("extensions").BeginArray();
  for (const ExtNameRow& row : extNameRows(ctx.store, ctx.names)) {
    j.BeginObject().Key("ext").String(row.Ext).Key("name").String(row.Name).EndObject();
  }
  j.EndArray();
  j.Key("path").String(ctx.names.Path()).EndObject();
  writeJSON(w, j.text());
}

void PostNames(const WebContext& ctx, const Request& r, ResponseWriter& w) {
  // The type is matched by prefix, so parameters such as "; charset=utf-8" pass. Any other type
  // gets 415 before the body is looked at.
  if (!r.headers.Get("Content-Type").starts_with("application/json")) {
    return SendError(w, 415, "Očakáva sa Content-Type: application/json");
  }
  // An oversized body arrives empty, so it is refused here and never decoded.
  auto rows = r.body_too_large ? Fail("telo požiadavky je väčšie ako 1 MiB") : DecodeBody(r.body);
  if (!rows) return SendError(w, 400, "Chybný formát požiadavky: " + rows.error().message);
  // Replace's refusal text goes to the client unchanged with 400.
  if (auto st = ctx.names.Replace(*rows); !st) return SendError(w, 400, st.error().message);
  // The count is read after Replace, so it reflects the set just saved.
  size_t named = ctx.names.Count();
  Logf("Mena klapiek ulozene do {} ({} s menom)", ctx.names.Path(), named);
  JsonWriter j;
  j.BeginObject().Key("named").Int(static_cast<int64_t>(named)).Key("ok").Bool(true).EndObject();
  writeJSON(w, j.text());
}

}  // namespace

// The method is compared exactly and case-sensitively, so "get" is refused. Any other method gets
// 405 with an Allow header naming the two accepted ones.
Handler extNamesHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    if (r.method == "GET") return GetNames(*ctx, w);
    if (r.method == "POST") return PostNames(*ctx, r, w);
    w.header().Set("Allow", "GET, POST");
    SendError(w, 405, "Nepodporovaná metóda");
  };
}
