// Number of set bits in a byte range.

#include <kovra/bitmap.h>
#include <kovra/string.h>

size_t memweight(const void *ptr, size_t bytes)
{
    const auto *bitmap = static_cast<const unsigned char *>(ptr);
    size_t ret = 0;

    // Bytes up to the first word boundary one at a time.
    for (; bytes > 0 && reinterpret_cast<unsigned long>(bitmap) % sizeof(long); bytes--, bitmap++)
        ret += static_cast<size_t>(__builtin_popcount(*bitmap));

    const size_t longs = bytes / sizeof(long);
    if (longs) {
        ret += bitmap_weight(reinterpret_cast<const unsigned long *>(bitmap),
                             static_cast<unsigned int>(longs * BITS_PER_LONG));
        bytes -= longs * sizeof(long);
        bitmap += longs * sizeof(long);
    }
    for (; bytes > 0; bytes--, bitmap++)
        ret += static_cast<size_t>(__builtin_popcount(*bitmap));
    return ret;
}
