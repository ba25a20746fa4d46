// Chained scatterlist tables whose chunks come from reserved pools, so that
// storage drivers make progress under memory pressure.

#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/mempool.h>
#include <kovra/printk.h>
#include <kovra/scatterlist.h>
#include <kovra/slab.h>
#include <kovra/vsprintf.h>

#define SG_MEMPOOL_NR 5
#define SG_MEMPOOL_SIZE 2

struct sg_pool {
    size_t size;
    char name[16];
    kmem_cache *slab;
    mempool_t *pool;
};

static sg_pool sg_pools[SG_MEMPOOL_NR] = {{8, "sgpool-8", nullptr, nullptr},
                                          {16, "sgpool-16", nullptr, nullptr},
                                          {32, "sgpool-32", nullptr, nullptr},
                                          {64, "sgpool-64", nullptr, nullptr},
                                          {128, "sgpool-128", nullptr, nullptr}};

static unsigned int sg_pool_index(unsigned short nents)
{
    BUG_ON(nents > SG_CHUNK_SIZE);
    if (nents <= 8)
        return 0;
    return static_cast<unsigned>(32 - __builtin_clz(nents - 1u)) - 3;
}

static void sg_pool_free(scatterlist *sgl, unsigned int nents)
{
    mempool_free(sgl, sg_pools[sg_pool_index(static_cast<unsigned short>(nents))].pool);
}

static scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp_mask)
{
    return static_cast<scatterlist *>(
        mempool_alloc(sg_pools[sg_pool_index(static_cast<unsigned short>(nents))].pool, gfp_mask));
}

void sg_free_table_chained(scatterlist_table *table, unsigned nents_first_chunk)
{
    if (table->list_nents <= nents_first_chunk)
        return;
    if (nents_first_chunk == 1)
        nents_first_chunk = 0;
    __sg_free_table(table, SG_CHUNK_SIZE, nents_first_chunk, sg_pool_free, table->list_nents);
}

int sg_alloc_table_chained(scatterlist_table *table, int nents, scatterlist *first_chunk,
                           unsigned nents_first_chunk)
{
    BUG_ON(!nents);
    if (first_chunk && nents_first_chunk) {
        if (static_cast<unsigned>(nents) <= nents_first_chunk) {
            table->nents = table->list_nents = static_cast<unsigned>(nents);
            sg_init_table(table->sgl, static_cast<unsigned>(nents));
            return 0;
        }
    }
    // A one-entry first chunk could hold nothing but a link.
    if (nents_first_chunk <= 1) {
        first_chunk = nullptr;
        nents_first_chunk = 0;
    }
    int ret = __sg_alloc_table(table, static_cast<unsigned>(nents), SG_CHUNK_SIZE, first_chunk, nents_first_chunk,
                               GFP_ATOMIC, sg_pool_alloc);
    if (ret)
        sg_free_table_chained(table, nents_first_chunk);
    return ret;
}

static void *sg_pool_elem_alloc(gfp_t gfp, void *cache)
{
    return kmem_cache_alloc(static_cast<kmem_cache *>(cache), gfp);
}
static void sg_pool_elem_free(void *elem, void *cache) { kmem_cache_free(static_cast<kmem_cache *>(cache), elem); }

static void sg_pool_destroy_all()
{
    for (sg_pool &sgp : sg_pools) {
        mempool_destroy(sgp.pool);
        kmem_cache_destroy(sgp.slab);
        sgp.pool = nullptr;
        sgp.slab = nullptr;
    }
}

int sg_pool_init()
{
    for (sg_pool &sgp : sg_pools) {
        sgp.slab = kmem_cache_create(sgp.name, sgp.size * sizeof(scatterlist), 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!sgp.slab) {
            pr_err("SG_POOL: can't init sg slab %s\n", sgp.name);
            sg_pool_destroy_all();
            return -ENOMEM;
        }
        sgp.pool = mempool_create(SG_MEMPOOL_SIZE, sg_pool_elem_alloc, sg_pool_elem_free, sgp.slab);
        if (!sgp.pool) {
            pr_err("SG_POOL: can't init sg mempool %s\n", sgp.name);
            sg_pool_destroy_all();
            return -ENOMEM;
        }
    }
    return 0;
}

// The initcall table names its functions with C linkage.
extern "C" int sg_pool_initcall() { return sg_pool_init(); }
subsys_initcall(sg_pool_initcall);
