/*
 * Reads a column as text by calling sqlite3_column_text before sqlite3_column_bytes, so the byte
 * count measures the text form.
 */
#include "util/sqlite_text.h"

#include <sqlite3.h>

std::string_view ColumnText(sqlite3_stmt* stmt, int col) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt, col))};
}
