// Splitting command lines into words, integer lists, sizes and option lists.

#include <kovra/cmdline.h>
#include <kovra/kernel.h>
#include <kovra/kstrtox.h>
#include <kovra/moduleparam.h>
#include <kovra/string.h>

// A word ends at white space outside double quotes. The first '=' splits the
// name from the value; a quote opening the word or the value is dropped, and
// then so is a quote closing the word. Returns the text after the word.
char *next_arg(char *args, char **param, char **val)
{
    unsigned int i, equals = 0;
    bool in_quote = false, quoted = false;

    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }

    for (i = 0; args[i]; i++) {
        if (isspace(args[i]) && !in_quote)
            break;
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    char *next;
    if (args[i]) {
        args[i] = '\0';
        next = args + i + 1;
    } else {
        next = args + i;
    }
    return skip_spaces(next);
}

// One integer at the cursor, with base detection and an optional sign.
// Returns 0 (nothing read), 1 (a number), 2 (a number and a comma) or 3 (a
// number starting a range).
int get_option(char **str, int *pint)
{
    char *cur = *str;
    if (!cur || !*cur)
        return 0;
    const bool neg = *cur == '-';
    if (neg)
        cur++;
    char *end;
    const unsigned long long value = simple_strtoull(cur, &end, 0);
    if (end == cur)
        return 0;
    // Negated before narrowing: "-2147483648" is INT_MIN, not an overflow.
    if (pint)
        *pint = static_cast<int>(neg ? 0ULL - value : value);
    *str = end;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-')
        return 3;
    return 1;
}

namespace {

// Stores lower .. upper - 1 (at most n of them) from the value at *pint on,
// leaving the cursor on the upper bound. Returns the span, negative when the
// bounds are reversed.
int get_range(char **str, int *pint, int n)
{
    (*str)++;
    const int upper = static_cast<int>(simple_strtol(*str, nullptr, 0));
    const int span = static_cast<int>(static_cast<unsigned int>(upper) - static_cast<unsigned int>(*pint));
    for (int x = *pint; n && x < upper; x++, n--)
        *pint++ = x;
    return span;
}

} // namespace

// ints[0] receives the count. With nints 0 the list is only counted, through
// ints[0] as scratch. A range's upper bound is parsed again as the next value.
char *get_options(const char *str, int nints, int *ints)
{
    const bool validate = nints == 0;
    char *cur = const_cast<char *>(str);
    int i = 1;

    while (i < nints || validate) {
        int *pint = validate ? ints : ints + i;
        const int res = get_option(&cur, pint);
        if (res == 0)
            break;
        if (res == 3) {
            const int room = validate ? 0 : nints - i;
            const int span = get_range(&cur, pint, room);
            if (span < 0)
                break;
            // Count what was stored, not what the range held: the caller
            // reads ints[1 .. ints[0]] back.
            const int stored = validate || span < room ? span : room;
            i += stored - 1;
        }
        i++;
        if (res == 1)
            break;
    }
    ints[0] = i - 1;
    return cur;
}

// A number with base detection and an optional binary suffix K, M, G, T, P
// or E in either case; the suffix is consumed.
unsigned long long memparse(const char *ptr, char **retptr)
{
    char *end;
    unsigned long long ret = simple_strtoull(ptr, &end, 0);
    unsigned int shift = 0;

    switch (*end | 0x20) {
    case 'e':
        shift = 60;
        break;
    case 'p':
        shift = 50;
        break;
    case 't':
        shift = 40;
        break;
    case 'g':
        shift = 30;
        break;
    case 'm':
        shift = 20;
        break;
    case 'k':
        shift = 10;
        break;
    }
    if (shift) {
        ret <<= shift;
        end++;
    }
    if (retptr)
        *retptr = end;
    return ret;
}

// Is option one of the comma-separated words of str?
bool parse_option_str(const char *str, const char *option)
{
    const size_t len = strlen(option);
    while (*str) {
        if (!strncmp(str, option, len)) {
            str += len;
            if (!*str || *str == ',')
                return true;
        }
        while (*str && *str != ',')
            str++;
        if (*str == ',')
            str++;
    }
    return false;
}
