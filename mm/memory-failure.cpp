// Hardware memory failure: a page whose contents are lost is marked
// poisoned and kept out of use according to what it holds; soft offline
// retires a page that still reads correctly; unpoison takes back an injected
// poison.
//
// There are no huge pages, LRU lists, swap cache or page migration in this
// system yet, so the in-use paths end as "unhandlable" and soft offline
// handles free pages only.

#include "internal.h"

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/memory.h>
#include <kovra/memory_hotplug.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/ratelimit.h>
#include <kovra/sched.h>
#include <kovra/spinlock.h>

const char *const action_page_types[MF_MSG_NR] = {
    "reserved kernel page",
    "high-order kernel page",
    "kernel slab page",
    "different compound page after locking",
    "huge page",
    "free huge page",
    "unmapping failed page",
    "dirty swapcache page",
    "clean swapcache page",
    "dirty mlocked LRU page",
    "clean mlocked LRU page",
    "dirty unevictable LRU page",
    "clean unevictable LRU page",
    "dirty LRU page",
    "clean LRU page",
    "already truncated LRU page",
    "free buddy page",
    "dax page",
    "unsplit thp",
    "unknown page",
};

const char *const action_name[4] = {"Ignored", "Failed", "Delayed", "Recovered"};

atomic_long_t poisoned_page_count;
bool hw_failure_seen;
int sysctl_memory_failure_early_kill;
int sysctl_memory_failure_recovery = 1;

u32 hwpoison_filter_enable;
u32 hwpoison_filter_dev_major = ~0U;
u32 hwpoison_filter_dev_minor = ~0U;
u64 hwpoison_filter_flags_mask;
u64 hwpoison_filter_flags_value;
u64 hwpoison_filter_memcg;

static DEFINE_MUTEX(failure_mutex);
// Unpoison messages share one window.
static DEFINE_RATELIMIT_STATE(unpoison_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
#define unpoison_pr_info(fmt, pfn)                                                              \
    do {                                                                                       \
        if (__ratelimit(&unpoison_rs))                                                         \
            pr_info(fmt, pfn);                                                                 \
    } while (0)

namespace {

struct page_state_rule {
    unsigned long mask;
    unsigned long res;
    enum mf_action_page_type type;
    enum mf_result (*action)(struct page *p, unsigned long pfn);
};

enum mf_result me_kernel(struct page *, unsigned long) { return MF_IGNORED; }

enum mf_result me_unknown(struct page *, unsigned long pfn)
{
    pr_err("Memory failure: %#lx: Unknown page state\n", pfn);
    return MF_FAILED;
}

// Page-cache and swap-cache containment needs LRU lists and truncation that
// this system does not have; such pages never reach the table today (they are
// not grabbed), so these stay failures rather than claim recovery.
enum mf_result me_unsupported(struct page *, unsigned long) { return MF_FAILED; }

constexpr unsigned long F(int bit) { return 1UL << bit; }
constexpr unsigned long dirty = F(PG_dirty), lru = F(PG_lru), sc = F(PG_owner_priv_1) | F(PG_swapbacked);

constexpr page_state_rule error_states[] = {
    {F(PG_reserved), F(PG_reserved), MF_MSG_KERNEL, me_kernel},
    {F(PG_slab), F(PG_slab), MF_MSG_SLAB, me_kernel},
    {F(PG_head), F(PG_head), MF_MSG_HUGE, me_unsupported},
    {sc | dirty, sc | dirty, MF_MSG_DIRTY_SWAPCACHE, me_unsupported},
    {sc | dirty, sc, MF_MSG_CLEAN_SWAPCACHE, me_unsupported},
    {F(PG_mlocked) | dirty, F(PG_mlocked) | dirty, MF_MSG_DIRTY_MLOCKED_LRU, me_unsupported},
    {F(PG_mlocked) | dirty, F(PG_mlocked), MF_MSG_CLEAN_MLOCKED_LRU, me_unsupported},
    {F(PG_unevictable) | dirty, F(PG_unevictable) | dirty, MF_MSG_DIRTY_UNEVICTABLE_LRU, me_unsupported},
    {F(PG_unevictable) | dirty, F(PG_unevictable), MF_MSG_CLEAN_UNEVICTABLE_LRU, me_unsupported},
    {lru | dirty, lru | dirty, MF_MSG_DIRTY_LRU, me_unsupported},
    {lru | dirty, lru, MF_MSG_CLEAN_LRU, me_unsupported},
    {0, 0, MF_MSG_UNKNOWN, me_unknown},
};
static_assert(PG_hwpoison == 22 && PG_swapbacked == 19 && PG_reserved == 12);

const page_state_rule *find_rule(unsigned long flags)
{
    for (const page_state_rule &r : error_states)
        if ((flags & r.mask) == r.res)
            return &r;
    return &error_states[sizeof(error_states) / sizeof(error_states[0]) - 1];
}

// The memory map covers holes, the tail past the last zone and offlined
// blocks: only online pages inside their zone are memory the kernel manages.
struct page *online_page(unsigned long pfn)
{
    if (!pfn_valid(pfn) || pfn_section_offline(pfn))
        return nullptr;
    struct page *p = pfn_to_page(pfn);
    const struct zone *z = page_zone(p);
    return z->initialized && zone_spans_pfn(z, pfn) ? p : nullptr;
}

bool get_page_unless_zero(struct page *p)
{
    int c = atomic_read(&p->_refcount);
    while (c)
        if (atomic_try_cmpxchg(&p->_refcount, &c, c + 1))
            return true;
    return false;
}

// The last reference gives the page back to the allocator.
void put_ref(struct page *p) { __free_page(p); }

bool TestSetPageHWPoison(struct page *p)
{
    return __atomic_fetch_or(&p->flags, 1UL << PG_hwpoison, __ATOMIC_SEQ_CST) &
           (1UL << PG_hwpoison);
}

bool TestClearPageHWPoison(struct page *p)
{
    return __atomic_fetch_and(&p->flags, ~(1UL << PG_hwpoison), __ATOMIC_SEQ_CST) &
           (1UL << PG_hwpoison);
}

int action_result(unsigned long pfn, enum mf_action_page_type type, enum mf_result result)
{
    atomic_long_inc(&poisoned_page_count);
    pr_err("Memory failure: %#lx: recovery action for %s: %s\n", pfn, action_page_types[type],
           action_name[result]);
    return (result == MF_RECOVERED || result == MF_DELAYED) ? 0 : -EBUSY;
}

bool HWPoisonHandlable(struct page *p, int flags)
{
    (void)flags; // non-LRU movable pages do not exist here
    return test_page_flag(p, PG_lru) || is_free_buddy_page(p);
}

int __get_hwpoison_page(struct page *p, int flags)
{
    if (!HWPoisonHandlable(p, flags))
        return -EBUSY;
    if (get_page_unless_zero(p))
        return 1;
    return 0;
}

// Per-CPU page lists hide free pages from the buddy check; they are emptied
// first so that a free page is seen as free.
int get_any_page(struct page *p, unsigned long pfn, int flags)
{
    drain_all_pages(page_zone(p));
    for (int tries = 0;; tries++) {
        const int ret = __get_hwpoison_page(p, flags);
        if (ret == 1)
            return 1;
        if (ret == 0) {
            if (is_free_buddy_page(p))
                return 0;
            if (page_ref_count(p) && tries < 3)
                continue;
            if (page_ref_count(p))
                return -EBUSY;
        }
        if (tries >= 3)
            break;
        shake_page(p);
        drain_all_pages(page_zone(p));
    }
    pr_err("Memory failure: %#lx: unhandlable page.\n", pfn);
    return -EIO;
}

int get_hwpoison_page(struct page *p, unsigned long pfn, int flags)
{
    if (flags & MFF_UNPOISON) {
        if (p->private_ == HWPOISON_TAKEN_OFF_MAGIC)
            return -EHWPOISON;
        return get_page_unless_zero(p) ? 1 : 0;
    }
    return get_any_page(p, pfn, flags);
}

// Retires a page for good: off the buddy lists when free, then one
// reference that nobody drops.
bool page_handle_poison(struct page *page, bool hugepage_or_freepage, bool release)
{
    if (hugepage_or_freepage) {
        drain_all_pages(page_zone(page));
        if (!take_page_off_buddy(page))
            return false;
    }
    __set_page_flag(page, PG_hwpoison);
    if (release)
        put_ref(page);
    get_page(page);
    atomic_long_inc(&poisoned_page_count);
    return true;
}

int already_poisoned(unsigned long pfn, int flags)
{
    pr_err("Memory failure: %#lx: already hardware poisoned\n", pfn);
    if (flags & MFF_ACTION_REQUIRED)
        return kill_accessing_process(current, pfn, flags);
    return -EHWPOISON;
}

int identify_page_state(unsigned long pfn, struct page *p, unsigned long page_flags)
{
    const page_state_rule *ps = find_rule(p->flags);
    if (ps->type == MF_MSG_UNKNOWN)
        ps = find_rule(page_flags | (p->flags & (1UL << PG_dirty)));
    return action_result(pfn, ps->type, ps->action(p, pfn));
}

int memory_failure_locked(unsigned long pfn, int flags) KOVRA_REQUIRES(failure_mutex)
{
    struct page *p = online_page(pfn);
    if (!p) {
        pr_err("Memory failure: %#lx: memory outside kernel control\n", pfn);
        return -ENXIO;
    }
    bool retried = false;
try_again:
    if (TestSetPageHWPoison(p)) {
        const int res = already_poisoned(pfn, flags);
        if (flags & MFF_COUNT_HELD)
            put_ref(p);
        return res;
    }
    if (!(flags & MFF_COUNT_HELD)) {
        const int res = get_hwpoison_page(p, pfn, flags);
        if (res == 0) {
            if (is_free_buddy_page(p)) {
                if (take_page_off_buddy(p)) {
                    get_page(p);
                    return action_result(pfn, MF_MSG_BUDDY, MF_RECOVERED);
                }
                // Lost the page to an allocation: look again once.
                TestClearPageHWPoison(p);
                if (!retried) {
                    retried = true;
                    goto try_again;
                }
                return action_result(pfn, MF_MSG_BUDDY, MF_FAILED);
            }
            return action_result(pfn, MF_MSG_KERNEL_HIGH_ORDER, MF_IGNORED);
        }
        if (res < 0)
            return action_result(pfn, MF_MSG_UNKNOWN, MF_IGNORED);
    }
    shake_page(p);
    const unsigned long page_flags = p->flags;
    if (hwpoison_filter(p)) {
        TestClearPageHWPoison(p);
        put_ref(p);
        return -EOPNOTSUPP;
    }
    return identify_page_state(pfn, p, page_flags);
}

} // namespace

void shake_page(struct page *) {}

int hwpoison_filter(struct page *p)
{
    if (!hwpoison_filter_enable)
        return 0;
    // No device numbers or memory groups can match a page here: a set device
    // or group filter rejects every page.
    if (hwpoison_filter_dev_major != ~0U || hwpoison_filter_dev_minor != ~0U)
        return -EINVAL;
    if (hwpoison_filter_flags_mask &&
        (p->flags & hwpoison_filter_flags_mask) != hwpoison_filter_flags_value)
        return -EINVAL;
    if (hwpoison_filter_memcg)
        return -EINVAL;
    return 0;
}

int memory_failure(unsigned long pfn, int flags)
{
    if (!sysctl_memory_failure_recovery)
        panic("Memory failure on page %lx", pfn);
    mutex_guard g(&failure_mutex);
    if (!(flags & MFF_SIMULATED))
        hw_failure_seen = true;
    return memory_failure_locked(pfn, flags);
}

void clear_hwpoisoned_pages(struct page *memmap, unsigned long nr_pages)
{
    if (!atomic_long_read(&poisoned_page_count))
        return;
    for (unsigned long i = 0; i < nr_pages; i++)
        if (TestClearPageHWPoison(&memmap[i]))
            atomic_long_dec(&poisoned_page_count);
}

int soft_offline_page(unsigned long pfn, int flags)
{
    if (!pfn_valid(pfn)) {
        WARN_ON_ONCE(flags & MFF_COUNT_HELD);
        return -ENXIO;
    }
    struct page *page = online_page(pfn);
    if (!page) {
        if (flags & MFF_COUNT_HELD)
            put_ref(pfn_to_page(pfn));
        return -EIO;
    }
    mutex_guard g(&failure_mutex);
    if (PageHWPoison(page)) {
        pr_info("%s: %#lx page already poisoned\n", "soft_offline_page", pfn);
        if (flags & MFF_COUNT_HELD)
            put_ref(page);
        return 0;
    }
    bool retried = false;
retry:
    const int ret = get_hwpoison_page(page, pfn, flags | MFF_SOFT_OFFLINE);
    if (hwpoison_filter(page)) {
        if (ret > 0)
            put_ref(page);
        return -EOPNOTSUPP;
    }
    if (ret > 0) {
        // Moving contents needs page migration, which this system lacks:
        // the page stays in use and unpoisoned.
        pr_info("soft offline: %#lx: page isolation failed, page count %d, type %#lx\n", pfn,
                page_ref_count(page) - 1, page->flags);
        put_ref(page);
        return -EBUSY;
    }
    if (ret == 0) {
        if (page_handle_poison(page, true, false))
            return 0;
        if (!retried) {
            retried = true;
            flags &= ~MFF_COUNT_HELD;
            goto retry;
        }
        return -EBUSY;
    }
    return ret;
}

int unpoison_memory(unsigned long pfn)
{
    struct page *p = online_page(pfn);
    if (!p)
        return -EIO;
    int ret = -EBUSY;
    {
        mutex_guard g(&failure_mutex);
        if (hw_failure_seen) {
            unpoison_pr_info("Unpoison: Disabled after HW memory failure %#lx\n", pfn);
            return -EOPNOTSUPP;
        }
        if (!PageHWPoison(p)) {
            unpoison_pr_info("Unpoison: Page was already unpoisoned %#lx\n", pfn);
            return -EBUSY;
        }
        if (page_ref_count(p) > 1) {
            unpoison_pr_info("Unpoison: Someone grabs the hwpoison page %#lx\n", pfn);
            return -EBUSY;
        }
        if (page_mapcount_raw(p) != -1) {
            unpoison_pr_info("Unpoison: Someone maps the hwpoison page %#lx\n", pfn);
            return -EBUSY;
        }
        if (p->mapping) {
            unpoison_pr_info("Unpoison: the hwpoison page has non-NULL mapping %#lx\n", pfn);
            return -EBUSY;
        }
        if (test_page_flag(p, PG_slab) || PageReserved(p))
            return -EBUSY;

        const int ghp = get_hwpoison_page(p, pfn, MFF_UNPOISON);
        if (ghp == 0) {
            ret = TestClearPageHWPoison(p) ? 0 : -EBUSY;
        } else if (ghp == -EHWPOISON) {
            ret = put_page_back_buddy(p) ? 0 : -EBUSY;
        } else if (ghp < 0) {
            unpoison_pr_info("Unpoison: failed to grab page %#lx\n", pfn);
            ret = ghp;
        } else {
            put_ref(p);
            if (TestClearPageHWPoison(p)) {
                put_ref(p);
                ret = 0;
            }
        }
    }
    if (!ret) {
        atomic_long_dec(&poisoned_page_count);
        unpoison_pr_info("Unpoison: Software-unpoisoned page %#lx\n", pfn);
    }
    return ret;
}
