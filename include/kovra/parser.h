// Token tables for option strings such as "uid=%u,mode=%o": each entry's
// pattern is tried in turn and the placeholders' text is handed back as
// substrings of the parsed string.
#pragma once

#include <kovra/compiler.h>

// A piece of the parsed text: from its first character to one past its last.
struct match_arg {
    char *from;
    char *to;
};

struct match_table {
    int token;
    const char *pattern; // NULL ends the table; its token means "no match"
};

enum { MAX_OPT_ARGS = 3 };

int match_token(char *s, const match_table *table, match_arg args[]);
int match_int(match_arg *s, int *result);
int match_uint(match_arg *s, unsigned int *result);
int match_u64(match_arg *s, u64 *result);
int match_octal(match_arg *s, int *result);
int match_hex(match_arg *s, int *result);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const match_arg *src, size_t size);
char *match_strdup(const match_arg *s);
