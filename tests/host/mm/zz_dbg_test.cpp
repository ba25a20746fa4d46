#include "page_alloc_fixture.h"
#include <kovra/page_reporting.h>
#include <cstdio>
namespace {
class DbgX : public PageAlloc {};
TEST_F(DbgX, DbgReporting) {
    boot({{0, SZ_1M}}, true);
    drain_all();
    struct zone *z; int n=0;
    for_each_zone(z) {
        n++;
        printf("zone %p present %lu low %lu free %ld ok %d nr9 %lu nr10 %lu\n", (void*)z, z->present_pages, low_wmark_pages(z), zone_page_state(z, NR_FREE_PAGES),
          (int)zone_watermark_ok(z, 0, low_wmark_pages(z) + (32UL<<9), 0, AM_CMA), z->free_area[9].nr_free, z->free_area[10].nr_free);
    }
    printf("n=%d\n", n);
}
}
