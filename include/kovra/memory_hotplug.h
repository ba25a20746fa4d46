// Memory hot-plug: range checks, online types, zone choice, and onlining and
// offlining of memory blocks.
#pragma once

#include <kovra/mmzone.h>
#include <kovra/types.h>

struct page;

// One memory block is one section: 128 MiB.
#define MIN_MEMORY_BLOCK_SIZE (PAGES_PER_SECTION << 12)
static inline unsigned long memory_block_size_bytes() { return MIN_MEMORY_BLOCK_SIZE; }
#define MAX_PHYSMEM_BITS 48

// Hot-add flags.
#define HOTADD_MERGE_RESOURCE (1u << 0)
#define HOTADD_MEMMAP_ON_MEMORY (1u << 1)
#define HOTADD_NID_IS_GROUP (1u << 2)

enum mmop {
    MMOP_OFFLINE,
    MMOP_ONLINE,
    MMOP_ONLINE_KERNEL,
    MMOP_ONLINE_MOVABLE,
};

enum memory_online_policy {
    ONLINE_POLICY_CONTIG_ZONES,
    ONLINE_POLICY_AUTO_MOVABLE,
};

struct range {
    u64 start;
    u64 end;
};

extern int memhp_default_online_type;
extern bool memmap_on_memory;
extern int online_policy;
extern unsigned int auto_movable_ratio;

int mhp_online_type_from_str(const char *str);
int check_hotplug_memory_range(u64 start, u64 size);
struct range mhp_get_pluggable_range(bool need_mapping);
bool mhp_range_allowed(u64 start, u64 size, bool need_mapping);
bool mhp_supports_memmap_on_memory(unsigned long size);
// The architecture's linear-mappable physical range.
struct range arch_get_mappable_range();

struct zone *zone_for_pfn_range(int online_type, int nid, unsigned long start_pfn,
                                unsigned long nr_pages);
int online_pages(unsigned long pfn, unsigned long nr_pages, struct zone *zone);
int offline_pages(unsigned long start_pfn, unsigned long nr_pages, struct zone *zone);
void adjust_present_page_count(struct page *page, long nr_pages);
// Whether the page frame lies in a section taken offline.
bool pfn_section_offline(unsigned long pfn);
// The descriptor of a frame in an online section, or null.
struct page *pfn_to_online_page(unsigned long pfn);
void mark_sections(unsigned long pfn, unsigned long nr_pages, bool offline);

typedef void (*online_page_callback_t)(struct page *page, unsigned int order);
void generic_online_page(struct page *page, unsigned int order);
int set_online_page_callback(online_page_callback_t callback);
int restore_online_page_callback(online_page_callback_t callback);

void mem_hotplug_begin();
void mem_hotplug_done();
void get_online_mems();
void put_online_mems();

// ---- Adding and removing memory ----

// Page descriptors of a hot-added range placed on the range itself.
struct vmem_altmap {
    unsigned long base_pfn;
    unsigned long end_pfn;
    unsigned long reserve;
    unsigned long free;
    unsigned long align;
    unsigned long alloc;
};

// What the architecture's add routine is asked for.
struct mhp_params {
    struct vmem_altmap *altmap;
    u64 pgprot;
    struct dev_pagemap *pgmap;
};

struct resource;
extern u64 max_mem_size;

int add_memory(int nid, u64 start, u64 size, unsigned int mhp_flags);
int __add_memory(int nid, u64 start, u64 size, unsigned int mhp_flags);
int add_memory_driver_managed(int nid, u64 start, u64 size, const char *resource_name,
                              unsigned int mhp_flags);
int add_memory_resource(int nid, struct resource *res, unsigned int mhp_flags);
int remove_memory(u64 start, u64 size);
void __remove_memory(u64 start, u64 size);
int offline_and_remove_memory(u64 start, u64 size);
int try_online_node(int nid);
void try_offline_node(int nid);
int __add_pages(int nid, unsigned long pfn, unsigned long nr_pages, struct mhp_params *params);
void __remove_pages(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap);
int memory_add_physaddr_to_nid(u64 start);
int phys_to_target_node(u64 start);
void *__earlyonly_bootmem_alloc(int node, unsigned long size, unsigned long align,
                                unsigned long goal);

// Onlining and offlining a 128 MiB block with its notifications, as the
// memory block devices do.
int memory_block_online(unsigned long start_pfn, int online_type, int nid);
int memory_block_offline(unsigned long start_pfn);

// The architecture: the linear map of a range, and the virtual memory map.
int arch_add_memory(int nid, u64 start, u64 size, struct mhp_params *params);
void arch_remove_memory(u64 start, u64 size, struct vmem_altmap *altmap);
int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap);
void vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap);
int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node,
                               struct vmem_altmap *altmap);
void *vmemmap_alloc_block(unsigned long size, int node);
void *vmemmap_alloc_block_zero(unsigned long size, int node);
void *vmemmap_alloc_block_buf(unsigned long size, int node, struct vmem_altmap *altmap);
void vmemmap_verify(u64 *pte, int node, unsigned long start, unsigned long end);
int create_hotplug_linear_mapping(u64 start, u64 size);
void remove_hotplug_linear_mapping(u64 start, u64 size);
