// Maple tree lookups and stores beside std::map on the same keys, and the
// node memory a tree of 10^6 single-index entries takes.

#include <benchmark/benchmark.h>

#include <kovra/maple_tree.h>
#include <kovra/slab.h>

#include "kernel_env.h"

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace maple {
extern kmem_cache *maple_node_cache;
}

namespace {

std::vector<unsigned long> shuffled_keys(size_t n)
{
    std::vector<unsigned long> keys(n);
    for (size_t i = 0; i < n; i++)
        keys[i] = i * 16 + 5;
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(42));
    return keys;
}

void *entry_for(unsigned long key) { return reinterpret_cast<void *>((key + 1) << 4); }

void ensure_init()
{
    static bool done;
    if (!done)
        maple_tree_init();
    done = true;
}

void BM_maple_store(benchmark::State &state)
{
    ensure_init();
    const auto keys = shuffled_keys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        maple_tree mt;
        mt_init_flags(&mt, 0);
        for (unsigned long k : keys)
            mtree_store(&mt, k, entry_for(k), GFP_KERNEL);
        state.PauseTiming();
        state.counters["bytes_per_entry"] =
            static_cast<double>(kovra_kmem_cache_objects(maple::maple_node_cache)) * sizeof(maple_node) /
            static_cast<double>(keys.size());
        mtree_destroy(&mt);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_maple_stdmap_store(benchmark::State &state)
{
    const auto keys = shuffled_keys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::map<unsigned long, void *> m;
        for (unsigned long k : keys)
            m[k] = entry_for(k);
        benchmark::DoNotOptimize(m.size());
    }
    // A red-black node holds three links, a colour word and the pair.
    state.counters["bytes_per_entry"] = 4 * sizeof(void *) + sizeof(std::pair<const unsigned long, void *>);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_maple_load(benchmark::State &state)
{
    ensure_init();
    const auto keys = shuffled_keys(static_cast<size_t>(state.range(0)));
    maple_tree mt;
    mt_init_flags(&mt, 0);
    for (unsigned long k : keys)
        mtree_store(&mt, k, entry_for(k), GFP_KERNEL);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mtree_load(&mt, keys[i]));
        if (++i == keys.size())
            i = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    mtree_destroy(&mt);
}

void BM_maple_stdmap_load(benchmark::State &state)
{
    const auto keys = shuffled_keys(static_cast<size_t>(state.range(0)));
    std::map<unsigned long, void *> m;
    for (unsigned long k : keys)
        m[k] = entry_for(k);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.find(keys[i]));
        if (++i == keys.size())
            i = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_maple_store)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_maple_stdmap_store)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_maple_load)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_maple_stdmap_load)->Arg(1000)->Arg(1000000);

} // namespace
