// Memory hot-plug: range checks, online types, zone choice, and onlining and
// offlining of memory blocks.
#pragma once

#include <kovra/mmzone.h>
#include <kovra/types.h>

struct page;

// One memory block is one section: 128 MiB.
#define MIN_MEMORY_BLOCK_SIZE (PAGES_PER_SECTION << 12)
static inline unsigned long memory_block_size_bytes() { return MIN_MEMORY_BLOCK_SIZE; }
#define PAGES_PER_SUBSECTION 512UL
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
void mark_sections(unsigned long pfn, unsigned long nr_pages, bool offline);

typedef void (*online_page_callback_t)(struct page *page, unsigned int order);
void generic_online_page(struct page *page, unsigned int order);
int set_online_page_callback(online_page_callback_t callback);
int restore_online_page_callback(online_page_callback_t callback);

void mem_hotplug_begin();
void mem_hotplug_done();
void get_online_mems();
void put_online_mems();
