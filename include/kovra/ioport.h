// Nodes of the I/O memory and I/O port resource trees.
#pragma once

#include <kovra/types.h>

struct resource {
    u64 start;
    u64 end; // inclusive
    const char *name;
    u64 flags;
    u64 desc;
    resource *parent;
    resource *sibling;
    resource *child;
};

// Type field of the flags.
#define RES_TYPE_BITS 0x1f00ULL
#define RES_TYPE_IO 0x100ULL
#define RES_TYPE_MEM 0x200ULL
#define RES_TYPE_IRQ 0x400ULL

// Type-specific bits.
#define RES_MEM_NONPOSTED 0x80ULL
#define RES_PREFETCH 0x2000ULL
#define RES_SIZEALIGN 0x40000ULL
#define RES_STARTALIGN 0x80000ULL
#define RES_MEM_64 0x100000ULL
#define RES_MUXED 0x400000ULL
#define RES_SYSRAM 0x1000000ULL
#define RES_SYSRAM_DRIVER_MANAGED 0x2000000ULL
#define RES_SYSRAM_MERGEABLE 0x4000000ULL
#define RES_EXCLUSIVE 0x8000000ULL
#define RES_UNSET 0x20000000ULL
#define RES_BUSY 0x80000000ULL

#define RES_SYSTEM_RAM (RES_TYPE_MEM | RES_SYSRAM)

// Kinds of memory a node can describe.
#define RES_DESC_NONE 0ULL
#define RES_DESC_DEVICE_PRIVATE 6ULL

// Answers of region_intersects.
enum {
    REGION_INTERSECTS,
    REGION_DISJOINT,
    REGION_MIXED,
};

extern resource ioport_resource;
extern resource iomem_resource;

static inline u64 resource_size(const resource *res)
{
    return res->end - res->start + 1;
}

static inline u64 resource_type(const resource *res)
{
    return res->flags & RES_TYPE_BITS;
}

static inline bool resource_contains(const resource *r1, const resource *r2)
{
    if (resource_type(r1) != resource_type(r2))
        return false;
    if (r1->flags & RES_UNSET || r2->flags & RES_UNSET)
        return false;
    return r1->start <= r2->start && r1->end >= r2->end;
}

// Tree operations; each takes the tree lock itself.
int request_resource(resource *root, resource *new_res);
resource *request_resource_conflict(resource *root, resource *new_res);
int release_resource(resource *old);
int remove_resource(resource *old);
void release_child_resources(resource *r);
int insert_resource(resource *parent, resource *new_res);
resource *insert_resource_conflict(resource *parent, resource *new_res);
void insert_resource_expand_to_fit(resource *root, resource *new_res);
int adjust_resource(resource *res, u64 start, u64 size);
u64 resource_alignment(const resource *res);
resource *lookup_resource(resource *root, u64 start);

// Proposes a start inside the available range for an allocation.
typedef u64 (*resource_alignf)(void *data, const resource *avail, u64 size, u64 align);
int allocate_resource(resource *root, resource *new_res, u64 size, u64 min, u64 max, u64 align,
                      resource_alignf alignf, void *alignf_data);

// Claims: busy nodes that no other driver may claim again.
resource *__request_region(resource *parent, u64 start, u64 n, const char *name, int flags);
void __release_region(resource *parent, u64 start, u64 n);
#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name)                                                   \
    __request_region(&ioport_resource, (start), (n), (name), RES_MUXED)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))

// Walkers of the I/O memory tree.
int walk_iomem_res_desc(u64 desc, u64 flags, u64 start, u64 end, void *arg,
                        int (*func)(resource *, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *));
int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *));
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *));
int page_is_ram(unsigned long pfn);
int region_intersects(u64 start, size_t size, unsigned long flags, unsigned long desc);

// Checks for mappings of physical memory through the memory device.
int iomem_map_sanity_check(u64 addr, unsigned long size);
bool iomem_is_exclusive(u64 addr);

void reserve_region_with_split(resource *root, u64 start, u64 end, const char *name);

struct seq_buf;
// One line per node below root, as the /proc listings show them; without
// the administrator's right every address reads as zero.
void resource_show(seq_buf *s, resource *root, bool show_addresses);

// 1 when the memory device may map the page frame.
int devmem_is_allowed(unsigned long pfn);

// Managed claims: recorded with the device and released when its driver
// detaches.
struct device;
int devm_request_resource(device *dev, resource *root, resource *new_res);
void devm_release_resource(device *dev, resource *new_res);
resource *__devm_request_region(device *dev, resource *parent, u64 start, u64 n, const char *name);
void __devm_release_region(device *dev, resource *parent, u64 start, u64 n);
#define devm_request_region(dev, start, n, name) __devm_request_region(dev, &ioport_resource, (start), (n), (name))
#define devm_request_mem_region(dev, start, n, name)                                           \
    __devm_request_region(dev, &iomem_resource, (start), (n), (name))
#define devm_release_region(dev, start, n) __devm_release_region(dev, &ioport_resource, (start), (n))
#define devm_release_mem_region(dev, start, n) __devm_release_region(dev, &iomem_resource, (start), (n))
