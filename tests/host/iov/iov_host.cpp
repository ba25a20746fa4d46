#include "iov_host.h"

#include <kovra/errno.h>
#include <kovra/kobject.h>
#include <kovra/memblock.h>
#include <kovra/mm.h>
#include <kovra/uaccess.h>

#include "kernel_env.h"
#include "physmem_host.h"

#include <cstring>
#include <map>

static const char *fault_lo, *fault_hi;

void iov_host_set_fault_range(const void *lo, const void *hi)
{
    fault_lo = static_cast<const char *>(lo);
    fault_hi = static_cast<const char *>(hi);
}

// Bytes of [p, p + n) before the fault range.
static unsigned long reachable(const void *p, unsigned long n)
{
    const char *s = static_cast<const char *>(p);
    if (!fault_lo || s + n <= fault_lo || s >= fault_hi)
        return n;
    return s < fault_lo ? static_cast<unsigned long>(fault_lo - s) : 0;
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
    unsigned long ok = reachable(to, n);
    memcpy(to, from, ok);
    return n - ok;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
    unsigned long ok = reachable(from, n);
    memcpy(to, from, ok);
    return n - ok;
}
unsigned long __copy_from_user_inatomic_nocache(void *to, const void *from, unsigned long n)
{
    return copy_from_user(to, from, n);
}
unsigned long __copy_from_user_flushcache(void *to, const void *from, unsigned n) { return copy_from_user(to, from, n); }
unsigned long clear_user(void *to, unsigned long n)
{
    unsigned long ok = reachable(to, n);
    memset(to, 0, ok);
    return n - ok;
}
size_t fault_in_readable(const char *p, size_t n) { return n - reachable(p, n); }
size_t fault_in_safe_writeable(const char *p, size_t n) { return n - reachable(p, n); }
void memcpy_flushcache(void *dst, const void *src, size_t n) { memcpy(dst, src, n); }
int get_user_pages_fast(unsigned long, int, unsigned int, struct page **) { return -EFAULT; }

// The UUID helpers link the random pool; these tests never draw from it.
__attribute__((weak)) void get_random_bytes(void *buf, size_t n) { memset(buf, 0x5A, n); }

void iov_host_boot_pages()
{
    constexpr phys_addr_t base = 0x40000000, size = 64 << 20;
    kovra_physmem_setup(base, size);
    memblock_host_reset();
    mm_host_reset();
    memblock_add(base, size);
    memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0);
    memblock_reserve(base, 1 << 20);
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {(base + size) >> 12, (base + size) >> 12, (base + size) >> 12, 0};
    free_area_init(max_zone_pfn);
    build_all_zonelists(nullptr);
    memblock_free_all();
    kovra_take_log();
}

void iov_host_release_pages()
{
    mm_host_reset();
    kovra_physmem_release();
}

// sysfs: one node per directory, keyed by parent node and name.
struct kernfs_node {
    int refs;
    kernfs_node *parent;
    std::string name;
    bool removed;
};
static std::map<std::pair<kernfs_node *, std::string>, kernfs_node *> dirs;

int sysfs_create_dir_ns(kobject *kobj, const void *)
{
    kernfs_node *parent = kobj->parent ? kobj->parent->sd : nullptr;
    if (kobj->parent && !parent)
        return -ENOENT;
    auto key = std::make_pair(parent, std::string(kobj->name));
    if (dirs.count(key))
        return -EEXIST;
    kobj->sd = new kernfs_node{1, parent, kobj->name, false};
    dirs[key] = kobj->sd;
    return 0;
}
void sysfs_remove_dir(kobject *kobj)
{
    kernfs_node *kn = kobj->sd;
    kobj->sd = nullptr;
    if (!kn)
        return;
    dirs.erase({kn->parent, kn->name});
    kn->removed = true;
    kernfs_put(kn);
}
int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *)
{
    kernfs_node *kn = kobj->sd;
    if (dirs.count({kn->parent, new_name}))
        return -EEXIST;
    dirs.erase({kn->parent, kn->name});
    kn->name = new_name;
    dirs[{kn->parent, kn->name}] = kn;
    return 0;
}
int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent, const void *)
{
    kernfs_node *kn = kobj->sd, *np = new_parent ? new_parent->sd : nullptr;
    if (dirs.count({np, kn->name}))
        return -EEXIST;
    dirs.erase({kn->parent, kn->name});
    kn->parent = np;
    dirs[{np, kn->name}] = kn;
    return 0;
}
int sysfs_create_groups(kobject *, const attribute_group **) { return 0; }
void sysfs_remove_groups(kobject *, const attribute_group **) {}
kernfs_node *kernfs_get(kernfs_node *kn)
{
    if (kn)
        kn->refs++;
    return kn;
}
void kernfs_put(kernfs_node *kn)
{
    if (kn && !--kn->refs)
        delete kn;
}
void sysfs_enable_ns(kernfs_node *) {}

std::vector<std::string> iov_host_sysfs_dirs()
{
    std::vector<std::string> out;
    for (auto &[key, kn] : dirs) {
        std::string path;
        for (kernfs_node *n = kn; n; n = n->parent)
            path = "/" + n->name + path;
        out.push_back(path);
    }
    return out;
}
