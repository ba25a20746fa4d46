// Parsing the "#!" line of a script. Kept apart from the loader so the
// rules can be checked without a file system behind them.

#include <kovra/binfmts.h>
#include <kovra/errno.h>

namespace {

bool spacetab(char c) { return c == ' ' || c == '\t'; }
bool tabspace_or_nul(char c) { return spacetab(c) || c == '\0'; }

// First position in [first, last] that is not a blank, or -1.
int next_non_spacetab(const char *buf, int first, int last)
{
    for (; first <= last; first++)
        if (!spacetab(buf[first]))
            return first;
    return -1;
}

// First position in [first, last] that ends a word, or -1.
int next_terminator(const char *buf, int first, int last)
{
    for (; first <= last; first++)
        if (tabspace_or_nul(buf[first]))
            return first;
    return -1;
}

} // namespace

int parse_script_line(const char *buf, script_line *out)
{
    constexpr int last = BINPRM_BUF_SIZE - 1;
    if (buf[0] != '#' || buf[1] != '!')
        return -ENOEXEC;

    int end = -1;
    for (int i = 2; i <= last; i++)
        if (buf[i] == '\n') {
            end = i;
            break;
        }
    if (end < 0) {
        // No newline: the path must end inside the buffer, or it may have
        // been cut off and would name the wrong file.
        const int p = next_non_spacetab(buf, 2, last);
        if (p < 0 || next_terminator(buf, p, last) < 0)
            return -ENOEXEC;
        end = last;
    }
    while (end > 2 && spacetab(buf[end - 1]))
        end--;

    const int name = next_non_spacetab(buf, 2, end);
    if (name < 0 || name == end)
        return -ENOEXEC;
    const int sep = next_terminator(buf, name, end);
    int arg = 0;
    if (sep >= 0 && buf[sep]) {
        const int a = next_non_spacetab(buf, sep, end);
        arg = a < 0 ? 0 : a;
    }
    *out = {name, sep >= 0 ? sep : end, arg, end};
    return 0;
}
