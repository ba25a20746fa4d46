// Capability sets from a program's side: reading them with capget in each
// record format, and giving one up with capset so that the operation it
// guards fails. Sets are changed in forked children; the parent stays root.
#include "kv.h"

namespace {

bool ok = true;

void expect(long got, long want, const char *what)
{
    if (got != want) {
        printf("caps: %s: got %ld, want %ld\n", what, got, want);
        ok = false;
    }
}

template <typename T> long P(T *p) { return (long)p; }

struct cap_header {
    unsigned version;
    int pid;
};
struct cap_data {
    unsigned effective, permitted, inheritable;
};

constexpr unsigned V1 = 0x19980330, V3 = 0x20080522;
constexpr int CAP_SYS_ADMIN = 21;
constexpr unsigned ADMIN = 1u << CAP_SYS_ADMIN;

template <typename Fn> void in_child(const char *what, Fn fn)
{
    const long pid = fork();
    if (pid == 0)
        exit_group(fn() ? 0 : 1);
    int status = 0;
    expect(wait4((int)pid, &status, 0, nullptr), pid, what);
    expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, 1, what);
}

void reading()
{
    cap_header h{0x12345678, 0};
    expect(sys(__NR_capget, P(&h), 0), 0, "unknown version probe");
    expect(h.version, V3, "probe answers the preferred version");
    h.version = 0x12345678;
    cap_data d[2] = {};
    expect(sys(__NR_capget, P(&h), P(d)), -EINVAL, "unknown version with data");

    h = {V3, 0};
    expect(sys(__NR_capget, P(&h), P(d)), 0, "capget v3");
    expect(d[0].effective, 0xffffffffL, "root's low effective word");
    expect(d[1].effective, 0x1ff, "root's high effective word");
    expect(d[1].permitted, 0x1ff, "root's high permitted word");

    cap_data one[2] = {{}, {7, 7, 7}};
    h = {V1, 0};
    expect(sys(__NR_capget, P(&h), P(one)), 0, "capget v1");
    expect(one[1].effective, 7, "v1 copies one record");

    h = {V3, -1};
    expect(sys(__NR_capget, P(&h), P(d)), -EINVAL, "negative pid");
    h = {V3, 99999};
    expect(sys(__NR_capget, P(&h), P(d)), -ESRCH, "no such task");
    h = {V3, 99999};
    expect(sys(__NR_capset, P(&h), 0), -EPERM, "capset on another task, before any data");
}

void giving_up()
{
    in_child("drop from effective", [] {
        bool good = true;
        auto check = [&](long got, long want, const char *what) {
            if (got != want) {
                printf("caps: %s: got %ld, want %ld\n", what, got, want);
                good = false;
            }
        };
        cap_header h{V3, 0};
        cap_data d[2] = {};
        check(sys(__NR_capget, P(&h), P(d)), 0, "capget");
        d[0].effective &= ~ADMIN;
        check(sys(__NR_capset, P(&h), P(d)), 0, "capset drops SYS_ADMIN from effective");
        check(sys(__NR_sethostname, P("x"), 1), -EPERM, "sethostname without SYS_ADMIN");

        d[0].effective |= ADMIN;
        check(sys(__NR_capset, P(&h), P(d)), 0, "raise again from permitted");
        check(sys(__NR_sethostname, P("kovra"), 5), 0, "sethostname with SYS_ADMIN");

        d[0].effective &= ~ADMIN;
        d[0].permitted &= ~ADMIN;
        check(sys(__NR_capset, P(&h), P(d)), 0, "drop from permitted");
        d[0].effective |= ADMIN;
        check(sys(__NR_capset, P(&h), P(d)), -EPERM, "effective beyond permitted");
        d[0].permitted |= ADMIN;
        check(sys(__NR_capset, P(&h), P(d)), -EPERM, "permitted cannot grow back");
        cap_data now[2] = {};
        check(sys(__NR_capget, P(&h), P(now)), 0, "capget after");
        check(now[0].permitted & ADMIN, 0, "SYS_ADMIN gone");
        check(sys(__NR_sethostname, P("x"), 1), -EPERM, "still refused");
        return good;
    });
}

} // namespace

int main(int, char **, char **)
{
    reading();
    giving_up();
    kv_result(ok, "caps");
    reboot(REBOOT_CMD_POWER_OFF);
    return ok ? 0 : 1;
}
