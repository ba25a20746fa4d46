// Debugging aids of the memory map at boot: the page-extension switch (no
// extension has users in this system, so nothing is ever allocated for it)
// and the "mminit" traces and layout checks.

#include "mminit.h"

#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kstrtox.h>
#include <kovra/mm.h>
#include <kovra/printk.h>

bool early_page_ext;
int mminit_loglevel;

namespace {

int setup_early_page_ext(char *)
{
    early_page_ext = true;
    return 0;
}

int set_mminit_loglevel(char *str)
{
    return str ? kstrtoint(str, 0, &mminit_loglevel) : -EINVAL;
}

} // namespace

early_param("early_page_ext", setup_early_page_ext);
early_param("mminit_loglevel", set_mminit_loglevel);

// The page flags word: node in bits 60-63, zone in 58-59, the LRU
// generation and tier below them, flags in 0-23; no section or last-CPU
// field.
void mminit_verify_pageflags_layout()
{
    constexpr int shift = 64, width_node = 4, width_zone = 2, width_gen = 3, width_tier = 2;
    constexpr int nr_pageflags = 24;
    constexpr int used = width_node + width_zone + width_gen + width_tier;
    static_assert(shift - used >= nr_pageflags);
    mminit_dprintk(MMINIT_TRACE, "pageflags_layout_widths",
                   "Section %d Node %d Zone %d Lastcpupid %d Kasantag %d Gen %d Tier %d Flags %d\n",
                   0, width_node, width_zone, 0, 0, width_gen, width_tier, shift - used);
    mminit_dprintk(MMINIT_TRACE, "pageflags_layout_shifts",
                   "Section %d Node %d Zone %d Lastcpupid %d Kasantag %d\n", 21, width_node,
                   width_zone, 0, 0);
    mminit_dprintk(MMINIT_TRACE, "pageflags_layout_pgshifts",
                   "Section %lu Node %lu Zone %lu Lastcpupid %lu Kasantag %lu\n", 0UL, 60UL, 58UL,
                   0UL, 0UL);
    mminit_dprintk(MMINIT_TRACE, "pageflags_layout_nodezoneid", "Node/Zone ID: %lu -> %lu\n",
                   64UL, 58UL);
    mminit_dprintk(MMINIT_TRACE, "pageflags_layout_usage",
                   "location: %d -> %d layout %d -> %d unused %d -> %d page-flags\n", shift,
                   shift - used, shift - used, nr_pageflags, nr_pageflags, 0);
}

void mminit_verify_zonelist()
{
    if (mminit_loglevel < MMINIT_VERIFY)
        return;
    for_each_online_node(nid) {
        pg_data_t *pgdat = NODE_DATA(nid);
        if (!pgdat)
            continue;
        for (int listid = 0; listid < MAX_ZONELISTS; listid++) {
            for (int j = 0; j < MAX_NR_ZONES; j++) {
                struct zone *zone = &pgdat->node_zones[j];
                if (!populated_zone(zone))
                    continue;
                struct zonelist *zonelist = &pgdat->node_zonelists[listid];
                printk(KERN_DEBUG "mminit::zonelist %s %d:%s = ", listid > 0 ? "thisnode" : "general",
                       nid, zone->name);
                for (struct zoneref *z = zonelist->_zonerefs; z->zone; z++)
                    if (z->zone_idx <= j)
                        pr_cont("%d:%s ", zone_to_nid(z->zone), z->zone->name);
                pr_cont("\n");
            }
        }
    }
}
