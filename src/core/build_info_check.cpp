/*
 * Tells whether a build date parses as an ISO calendar date.
 */
#include "core/build_info.h"
#include "util/time.h"

bool isValidBuildDate(std::string_view date) { return ParseIsoDate(date).has_value(); }
