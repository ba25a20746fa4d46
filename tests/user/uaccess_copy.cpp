// The kernel's user-copy routines run as an ordinary program: at EL0 the
// unprivileged loads and stores behave like plain ones, and a SIGSEGV handler
// plays the kernel's part by resuming at the exception-table fixup. Checks
// every size and alignment against a plain copy, then faults at each byte
// position of an unmapped page boundary.
#include "kv.h"

extern "C" {
unsigned long __arch_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long __arch_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long __arch_clear_user(void *to, unsigned long n);
}

namespace {

struct ex_entry {
    int insn, fixup;
    short type, data;
};
extern "C" const ex_entry __start___ex_table[], __stop___ex_table[];

int failures;

void fail(const char *what, unsigned long a, unsigned long b, unsigned long c)
{
    if (failures++ < 20)
        printf("FAIL %s: %lu %lu %lu\n", what, a, b, c);
}

// The frame layout of the signal context: pc at 440 bytes into the
// user context.
void on_segv(int, void *, void *uc)
{
    unsigned long *pc = reinterpret_cast<unsigned long *>(static_cast<char *>(uc) + 440);
    for (const ex_entry *e = __start___ex_table; e < __stop___ex_table; e++) {
        if (reinterpret_cast<unsigned long>(&e->insn) + e->insn == *pc) {
            *pc = reinterpret_cast<unsigned long>(&e->fixup) + e->fixup;
            return;
        }
    }
    printf("FAIL fault outside the table at %lx\n", *pc);
    exit_group(1);
}

struct kernel_sigaction {
    void (*handler)(int, void *, void *);
    unsigned long flags;
    void *restorer;
    unsigned long mask;
};

unsigned char pattern(unsigned long i) { return static_cast<unsigned char>(i * 7 + 3); }

void check_no_fault()
{
    static unsigned char src[512], dst[512];
    for (unsigned long i = 0; i < sizeof(src); i++)
        src[i] = pattern(i);
    for (int dir = 0; dir < 2; dir++)
        for (unsigned long n = 0; n <= 300; n++)
            for (unsigned long so = 0; so < 16; so++)
                for (unsigned long d = 0; d < 16; d += 5) {
                    memset(dst, 0xee, sizeof(dst));
                    const unsigned long r = dir ? __arch_copy_to_user(dst + 32 + d, src + so, n)
                                                : __arch_copy_from_user(dst + 32 + d, src + so, n);
                    if (r)
                        fail("copy result", n, so, d);
                    if (memcmp(dst + 32 + d, src + so, n))
                        fail("copy bytes", n, so, d);
                    if (dst[31 + d] != 0xee || dst[32 + d + n] != 0xee)
                        fail("copy guard", n, so, d);
                }
    for (unsigned long n = 0; n <= 100; n++)
        for (unsigned long o = 0; o < 16; o++) {
            memset(dst, 0xee, sizeof(dst));
            if (__arch_clear_user(dst + 32 + o, n))
                fail("clear result", n, o, 0);
            for (unsigned long i = 0; i < n; i++)
                if (dst[32 + o + i])
                    fail("clear bytes", n, o, i);
            if (dst[31 + o] != 0xee || dst[32 + o + n] != 0xee)
                fail("clear guard", n, o, 0);
        }
}

// `page` is followed by an unmapped page; m bytes remain before it.
void check_faults(unsigned char *page)
{
    static unsigned char buf[400];
    for (unsigned long i = 0; i < 4096; i++)
        page[i] = pattern(i);
    for (unsigned long m = 0; m <= 70; m++)
        for (unsigned long n = m + 1; n <= m + 200; n += 7) {
            unsigned char *edge = page + 4096 - m;
            // From user: the reported progress is real, never past the
            // fault, and at least one byte when one was reachable.
            memset(buf, 0, sizeof(buf));
            unsigned long r = __arch_copy_from_user(buf, edge, n);
            unsigned long done = n - r;
            if (r > n || done > m || (m && !done) || memcmp(buf, edge, done))
                fail("from_user fault", m, n, r);
            // To user.
            for (unsigned long i = 0; i < n && i < sizeof(buf); i++)
                buf[i] = static_cast<unsigned char>(i + 1);
            r = __arch_copy_to_user(edge, buf, n);
            done = n - r;
            if (r > n || done > m || (m && !done) || memcmp(edge, buf, done))
                fail("to_user fault", m, n, r);
            // Clear.
            r = __arch_clear_user(edge, n);
            if (r > n || r < n - m)
                fail("clear fault", m, n, r);
            for (unsigned long i = 0; i < n - r; i++)
                if (edge[i])
                    fail("clear fault bytes", m, n, i);
        }
    // The first source byte faults: nothing is copied.
    if (__arch_copy_from_user(buf, page + 4096, 100) != 100)
        fail("first byte", 0, 0, 0);
    // A 16-byte aligned source that faults after k blocks.
    for (unsigned long k = 0; k < 6; k++) {
        const unsigned long n = 100, r = __arch_copy_from_user(buf, page + 4096 - 16 * k, n);
        if (r != n - 16 * k)
            fail("block fault", k, n, r);
    }
    // Clearing 7 bytes with the second half of the word pair unmapped, and 3
    // bytes with only the last one unmapped.
    if (__arch_clear_user(page + 4096 - 5, 7) != 3)
        fail("clear 7", 0, 0, __arch_clear_user(page + 4096 - 5, 7));
    if (__arch_clear_user(page + 4096 - 2, 3) != 1)
        fail("clear 3", 0, 0, __arch_clear_user(page + 4096 - 2, 3));
}

} // namespace

int main(int, char **, char **)
{
    kernel_sigaction sa = {on_segv, 4 /* SA_SIGINFO */, nullptr, 0};
    if (syscall4(__NR_rt_sigaction, 11, reinterpret_cast<long>(&sa), 0, 8) < 0) {
        printf("FAIL sigaction\n");
        return 1;
    }
    auto *p = static_cast<unsigned char *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (kv_mmap_failed(p) || munmap(p + 4096, 4096)) {
        printf("FAIL mmap\n");
        return 1;
    }
    check_no_fault();
    check_faults(p);
    printf("uaccess copy: %s (%d failures, %ld table entries)\n", failures ? "FAIL" : "PASS", failures,
           static_cast<long>(__stop___ex_table - __start___ex_table));
    return failures != 0;
}
