#include "extnames/header_word.h"

#include "util/fold.h"

bool isHeaderExt(std::string_view ext) { return EqualFoldWord(ext, "klapka"); }
