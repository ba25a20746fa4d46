// Parsing of command-line style text: integer lists with ranges, sizes with
// binary suffixes, comma-separated option words and argument vectors.
#pragma once

#include <kovra/gfp.h>
#include <kovra/moduleparam.h>

char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
bool parse_option_str(const char *str, const char *option);

char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
