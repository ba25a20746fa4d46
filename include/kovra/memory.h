// Hardware memory failure: poisoning, containment, soft offline and
// unpoison of single pages.
#pragma once

#include <kovra/atomic.h>
#include <kovra/types.h>

struct page;
struct task_struct;

// Failure flags.
#define MFF_COUNT_HELD (1 << 0)
#define MFF_ACTION_REQUIRED (1 << 1)
#define MFF_MUST_KILL (1 << 2)
#define MFF_SOFT_OFFLINE (1 << 3)
#define MFF_UNPOISON (1 << 4)
#define MFF_SIMULATED (1 << 5)
#define MFF_NO_RETRY (1 << 6)

// What a poisoned page was found to be; the names are printed in reports.
enum mf_action_page_type {
    MF_MSG_KERNEL,
    MF_MSG_KERNEL_HIGH_ORDER,
    MF_MSG_SLAB,
    MF_MSG_DIFFERENT_COMPOUND,
    MF_MSG_HUGE,
    MF_MSG_FREE_HUGE,
    MF_MSG_UNMAP_FAILED,
    MF_MSG_DIRTY_SWAPCACHE,
    MF_MSG_CLEAN_SWAPCACHE,
    MF_MSG_DIRTY_MLOCKED_LRU,
    MF_MSG_CLEAN_MLOCKED_LRU,
    MF_MSG_DIRTY_UNEVICTABLE_LRU,
    MF_MSG_CLEAN_UNEVICTABLE_LRU,
    MF_MSG_DIRTY_LRU,
    MF_MSG_CLEAN_LRU,
    MF_MSG_TRUNCATED_LRU,
    MF_MSG_BUDDY,
    MF_MSG_DAX,
    MF_MSG_UNSPLIT_THP,
    MF_MSG_UNKNOWN,
    MF_MSG_NR,
};

enum mf_result {
    MF_IGNORED,
    MF_FAILED,
    MF_DELAYED,
    MF_RECOVERED,
};

extern const char *const action_page_types[MF_MSG_NR];
extern const char *const action_name[4];

// Pages poisoned so far ("HardwareCorrupted").
extern atomic_long_t poisoned_page_count;
extern bool hw_failure_seen;
extern int sysctl_memory_failure_early_kill;
extern int sysctl_memory_failure_recovery;

// Filter for injected errors; everything passes while it is disabled.
extern u32 hwpoison_filter_enable;
extern u32 hwpoison_filter_dev_major;
extern u32 hwpoison_filter_dev_minor;
extern u64 hwpoison_filter_flags_mask;
extern u64 hwpoison_filter_flags_value;
extern u64 hwpoison_filter_memcg;

int memory_failure(unsigned long pfn, int flags);
int soft_offline_page(unsigned long pfn, int flags);
int unpoison_memory(unsigned long pfn);
int hwpoison_filter(struct page *p);
void shake_page(struct page *p);
void clear_hwpoisoned_pages(struct page *memmap, unsigned long nr_pages);
int kill_accessing_process(struct task_struct *p, unsigned long pfn, int flags);

// Free pages poisoned while on the buddy lists carry this in their private
// word once taken off.
#define HWPOISON_TAKEN_OFF_MAGIC 0x48575053UL

// Buddy side: take a free page off the lists, or give it back after unpoison.
bool take_page_off_buddy(struct page *page);
bool put_page_back_buddy(struct page *page);
