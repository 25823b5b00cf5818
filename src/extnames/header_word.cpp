/*
 * Tells whether an extension is the header word "klapka", using EqualFoldWord.
 */
#include "extnames/header_word.h"

#include "util/fold.h"

bool IsHeaderExt(std::string_view ext) { return EqualFoldWord(ext, "klapka"); }
