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

// ---- Memory hot-plug notifications ----

// A callback on a chain, called in descending priority.
struct notifier_block {
    int (*notifier_call)(struct notifier_block *nb, unsigned long action, void *data);
    struct notifier_block *next;
    int priority;
};

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

static inline int notifier_from_errno(int err)
{
    return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK;
}
static inline int notifier_to_errno(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

// Events of a memory block changing state.
#define MEM_ONLINE (1 << 0)
#define MEM_GOING_OFFLINE (1 << 1)
#define MEM_OFFLINE (1 << 2)
#define MEM_GOING_ONLINE (1 << 3)
#define MEM_CANCEL_ONLINE (1 << 4)
#define MEM_CANCEL_OFFLINE (1 << 5)

struct memory_notify_record {
    unsigned long start_pfn;
    unsigned long nr_pages;
    int status_change_nid_normal; // -1: no node's normal-memory state changes
    int status_change_nid;        // -1: no node's memory state changes
};
static_assert(sizeof(memory_notify_record) == 24);

int register_memory_notifier(struct notifier_block *nb);
void unregister_memory_notifier(struct notifier_block *nb);
// The last callback's result, with the stop bit if a callback refused.
int memory_notify(unsigned long val, void *v);
