#pragma once
// The browser page, static/index.html, built into the program.

#include <string_view>

// The page's bytes as they stand in the file; valid for the life of the process.
extern const std::string_view kIndexHtml;
