// Splitting a command string into an argument vector for starting a program.

#include <kovra/cmdline.h>
#include <kovra/ctype.h>
#include <kovra/slab.h>
#include <kovra/string.h>

namespace {

// Longest command string copied: one below the largest kmalloc size.
constexpr size_t ARGV_MAX_STRING = (4UL << 20) - 1;

bool is_space(char c)
{
    return ctype_of(c) & CTYPE_SPACE;
}

int count_argc(const char *str)
{
    int count = 0;
    bool was_space = true;
    for (; *str; str++) {
        if (is_space(*str)) {
            was_space = true;
        } else if (was_space) {
            was_space = false;
            count++;
        }
    }
    return count;
}

} // namespace

// The vector's hidden slot before element 0 keeps the copied string, whose
// white space has become the words' terminators; argv_free frees both. There
// is no quoting.
char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
    const size_t len = strnlen(str, ARGV_MAX_STRING);
    char *copy = static_cast<char *>(kmalloc(len + 1, gfp));
    if (!copy)
        return nullptr;
    memcpy(copy, str, len);
    copy[len] = '\0';

    const int argc = count_argc(copy);
    char **argv = static_cast<char **>(kmalloc_array(argc + 2, sizeof(*argv), gfp));
    if (!argv) {
        kfree(copy);
        return nullptr;
    }

    *argv++ = copy;
    char **const ret = argv;
    bool was_space = true;
    for (char *p = copy; *p; p++) {
        if (is_space(*p)) {
            was_space = true;
            *p = '\0';
        } else if (was_space) {
            was_space = false;
            *argv++ = p;
        }
    }
    *argv = nullptr;
    if (argcp)
        *argcp = argc;
    return ret;
}

void argv_free(char **argv)
{
    if (!argv)
        return;
    argv--;
    kfree(argv[0]);
    kfree(argv);
}
