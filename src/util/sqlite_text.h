#pragma once
// Text out of SQLite's result rows, for every unit that reads them.

#include <string_view>

struct sqlite3_stmt;

// The text of column `col` of the current row of `stmt` (a value of another
// type converted as SQLite converts it); empty for NULL. Valid until the
// statement steps, resets or reads the column again in another form.
std::string_view ColumnText(sqlite3_stmt* stmt, int col);
