// Boot-time check of the VM statistics, run when the command line holds
// "kovra_vmstat_test": the counter texts and the free-list texts are printed,
// and the free-page counters, once every per-CPU list is drained and every
// differential folded, must agree with the buddy lists page for page.

#include "internal.h"

#include <kovra/init.h>
#include <kovra/printk.h>
#include <kovra/seq_buf.h>
#include <kovra/string.h>
#include <kovra/vmalloc.h>
#include <kovra/vmstat.h>

namespace {

bool vmstat_test_wanted;

int vmstat_test_setup(char *)
{
    vmstat_test_wanted = true;
    return 1;
}

constexpr size_t text_size = 256 * 1024;

void print_lines(const char *tag, const seq_buf *s)
{
    const char *p = s->buffer;
    const char *end = s->buffer + seq_buf_used(s);
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const int len = static_cast<int>((nl ? nl : end) - p);
        pr_info("%s: %.*s\n", tag, len, p);
        p += len + 1;
    }
}

// Free pages on the buddy lists of a zone, counted block by block.
unsigned long buddy_pages(struct zone *zone)
{
    unsigned long pages = 0;
    const unsigned long flags = spin_lock_irqsave(&zone->lock);
    for (unsigned int order = 0; order < NR_ORDERS; order++) {
        unsigned long blocks = 0;
        for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
            const list_head *head = &zone->free_area[order].free_list[mt];
            for (const list_head *l = head->next; l != head; l = l->next)
                blocks++;
        }
        if (blocks != zone->free_area[order].nr_free)
            pr_err("vmstat test: %s order %u: %lu blocks listed, %lu counted\n", zone->name,
                   order, blocks, zone->free_area[order].nr_free);
        pages += blocks << order;
    }
    spin_unlock_irqrestore(&zone->lock, flags);
    return pages;
}

bool counters_agree()
{
    unsigned int cpu;
    for_each_online_cpu(cpu)
        drain_pages(cpu);
    vmstat_refresh();
    bool ok = true;
    unsigned long total = 0;
    struct zone *zone;
    for_each_populated_zone(zone) {
        const unsigned long listed = buddy_pages(zone);
        const long counted = zone_page_state(zone, NR_FREE_PAGES);
        if (static_cast<long>(listed) != counted) {
            pr_err("vmstat test: %s: %lu free pages listed, %ld counted\n", zone->name, listed,
                   counted);
            ok = false;
        }
        total += listed;
        ok = ok && min_wmark_pages(zone) < low_wmark_pages(zone) &&
             low_wmark_pages(zone) < high_wmark_pages(zone);
    }
    if (total != global_zone_page_state(NR_FREE_PAGES)) {
        pr_err("vmstat test: %lu free pages listed, %lu counted in total\n", total,
               global_zone_page_state(NR_FREE_PAGES));
        ok = false;
    }
    return ok && min_free_kbytes >= 128 && min_free_kbytes <= 262144;
}

bool print_texts()
{
    char *buf = static_cast<char *>(vmalloc(text_size));
    if (!buf)
        return false;
    seq_buf s;
    bool ok = true;
    const struct {
        const char *tag;
        void (*show)(seq_buf *);
    } files[] = {
        {"zoneinfo", zoneinfo_show},    {"buddyinfo", buddyinfo_show},
        {"pagetypeinfo", pagetypeinfo_show}, {"unusable_index", unusable_show},
        {"extfrag_index", extfrag_show},
    };
    seq_buf_init(&s, buf, text_size);
    ok = vmstat_show(&s) == 0;
    print_lines("vmstat", &s);
    for (const auto &f : files) {
        seq_buf_init(&s, buf, text_size);
        f.show(&s);
        ok = ok && !seq_buf_has_overflowed(&s);
        print_lines(f.tag, &s);
    }
    vfree(buf);
    return ok;
}

} // namespace

__setup("kovra_vmstat_test", vmstat_test_setup);

extern "C" int vmstat_selftest()
{
    if (vmstat_test_wanted) {
        const bool texts = print_texts();
        pr_info("vmstat test: %s\n", texts && counters_agree() ? "PASS" : "FAIL");
    }
    return 0;
}
late_initcall(vmstat_selftest);
