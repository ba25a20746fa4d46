// UCS-2 string helpers. Units are converted one by one: surrogate pairs are
// not combined, so every unit takes one to three UTF-8 bytes.

#include <kovra/ucs2_string.h>

// Never reads past the first maxlength units.
unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength)
{
    unsigned long length = 0;
    while (length < maxlength && s[length])
        length++;
    return length;
}

unsigned long ucs2_strlen(const ucs2_char_t *s)
{
    return ucs2_strnlen(s, ~0UL);
}

// Size in bytes of the string within maxlength bytes, without its NUL.
unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength)
{
    return ucs2_strnlen(data, maxlength / sizeof(ucs2_char_t)) * sizeof(ucs2_char_t);
}

int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len)
{
    for (; len; len--, a++, b++) {
        if (*a < *b)
            return -1;
        if (*a > *b)
            return 1;
        if (*a == 0)
            return 0;
    }
    return 0;
}

unsigned long ucs2_utf8size(const ucs2_char_t *src)
{
    unsigned long j = 0;
    for (unsigned long i = 0; src[i]; i++) {
        const u16 c = src[i];
        j += c >= 0x800 ? 3 : c >= 0x80 ? 2 : 1;
    }
    return j;
}

// A unit that does not fit whole ends the conversion; the NUL is added when
// a byte is left for it.
unsigned long ucs2_as_utf8(u8 *dest, const ucs2_char_t *src, unsigned long maxlength)
{
    unsigned long j = 0;
    const unsigned long limit = ucs2_strnlen(src, maxlength);

    for (unsigned long i = 0; maxlength && i < limit; i++) {
        const u16 c = src[i];
        if (c >= 0x800) {
            if (maxlength < 3)
                break;
            maxlength -= 3;
            dest[j++] = static_cast<u8>(0xe0 | c >> 12);
            dest[j++] = static_cast<u8>(0x80 | ((c >> 6) & 0x3f));
            dest[j++] = static_cast<u8>(0x80 | (c & 0x3f));
        } else if (c >= 0x80) {
            if (maxlength < 2)
                break;
            maxlength -= 2;
            dest[j++] = static_cast<u8>(0xc0 | c >> 6);
            dest[j++] = static_cast<u8>(0x80 | (c & 0x3f));
        } else {
            maxlength -= 1;
            dest[j++] = static_cast<u8>(c);
        }
    }
    if (maxlength)
        dest[j] = '\0';
    return j;
}
