// The device tree as a program sees it: sysfs mounted on /sys, the console
// UART on the AMBA bus with its id, its driver link, and the class devices of
// the memory character devices with their numbers.
#include "kv.h"

namespace {

bool ok = true;

long S(const char *s) { return (long)s; }

void fail(const char *what, const char *got)
{
    printf("sysfs: %s: got \"%s\"\n", what, got);
    ok = false;
}

void expect_file(const char *path, const char *want)
{
    char buf[256];
    if (strcmp(kv_read_file(path, buf, sizeof(buf)), want) != 0)
        fail(path, buf);
}

void expect_link(const char *path, const char *want)
{
    char buf[256];
    long n = sys(__NR_readlinkat, AT_FDCWD, S(path), (long)buf, sizeof(buf) - 1);
    if (n < 0) {
        snprintf(buf, sizeof(buf), "readlink error %ld", n);
    } else {
        buf[n] = '\0';
    }
    if (strcmp(buf, want) != 0)
        fail(path, buf);
}

} // namespace

int main(int, char **, char **)
{
    long r = sys(__NR_mount, S("sysfs"), S("/sys"), S("sysfs"), 0, 0);
    if (r != 0) {
        printf("sysfs: mount: %ld\n", r);
        ok = false;
    }
    static const char *const roots[] = {"devices", "bus", "class", "dev", "firmware"};
    for (const char *name : roots)
        if (!kv_dir_lists("/sys", name))
            fail("root listing lacks", name);
    if (!kv_dir_lists("/sys/bus/amba/devices", "9000000.pl011"))
        fail("amba devices lack", "9000000.pl011");
    // QEMU's PL011 answers part number 0x011, designer 0x41, revision 1.
    expect_file("/sys/bus/amba/devices/9000000.pl011/id", "00141011\n");
    expect_link("/sys/bus/amba/devices/9000000.pl011", "../../../devices/platform/9000000.pl011");
    expect_link("/sys/devices/platform/9000000.pl011/driver", "../../../bus/amba/drivers/uart-pl011");
    expect_file("/sys/devices/platform/9000000.pl011/uevent",
                "DRIVER=uart-pl011\nAMBA_ID=00141011\nMODALIAS=amba:d00141011\n");
    expect_file("/sys/devices/virtual/mem/null/dev", "1:3\n");
    expect_link("/sys/dev/char/1:5", "../../devices/virtual/mem/zero");
    expect_file("/sys/class/mem/full/dev", "1:7\n");
    kv_result(ok, "sysfs");
    reboot(REBOOT_CMD_POWER_OFF);
    return ok ? 0 : 1;
}
