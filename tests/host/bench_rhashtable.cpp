// Hash table lookups: rhashtable beside std::unordered_map on the same keys.
// rhashtable pays for RCU read sections and a seeded lookup3 hash; the
// standard map for its node-per-bucket layout.

#include <benchmark/benchmark.h>

#include <kovra/rhashtable.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace {

struct item {
    u64 key;
    rht_link link;
};

using table = rhashtable_of<item, u64, &item::key, &item::link>;

std::vector<u64> make_keys(size_t n)
{
    std::mt19937_64 rng(42);
    std::vector<u64> keys(n);
    for (u64 &k : keys)
        k = rng();
    return keys;
}

void BM_rhashtable_lookup(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<u64> keys = make_keys(n);
    std::vector<item> items(n);
    rhashtable ht;
    rhashtable_key_layout p = table::layout();
    rhashtable_init(&ht, &p);
    for (size_t i = 0; i < n; i++) {
        items[i].key = keys[i];
        table::insert(&ht, &items[i]);
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table::lookup_fast(&ht, keys[i]));
        if (++i == n)
            i = 0;
    }
    rhashtable_destroy(&ht);
    rcu_barrier();
}

void BM_unordered_map_lookup(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<u64> keys = make_keys(n);
    std::vector<item> items(n);
    std::unordered_map<u64, item *> map;
    for (size_t i = 0; i < n; i++) {
        items[i].key = keys[i];
        map.emplace(keys[i], &items[i]);
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(keys[i]));
        if (++i == n)
            i = 0;
    }
}

BENCHMARK(BM_rhashtable_lookup)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_unordered_map_lookup)->Arg(1000)->Arg(100000)->Arg(1000000);

} // namespace
