#pragma once
#include <string_view>

inline constexpr std::string_view kVersion = "0.1.0";

// The build day given by the CMake setting BuildDate; empty in a developer build.
extern const std::string_view kBuildDate;

// True for a real calendar date written exactly as YYYY-MM-DD.
bool isValidBuildDate(std::string_view date);
