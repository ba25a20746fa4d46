// Boot-time check of memory pools, run when the command line holds
// "kovra_mempool_test": with the backing allocator failing, the reserve
// serves, a caller that may not sleep gets nothing, and a caller that may
// sleep waits until another task returns an element, and gets that one.

#include <kovra/atomic.h>
#include <kovra/completion.h>
#include <kovra/err.h>
#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/kthread.h>
#include <kovra/mempool.h>
#include <kovra/printk.h>
#include <kovra/slab.h>

namespace {

bool mempool_test_wanted;

int mempool_test_setup(char *)
{
    mempool_test_wanted = true;
    return 1;
}

atomic_t source_fails;

void *test_alloc(gfp_t gfp, void *)
{
    return atomic_read(&source_fails) ? nullptr : kmalloc(64, gfp);
}

void test_free(void *element, void *) { kfree(element); }

struct waiter_state {
    mempool_t *pool;
    void *got;
    completion done;
};

int waiter_fn(void *data)
{
    auto *w = static_cast<waiter_state *>(data);
    w->got = mempool_alloc(w->pool, GFP_KERNEL);
    complete(&w->done);
    return 0;
}

bool run_test()
{
    mempool_t *pool = mempool_create(2, test_alloc, test_free, nullptr);
    if (!pool)
        return false;
    atomic_set(&source_fails, 1);
    void *a = mempool_alloc(pool, GFP_KERNEL);
    void *b = mempool_alloc(pool, GFP_KERNEL);
    bool ok = a && b && pool->curr_nr == 0;
    if (mempool_alloc(pool, GFP_NOWAIT)) {
        pr_err("mempool test: an empty pool gave an element without sleeping\n");
        ok = false;
    }

    static waiter_state w;
    w.pool = pool;
    w.got = nullptr;
    init_completion(&w.done);
    task_struct *t = kthread_run(waiter_fn, &w, "mempool_waiter");
    if (IS_ERR(t))
        return false;
    // Long enough for the waiter to be asleep on the pool.
    if (wait_for_completion_timeout(&w.done, HZ / 5)) {
        pr_err("mempool test: the waiter did not wait\n");
        ok = false;
    }
    const unsigned long freed_at = jiffies;
    mempool_free(a, pool);
    if (!wait_for_completion_timeout(&w.done, 10 * HZ) || w.got != a) {
        pr_err("mempool test: the waiter did not get the freed element\n");
        ok = false;
    } else if (time_after(jiffies, freed_at + 4 * HZ)) {
        pr_err("mempool test: the waiter woke by its timeout, not by the free\n");
        ok = false;
    }
    atomic_set(&source_fails, 0);
    mempool_free(b, pool);
    mempool_free(w.got, pool);
    mempool_destroy(pool);
    return ok;
}

} // namespace

__setup("kovra_mempool_test", mempool_test_setup);

extern "C" int mempool_selftest()
{
    if (mempool_test_wanted)
        pr_info("mempool test: %s\n", run_test() ? "PASS" : "FAIL");
    return 0;
}
late_initcall(mempool_selftest);
