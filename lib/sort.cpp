// Bottom-up heapsort. Sifting down to a leaf along the larger children and
// then climbing back to where the element belongs needs about half the
// comparisons of the classic sift-down.

#include <kovra/sort.h>

namespace {

enum class swap_kind { words64, words32, bytes, caller };

void swap_units(void *a, void *b, size_t n, swap_kind kind)
{
    unsigned char *pa = static_cast<unsigned char *>(a), *pb = static_cast<unsigned char *>(b);
    // Unaligned accesses are fine on this CPU; memcpy keeps the host honest.
    if (kind == swap_kind::words64) {
        for (size_t i = 0; i < n; i += 8) {
            u64 x, y;
            __builtin_memcpy(&x, pa + i, 8);
            __builtin_memcpy(&y, pb + i, 8);
            __builtin_memcpy(pa + i, &y, 8);
            __builtin_memcpy(pb + i, &x, 8);
        }
    } else if (kind == swap_kind::words32) {
        for (size_t i = 0; i < n; i += 4) {
            u32 x, y;
            __builtin_memcpy(&x, pa + i, 4);
            __builtin_memcpy(&y, pb + i, 4);
            __builtin_memcpy(pa + i, &y, 4);
            __builtin_memcpy(pb + i, &x, 4);
        }
    } else {
        for (size_t i = 0; i < n; i++) {
            const unsigned char t = pa[i];
            pa[i] = pb[i];
            pb[i] = t;
        }
    }
}

// The callbacks of one sort: the private-argument forms of sort_r or the
// plain forms of sort.
struct sorter {
    cmp_r_func_t cmp_r;
    swap_r_func_t swap_r;
    cmp_func_t cmp;
    swap_func_t swap;
    const void *priv;
    swap_kind kind;

    int compare(const void *a, const void *b) const
    {
        return cmp_r ? cmp_r(a, b, priv) : cmp(a, b);
    }
    void do_swap(void *a, void *b, size_t size) const
    {
        if (kind != swap_kind::caller)
            swap_units(a, b, size, kind);
        else if (swap_r)
            swap_r(a, b, static_cast<int>(size), priv);
        else
            swap(a, b, static_cast<int>(size));
    }
};

swap_kind builtin_swap(size_t size)
{
    if (size % 8 == 0)
        return swap_kind::words64;
    if (size % 4 == 0)
        return swap_kind::words32;
    return swap_kind::bytes;
}

// Offset of the parent of the element at byte offset i: ((i - size) / 2)
// rounded down to a whole element, without dividing by size.
inline size_t parent(size_t i, unsigned int lsbit, size_t size)
{
    i -= size;
    i -= size & -(i & lsbit);
    return i / 2;
}

void heapsort(void *base, size_t num, size_t size, const sorter &s)
{
    size_t n = num * size, a = (num / 2) * size;
    const unsigned int lsbit = static_cast<unsigned int>(size & -size);
    char *b0 = static_cast<char *>(base);

    if (!a)
        return;

    for (;;) {
        size_t b, c, d;
        if (a) {
            a -= size;
        } else {
            n -= size;
            if (!n)
                break;
            s.do_swap(b0, b0 + n, size);
        }

        // Down to a leaf along the larger child.
        for (b = a; c = 2 * b + size, (d = c + size) < n;)
            b = s.compare(b0 + c, b0 + d) >= 0 ? c : d;
        if (d == n)
            b = c;

        // Back up to where the element at a belongs.
        while (b != a && s.compare(b0 + a, b0 + b) >= 0)
            b = parent(b, lsbit, size);
        // Rotate it into place.
        c = b;
        while (b != a) {
            b = parent(b, lsbit, size);
            s.do_swap(b0 + b, b0 + c, size);
        }
    }
}

} // namespace

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_r_func_t swap_func,
            const void *priv)
{
    const sorter s{cmp_func, swap_func, nullptr, nullptr, priv,
                   swap_func ? swap_kind::caller : builtin_swap(size)};
    heapsort(base, num, size, s);
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func)
{
    const sorter s{nullptr, nullptr, cmp_func, swap_func, nullptr,
                   swap_func ? swap_kind::caller : builtin_swap(size)};
    heapsort(base, num, size, s);
}
