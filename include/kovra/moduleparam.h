// Kernel and module parameters and the command-line parser that applies them.
#pragma once

#include <kovra/types.h>

struct kernel_param;

typedef int (*parse_unknown_fn)(char *param, char *val, const char *doing, void *arg);

char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown);
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);

// The common word splitter: see lib/cmdline.cpp.
char *next_arg(char *args, char **param, char **val);
int get_option(char **str, int *pint);
