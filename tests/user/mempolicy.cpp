// NUMA policies from user space: ranges bound to a node get their pages
// there, an interleaving task spreads a fresh mapping over its nodes page by
// page, policies survive fork and split areas, and every malformed request
// is refused with the error the calls promise. The far node is node 1 when
// the machine has two memory nodes, else node 0.
#include "kv.h"

#include <abi/mempolicy.h>

namespace {

constexpr unsigned long PAGE = 4096;
constexpr unsigned long MAXNODE = 65; // one word of node bits, plus one

long set_mempolicy(int mode, const unsigned long *mask, unsigned long maxnode)
{
    return syscall3(__NR_set_mempolicy, mode, (long)mask, (long)maxnode);
}

long get_mempolicy(int *mode, unsigned long *mask, unsigned long maxnode, const void *addr, unsigned long flags)
{
    return syscall5(__NR_get_mempolicy, (long)mode, (long)mask, (long)maxnode, (long)addr, (long)flags);
}

long mbind(void *addr, unsigned long len, int mode, const unsigned long *mask, unsigned long maxnode,
           unsigned long flags)
{
    return syscall6(__NR_mbind, (long)addr, (long)len, mode, (long)mask, (long)maxnode, (long)flags);
}

long set_home_node(void *addr, unsigned long len, unsigned long home, unsigned long flags)
{
    return syscall4(__NR_set_mempolicy_home_node, (long)addr, (long)len, (long)home, (long)flags);
}

long migrate_pages(int pid, unsigned long maxnode, const unsigned long *from, const unsigned long *to)
{
    return syscall4(__NR_migrate_pages, pid, (long)maxnode, (long)from, (long)to);
}

bool ok = true;

void check(const char *what, long got, long want)
{
    if (got == want)
        return;
    printf("mempolicy: %s: got %ld, want %ld\n", what, got, want);
    ok = false;
}

char *map(unsigned long pages, int flags = MAP_PRIVATE | MAP_ANONYMOUS)
{
    void *p = mmap(nullptr, pages * PAGE, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (kv_mmap_failed(p)) {
        printf("mempolicy: mmap failed\n");
        exit_group(1);
    }
    return static_cast<char *>(p);
}

long node_of(const void *addr)
{
    int node = -1;
    const long r = get_mempolicy(&node, nullptr, 0, addr, GETPOLICY_NODE | GETPOLICY_ADDR);
    return r ? r : node;
}

long mode_at(const void *addr, unsigned long *mask = nullptr)
{
    int mode = -1;
    unsigned long m = 0;
    const long r = get_mempolicy(&mode, &m, MAXNODE, addr, GETPOLICY_ADDR);
    if (mask)
        *mask = m;
    return r ? r : mode;
}

void argument_errors(unsigned long far)
{
    const unsigned long node0 = 1;
    const unsigned long empty = 0;
    const unsigned long beyond = 1UL << 9;
    struct Case {
        const char *what;
        int mode;
        const unsigned long *mask;
        long want;
    } cases[] = {
        {"mode 6", 6, &node0, -EINVAL},
        {"static and relative", POLICY_BIND | POLICY_F_STATIC_NODES | POLICY_F_RELATIVE_NODES, &node0, -EINVAL},
        {"balancing interleave", POLICY_INTERLEAVE | POLICY_F_BALANCING, &node0, -EINVAL},
        {"balancing bind", POLICY_BIND | POLICY_F_BALANCING, &node0, 0},
        {"bind empty", POLICY_BIND, &empty, -EINVAL},
        {"interleave empty", POLICY_INTERLEAVE, &empty, -EINVAL},
        {"bind beyond the nodes", POLICY_BIND, &beyond, -EINVAL},
        {"local with nodes", POLICY_LOCAL, &node0, -EINVAL},
        {"default with nodes", POLICY_DEFAULT, &node0, -EINVAL},
    };
    for (const Case &c : cases)
        check(c.what, set_mempolicy(c.mode, c.mask, MAXNODE), c.want);

    // Masks longer than the nodes this system has: the excess must be clear.
    unsigned long big[17] = {};
    big[0] = 1;
    check("long mask, excess clear", set_mempolicy(POLICY_BIND, big, 1025), 0);
    big[700 / 64] = 1UL << (700 % 64);
    check("long mask, bit 700", set_mempolicy(POLICY_BIND, big, 1025), -EINVAL);
    check("mask beyond 32768 bits", set_mempolicy(POLICY_BIND, big, 32770), -EINVAL);
    // A count that ends inside a word: every bit below it is checked.
    big[700 / 64] = 0;
    big[0] = 1 | (1UL << 40);
    check("101-bit mask, bit 40", set_mempolicy(POLICY_BIND, big, 101), -EINVAL);
    big[0] = 1;
    big[1] = 1UL << 35;
    check("101-bit mask, bit 99", set_mempolicy(POLICY_BIND, big, 101), -EINVAL);
    big[1] = 1UL << 36;
    check("101-bit mask, bit 100 ignored", set_mempolicy(POLICY_BIND, big, 101), 0);
    big[1] = 0;
    check("back to default", set_mempolicy(POLICY_DEFAULT, nullptr, 0), 0);

    int mode;
    unsigned long m[600];
    check("get: unknown flag", get_mempolicy(&mode, nullptr, 0, nullptr, 0x8), -EINVAL);
    check("get: allowed with node", get_mempolicy(&mode, nullptr, 0, nullptr,
                                                  GETPOLICY_MEMS_ALLOWED | GETPOLICY_NODE), -EINVAL);
    check("get: address without flag", get_mempolicy(&mode, nullptr, 0, m, 0), -EINVAL);
    check("get: mask too short", get_mempolicy(&mode, m, 0, nullptr, 0), -EINVAL);
    check("get: buffer over 4096 bytes", get_mempolicy(&mode, m, 4096 * 8 + 65, nullptr, 0), -EINVAL);
    check("get: next node without interleave", get_mempolicy(&mode, nullptr, 0, nullptr, GETPOLICY_NODE),
          -EINVAL);
    check("get: unmapped address", get_mempolicy(&mode, nullptr, 0, nullptr, GETPOLICY_ADDR), -EFAULT);
    // A larger buffer than the kernel fills gets its tail cleared.
    for (unsigned long &w : m)
        w = ~0UL;
    check("get: allowed nodes", get_mempolicy(&mode, m, 1025, nullptr, GETPOLICY_MEMS_ALLOWED), 0);
    check("get: allowed mask", (long)m[0], (long)(1 | (1UL << far)));
    bool tail_clear = true;
    for (int i = 1; i < 16; i++)
        tail_clear &= m[i] == 0;
    check("get: tail cleared", tail_clear, true);
    check("get: beyond the buffer untouched", (long)m[16], -1);

    char *a = map(4);
    check("mbind flag 0x8", mbind(a, PAGE, POLICY_BIND, &node0, MAXNODE, 0x8), -EINVAL);
    check("mbind unaligned", mbind(a + 1, PAGE, POLICY_BIND, &node0, MAXNODE, 0), -EINVAL);
    check("mbind empty range", mbind(a, 0, POLICY_BIND, &node0, MAXNODE, 0), 0);
    check("mbind bad mode", mbind(a, PAGE, 9, &node0, MAXNODE, 0), -EINVAL);
    // Holes: refused unless the mode is default; no area at all always.
    munmap(a + PAGE, PAGE);
    check("mbind over a hole", mbind(a, 3 * PAGE, POLICY_BIND, &node0, MAXNODE, 0), -EFAULT);
    check("mbind default over a hole", mbind(a, 3 * PAGE, POLICY_DEFAULT, nullptr, 0, 0), 0);
    check("mbind nothing mapped", mbind(a + PAGE, PAGE, POLICY_BIND, &node0, MAXNODE, 0), -EFAULT);
    check("mbind default nothing mapped", mbind(a + PAGE, PAGE, POLICY_DEFAULT, nullptr, 0, 0), -EFAULT);

    // Home nodes need a bound range.
    check("home: no policy", set_home_node(a, PAGE, 0, 0), -ENOENT);
    check("home: flags", set_home_node(a, PAGE, 0, 1), -EINVAL);
    check("home: node 16", set_home_node(a, PAGE, 16, 0), -EINVAL);
    check("mbind interleave", mbind(a, PAGE, POLICY_INTERLEAVE, &node0, MAXNODE, 0), 0);
    check("home: interleave", set_home_node(a, PAGE, 0, 0), -EOPNOTSUPP);
    check("mbind bind", mbind(a + 2 * PAGE, PAGE, POLICY_BIND, &node0, MAXNODE, 0), 0);
    check("home: bind", set_home_node(a + 2 * PAGE, PAGE, 0, 0), 0);
    munmap(a, 4 * PAGE);
}

// Pages of a bound range land on the bound node; strict binding reports
// pages elsewhere, which cannot move.
void binding(unsigned long far)
{
    const unsigned long far_mask = 1UL << far;
    char *a = map(8);
    check("bind far node", mbind(a, 8 * PAGE, POLICY_BIND, &far_mask, MAXNODE, 0), 0);
    for (int i = 0; i < 8; i++)
        a[i * PAGE] = 1;
    for (int i = 0; i < 8; i++)
        check("bound page node", node_of(a + i * PAGE), (long)far);
    unsigned long mask = 0;
    check("bound range mode", mode_at(a, &mask), POLICY_BIND);
    check("bound range mask", (long)mask, (long)far_mask);
    check("strict, pages in place", mbind(a, 8 * PAGE, POLICY_BIND, &far_mask, MAXNODE, MBIND_STRICT), 0);

    if (far != 0) {
        const unsigned long near = 1;
        check("strict, pages elsewhere", mbind(a, 8 * PAGE, POLICY_BIND, &near, MAXNODE, MBIND_STRICT), -EIO);
        check("policy unchanged", mode_at(a, &mask), POLICY_BIND);
        check("mask unchanged", (long)mask, (long)far_mask);
        check("move strict", mbind(a, 8 * PAGE, POLICY_BIND, &near, MAXNODE, MBIND_STRICT | MBIND_MOVE), -EIO);
        check("move", mbind(a, 8 * PAGE, POLICY_BIND, &near, MAXNODE, MBIND_MOVE), 0);
        check("moved policy", mode_at(a, &mask), POLICY_BIND);
        check("moved mask", (long)mask, (long)near);
        // Nothing moves, so every page on the far node is reported.
        const unsigned long from = far_mask, to = near;
        check("migrate_pages", migrate_pages(0, MAXNODE, &from, &to) >= 8, true);
    }
    check("migrate_pages, nowhere to go", migrate_pages(0, MAXNODE, &far_mask, &far_mask), 0);
    check("migrate_pages, no such process", migrate_pages(99999, MAXNODE, &far_mask, &far_mask), -ESRCH);

    // A policy on the middle page splits the area in three.
    char *b = map(3);
    check("bind middle", mbind(b + PAGE, PAGE, POLICY_BIND, &far_mask, MAXNODE, 0), 0);
    check("first page", mode_at(b), POLICY_DEFAULT);
    check("middle page", mode_at(b + PAGE), POLICY_BIND);
    check("last page", mode_at(b + 2 * PAGE), POLICY_DEFAULT);
    check("bind rest", mbind(b, 3 * PAGE, POLICY_BIND, &far_mask, MAXNODE, 0), 0);
    check("whole area", mode_at(b + 2 * PAGE), POLICY_BIND);
    munmap(b, 3 * PAGE);

    // Shared memory keeps its policy in the object.
    char *s = map(4, MAP_SHARED | MAP_ANONYMOUS);
    check("bind shared", mbind(s, 4 * PAGE, POLICY_BIND, &far_mask, MAXNODE, 0), 0);
    for (int i = 0; i < 4; i++)
        s[i * PAGE] = 1;
    for (int i = 0; i < 4; i++)
        check("shared page node", node_of(s + i * PAGE), (long)far);
    check("shared mode", mode_at(s + 3 * PAGE), POLICY_BIND);
    munmap(s, 4 * PAGE);
    munmap(a, 8 * PAGE);
}

// An interleaving task spreads a fresh mapping page by page; a child starts
// with the same policy.
void interleaving(unsigned long far)
{
    const unsigned long both = 1 | (1UL << far);
    check("interleave", set_mempolicy(POLICY_INTERLEAVE, &both, MAXNODE), 0);
    int mode = -1;
    unsigned long mask = 0;
    check("get task policy", get_mempolicy(&mode, &mask, MAXNODE, nullptr, 0), 0);
    check("task mode", mode, POLICY_INTERLEAVE);
    check("task mask", (long)mask, (long)both);
    check("next interleave node", get_mempolicy(&mode, nullptr, 0, nullptr, GETPOLICY_NODE), 0);
    check("first interleave node", mode, 0);

    char *a = map(8);
    for (int i = 0; i < 8; i++)
        a[i * PAGE] = 1;
    long nodes[8];
    for (int i = 0; i < 8; i++)
        nodes[i] = node_of(a + i * PAGE);
    for (int i = 1; i < 8; i++)
        check("neighbours alternate", nodes[i], far ? (nodes[i - 1] ^ (long)far) : 0);
    printf("mempolicy: interleaved pages on nodes %ld %ld %ld %ld\n", nodes[0], nodes[1], nodes[2], nodes[3]);

    const long pid = fork();
    if (pid == 0) {
        int m = -1;
        unsigned long nm = 0;
        get_mempolicy(&m, &nm, MAXNODE, nullptr, 0);
        exit_group(m == POLICY_INTERLEAVE && nm == both ? 0 : 1);
    }
    int status = -1;
    wait4((int)pid, &status, 0, nullptr);
    check("child inherits", WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);

    const unsigned long zero = 1;
    check("static bind", set_mempolicy(POLICY_BIND | POLICY_F_STATIC_NODES, &zero, MAXNODE), 0);
    check("get static", get_mempolicy(&mode, &mask, MAXNODE, nullptr, 0), 0);
    check("static mode", mode, POLICY_BIND | POLICY_F_STATIC_NODES);
    check("prefer nothing", set_mempolicy(POLICY_PREFERRED, nullptr, 0), 0);
    get_mempolicy(&mode, &mask, MAXNODE, nullptr, 0);
    check("prefer nothing is local", mode, POLICY_LOCAL);
    check("default", set_mempolicy(POLICY_DEFAULT, nullptr, 0), 0);
    get_mempolicy(&mode, &mask, MAXNODE, nullptr, 0);
    check("default mode", mode, POLICY_DEFAULT);
    check("default mask", (long)mask, 0);
    munmap(a, 8 * PAGE);
}

} // namespace

int main(int, char **, char **)
{
    int mode;
    unsigned long allowed = 0;
    get_mempolicy(&mode, &allowed, MAXNODE, nullptr, GETPOLICY_MEMS_ALLOWED);
    const unsigned long far = (allowed & 2) ? 1 : 0;
    printf("mempolicy: memory nodes 0x%lx\n", allowed);
    argument_errors(far);
    binding(far);
    interleaving(far);
    kv_result(ok, "mempolicy");
    reboot(REBOOT_CMD_POWER_OFF);
    return 0;
}
