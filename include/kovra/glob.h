// Shell-style pattern matching of whole strings: "?", "*", "[...]" classes
// with ranges and "!" inversion, and "\" quoting.
#pragma once

#include <kovra/compiler.h>

bool glob_match(const char *pat, const char *str);
bool glob_match_len(const char *pat, const char *str, size_t len);
