// The first program a fresh system runs: shows what it was started with,
// checks the start-up contract and the runtime it stands on, reports, and
// powers the machine off.
#include "kv.h"

extern "C" void _start();

namespace {

// Set from .init_array, whose entries a PIE build must relocate first. The
// system call keeps the compiler from folding the constructor away.
long constructor_pid;

__attribute__((constructor)) void run_constructor() { constructor_pid = getpid(); }

struct aux_name {
    unsigned long type;
    const char *name;
};

// A table of pointers: in the PIE build every entry is a relative relocation.
constexpr aux_name shown_aux[] = {
    {AT_PAGESZ, "AT_PAGESZ"}, {AT_PHDR, "AT_PHDR"},     {AT_PHENT, "AT_PHENT"},
    {AT_PHNUM, "AT_PHNUM"},   {AT_ENTRY, "AT_ENTRY"},   {AT_HWCAP, "AT_HWCAP"},
    {AT_CLKTCK, "AT_CLKTCK"}, {AT_RANDOM, "AT_RANDOM"}, {AT_SECURE, "AT_SECURE"},
};

bool check(bool ok, const char *what)
{
    if (!ok)
        printf("hello: check failed: %s\n", what);
    return ok;
}

bool check_format(int got_len, const char *got, int want_len, const char *want)
{
    if (got_len == want_len && strcmp(got, want) == 0)
        return true;
    printf("hello: printf gave \"%s\" (%d), want \"%s\" (%d)\n", got, got_len, want, want_len);
    return false;
}

#define FORMAT_CASE(want, ...)                                                                     \
    (check_format(snprintf(buf, sizeof(buf), __VA_ARGS__), buf, (int)sizeof(want) - 1, want))

bool printf_works()
{
    char buf[64];
    bool ok = true;
    ok &= FORMAT_CASE("-42 7 4000000000", "%d %i %u", -42, 7, 4000000000u);
    ok &= FORMAT_CASE("beef 123456789abc ffffffffffffffff", "%x %lx %llx", 0xbeefu,
                      0x123456789abcUL, ~0ULL);
    ok &= FORMAT_CASE("[   42|42   |00042|-0042|0]", "[%5d|%-5d|%05d|%05d|%x]", 42, 42, 42, -42, 0u);
    ok &= FORMAT_CASE("-9223372036854775808 123 -5", "%lld %zu %zd", -9223372036854775807LL - 1,
                      (size_t)123, (long)-5);
    ok &= FORMAT_CASE("ab|    ab|ab    |z|%|0x1234", "%s|%6s|%-6s|%c|%%|%p", "ab", "ab", "ab", 'z',
                      (void *)0x1234);
    // Truncation keeps the terminator and still returns the full length.
    int n = snprintf(buf, 4, "%d", 12345);
    ok &= check_format(n, buf, 5, "123");
    return ok;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    bool ok = true;

    printf("hello: argc=%d\n", argc);
    for (int i = 0; i < argc; i++)
        printf("hello: argv[%d]=%s\n", i, argv[i]);
    int envc = 0;
    for (; envp[envc]; envc++)
        printf("hello: envp[%d]=%s\n", envc, envp[envc]);
    for (const aux_name &a : shown_aux)
        printf("hello: %-10s 0x%lx\n", a.name, getauxval(a.type));
    const char *platform = (const char *)getauxval(AT_PLATFORM);
    const char *execfn = (const char *)getauxval(AT_EXECFN);
    printf("hello: AT_PLATFORM %s\nhello: AT_EXECFN   %s\n", platform, execfn);

    ok &= check(argc >= 1 && argv[argc] == nullptr, "argv ends with NULL after argc entries");
    ok &= check(envp == argv + argc + 1 && environ == envp, "envp follows argv");
    ok &= check(kv_initial_sp() % 16 == 0, "initial sp 16-byte aligned");
    ok &= check(getauxval(AT_PAGESZ) == 4096, "AT_PAGESZ");
    ok &= check(getauxval(AT_PHENT) == 56, "AT_PHENT");
    ok &= check(getauxval(AT_ENTRY) == (unsigned long)&_start, "AT_ENTRY is _start");
    ok &= check(getauxval(AT_RANDOM) != 0, "AT_RANDOM present");
    long pid = getpid();
    ok &= check(pid > 0, "getpid");
    ok &= check(constructor_pid == pid, "constructors ran");

    new_utsname uts;
    long r = uname(&uts);
    bool uname_ok = check(r == 0, "uname");
    ok &= uname_ok;
    if (uname_ok)
        printf("hello: uname %s %s %s\n", uts.sysname, uts.release, uts.machine);

    ok &= check(printf_works(), "printf");

    // The kernel hands the first program the console on fds 0-2.
    for (int fd = 0; fd <= 2; fd++)
        ok &= check(write(fd, "", 0) == 0, "fds 0-2 open");
    long console = openat(AT_FDCWD, "/dev/console", O_WRONLY, 0);
    if (check(console >= 0, "open /dev/console")) {
        static const char line[] = "hello: written to /dev/console\n";
        ok &= check(write((int)console, line, sizeof(line) - 1) == sizeof(line) - 1,
                    "write /dev/console");
        close((int)console);
    } else {
        ok = false;
    }

    kv_result(ok, "hello");

    r = reboot(REBOOT_CMD_POWER_OFF);
    // Only reached where we may not power off (an unprivileged run).
    printf("hello: reboot returned %ld\n", r);
    return ok ? 0 : 1;
}
