// Applying the command line to kernel parameters; words that name no
// parameter go to the caller's handler.

#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/moduleparam.h>
#include <kovra/printk.h>
#include <kovra/string.h>

namespace {

char dash2underscore(char c)
{
    return c == '-' ? '_' : c;
}

int parse_one(char *param, char *val, const char *doing, const kernel_param *, unsigned num,
              void *arg, parse_unknown_fn handle_unknown)
{
    // The parameter table joins with the parameter core; until then every
    // word is unknown here.
    (void)num;
    if (handle_unknown)
        return handle_unknown(param, val, doing, arg);
    return -ENOENT;
}

} // namespace

bool parameqn(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    return true;
}

bool parameq(const char *a, const char *b)
{
    return parameqn(a, b, strlen(a) + 1);
}

char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown)
{
    (void)min_level;
    (void)max_level;
    char *err = nullptr;
    args = skip_spaces(args);
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        if (!val && !strcmp(param, "--"))
            return err ? err : args;
        const int ret = parse_one(param, val, doing, params, num, arg, unknown);
        switch (ret) {
        case 0:
            continue;
        case -ENOENT:
            pr_err("%s: Unknown parameter `%s'\n", doing, param);
            break;
        case -ENOSPC:
            pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
            break;
        default:
            pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
            break;
        }
        err = ERR_PTR<char>(ret);
    }
    return err;
}
