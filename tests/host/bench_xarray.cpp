// xa_load / xa_store against std::map and std::unordered_map on the same
// keys, dense and sparse; the bytes per entry of an xarray of 10^6 entries.

#include <benchmark/benchmark.h>

#include <kovra/slab.h>
#include <kovra/xarray.h>

#include <map>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kEntries = 1000000;

const std::vector<unsigned long> &keys(bool sparse)
{
    static std::vector<unsigned long> k[2];
    std::vector<unsigned long> &v = k[sparse];
    if (v.empty()) {
        std::mt19937_64 rng(7);
        for (size_t i = 0; i < kEntries; i++)
            v.push_back(sparse ? rng() >> 16 : i);
        std::shuffle(v.begin(), v.end(), rng);
    }
    return v;
}

void *P(unsigned long v)
{
    return reinterpret_cast<void *>((v + 1) << 2);
}

void BM_xa_store(benchmark::State &state)
{
    const auto &k = keys(state.range(0));
    for (auto _ : state) {
        xarray xa;
        xa_init(&xa);
        for (unsigned long i : k)
            xa_store(&xa, i, P(i), GFP_KERNEL);
        state.PauseTiming();
        xa_destroy(&xa);
        rcu_barrier();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * k.size());
}

void BM_map_store(benchmark::State &state)
{
    const auto &k = keys(state.range(0));
    for (auto _ : state) {
        std::map<unsigned long, void *> m;
        for (unsigned long i : k)
            m[i] = P(i);
        state.PauseTiming();
        m.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * k.size());
}

void BM_umap_store(benchmark::State &state)
{
    const auto &k = keys(state.range(0));
    for (auto _ : state) {
        std::unordered_map<unsigned long, void *> m;
        for (unsigned long i : k)
            m[i] = P(i);
        state.PauseTiming();
        m.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * k.size());
}

void BM_xa_load(benchmark::State &state)
{
    const auto &k = keys(state.range(0));
    xarray xa;
    xa_init(&xa);
    for (unsigned long i : k)
        xa_store(&xa, i, P(i), GFP_KERNEL);
    for (auto _ : state)
        for (unsigned long i : k)
            benchmark::DoNotOptimize(xa_load(&xa, i));
    state.SetItemsProcessed(state.iterations() * k.size());
    xa_destroy(&xa);
    rcu_barrier();
}

void BM_map_load(benchmark::State &state)
{
    const auto &k = keys(state.range(0));
    std::map<unsigned long, void *> m;
    for (unsigned long i : k)
        m[i] = P(i);
    for (auto _ : state)
        for (unsigned long i : k)
            benchmark::DoNotOptimize(m.find(i)->second);
    state.SetItemsProcessed(state.iterations() * k.size());
}

void BM_umap_load(benchmark::State &state)
{
    const auto &k = keys(state.range(0));
    std::unordered_map<unsigned long, void *> m;
    for (unsigned long i : k)
        m[i] = P(i);
    for (auto _ : state)
        for (unsigned long i : k)
            benchmark::DoNotOptimize(m.find(i)->second);
    state.SetItemsProcessed(state.iterations() * k.size());
}

// Node memory over entries: every node is one radix_tree_node record.
void count_nodes(const void *entry, size_t *nodes)
{
    if (!xa_is_node(entry))
        return;
    const radix_tree_node *node = xa_to_node(entry);
    ++*nodes;
    if (node->shift)
        for (const void *slot : node->slots)
            count_nodes(slot, nodes);
}

void BM_xa_bytes_per_entry(benchmark::State &state)
{
    const auto &k = keys(state.range(0));
    xarray xa;
    xa_init(&xa);
    for (unsigned long i : k)
        xa_store(&xa, i, P(i), GFP_KERNEL);
    size_t nodes = 0;
    for (auto _ : state) {
        nodes = 0;
        count_nodes(xa.head, &nodes);
    }
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["bytes_per_entry"] = static_cast<double>(nodes * sizeof(radix_tree_node)) / k.size();
    xa_destroy(&xa);
    rcu_barrier();
}

} // namespace

// Argument: 0 = dense keys 0..10^6-1, 1 = sparse random 48-bit keys.
BENCHMARK(BM_xa_store)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_map_store)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_umap_store)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xa_load)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_map_load)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_umap_load)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xa_bytes_per_entry)->Arg(0)->Arg(1)->Iterations(1);
