// Scalable bitmaps: bits are taken with atomic test-and-set, freed into a
// separate cleared mask, and folded back only when a word looks full.

#include <kovra/sbitmap.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/slab.h>

#include <kovra/bug.h>
#include <kovra/printk.h>

#define BITS_PER_LONG 64

static unsigned long bits_below(unsigned int depth)
{
    return depth >= BITS_PER_LONG ? ~0ul : (1ul << depth) - 1;
}

static unsigned int sb_index(const sbitmap *sb, unsigned int nr) { return nr >> sb->shift; }
static unsigned int sb_bit(const sbitmap *sb, unsigned int nr) { return nr & ((1u << sb->shift) - 1); }

static unsigned int map_depth(const sbitmap *sb, unsigned int index)
{
    if (index == sb->map_nr - 1)
        return sb->depth - (index << sb->shift);
    return 1u << sb->shift;
}

// First zero bit at or after `from` below `size`, or `size`.
static unsigned int next_zero_bit(unsigned long word, unsigned int size, unsigned int from)
{
    if (from >= size)
        return size;
    const unsigned long free = ~word & bits_below(size) & ~bits_below(from);
    return free ? static_cast<unsigned int>(__builtin_ctzl(free)) : size;
}

// A private generator for the initial hints; spreading is all that matters.
static unsigned int hint_random()
{
    static unsigned long state = 0x9e3779b97f4a7c15ul;
    unsigned long x = __atomic_add_fetch(&state, 0x9e3779b97f4a7c15ul, __ATOMIC_RELAXED);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ul;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebul;
    return static_cast<unsigned int>(x ^ (x >> 31));
}

// Fold the cleared mask back into the word. Without anything to fold, says
// whether a retry could still find a free bit in the searchable range.
static bool sbitmap_deferred_clear(sbitmap_map_word *map, unsigned int depth, unsigned int alloc_hint,
                                   bool wrap)
{
    raw_spin_guard g(&map->swap_lock);
    if (!READ_ONCE(map->cleared)) {
        if (!depth)
            return false;
        unsigned long word_mask = bits_below(depth);
        if (!wrap && alloc_hint)
            word_mask &= ~bits_below(alloc_hint);
        return (READ_ONCE(map->word) & word_mask) != word_mask;
    }
    const unsigned long mask = __atomic_exchange_n(&map->cleared, 0ul, __ATOMIC_SEQ_CST);
    __atomic_fetch_and(&map->word, ~mask, __ATOMIC_SEQ_CST);
    return true;
}

static unsigned int calculate_shift(unsigned int depth)
{
    unsigned int shift = 6;
    // Small maps are spread over at least four words.
    if (depth >= 4) {
        while ((4u << shift) > depth)
            shift--;
    }
    return shift;
}

int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
                      bool round_robin, bool alloc_hint)
{
    if (shift < 0)
        shift = static_cast<int>(calculate_shift(depth));
    if (shift > 6)
        return -EINVAL;
    const unsigned int bits_per_word = 1u << shift;
    sb->shift = static_cast<unsigned int>(shift);
    sb->depth = depth;
    sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
    sb->round_robin = round_robin;

    sb->alloc_hint = nullptr;
    if (alloc_hint) {
        sb->alloc_hint = alloc_percpu_gfp(unsigned int, flags);
        if (!sb->alloc_hint)
            return -ENOMEM;
        int cpu;
        if (!round_robin && depth) {
            for_each_possible_cpu(cpu)
                *per_cpu_ptr(sb->alloc_hint, cpu) = hint_random() % depth;
        }
    }

    sb->map = nullptr;
    if (sb->map_nr) {
        sb->map = static_cast<sbitmap_map_word *>(kvzalloc(sb->map_nr * sizeof(*sb->map), flags));
        if (!sb->map) {
            free_percpu(sb->alloc_hint);
            sb->alloc_hint = nullptr;
            return -ENOMEM;
        }
    }
    for (unsigned int i = 0; i < sb->map_nr; i++)
        raw_spin_lock_init(&sb->map[i].swap_lock);
    return 0;
}

void sbitmap_free(sbitmap *sb)
{
    free_percpu(sb->alloc_hint);
    kvfree(sb->map);
    sb->alloc_hint = nullptr;
    sb->map = nullptr;
}

void sbitmap_resize(sbitmap *sb, unsigned int depth)
{
    const unsigned int bits_per_word = 1u << sb->shift;
    for (unsigned int i = 0; i < sb->map_nr; i++)
        sbitmap_deferred_clear(&sb->map[i], 0, 0, false);
    sb->depth = depth;
    sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
}

static int __sbitmap_get_word(unsigned long *word, unsigned int depth, unsigned int hint, bool wrap)
{
    // Wrapping only makes sense when the search did not start at 0.
    wrap = wrap && hint;
    for (;;) {
        const unsigned int nr = next_zero_bit(READ_ONCE(*word), depth, hint);
        if (nr >= depth) {
            if (wrap) {
                hint = 0;
                wrap = false;
                continue;
            }
            return -1;
        }
        if (!(__atomic_fetch_or(word, 1ul << nr, __ATOMIC_ACQUIRE) & (1ul << nr)))
            return static_cast<int>(nr);
        hint = nr + 1;
        if (hint >= depth - 1)
            hint = 0;
    }
}

static int sbitmap_find_bit_in_word(sbitmap_map_word *map, unsigned int depth, unsigned int alloc_hint,
                                    bool wrap)
{
    int nr;
    do {
        nr = __sbitmap_get_word(&map->word, depth, alloc_hint, wrap);
        if (nr != -1)
            break;
    } while (sbitmap_deferred_clear(map, depth, alloc_hint, wrap));
    return nr;
}

static int sbitmap_find_bit(sbitmap *sb, unsigned long depth, unsigned int index, unsigned int alloc_hint,
                            bool wrap)
{
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        const unsigned int d = static_cast<unsigned int>(min<unsigned long>(map_depth(sb, index), depth));
        const int nr = sbitmap_find_bit_in_word(&sb->map[index], d, alloc_hint, wrap);
        if (nr != -1)
            return nr + static_cast<int>(index << sb->shift);
        alloc_hint = 0;
        if (++index >= sb->map_nr)
            index = 0;
    }
    return -1;
}

static unsigned int update_alloc_hint_before_get(sbitmap *sb, unsigned int depth)
{
    unsigned int *hintp = per_cpu_ptr(sb->alloc_hint, get_cpu());
    unsigned int hint = READ_ONCE(*hintp);
    if (unlikely(hint >= depth)) {
        hint = depth ? hint_random() % depth : 0;
        WRITE_ONCE(*hintp, hint);
    }
    put_cpu();
    return hint;
}

static void update_alloc_hint_after_get(sbitmap *sb, unsigned int depth, unsigned int hint, int nr)
{
    unsigned int *hintp = per_cpu_ptr(sb->alloc_hint, get_cpu());
    if (nr == -1) {
        WRITE_ONCE(*hintp, 0u);
    } else if (static_cast<unsigned int>(nr) == hint || unlikely(sb->round_robin)) {
        hint = static_cast<unsigned int>(nr) + 1;
        if (hint >= depth - 1)
            hint = 0;
        WRITE_ONCE(*hintp, hint);
    }
    put_cpu();
}

int sbitmap_get(sbitmap *sb)
{
    if (WARN_ON_ONCE(!sb->alloc_hint))
        return -1;
    const unsigned int depth = READ_ONCE(sb->depth);
    const unsigned int hint = update_alloc_hint_before_get(sb, depth);
    const unsigned int start = sb->round_robin ? sb_bit(sb, hint) : 0;
    const int nr = sbitmap_find_bit(sb, ~0ul, sb_index(sb, hint), start, !sb->round_robin);
    update_alloc_hint_after_get(sb, depth, hint, nr);
    return nr;
}

int sbitmap_get_shallow(sbitmap *sb, unsigned long shallow_depth)
{
    if (WARN_ON_ONCE(!sb->alloc_hint))
        return -1;
    const unsigned int depth = READ_ONCE(sb->depth);
    const unsigned int hint = update_alloc_hint_before_get(sb, depth);
    const int nr = sbitmap_find_bit(sb, shallow_depth, sb_index(sb, hint), sb_bit(sb, hint), true);
    update_alloc_hint_after_get(sb, depth, hint, nr);
    return nr;
}

bool sbitmap_any_bit_set(const sbitmap *sb)
{
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        if (READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared))
            return true;
    }
    return false;
}

unsigned int __sbitmap_weight(const sbitmap *sb, bool set)
{
    unsigned int weight = 0;
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        const unsigned long w = set ? READ_ONCE(sb->map[i].word) : READ_ONCE(sb->map[i].cleared);
        weight += static_cast<unsigned int>(__builtin_popcountl(w & bits_below(map_depth(sb, i))));
    }
    return weight;
}

unsigned int sbitmap_weight(const sbitmap *sb)
{
    return __sbitmap_weight(sb, true) - __sbitmap_weight(sb, false);
}

// ---- Tag queues ----

static void init_waitqueue_head(sbq_wait_queue_head *ws)
{
    spin_lock_init(&ws->lock);
    INIT_LIST_HEAD(&ws->head);
}

static bool waitqueue_active(sbq_wait_queue_head *ws)
{
    return !list_empty(&ws->head);
}

// Wake every non-exclusive waiter and up to nr exclusive ones; woken
// entries leave the queue. Returns how many were woken.
static int wake_up_nr(sbq_wait_queue_head *ws, int nr)
{
    int woken = 0;
    spin_guard g(&ws->lock);
    list_head *pos, *n;
    list_for_each_safe(pos, n, &ws->head) {
        auto *e = list_entry(pos, sbq_wait_queue_entry, entry);
        list_del_init(&e->entry);
        e->wake(e);
        woken++;
        if (e->exclusive && !--nr)
            break;
    }
    return woken;
}

static unsigned int sbq_calc_wake_batch(sbitmap_queue *sbq, unsigned int depth)
{
    const unsigned int bits_per_word = 1u << sbq->sb.shift;
    // Only min_shallow_depth bits of each word can ever be allocated when
    // every caller is shallow; wake in batches that such a map can fill.
    const unsigned int shallow = min(bits_per_word, sbq->min_shallow_depth);
    const unsigned int effective = (depth >> sbq->sb.shift) * shallow + min(depth & (bits_per_word - 1), shallow);
    return max(1u, min(effective / SBQ_WAIT_QUEUES, static_cast<unsigned int>(SBQ_WAKE_BATCH)));
}

static void sbq_update_wake_batch(sbitmap_queue *sbq, unsigned int depth)
{
    const unsigned int wake_batch = sbq_calc_wake_batch(sbq, depth);
    if (sbq->wake_batch != wake_batch)
        WRITE_ONCE(sbq->wake_batch, wake_batch);
}

int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
                            gfp_t flags, int node)
{
    int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);
    if (ret)
        return ret;
    sbq->min_shallow_depth = ~0u;
    sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
    atomic_set(&sbq->wake_index, 0);
    atomic_set(&sbq->ws_active, 0);
    atomic_set(&sbq->completion_cnt, 0);
    atomic_set(&sbq->wakeup_cnt, 0);
    sbq->ws = static_cast<sbq_wait_queue_head *>(kzalloc(SBQ_WAIT_QUEUES * sizeof(*sbq->ws), flags));
    if (!sbq->ws) {
        sbitmap_free(&sbq->sb);
        return -ENOMEM;
    }
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
        init_waitqueue_head(&sbq->ws[i]);
    return 0;
}

void sbitmap_queue_free(sbitmap_queue *sbq)
{
    kfree(sbq->ws);
    sbq->ws = nullptr;
    sbitmap_free(&sbq->sb);
}

void sbitmap_queue_recalculate_wake_batch(sbitmap_queue *sbq, unsigned int users)
{
    const unsigned int depth = sbq->sb.depth;
    const unsigned int batch = DIV_ROUND_UP(depth, max(users, 1u)) / SBQ_WAIT_QUEUES;
    WRITE_ONCE(sbq->wake_batch, max(1u, min(batch, static_cast<unsigned int>(SBQ_WAKE_BATCH))));
}

void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth)
{
    sbq_update_wake_batch(sbq, depth);
    sbitmap_resize(&sbq->sb, depth);
}

int __sbitmap_queue_get(sbitmap_queue *sbq)
{
    return sbitmap_get(&sbq->sb);
}

int sbitmap_queue_get_shallow(sbitmap_queue *sbq, unsigned int shallow_depth)
{
    WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
    return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

unsigned long __sbitmap_queue_get_batch(sbitmap_queue *sbq, int nr_tags, unsigned int *offset)
{
    sbitmap *sb = &sbq->sb;
    if (unlikely(sb->round_robin) || nr_tags <= 0 || nr_tags > BITS_PER_LONG)
        return 0;
    const unsigned int depth = READ_ONCE(sb->depth);
    const unsigned int hint = update_alloc_hint_before_get(sb, depth);
    unsigned int index = sb_index(sb, hint);
    const unsigned int n = static_cast<unsigned int>(nr_tags);

    for (unsigned int i = 0; i < sb->map_nr; i++) {
        sbitmap_map_word *map = &sb->map[index];
        const unsigned int d = map_depth(sb, index);
        sbitmap_deferred_clear(map, 0, 0, false);
        const unsigned long word = READ_ONCE(map->word);
        if ((word & bits_below(d)) != bits_below(d)) {
            const unsigned int nr = next_zero_bit(word, d, 0);
            if (nr + n <= d) {
                unsigned long get_mask = bits_below(n) << nr;
                const unsigned long val = __atomic_fetch_or(&map->word, get_mask, __ATOMIC_ACQUIRE);
                get_mask = (get_mask & ~val) >> nr;
                if (get_mask) {
                    *offset = nr + (index << sb->shift);
                    update_alloc_hint_after_get(sb, depth, hint, static_cast<int>(*offset + n - 1));
                    return get_mask;
                }
            }
        }
        if (++index >= sb->map_nr)
            index = 0;
    }
    return 0;
}

void sbitmap_queue_min_shallow_depth(sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
    sbq->min_shallow_depth = min_shallow_depth;
    sbq_update_wake_batch(sbq, sbq->sb.depth);
}

static void __sbitmap_queue_wake_up(sbitmap_queue *sbq, int nr)
{
    const unsigned int start = static_cast<unsigned int>(atomic_read(&sbq->wake_index));
    unsigned int wake_index = start;
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        sbq_wait_queue_head *ws = &sbq->ws[wake_index];
        // Advance first so the next batch starts at another queue.
        wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
        if (waitqueue_active(ws) && wake_up_nr(ws, nr))
            break;
    }
    if (wake_index != start)
        atomic_set(&sbq->wake_index, static_cast<int>(wake_index));
}

void sbitmap_queue_wake_up(sbitmap_queue *sbq, int nr)
{
    if (!atomic_read(&sbq->ws_active))
        return;
    const int wake_batch = static_cast<int>(READ_ONCE(sbq->wake_batch));
    atomic_add(nr, &sbq->completion_cnt);
    int wakeups = atomic_read(&sbq->wakeup_cnt);
    do {
        if (atomic_read(&sbq->completion_cnt) - wakeups < wake_batch)
            return;
    } while (!atomic_try_cmpxchg(&sbq->wakeup_cnt, &wakeups, wakeups + wake_batch));
    __sbitmap_queue_wake_up(sbq, wake_batch);
}

static void sbitmap_update_cpu_hint(sbitmap *sb, unsigned int cpu, unsigned int tag)
{
    if (likely(!sb->round_robin && tag < sb->depth))
        WRITE_ONCE(*per_cpu_ptr(sb->alloc_hint, cpu), tag);
}

void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
    sbitmap *sb = &sbq->sb;
    // Pairs with the waiter's prepare-to-wait: either it sees the free bit
    // or we see it on the queue.
    smp_mb__before_atomic();
    __atomic_fetch_or(&sb->map[sb_index(sb, nr)].cleared, 1ul << sb_bit(sb, nr), __ATOMIC_RELAXED);
    smp_mb__after_atomic();
    sbitmap_queue_wake_up(sbq, 1);
    sbitmap_update_cpu_hint(sb, cpu, nr);
}

void sbitmap_queue_clear_batch(sbitmap_queue *sbq, int offset, int *tags, int nr_tags)
{
    sbitmap *sb = &sbq->sb;
    unsigned long *addr = nullptr;
    unsigned long mask = 0;
    if (nr_tags <= 0)
        return;
    smp_mb__before_atomic();
    for (int i = 0; i < nr_tags; i++) {
        const unsigned int tag = static_cast<unsigned int>(tags[i] - offset);
        unsigned long *this_addr = &sb->map[sb_index(sb, tag)].word;
        if (addr && addr != this_addr) {
            __atomic_fetch_and(addr, ~mask, __ATOMIC_RELEASE);
            mask = 0;
        }
        addr = this_addr;
        mask |= 1ul << sb_bit(sb, tag);
    }
    if (mask)
        __atomic_fetch_and(addr, ~mask, __ATOMIC_RELEASE);
    smp_mb__after_atomic();
    sbitmap_queue_wake_up(sbq, nr_tags);
    sbitmap_update_cpu_hint(sb, raw_smp_processor_id(), static_cast<unsigned int>(tags[nr_tags - 1] - offset));
}

void sbitmap_queue_wake_all(sbitmap_queue *sbq)
{
    smp_mb();
    unsigned int wake_index = static_cast<unsigned int>(atomic_read(&sbq->wake_index));
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        sbq_wait_queue_head *ws = &sbq->ws[wake_index];
        if (waitqueue_active(ws))
            wake_up_nr(ws, 1);
        wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
    }
}

void sbitmap_prepare_to_wait(sbitmap_queue *sbq, sbq_wait_queue_head *ws, sbq_waiter *sbq_wait)
{
    if (!sbq_wait->sbq) {
        atomic_inc(&sbq->ws_active);
        sbq_wait->sbq = sbq;
    }
    spin_guard g(&ws->lock);
    sbq_wait->wait.exclusive = true;
    sbq_wait->wait.queue = ws;
    if (list_empty(&sbq_wait->wait.entry))
        list_add_tail(&sbq_wait->wait.entry, &ws->head);
    smp_mb();
}

void sbitmap_finish_wait(sbitmap_queue *sbq, sbq_wait_queue_head *ws, sbq_waiter *sbq_wait)
{
    {
        spin_guard g(&ws->lock);
        if (!list_empty(&sbq_wait->wait.entry))
            list_del_init(&sbq_wait->wait.entry);
    }
    if (sbq_wait->sbq) {
        atomic_dec(&sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}

void sbitmap_add_wait_queue(sbitmap_queue *sbq, sbq_wait_queue_head *ws, sbq_waiter *sbq_wait)
{
    if (sbq_wait->sbq)
        return;
    sbq_wait->sbq = sbq;
    atomic_inc(&sbq->ws_active);
    spin_guard g(&ws->lock);
    sbq_wait->wait.exclusive = false;
    sbq_wait->wait.queue = ws;
    list_add(&sbq_wait->wait.entry, &ws->head);
}

void sbitmap_del_wait_queue(sbq_waiter *sbq_wait)
{
    if (sbq_wait_queue_head *ws = sbq_wait->wait.queue) {
        spin_guard g(&ws->lock);
        if (!list_empty(&sbq_wait->wait.entry))
            list_del_init(&sbq_wait->wait.entry);
    }
    if (sbq_wait->sbq) {
        atomic_dec(&sbq_wait->sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}
