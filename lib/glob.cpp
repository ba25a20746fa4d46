// Shell-style pattern matching. One level of backtracking suffices: a later
// "*" can absorb anything an earlier one could, so only the most recent "*"
// is ever retried.

#include <kovra/glob.h>

namespace {

// A string that ends at its NUL or after len characters, whichever is first.
struct subject {
    const char *s;
    size_t len;

    unsigned char at(size_t i) const
    {
        return i < len ? static_cast<unsigned char>(s[i]) : '\0';
    }
};

// Matches c against the class starting after "["; *pat is left after the
// closing "]". False with *malformed set when the class never closes.
bool match_class(const char **pat, unsigned char c, bool *malformed)
{
    const bool inverted = **pat == '!';
    const char *cls = *pat + inverted;
    unsigned char a = *cls++;
    bool match = false;

    // Spans are a single character or a range a-b; the first may be "]".
    do {
        unsigned char b = a;
        if (a == '\0') {
            *malformed = true;
            return false;
        }
        if (cls[0] == '-' && cls[1] != ']') {
            b = cls[1];
            if (b == '\0') {
                *malformed = true;
                return false;
            }
            cls += 2;
        }
        match |= a <= c && c <= b;
    } while ((a = *cls++) != ']');

    *pat = cls;
    // The end of the string is never a member, inverted or not.
    return c != '\0' && match != inverted;
}

bool glob_core(const char *pat, subject str)
{
    const char *back_pat = nullptr;
    size_t back_str = 0;
    size_t i = 0;

    for (;;) {
        const unsigned char c = str.at(i++);
        unsigned char d = *pat++;
        bool literal = true;

        switch (d) {
        case '?':
            if (c == '\0')
                return false;
            literal = false;
            break;
        case '*':
            if (*pat == '\0')
                return true;
            back_pat = pat;
            back_str = --i; // the run may be empty
            literal = false;
            break;
        case '[': {
            bool malformed = false;
            const char *after = pat;
            if (match_class(&after, c, &malformed)) {
                pat = after;
                literal = false;
            } else if (!malformed) {
                goto backtrack;
            }
            break; // a malformed class: "[" is an ordinary character
        }
        case '\\':
            d = *pat;
            if (d)
                pat++;
            break;
        default:
            break;
        }
        if (!literal)
            continue;
        if (c == d) {
            if (d == '\0')
                return true;
            continue;
        }
    backtrack:
        if (c == '\0' || !back_pat)
            return false;
        pat = back_pat;
        i = ++back_str;
    }
}

} // namespace

bool glob_match(const char *pat, const char *str)
{
    return glob_core(pat, subject{str, static_cast<size_t>(-1)});
}

bool glob_match_len(const char *pat, const char *str, size_t len)
{
    return glob_core(pat, subject{str, len});
}
