// Splitting command lines into words.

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
    if (pint)
        *pint = neg ? -static_cast<int>(value) : static_cast<int>(value);
    *str = end;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-')
        return 3;
    return 1;
}
