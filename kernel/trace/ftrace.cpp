// Call-site records: one per function built with the patchable entry, kept
// in page groups sorted by address, and the decision which site calls what.
// The architecture writes the instructions; this file decides the order and
// reports a site that would not change.

#include <kovra/ftrace.h>

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/mm.h>
#include <kovra/gfp.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>
#include <kovra/sort.h>
#include <kovra/spinlock.h>
#include <kovra/slab.h>
#include <asm/insn.h>
#include <asm/irqflags.h>
#include <asm/patching.h>

#pragma clang attribute push(__attribute__((patchable_function_entry(0))), apply_to = function)

DEFINE_MUTEX(ftrace_update_mutex);

namespace {

constexpr unsigned long GROUP_PAGE_SIZE = 4096;

ftrace_page *ftrace_pages_start;
ftrace_page *ftrace_pages;
unsigned long ftrace_number_of_pages;
unsigned long ftrace_number_of_groups;
unsigned long ftrace_update_tot_cnt;
bool ftrace_disabled;
ftrace_bug_type ftrace_bug_type_now;

unsigned long group_capacity(const ftrace_page *pg)
{
    return (GROUP_PAGE_SIZE << pg->order) / sizeof(dyn_ftrace);
}

int cmp_site(const void *a, const void *b)
{
    const unsigned long x = *static_cast<const unsigned long *>(a);
    const unsigned long y = *static_cast<const unsigned long *>(b);
    return x < y ? -1 : x > y;
}

void free_groups(ftrace_page *pg)
{
    while (pg) {
        ftrace_page *next = pg->next;
        if (pg->records) {
            free_pages(reinterpret_cast<unsigned long>(pg->records), pg->order);
            ftrace_number_of_pages -= 1UL << pg->order;
            ftrace_number_of_groups--;
        }
        kfree(pg);
        pg = next;
    }
}

// The largest order not above what `num` records need, so no page of a
// group stays empty; smaller when large blocks are scarce.
int fill_group(ftrace_page *pg, unsigned long num)
{
    const unsigned long pages = (num + ENTRIES_PER_PAGE - 1) / ENTRIES_PER_PAGE;
    int order = 63 - __builtin_clzl(pages);
    for (;; order--) {
        pg->records = reinterpret_cast<dyn_ftrace *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, order));
        if (pg->records || order == 0)
            break;
    }
    if (!pg->records)
        return -ENOMEM;
    pg->order = order;
    ftrace_number_of_pages += 1UL << order;
    ftrace_number_of_groups++;
    const unsigned long cap = group_capacity(pg);
    return static_cast<int>(num < cap ? num : cap);
}

ftrace_page *ftrace_allocate_pages(unsigned long num)
{
    auto *start_pg = static_cast<ftrace_page *>(kzalloc(sizeof(ftrace_page), GFP_KERNEL));
    ftrace_page *pg = start_pg;
    while (pg) {
        const int cnt = fill_group(pg, num);
        if (cnt < 0)
            break;
        num -= static_cast<unsigned long>(cnt);
        if (!num)
            return start_pg;
        pg->next = static_cast<ftrace_page *>(kzalloc(sizeof(ftrace_page), GFP_KERNEL));
        pg = pg->next;
    }
    free_groups(start_pg);
    pr_info("ftrace: FAILED to allocate memory for functions\n");
    return nullptr;
}

// Turns the new records into the traced-function NOP form; the first
// failure kills tracing and leaves the rest of that group alone.
void ftrace_update_code(module *mod, ftrace_page *new_pgs) KOVRA_REQUIRES(ftrace_update_mutex)
{
    for (ftrace_page *pg = new_pgs; pg; pg = pg->next) {
        for (int i = 0; i < pg->index; i++) {
            if (ftrace_disabled)
                return;
            dyn_ftrace *rec = &pg->records[i];
            rec->flags = mod ? FTRACE_FL_DISABLED : 0;
            const int ret = ftrace_init_nop(mod, rec);
            if (ret) {
                ftrace_bug_type_now = FTRACE_BUG_INIT;
                ftrace_bug(ret, rec);
                break;
            }
            ftrace_update_tot_cnt++;
        }
    }
}

// Adds the new groups to the list: the kernel's become the list, a
// module's go behind the last group.
bool link_groups(module *mod, ftrace_page *start_pg) KOVRA_REQUIRES(ftrace_update_mutex)
{
    if (!mod) {
        WARN_ON(ftrace_pages || ftrace_pages_start);
        ftrace_pages = ftrace_pages_start = start_pg;
        return true;
    }
    if (!ftrace_pages)
        return false;
    if (WARN_ON(ftrace_pages->next))
        while (ftrace_pages->next)
            ftrace_pages = ftrace_pages->next;
    ftrace_pages->next = start_pg;
    return true;
}

// Binary search of one group for a record whose [ip, ip + 4) meets
// [start, end].
dyn_ftrace *search_group(ftrace_page *pg, unsigned long start, unsigned long end)
{
    int lo = 0, hi = pg->index;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        dyn_ftrace *rec = &pg->records[mid];
        if (end < rec->ip)
            hi = mid;
        else if (start >= rec->ip + AARCH64_INSN_SIZE)
            lo = mid + 1;
        else
            return rec;
    }
    return nullptr;
}

dyn_ftrace *lookup_rec(unsigned long start, unsigned long end)
{
    rcu_read_guard g;
    for (ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next) {
        if (!pg->index || end < pg->records[0].ip ||
            start >= pg->records[pg->index - 1].ip + AARCH64_INSN_SIZE)
            continue;
        if (dyn_ftrace *rec = search_group(pg, start, end))
            return rec;
    }
    return nullptr;
}

int ftrace_check_record(dyn_ftrace *rec, bool enable, bool update)
{
    ftrace_bug_type_now = FTRACE_BUG_UNKNOWN;
    if ((rec->flags & FTRACE_FL_DISABLED) && !(rec->flags & FTRACE_FL_ENABLED))
        return FTRACE_UPDATE_IGNORE;

    const unsigned long want = (enable && ftrace_rec_count(rec)) ? FTRACE_FL_ENABLED : 0;
    unsigned long differs = 0;
    if (want) {
        if (!(rec->flags & FTRACE_FL_REGS) != !(rec->flags & FTRACE_FL_REGS_EN))
            differs |= FTRACE_FL_REGS;
        if (!(rec->flags & FTRACE_FL_TRAMP) != !(rec->flags & FTRACE_FL_TRAMP_EN))
            differs |= FTRACE_FL_TRAMP;
        if (ftrace_rec_count(rec) == 1) {
            if (!(rec->flags & FTRACE_FL_DIRECT) != !(rec->flags & FTRACE_FL_DIRECT_EN))
                differs |= FTRACE_FL_DIRECT;
        } else if (rec->flags & FTRACE_FL_DIRECT_EN) {
            differs |= FTRACE_FL_DIRECT;
        }
    }
    if ((rec->flags & FTRACE_FL_ENABLED) == want && !differs)
        return FTRACE_UPDATE_IGNORE;

    if (want) {
        const bool was_enabled = rec->flags & FTRACE_FL_ENABLED;
        if (update) {
            rec->flags |= FTRACE_FL_ENABLED;
            if (differs & FTRACE_FL_REGS)
                rec->flags = (rec->flags & ~FTRACE_FL_REGS_EN) | ((rec->flags & FTRACE_FL_REGS) ? FTRACE_FL_REGS_EN : 0);
            if (differs & FTRACE_FL_TRAMP)
                rec->flags = (rec->flags & ~FTRACE_FL_TRAMP_EN) | ((rec->flags & FTRACE_FL_TRAMP) ? FTRACE_FL_TRAMP_EN : 0);
            if (differs & FTRACE_FL_DIRECT) {
                const bool direct = ftrace_rec_count(rec) == 1 && (rec->flags & FTRACE_FL_DIRECT);
                rec->flags = (rec->flags & ~FTRACE_FL_DIRECT_EN) | (direct ? FTRACE_FL_DIRECT_EN : 0);
            }
        }
        ftrace_bug_type_now = was_enabled ? FTRACE_BUG_UPDATE : FTRACE_BUG_CALL;
        return was_enabled ? FTRACE_UPDATE_MODIFY_CALL : FTRACE_UPDATE_MAKE_CALL;
    }

    if (update) {
        if (!ftrace_rec_count(rec))
            rec->flags &= FTRACE_FL_DISABLED;
        else
            rec->flags &= ~(FTRACE_FL_ENABLED | FTRACE_FL_TRAMP_EN | FTRACE_FL_REGS_EN | FTRACE_FL_DIRECT_EN);
    }
    ftrace_bug_type_now = FTRACE_BUG_NOP;
    return FTRACE_UPDATE_MAKE_NOP;
}

int __ftrace_replace_code(dyn_ftrace *rec, bool enable)
{
    const unsigned long ftrace_old_addr = ftrace_get_addr_curr(rec);
    const unsigned long ftrace_addr = ftrace_get_addr_new(rec);
    // The record check has set the phase a failure reports.
    switch (ftrace_update_record(rec, enable)) {
    case FTRACE_UPDATE_IGNORE:
        return 0;
    case FTRACE_UPDATE_MAKE_CALL:
        return ftrace_make_call(rec, ftrace_addr);
    case FTRACE_UPDATE_MAKE_NOP:
        return ftrace_make_nop(nullptr, rec, ftrace_old_addr);
    case FTRACE_UPDATE_MODIFY_CALL:
        return ftrace_modify_call(rec, ftrace_old_addr, ftrace_addr);
    }
    return -1;
}

void print_site_bytes(unsigned long ip)
{
    u32 insn;
    if (aarch64_insn_read(reinterpret_cast<void *>(ip), &insn)) {
        pr_info(" actual:   [FAULT] %px\n", reinterpret_cast<void *>(ip));
        return;
    }
    const auto *b = reinterpret_cast<const u8 *>(&insn);
    pr_info(" actual:   %02x:%02x:%02x:%02x\n", b[0], b[1], b[2], b[3]);
}

} // namespace

// The kernel's call-site table, kept by the linker script.
extern "C" unsigned long __start_ftrace_sites[], __stop_ftrace_sites[];
extern "C" char _sinittext[], _einittext[];

int ftrace_process_locs(module *mod, unsigned long *start, unsigned long *end)
{
    const unsigned long count = static_cast<unsigned long>(end - start);
    if (!count)
        return 0;
    sort(start, count, sizeof(*start), cmp_site, nullptr);

    ftrace_page *start_pg = ftrace_allocate_pages(count);
    if (!start_pg)
        return -ENOMEM;

    ftrace_page *pg_unuse = nullptr;
    unsigned long skipped = 0;
    {
        mutex_guard g(&ftrace_update_mutex);
        if (!link_groups(mod, start_pg)) {
            free_groups(start_pg);
            return -ENOMEM;
        }
        ftrace_page *pg = start_pg;
        for (unsigned long *p = start; p < end; p++) {
            const unsigned long addr = ftrace_call_adjust(*p);
            // Init text is released after boot: its sites are never traced.
            if (!addr || (!mod && *p >= reinterpret_cast<unsigned long>(_sinittext) &&
                          *p < reinterpret_cast<unsigned long>(_einittext))) {
                skipped++;
                continue;
            }
            if (static_cast<unsigned long>(pg->index + 1) > group_capacity(pg)) {
                if (WARN_ON(!pg->next))
                    break;
                pg = pg->next;
            }
            pg->records[pg->index++].ip = addr;
        }
        pg_unuse = pg->next;
        pg->next = nullptr;
        ftrace_pages = pg;

        unsigned long flags = 0;
        if (!mod)
            local_irq_save(flags);
        ftrace_update_code(mod, start_pg);
        if (!mod)
            local_irq_restore(flags);
    }
    if (pg_unuse) {
        WARN_ON(!skipped);
        synchronize_rcu();
        free_groups(pg_unuse);
    }
    return 0;
}

unsigned long ftrace_location_range(unsigned long start, unsigned long end)
{
    const dyn_ftrace *rec = lookup_rec(start, end);
    return rec ? rec->ip : 0;
}

// A function's own address finds its site too: the site is the second word
// of every traced function.
unsigned long ftrace_location(unsigned long ip)
{
    if (const dyn_ftrace *rec = lookup_rec(ip, ip))
        return rec->ip;
    const dyn_ftrace *rec = lookup_rec(ip + AARCH64_INSN_SIZE, ip + AARCH64_INSN_SIZE);
    return rec && rec->ip == ip + AARCH64_INSN_SIZE ? rec->ip : 0;
}

bool ftrace_text_reserved(const void *start, const void *end)
{
    return ftrace_location_range(reinterpret_cast<unsigned long>(start), reinterpret_cast<unsigned long>(end));
}

dyn_ftrace *ftrace_find_record(unsigned long ip)
{
    dyn_ftrace *rec = lookup_rec(ip, ip);
    return rec && rec->ip == ip ? rec : nullptr;
}

ftrace_rec_iter *ftrace_rec_iter_start()
{
    static ftrace_rec_iter ftrace_rec_iter;
    ftrace_rec_iter.pg = ftrace_pages_start;
    ftrace_rec_iter.index = 0;
    // Groups left empty by skipped entries are passed over.
    while (ftrace_rec_iter.pg && !ftrace_rec_iter.pg->index)
        ftrace_rec_iter.pg = ftrace_rec_iter.pg->next;
    return ftrace_rec_iter.pg ? &ftrace_rec_iter : nullptr;
}

ftrace_rec_iter *ftrace_rec_iter_next(ftrace_rec_iter *iter)
{
    if (++iter->index >= iter->pg->index) {
        iter->index = 0;
        do
            iter->pg = iter->pg->next;
        while (iter->pg && !iter->pg->index);
    }
    return iter->pg ? iter : nullptr;
}

dyn_ftrace *ftrace_rec_iter_record(ftrace_rec_iter *iter)
{
    return &iter->pg->records[iter->index];
}

int ftrace_update_record(dyn_ftrace *rec, bool enable)
{
    return ftrace_check_record(rec, enable, true);
}

int ftrace_test_record(dyn_ftrace *rec, bool enable)
{
    return ftrace_check_record(rec, enable, false);
}

// No user has a trampoline of its own here, so the regs bit alone picks
// the entry.
unsigned long ftrace_get_addr_new(dyn_ftrace *rec)
{
    WARN_ON_ONCE((rec->flags & FTRACE_FL_DIRECT) && ftrace_rec_count(rec) == 1);
    return reinterpret_cast<unsigned long>(rec->flags & FTRACE_FL_REGS ? ftrace_regs_caller : ftrace_caller);
}

unsigned long ftrace_get_addr_curr(dyn_ftrace *rec)
{
    WARN_ON_ONCE(rec->flags & FTRACE_FL_DIRECT_EN);
    return reinterpret_cast<unsigned long>(rec->flags & FTRACE_FL_REGS_EN ? ftrace_regs_caller : ftrace_caller);
}

void ftrace_replace_code(int mod_flags)
{
    if (ftrace_disabled)
        return;
    const bool enable = mod_flags & FTRACE_MODIFY_ENABLE_FL;
    for (ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next) {
        for (int i = 0; i < pg->index; i++) {
            dyn_ftrace *rec = &pg->records[i];
            if ((rec->flags & FTRACE_FL_DISABLED) && !(rec->flags & FTRACE_FL_ENABLED))
                continue;
            if (const int failed = __ftrace_replace_code(rec, enable)) {
                ftrace_bug(failed, rec);
                return;
            }
        }
    }
}

void ftrace_modify_all_code(int command)
{
    const int mod_flags = (command & FTRACE_MAY_SLEEP) ? FTRACE_MODIFY_MAY_SLEEP_FL : 0;
    if (command & FTRACE_UPDATE_CALLS)
        ftrace_replace_code(mod_flags | FTRACE_MODIFY_ENABLE_FL);
    else if (command & FTRACE_DISABLE_CALLS)
        ftrace_replace_code(mod_flags);
    if (command & FTRACE_UPDATE_TRACE_FUNC)
        ftrace_update_trace_function();
    if (command & FTRACE_START_FUNC_RET) {
        if (WARN_ON(ftrace_enable_ftrace_graph_caller()))
            ftrace_kill();
    } else if (command & FTRACE_STOP_FUNC_RET) {
        if (WARN_ON(ftrace_disable_ftrace_graph_caller()))
            ftrace_kill();
    }
}

void ftrace_bug(int failed, dyn_ftrace *rec)
{
    const unsigned long ip = rec ? rec->ip : 0;
    pr_info("------------[ ftrace bug ]------------\n");
    const char *what = failed == -EFAULT   ? "ftrace faulted on modifying "
                       : failed == -EINVAL ? "ftrace failed to modify "
                       : failed == -EPERM  ? "ftrace faulted on writing "
                                           : "ftrace faulted on unknown error ";
    pr_info("%s[<%px>] %pS\n", what, reinterpret_cast<void *>(ip), reinterpret_cast<void *>(ip));
    if (failed == -EINVAL)
        print_site_bytes(ip);
    static const char *const phase[] = {
        nullptr,
        "Initializing ftrace call sites\n",
        "Setting ftrace call site to NOP\n",
        "Setting ftrace call site to call ftrace function\n",
        "Updating ftrace call site to call a different ftrace function\n",
    };
    if (phase[ftrace_bug_type_now])
        pr_info("%s", phase[ftrace_bug_type_now]);
    if (rec) {
        pr_info("ftrace record flags: %lx\n", rec->flags);
        pr_info(" (%ld)%s", ftrace_rec_count(rec), rec->flags & FTRACE_FL_REGS ? " R" : "  ");
        pr_info("\n expected tramp: %lx\n", ftrace_get_addr_curr(rec));
    }
    WARN_ON_ONCE(1);
    ftrace_kill();
}

void ftrace_kill()
{
    WRITE_ONCE(ftrace_disabled, true);
    ftrace_update_ftrace_func(reinterpret_cast<ftrace_func_t>(ftrace_stub));
}

bool ftrace_is_dead()
{
    return READ_ONCE(ftrace_disabled);
}

int ftrace_init()
{
    const unsigned long count = static_cast<unsigned long>(__stop_ftrace_sites - __start_ftrace_sites);
    if (!count) {
        pr_info("ftrace: No functions to be traced?\n");
        ftrace_disabled = true;
        return 0;
    }
    pr_info("ftrace: allocating %ld entries in %ld pages\n", count,
            (count + ENTRIES_PER_PAGE - 1) / ENTRIES_PER_PAGE);
    if (ftrace_process_locs(nullptr, __start_ftrace_sites, __stop_ftrace_sites)) {
        pr_warn("ftrace: failed to allocate entries for functions\n");
        ftrace_disabled = true;
        return 0;
    }
    pr_info("ftrace: allocated %ld pages with %ld groups\n", ftrace_number_of_pages, ftrace_number_of_groups);
    return 0;
}
// Before the other CPUs start: the first entry word becomes MOV x9, x30,
// which is not an instruction another CPU may fetch while it changes.
early_initcall(ftrace_init);

#pragma clang attribute pop
