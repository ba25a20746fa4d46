// The I/O port and I/O memory resource trees: who owns which range of
// registers and memory, and the claims drivers make on them.

#include <kovra/bug.h>
#include <kovra/dump_stack.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/ioport.h>
#include <kovra/kernel.h>
#include <kovra/kstrtox.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <asm/memory.h>
#include <asm/pgtable-hwdef.h>
#include <kovra/sched.h>
#include <kovra/seq_buf.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <kovra/string.h>
#include <kovra/wait.h>

#undef pr_fmt
#define pr_fmt(fmt) "resource: " fmt

resource ioport_resource = {0, 0xffffff, "PCI IO", RES_TYPE_IO, 0, nullptr, nullptr, nullptr};
resource iomem_resource = {0, ~0ULL, "PCI mem", RES_TYPE_MEM, 0, nullptr, nullptr, nullptr};

static DEFINE_RWLOCK(resource_lock);

// Requesters of a muxed region that another holder has.
static waitqueue_head muxed_resource_wait;

static waitqueue_head *muxed_wait()
{
    return &muxed_resource_wait;
}

extern "C" int __init resource_wait_init()
{
    init_waitqueue_head(&muxed_resource_wait);
    return 0;
}
core_initcall(resource_wait_init);

// Strict checks of memory-device mappings ("iomem=relaxed" turns them off).
static bool strict_iomem_checks = true;

namespace {

struct read_guard {
    read_guard() KOVRA_NO_TSA { read_lock(&resource_lock); }
    ~read_guard() KOVRA_NO_TSA { read_unlock(&resource_lock); }
};

struct write_guard {
    write_guard() KOVRA_NO_TSA { write_lock(&resource_lock); }
    ~write_guard() KOVRA_NO_TSA { write_unlock(&resource_lock); }
};

resource *alloc_resource(gfp_t flags)
{
    return static_cast<resource *>(kzalloc(sizeof(resource), flags));
}

// Only nodes from the slab allocator are freed: static nodes and those made
// from boot memory before it existed stay where they are.
bool from_slab(const resource *res)
{
#ifdef KOVRA_HOST
    return slab_is_available();
#else
    const auto a = reinterpret_cast<unsigned long>(res);
    return a >= PAGE_OFFSET && a < PAGE_END && test_page_flag(virt_to_page(res), PG_slab);
#endif
}

void free_resource(resource *res)
{
    if (res && from_slab(res))
        kfree(res);
}

// Depth-first successor; with skip_children the subtree of p is passed over.
resource *next_resource(resource *p, bool skip_children)
{
    if (!skip_children && p->child)
        return p->child;
    while (!p->sibling && p->parent)
        p = p->parent;
    return p->sibling;
}

// The same, limited to the subtree below top.
resource *next_resource_in(resource *p, const resource *top)
{
    if (p->child)
        return p->child;
    while (p != top && !p->sibling)
        p = p->parent;
    return p == top ? nullptr : p->sibling;
}

// Caller holds the lock for writing. Returns the conflicting node or null.
resource *__request_resource(resource *root, resource *new_res)
{
    const u64 start = new_res->start, end = new_res->end;
    if (end < start || start < root->start || end > root->end)
        return root;
    resource **p = &root->child;
    for (;;) {
        resource *tmp = *p;
        if (!tmp || tmp->start > end) {
            new_res->sibling = tmp;
            *p = new_res;
            new_res->parent = root;
            return nullptr;
        }
        p = &tmp->sibling;
        if (tmp->end < start)
            continue;
        return tmp;
    }
}

int __release_resource(resource *old, bool release_child)
{
    if (!old->parent)
        return -EINVAL;
    resource **p = &old->parent->child;
    for (resource *tmp = *p; tmp; tmp = *p) {
        if (tmp == old) {
            if (release_child || !tmp->child) {
                *p = tmp->sibling;
            } else {
                resource *chd = tmp->child;
                for (;; chd = chd->sibling) {
                    chd->parent = tmp->parent;
                    if (!chd->sibling)
                        break;
                }
                *p = tmp->child;
                chd->sibling = tmp->sibling;
            }
            old->parent = nullptr;
            return 0;
        }
        p = &tmp->sibling;
    }
    return -EINVAL;
}

void __release_child_resources(resource *r)
{
    resource *p = r->child;
    r->child = nullptr;
    while (p) {
        resource *tmp = p;
        p = p->sibling;
        tmp->parent = nullptr;
        tmp->sibling = nullptr;
        __release_child_resources(tmp);
        pr_debug("release child resource %pR\n", tmp);
        // Keep the size; move to start 0.
        const u64 size = resource_size(tmp);
        tmp->start = 0;
        tmp->end = size - 1;
    }
}

resource *__insert_resource(resource *parent, resource *new_res)
{
    resource *first;
    for (;;) {
        first = __request_resource(parent, new_res);
        if (!first)
            return nullptr;
        if (first == parent)
            return first;
        if (first == new_res) {
            pr_warn("%s: resource %s is already in the tree\n", __func__, new_res->name);
            return first;
        }
        if (first->start > new_res->start || first->end < new_res->end)
            break;
        if (first->start == new_res->start && first->end == new_res->end)
            break;
        parent = first;
    }

    resource *next;
    for (next = first;; next = next->sibling) {
        // Partial overlap: new cannot contain this one.
        if (next->start < new_res->start || next->end > new_res->end)
            return next;
        if (!next->sibling)
            break;
        if (next->sibling->start > new_res->end)
            break;
    }

    new_res->parent = parent;
    new_res->sibling = next->sibling;
    new_res->child = first;
    next->sibling = nullptr;
    for (next = first; next; next = next->sibling)
        next->parent = new_res;

    if (parent->child == first) {
        parent->child = new_res;
    } else {
        next = parent->child;
        while (next->sibling != first)
            next = next->sibling;
        next->sibling = new_res;
    }
    return nullptr;
}

int __adjust_resource(resource *res, u64 start, u64 size)
{
    resource *parent = res->parent;
    const u64 end = start + size - 1;
    if (!parent)
        goto skip;
    if (start < parent->start || end > parent->end)
        return -EBUSY;
    if (res->sibling && res->sibling->start <= end)
        return -EBUSY;
    if (parent->child != res) {
        resource *tmp = parent->child;
        while (tmp->sibling != res)
            tmp = tmp->sibling;
        if (start <= tmp->end)
            return -EBUSY;
    }
skip:
    for (resource *tmp = res->child; tmp; tmp = tmp->sibling)
        if (tmp->start < start || tmp->end > end)
            return -EBUSY;
    res->start = start;
    res->end = end;
    return 0;
}

struct resource_constraint {
    u64 min, max, align;
    resource_alignf alignf;
    void *alignf_data;
};

u64 simple_align_resource(void *, const resource *avail, u64, u64)
{
    return avail->start;
}

void resource_clip(resource *res, u64 min, u64 max)
{
    if (res->start < min)
        res->start = min;
    if (res->end > max)
        res->end = max;
}

// Finds room for new_res in root's gaps; old (when reallocating) counts as
// free space.
int __find_resource(resource *root, resource *old, resource *new_res, u64 size,
                    const resource_constraint *c)
{
    resource *this_res = root->child;
    resource tmp = *new_res, avail, alloc;

    tmp.start = root->start;
    // Skip past an allocated resource that starts at 0.
    if (this_res && this_res->start == root->start) {
        tmp.start = (this_res == old) ? old->start : this_res->end + 1;
        this_res = this_res->sibling;
    }
    for (;;) {
        if (this_res)
            tmp.end = (this_res == old) ? this_res->end : this_res->start - 1;
        else
            tmp.end = root->end;
        if (tmp.end < tmp.start)
            goto next;

        resource_clip(&tmp, c->min, c->max);

        // Alignment of the gap start; a start that wraps has no room.
        avail.start = (tmp.start + c->align - 1) & ~(c->align - 1);
        if (avail.start < tmp.start)
            goto next;
        avail.end = tmp.end;
        avail.flags = new_res->flags & ~RES_UNSET;
        if (avail.start >= tmp.start) {
            alloc.flags = avail.flags;
            alloc.start = c->alignf(c->alignf_data, &avail, size, c->align);
            alloc.end = alloc.start + size - 1;
            if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
                new_res->start = alloc.start;
                new_res->end = alloc.end;
                return 0;
            }
        }
    next:
        if (!this_res || this_res->end == root->end)
            break;
        if (this_res != old)
            tmp.start = this_res->end + 1;
        this_res = this_res->sibling;
    }
    return -EBUSY;
}

int reallocate_resource(resource *root, resource *old, u64 newsize, resource_constraint *c)
{
    resource new_res = *old;
    write_guard g;
    int err = __find_resource(root, old, &new_res, newsize, c);
    if (err)
        return err;
    if (resource_contains(&new_res, old)) {
        old->start = new_res.start;
        old->end = new_res.end;
        return 0;
    }
    if (old->child)
        return -EBUSY;
    if (resource_contains(old, &new_res)) {
        old->start = new_res.start;
        old->end = new_res.end;
        return 0;
    }
    __release_resource(old, true);
    *old = new_res;
    resource *conflict = __request_resource(root, old);
    BUG_ON(conflict);
    return 0;
}

} // namespace

resource *request_resource_conflict(resource *root, resource *new_res)
{
    write_guard g;
    return __request_resource(root, new_res);
}

int request_resource(resource *root, resource *new_res)
{
    return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

int release_resource(resource *old)
{
    write_guard g;
    return __release_resource(old, true);
}

int remove_resource(resource *old)
{
    write_guard g;
    return __release_resource(old, false);
}

void release_child_resources(resource *r)
{
    write_guard g;
    __release_child_resources(r);
}

resource *insert_resource_conflict(resource *parent, resource *new_res)
{
    write_guard g;
    return __insert_resource(parent, new_res);
}

int insert_resource(resource *parent, resource *new_res)
{
    return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(resource *root, resource *new_res)
{
    if (new_res->parent)
        return;
    write_guard g;
    for (;;) {
        resource *conflict = __insert_resource(root, new_res);
        if (!conflict || conflict == root)
            break;
        if (conflict->start < new_res->start)
            new_res->start = conflict->start;
        if (conflict->end > new_res->end)
            new_res->end = conflict->end;
        pr_info("Expanded resource %s due to conflict with %s\n", new_res->name, conflict->name);
    }
}

int adjust_resource(resource *res, u64 start, u64 size)
{
    write_guard g;
    return __adjust_resource(res, start, size);
}

u64 resource_alignment(const resource *res)
{
    switch (res->flags & (RES_SIZEALIGN | RES_STARTALIGN)) {
    case RES_SIZEALIGN:
        return resource_size(res);
    case RES_STARTALIGN:
        return res->start;
    default:
        return 0;
    }
}

int allocate_resource(resource *root, resource *new_res, u64 size, u64 min, u64 max, u64 align,
                      resource_alignf alignf, void *alignf_data)
{
    resource_constraint c = {min, max, align, alignf ? alignf : simple_align_resource, alignf_data};
    if (new_res->parent)
        return reallocate_resource(root, new_res, size, &c);
    write_guard g;
    int err = __find_resource(root, nullptr, new_res, size, &c);
    if (err >= 0 && __request_resource(root, new_res))
        err = -EBUSY;
    return err;
}

resource *lookup_resource(resource *root, u64 start)
{
    read_guard g;
    resource *res;
    for (res = root->child; res; res = res->sibling)
        if (res->start == start)
            break;
    return res;
}

// ---- Claims ----

resource *__request_region(resource *parent, u64 start, u64 n, const char *name, int flags)
{
    resource *res = alloc_resource(GFP_KERNEL);
    if (!res)
        return nullptr;
    res->name = name;
    res->start = start;
    res->end = start + n - 1;

    write_lock(&resource_lock);
    for (;;) {
        res->flags = resource_type(parent) | (parent->flags & RES_SYSRAM);
        res->flags |= RES_BUSY | static_cast<u64>(flags);
        res->desc = parent->desc;

        resource *conflict = __request_resource(parent, res);
        if (!conflict)
            break;
        if (conflict->desc == RES_DESC_DEVICE_PRIVATE)
            pr_warn("Unaddressable device %s %pR conflicts with %pR", conflict->name, conflict, res);
        if (conflict != parent && !(conflict->flags & RES_BUSY)) {
            parent = conflict;
            continue;
        }
        if (conflict->flags & static_cast<u64>(flags) & RES_MUXED) {
            wait_entry wait;
            init_waitqueue_entry(&wait, current);
            waitqueue_head *wq = muxed_wait();
            prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
            write_unlock(&resource_lock);
            schedule();
            finish_wait(wq, &wait);
            write_lock(&resource_lock);
            continue;
        }
        free_resource(res);
        res = nullptr;
        break;
    }
    write_unlock(&resource_lock);
    return res;
}

void __release_region(resource *parent, u64 start, u64 n)
{
    const u64 end = start + n - 1;
    write_lock(&resource_lock);
    resource **p = &parent->child;
    for (;;) {
        resource *res = *p;
        if (!res)
            break;
        if (res->start <= start && res->end >= end) {
            if (!(res->flags & RES_BUSY)) {
                p = &res->child;
                continue;
            }
            if (res->start != start || res->end != end)
                break;
            *p = res->sibling;
            write_unlock(&resource_lock);
            if (res->flags & RES_MUXED)
                wake_up_all(muxed_wait());
            free_resource(res);
            return;
        }
        p = &res->sibling;
    }
    write_unlock(&resource_lock);
    pr_warn("Trying to free nonexistent resource <%pa-%pa>\n", &start, &end);
}

// ---- Walkers ----

namespace {

// The first node in [start, end] with all of flags and (unless none) the
// descriptor, clipped to the range.
int find_next_iomem_res(u64 start, u64 end, u64 flags, u64 desc, resource *res)
{
    if (start >= end)
        return -EINVAL;
    read_guard g;
    resource *p;
    for (p = iomem_resource.child; p; p = next_resource(p, false)) {
        if (p->start > end) {
            p = nullptr;
            break;
        }
        if (p->end < start)
            continue;
        if ((p->flags & flags) != flags)
            continue;
        if (desc != RES_DESC_NONE && desc != p->desc)
            continue;
        break;
    }
    if (!p)
        return -ENODEV;
    *res = resource{p->start > start ? p->start : start, p->end < end ? p->end : end, p->name,
                    p->flags, p->desc, p->parent, nullptr, nullptr};
    return 0;
}

int __walk_iomem_res_desc(u64 start, u64 end, u64 flags, u64 desc, void *arg,
                          int (*func)(resource *, void *))
{
    resource res;
    int ret = -EINVAL;
    while (start < end && !find_next_iomem_res(start, end, flags, desc, &res)) {
        ret = func(&res, arg);
        if (ret)
            break;
        start = res.end + 1;
    }
    return ret;
}

} // namespace

int walk_iomem_res_desc(u64 desc, u64 flags, u64 start, u64 end, void *arg,
                        int (*func)(resource *, void *))
{
    return __walk_iomem_res_desc(start, end, flags, desc, arg, func);
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *))
{
    return __walk_iomem_res_desc(start, end, RES_SYSTEM_RAM | RES_BUSY, RES_DESC_NONE, arg, func);
}

int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *))
{
    return __walk_iomem_res_desc(start, end, RES_TYPE_MEM | RES_BUSY, RES_DESC_NONE, arg, func);
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *))
{
    u64 start = static_cast<u64>(start_pfn) << PAGE_SHIFT;
    const u64 end = (static_cast<u64>(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
    resource res;
    int ret = -EINVAL;
    while (start < end &&
           !find_next_iomem_res(start, end, RES_SYSTEM_RAM | RES_BUSY, RES_DESC_NONE, &res)) {
        const unsigned long pfn = (res.start + PAGE_SIZE - 1) >> PAGE_SHIFT;
        const unsigned long end_pfn = (res.end + 1) >> PAGE_SHIFT;
        if (end_pfn > pfn)
            ret = func(pfn, end_pfn - pfn, arg);
        if (ret)
            break;
        start = res.end + 1;
    }
    return ret;
}

static int __is_ram(unsigned long, unsigned long, void *)
{
    return 1;
}

int page_is_ram(unsigned long pfn)
{
    return walk_system_ram_range(pfn, 1, nullptr, __is_ram) == 1;
}

static bool is_type_match(const resource *p, unsigned long flags, unsigned long desc)
{
    return (p->flags & flags) == flags && (desc == RES_DESC_NONE || desc == p->desc);
}

int region_intersects(u64 start, size_t size, unsigned long flags, unsigned long desc)
{
    const u64 end = start + size - 1;
    int type = 0, other = 0;
    read_guard g;
    for (resource *p = iomem_resource.child; p; p = p->sibling) {
        if (p->end < start || p->start > end)
            continue;
        if (is_type_match(p, flags, desc)) {
            type++;
            continue;
        }
        // A non-matching node still counts as matching where its matching
        // descendants cover all of the overlap without a gap.
        bool covered = false;
        u64 ostart = start > p->start ? start : p->start;
        const u64 oend = end < p->end ? end : p->end;
        for (resource *dp = p->child; dp; dp = next_resource_in(dp, p)) {
            if (!is_type_match(dp, flags, desc))
                continue;
            if (dp->start > ostart)
                break;
            if (dp->end < ostart)
                continue;
            type++;
            if (dp->end >= oend) {
                covered = true;
                break;
            }
            ostart = dp->end + 1;
        }
        if (!covered)
            other++;
    }
    if (type == 0)
        return REGION_DISJOINT;
    return other == 0 ? REGION_INTERSECTS : REGION_MIXED;
}

// ---- Memory-device checks ----

int iomem_map_sanity_check(u64 addr, unsigned long size)
{
    resource *p = &iomem_resource;
    const u64 end = addr + size - 1;
    int err = 0;
    read_guard g;
    for (p = p->child; p; p = next_resource(p, false)) {
        if (p->start > end)
            continue;
        if (p->end < addr)
            continue;
        if ((p->start >> PAGE_SHIFT) <= (addr >> PAGE_SHIFT) &&
            (p->end >> PAGE_SHIFT) >= (end >> PAGE_SHIFT))
            continue;
        // Busy ranges are a driver's; the check is about foreign ones.
        if (p->flags & RES_BUSY)
            continue;
        pr_warn("resource sanity check: requesting [mem %pa-%pa], which spans more than %s %pR\n",
                &addr, &end, p->name, p);
        err = -1;
        break;
    }
    return err;
}

static bool resource_is_exclusive(resource *root, u64 addr, u64 size)
{
    const u64 end = addr + size - 1;
    read_guard g;
    for (resource *p = root->child; p;) {
        if (p->start > end)
            break;
        if (p->end < addr) {
            p = next_resource(p, true);
            continue;
        }
        if ((p->flags & RES_SYSTEM_RAM) == RES_SYSTEM_RAM && (p->flags & RES_EXCLUSIVE))
            return true;
        if (strict_iomem_checks && (p->flags & RES_BUSY))
            return true;
        p = next_resource(p, false);
    }
    return false;
}

bool iomem_is_exclusive(u64 addr)
{
    return resource_is_exclusive(&iomem_resource, addr & PAGE_MASK, PAGE_SIZE);
}

// ---- Boot ----

static void __reserve_region_with_split(resource *root, u64 start, u64 end, const char *name)
{
    resource *parent = root;
    resource *res = alloc_resource(GFP_ATOMIC);
    if (!res)
        return;
    res->name = name;
    res->start = start;
    res->end = end;
    res->flags = resource_type(parent) | RES_BUSY;
    res->desc = RES_DESC_NONE;

    resource *next_res = nullptr;
    for (;;) {
        resource *conflict = __request_resource(parent, res);
        if (!conflict) {
            if (!next_res)
                break;
            res = next_res;
            next_res = nullptr;
            continue;
        }
        // Conflict covers the whole area: nothing of it is left.
        if (conflict->start <= res->start && conflict->end >= res->end) {
            free_resource(res);
            break;
        }
        // Split around the existing node.
        if (conflict->start > res->start) {
            const u64 end2 = res->end;
            res->end = conflict->start - 1;
            if (conflict->end < end2) {
                next_res = alloc_resource(GFP_ATOMIC);
                if (!next_res) {
                    free_resource(res);
                    break;
                }
                next_res->name = name;
                next_res->start = conflict->end + 1;
                next_res->end = end2;
                next_res->flags = res->flags;
                next_res->desc = RES_DESC_NONE;
            }
        } else {
            res->start = conflict->end + 1;
        }
    }
}

void reserve_region_with_split(resource *root, u64 start, u64 end, const char *name)
{
    bool abort = false;
    write_guard g;
    if (root->start > start || root->end < end) {
        pr_err("requested range [0x%llx-0x%llx] not in root %pr\n", (unsigned long long)start,
               (unsigned long long)end, root);
        if (start > root->end || end < root->start) {
            abort = true;
        } else {
            if (end > root->end)
                end = root->end;
            if (start < root->start)
                start = root->start;
            pr_err("fixing request to [0x%llx-0x%llx]\n", (unsigned long long)start,
                   (unsigned long long)end);
        }
        dump_stack();
    }
    if (!abort)
        __reserve_region_with_split(root, start, end, name);
}

static int __init strict_iomem(char *str)
{
    if (strstr(str, "relaxed"))
        strict_iomem_checks = false;
    if (strstr(str, "strict"))
        strict_iomem_checks = true;
    return 1;
}
__setup("iomem=", strict_iomem);

// "reserve=start,count[,start,count...]": up to four ranges kept from drivers.
static resource reserve[4];

static int __init reserve_setup(char *str)
{
    static int reserved;
    for (;;) {
        char *comma = strchr(str, ',');
        if (!comma)
            break;
        *comma = '\0';
        unsigned int io_start, io_num;
        int ok = kstrtouint(str, 0, &io_start) == 0;
        str = comma + 1;
        comma = strchr(str, ',');
        if (comma)
            *comma = '\0';
        ok = ok && kstrtouint(str, 0, &io_num) == 0 && io_num > 0;
        if (!ok)
            break;
        if (reserved < static_cast<int>(ARRAY_SIZE(reserve))) {
            resource *res = reserve + reserved;
            resource *parent = io_start < 0x10000 ? &ioport_resource : &iomem_resource;
            *res = resource{io_start, static_cast<u64>(io_start) + io_num - 1, "reserved",
                            parent->flags | RES_BUSY, RES_DESC_NONE, nullptr, nullptr, nullptr};
            // A conflicting pair gives its slot to the next one.
            if (request_resource(parent, res) == 0)
                reserved++;
        }
        if (!comma)
            break;
        str = comma + 1;
    }
    return 1;
}
__setup("reserve=", reserve_setup);

// ---- Listing ----

void resource_show(seq_buf *s, resource *root, bool show_addresses)
{
    const int width = root->end < 0x10000 ? 4 : 8;
    read_guard g;
    for (resource *r = root->child; r; r = next_resource(r, false)) {
        int depth = 0;
        for (resource *p = r->parent; p && p != root; p = p->parent)
            depth++;
        if (depth > 5)
            depth = 5;
        const unsigned long long start = show_addresses ? r->start : 0;
        const unsigned long long end = show_addresses ? r->end : 0;
        seq_buf_printf(s, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end,
                       r->name ? r->name : "<BAD>");
    }
}
