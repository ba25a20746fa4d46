// Slab caches as a program sees them: /sys/kernel/slab with the geometry and
// tuning files of a plain and of an owner-tracking kmalloc cache, the link of
// a merged cache, and the trace files of the tracking cache in debugfs.
// Booted with "slub_debug=U,kmalloc-256".
#include "kv.h"

namespace {

bool ok = true;

long S(const char *s) { return (long)s; }

void fail(const char *what, const char *got)
{
    printf("slab_sysfs: %s: got \"%s\"\n", what, got);
    ok = false;
}

void expect_file(const char *path, const char *want)
{
    char buf[256];
    if (strcmp(kv_read_file(path, buf, sizeof(buf)), want) != 0)
        fail(path, buf);
}

// The result of writing text to a file: its length or the error.
void expect_write(const char *path, const char *text, long want)
{
    long fd = openat(AT_FDCWD, path, O_WRONLY, 0);
    long r = fd < 0 ? fd : write((int)fd, text, strlen(text));
    if (fd >= 0)
        close((int)fd);
    if (r != want) {
        char buf[64];
        snprintf(buf, sizeof(buf), "write \"%s\" gave %ld, wanted %ld", text, r, want);
        fail(path, buf);
    }
}

bool contains(const char *s, const char *part)
{
    for (size_t n = strlen(part); *s; s++)
        if (strncmp(s, part, n) == 0)
            return true;
    return false;
}

void check_geometry()
{
    struct { const char *path, *want; } files[] = {
        {"/sys/kernel/slab/kmalloc-128/object_size", "128\n"},
        {"/sys/kernel/slab/kmalloc-128/slab_size", "128\n"},
        {"/sys/kernel/slab/kmalloc-128/objs_per_slab", "32\n"},
        {"/sys/kernel/slab/kmalloc-128/order", "0\n"},
        {"/sys/kernel/slab/kmalloc-128/aliases", "0\n"},
        {"/sys/kernel/slab/kmalloc-128/store_user", "0\n"},
        {"/sys/kernel/slab/kmalloc-128/ctor", ""},
        // Owner tracking adds two tracks and the requested size to each slot.
        {"/sys/kernel/slab/kmalloc-256/object_size", "256\n"},
        {"/sys/kernel/slab/kmalloc-256/slab_size", "512\n"},
        {"/sys/kernel/slab/kmalloc-256/objs_per_slab", "16\n"},
        {"/sys/kernel/slab/kmalloc-256/order", "1\n"},
        {"/sys/kernel/slab/kmalloc-256/store_user", "1\n"},
    };
    for (auto &f : files)
        expect_file(f.path, f.want);
}

// A merged cache's name links to a directory named after its geometry.
void check_alias()
{
    char target[64], size[32], want[32];
    long n = sys(__NR_readlinkat, AT_FDCWD, S("/sys/kernel/slab/kernfs_node_cache"), (long)target,
                 sizeof(target) - 1);
    if (n < 2 || target[0] != ':') {
        fail("kernfs_node_cache link", n < 0 ? "error" : "not a unique id");
        return;
    }
    target[n] = '\0';
    // ":" then flag letters and "-", then the slot size in seven digits.
    const char *digits = target + n - 7;
    unsigned v = 0;
    for (const char *d = digits; *d; d++)
        v = v * 10 + (unsigned)(*d - '0');
    snprintf(want, sizeof(want), "%u\n", v);
    char path[128];
    snprintf(path, sizeof(path), "/sys/kernel/slab/%s/slab_size", target);
    if (strcmp(kv_read_file(path, size, sizeof(size)), want) != 0)
        fail(path, size);
}

void check_writes()
{
    const char *ratio = "/sys/kernel/slab/kmalloc-128/remote_node_defrag_ratio";
    expect_write(ratio, "101", -34);
    expect_write(ratio, "50", 2);
    expect_file(ratio, "50\n");
    expect_write(ratio, "ten", -22);
    expect_write("/sys/kernel/slab/kmalloc-128/shrink", "1", 1);
    expect_write("/sys/kernel/slab/kmalloc-128/shrink", "0", -22);
    expect_write("/sys/kernel/slab/kmalloc-128/min_partial", "7\n", 2);
    expect_file("/sys/kernel/slab/kmalloc-128/min_partial", "7\n");
    expect_write("/sys/kernel/slab/kmalloc-128/cpu_partial", "30", 2);
    expect_file("/sys/kernel/slab/kmalloc-128/cpu_partial", "30\n");
    expect_write("/sys/kernel/slab/kmalloc-128/validate", "1", -22);
    // A tracking cache keeps no per-CPU partial chains, and can be checked.
    expect_write("/sys/kernel/slab/kmalloc-256/cpu_partial", "3", -22);
    expect_write("/sys/kernel/slab/kmalloc-256/cpu_partial", "0", 1);
    expect_write("/sys/kernel/slab/kmalloc-256/validate", "1", 1);
}

void check_debugfs()
{
    long r = sys(__NR_mount, S("none"), S("/sys/kernel/debug"), S("debugfs"), 0, 0);
    if (r != 0) {
        printf("slab_sysfs: debugfs mount: %ld\n", r);
        ok = false;
        return;
    }
    if (!kv_dir_lists("/sys/kernel/debug/slab", "kmalloc-256"))
        fail("debugfs slab lacks", "kmalloc-256");
    if (kv_dir_lists("/sys/kernel/debug/slab", "kmalloc-128"))
        fail("debugfs slab has", "kmalloc-128");
    static char buf[4096];
    kv_read_file("/sys/kernel/debug/slab/kmalloc-256/alloc_traces", buf, sizeof(buf));
    // "%7ld " count, the caller, then ages and pids.
    if (strlen(buf) < 8 || buf[6] < '0' || buf[6] > '9' || buf[7] != ' ' || !contains(buf, " age=") ||
        !contains(buf, " pid="))
        fail("alloc_traces", buf);
    // Objects never freed have no free site.
    kv_read_file("/sys/kernel/debug/slab/kmalloc-256/free_traces", buf, sizeof(buf));
    if (!contains(buf, "<not-available>"))
        fail("free_traces", buf);
}

} // namespace

int main(int, char **, char **)
{
    long r = sys(__NR_mount, S("sysfs"), S("/sys"), S("sysfs"), 0, 0);
    if (r != 0) {
        printf("slab_sysfs: mount: %ld\n", r);
        ok = false;
    }
    check_geometry();
    check_alias();
    check_writes();
    check_debugfs();
    kv_result(ok, "slab_sysfs");
    reboot(REBOOT_CMD_POWER_OFF);
    return ok ? 0 : 1;
}
