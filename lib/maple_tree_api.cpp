// Maple tree: gap upkeep, free-range searches, the locked interface and the
// structure checker.

#include "maple_tree_internal.h"

namespace maple {

unsigned long mas_leaf_max_gap(maple_node *node, maple_type t, unsigned long min, unsigned long max)
{
    const u8 end = ma_data_end(node, t, max);
    const unsigned long *pivots = ma_pivots(node, t);
    void **slots = ma_slots(node, t);
    unsigned long best = 0;
    for (u8 i = 0; i <= end; i++) {
        if (slots[i])
            continue;
        const unsigned long lower = i ? pivots[i - 1] + 1 : min;
        const unsigned long upper = ma_pivot_or_max(node, t, i, max);
        unsigned long size = upper - lower + 1;
        if (!size)
            size = max_index;
        if (size > best)
            best = size;
    }
    return best;
}

// Records the child with the largest gap: the highest offset wins ties,
// and no offset is recorded when every gap is zero.
void ma_set_max_gap_meta(maple_node *node, u8 end)
{
    const maple_type t = maple_type::inner_gap_range;
    u8 off = no_gap;
    unsigned long best = 0;
    for (int i = end; i >= 0; i--) {
        if (node->ma64.gap[i] > best) {
            best = node->ma64.gap[i];
            off = static_cast<u8>(i);
        }
    }
    ma_set_meta(node, t, end, off);
}

static unsigned long ma_recorded_gap(maple_node *node)
{
    const u8 off = ma_meta_gap(node, maple_type::inner_gap_range);
    return off == no_gap ? 0 : node->ma64.gap[off];
}

void mas_update_gap_from(maple_tree *mt, maple_node *node, unsigned long gap)
{
    if (!mt_is_alloc(mt))
        return;
    while (!ma_is_root(node)) {
        maple_node *p = ma_parent(node);
        const u8 slot = ma_parent_slot(node);
        if (p->ma64.gap[slot] == gap)
            return;
        const unsigned long old_max = ma_recorded_gap(p);
        p->ma64.gap[slot] = gap;
        ma_set_max_gap_meta(p, ma_meta_end(p, maple_type::inner_gap_range));
        const unsigned long new_max = ma_recorded_gap(p);
        if (new_max == old_max)
            return;
        node = p;
        gap = new_max;
    }
}

} // namespace maple

using namespace maple;

namespace {

struct gap_search {
    unsigned long min, max, size;
    unsigned long found;
};

unsigned long slot_upper(maple_node *node, maple_type t, u8 i, unsigned long max)
{
    return ma_pivot_or_max(node, t, i, max);
}

bool fits(unsigned long lo, unsigned long hi, unsigned long size) { return lo <= hi && hi - lo >= size - 1; }

bool empty_area_fwd(gap_search *s, maple_node_ref ref, unsigned long nmin, unsigned long nmax)
{
    maple_node *node = mte_to_node(ref);
    const maple_type t = mte_node_type(ref);
    const u8 end = ma_data_end(node, t, nmax);
    const unsigned long *pivots = ma_pivots(node, t);
    void **slots = ma_slots(node, t);
    for (u8 i = 0; i <= end; i++) {
        const unsigned long lower = i ? pivots[i - 1] + 1 : nmin;
        const unsigned long upper = slot_upper(node, t, i, nmax);
        if (upper < s->min)
            continue;
        if (lower > s->max)
            return false;
        if (!ma_is_leaf(t)) {
            if (node->ma64.gap[i] >= s->size &&
                empty_area_fwd(s, reinterpret_cast<maple_node_ref>(slots[i]), lower, upper))
                return true;
            continue;
        }
        const unsigned long lo = lower > s->min ? lower : s->min;
        const unsigned long hi = upper < s->max ? upper : s->max;
        if (!slots[i] && fits(lo, hi, s->size)) {
            s->found = lo;
            return true;
        }
    }
    return false;
}

bool empty_area_rev(gap_search *s, maple_node_ref ref, unsigned long nmin, unsigned long nmax)
{
    maple_node *node = mte_to_node(ref);
    const maple_type t = mte_node_type(ref);
    const u8 end = ma_data_end(node, t, nmax);
    const unsigned long *pivots = ma_pivots(node, t);
    void **slots = ma_slots(node, t);
    for (int i = end; i >= 0; i--) {
        const u8 o = static_cast<u8>(i);
        const unsigned long lower = o ? pivots[o - 1] + 1 : nmin;
        const unsigned long upper = slot_upper(node, t, o, nmax);
        if (lower > s->max)
            continue;
        if (upper < s->min)
            return false;
        if (!ma_is_leaf(t)) {
            if (node->ma64.gap[o] >= s->size &&
                empty_area_rev(s, reinterpret_cast<maple_node_ref>(slots[o]), lower, upper))
                return true;
            continue;
        }
        const unsigned long lo = lower > s->min ? lower : s->min;
        const unsigned long hi = upper < s->max ? upper : s->max;
        if (!slots[o] && fits(lo, hi, s->size)) {
            s->found = hi;
            return true;
        }
    }
    return false;
}

int mas_empty_area_common(maple_cursor *mas, unsigned long min, unsigned long max, unsigned long size, bool rev)
{
    if (min >= max || !size || !mt_is_alloc(mas->tree))
        return -EINVAL;
    mas_reset(mas);
    void *root = mas->tree->root;
    if (!xa_is_node(root)) {
        // Index 0 is taken in a single-entry tree.
        if (root && min == 0) {
            if (max == 0 || max < size)
                return -EBUSY;
            min = 1;
        }
        if (!fits(min, max, size))
            return -EBUSY;
        mas->index = rev ? max - size + 1 : min;
        mas->last = mas->index + size - 1;
        return 0;
    }
    gap_search s{min, max, size, 0};
    const maple_node_ref top = mte_safe_root(root);
    if (rev ? !empty_area_rev(&s, top, 0, max_index) : !empty_area_fwd(&s, top, 0, max_index))
        return -EBUSY;
    mas->index = rev ? s.found - size + 1 : s.found;
    mas->last = mas->index + size - 1;
    return 0;
}

bool mt_entry_is_internal_low(const void *entry)
{
    const unsigned long v = reinterpret_cast<unsigned long>(entry);
    return (v & 3) == 2 && v <= 1026;
}

bool warn_once(bool cond, const char *what)
{
    static bool warned;
    if (cond && !__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
        pr_warn("maple_tree: %s\n", what);
    return cond;
}

} // namespace

int mas_empty_area(maple_cursor *mas, unsigned long min, unsigned long max, unsigned long size)
{
    return mas_empty_area_common(mas, min, max, size, false);
}

int mas_empty_area_rev(maple_cursor *mas, unsigned long min, unsigned long max, unsigned long size)
{
    return mas_empty_area_common(mas, min, max, size, true);
}

bool mas_nomem(maple_cursor *mas, gfp_t gfp) KOVRA_NO_TSA
{
    if (mas_error(mas) != -ENOMEM) {
        mas_destroy(mas);
        return false;
    }
    mas_reset(mas);
    if (gfpflags_allow_blocking(gfp) && !mt_external_lock(mas->tree)) {
        spin_unlock(&mas->tree->lock);
        mas_alloc_nodes(mas, gfp);
        spin_lock(&mas->tree->lock);
    } else {
        mas_alloc_nodes(mas, gfp);
    }
    // A failed attempt with the caller's own flags ends the retries.
    if (mas_is_err(mas) || !mas_allocated(mas)) {
        mas_set_err(mas, -ENOMEM);
        return false;
    }
    mas_reset(mas);
    return true;
}

void *mas_store(maple_cursor *mas, void *entry)
{
    trace_ma_write("mas_store", mas, 0, entry);
    return mas_wr_store_entry(mas, entry);
}

int mas_store_gfp(maple_cursor *mas, void *entry, gfp_t gfp)
{
    trace_ma_write("mas_store_gfp", mas, 0, entry);
    const unsigned long index = mas->index, last = mas->last;
    do {
        mas->index = index;
        mas->last = last;
        mas_wr_store_entry(mas, entry);
    } while (mas_nomem(mas, gfp));
    const int err = mas_error(mas);
    mas_destroy(mas);
    return err;
}

int mas_preallocate(maple_cursor *mas, void *, gfp_t gfp)
{
    mas->flags &= static_cast<u8>(~MAPLE_CURSOR_PREALLOC);
    mas_node_count_gfp(mas, 1 + 3 * static_cast<int>(mt_height(mas->tree)), gfp);
    if (mas_is_err(mas)) {
        const int err = mas_error(mas);
        mas_reset(mas);
        mas_destroy(mas);
        mas_reset(mas);
        return err;
    }
    mas->flags |= MAPLE_CURSOR_PREALLOC;
    return 0;
}

void mas_store_prealloc(maple_cursor *mas, void *entry)
{
    trace_ma_write("mas_store_prealloc", mas, 0, entry);
    mas_wr_store_entry(mas, entry);
    MT_WARN_ON(mas_is_err(mas), "preallocated store ran out of nodes");
    mas_destroy(mas);
}

void *mas_erase(maple_cursor *mas)
{
    const unsigned long index = mas->index;
    void *entry = nullptr;
    do {
        mas->index = mas->last = index;
        mas_reset(mas);
        entry = mas_walk(mas);
        if (!entry)
            break;
        mas_reset(mas);
        mas_wr_store_entry(mas, nullptr);
    } while (mas_nomem(mas, GFP_KERNEL));
    mas_destroy(mas);
    return entry;
}

int mtree_store_range(maple_tree *mt, unsigned long index, unsigned long last, void *entry, gfp_t gfp)
{
    if (warn_once(mt_entry_is_internal_low(entry), "storing a reserved value"))
        return -EINVAL;
    if (index > last)
        return -EINVAL;
    MA_STATE(mas, mt, index, last);
    trace_ma_write("mtree_store_range", &mas, 0, entry);
    spin_guard g(&mt->lock);
    do {
        mas.index = index;
        mas.last = last;
        mas_wr_store_entry(&mas, entry);
    } while (mas_nomem(&mas, gfp));
    const int err = mas_error(&mas);
    mas_destroy(&mas);
    return err;
}

int mtree_store(maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
    return mtree_store_range(mt, index, index, entry, gfp);
}

int mtree_insert_range(maple_tree *mt, unsigned long first, unsigned long last, void *entry, gfp_t gfp)
{
    if (warn_once(mt_entry_is_internal_low(entry), "inserting a reserved value"))
        return -EINVAL;
    if (first > last)
        return -EINVAL;
    MA_STATE(mas, mt, first, last);
    spin_guard g(&mt->lock);
    do {
        mas_set_range(&mas, first, first);
        if (mas_find(&mas, last)) {
            mas_destroy(&mas);
            return -EEXIST;
        }
        if (!entry)
            break;
        mas_set_range(&mas, first, last);
        mas_wr_store_entry(&mas, entry);
    } while (mas_nomem(&mas, gfp));
    const int err = mas_error(&mas);
    mas_destroy(&mas);
    return err;
}

int mtree_insert(maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
    return mtree_insert_range(mt, index, index, entry, gfp);
}

void *mtree_erase(maple_tree *mt, unsigned long index)
{
    MA_STATE(mas, mt, index, index);
    trace_ma_op("mtree_erase", &mas);
    spin_guard g(&mt->lock);
    return mas_erase(&mas);
}

namespace {

int mtree_alloc_common(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                       unsigned long min, unsigned long max, gfp_t gfp, bool rev)
{
    MA_STATE(mas, mt, 0, 0);
    spin_guard g(&mt->lock);
    int ret;
    do {
        ret = mas_empty_area_common(&mas, min, max, size, rev);
        if (ret)
            break;
        mas_wr_store_entry(&mas, entry);
    } while (mas_nomem(&mas, gfp));
    if (!ret)
        ret = mas_error(&mas);
    if (!ret)
        *startp = mas.index;
    mas_destroy(&mas);
    return ret;
}

} // namespace

int mtree_alloc_range(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                      unsigned long min, unsigned long max, gfp_t gfp)
{
    if (!mt_is_alloc(mt))
        return -EINVAL;
    if (warn_once(mt_is_reserved(entry), "allocating a reserved value"))
        return -EINVAL;
    if (!size || max < size || max < min)
        return -EINVAL;
    return mtree_alloc_common(mt, startp, entry, size, min, max, gfp, false);
}

int mtree_alloc_rrange(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                       unsigned long min, unsigned long max, gfp_t gfp)
{
    if (!mt_is_alloc(mt))
        return -EINVAL;
    if (warn_once(mt_is_reserved(entry), "allocating a reserved value"))
        return -EINVAL;
    if (!size || min >= max || size - 1 > max)
        return -EINVAL;
    return mtree_alloc_common(mt, startp, entry, size, min, max, gfp, true);
}

void __mt_destroy(maple_tree *mt)
{
    void *root = mt->root;
    rcu_assign_pointer(mt->root, nullptr);
    if (xa_is_node(root))
        mt_destroy_walk(mte_safe_root(root), mt->flags, !mt_in_rcu(mt));
    mt->flags = 0;
}

void mtree_destroy(maple_tree *mt)
{
    spin_guard g(&mt->lock);
    __mt_destroy(mt);
}

// ---- structure checker ----

namespace {

struct validate_state {
    maple_tree *mt;
    int height;
    unsigned long nodes;
    const char *why;
};

int fail(validate_state *v, const char *why)
{
    if (!v->why)
        v->why = why;
    return -1;
}

int validate_node(validate_state *v, maple_node_ref ref, unsigned long min, unsigned long max, int depth,
                  maple_node *parent, u8 slot, unsigned long *max_gap)
{
    maple_node *node = mte_to_node(ref);
    const maple_type t = mte_node_type(ref);
    v->nodes++;
    if (!(ref & 4) || (ref & 3))
        return fail(v, "bad node reference");
    const unsigned long want = parent ? reinterpret_cast<unsigned long>(parent) | (static_cast<unsigned long>(slot) << 3) | 6
                                      : reinterpret_cast<unsigned long>(v->mt) | 1;
    if (node->parent != want)
        return fail(v, "bad parent word");
    const bool leaf = depth == v->height - 1;
    if (leaf != ma_is_leaf(t) || (leaf && t != maple_type::leaf_range))
        return fail(v, "leaf at the wrong depth");
    if (!leaf && t != mt_inner_type(v->mt))
        return fail(v, "wrong internal kind");
    const u8 end = ma_data_end(node, t, max);
    if (end >= slots_of(t))
        return fail(v, "end past the slots");
    if (parent && end + 1 <= min_slots_of(t))
        return fail(v, "node below its minimum fill");
    if (!parent && !leaf && end < 1)
        return fail(v, "internal root with one child");
    const unsigned long *pivots = ma_pivots(node, t);
    void **slots = ma_slots(node, t);
    unsigned long lower = min;
    unsigned long best = 0;
    for (u8 i = 0; i <= end; i++) {
        const unsigned long upper = i < end ? pivots[i] : max;
        if (i < end && (upper < lower || upper >= max))
            return fail(v, "pivots out of order");
        if (i == end && end < pivots_of(t) && pivots[i] != max)
            return fail(v, "last pivot differs from the node's max");
        if (leaf) {
            if (!slots[i]) {
                if (i && !slots[i - 1])
                    return fail(v, "adjacent NULL ranges");
                unsigned long size = upper - lower + 1;
                if (!size)
                    size = max_index;
                if (size > best)
                    best = size;
            }
        } else {
            const maple_node_ref child = reinterpret_cast<maple_node_ref>(slots[i]);
            if (!child)
                return fail(v, "missing child");
            unsigned long cgap = 0;
            if (validate_node(v, child, lower, upper, depth + 1, node, i, &cgap))
                return -1;
            if (t == maple_type::inner_gap_range && node->ma64.gap[i] != cgap)
                return fail(v, "gap differs from the child's largest gap");
            if (cgap > best)
                best = cgap;
        }
        lower = upper + 1;
    }
    if (t == maple_type::inner_gap_range) {
        u8 off = no_gap;
        unsigned long g = 0;
        for (int i = end; i >= 0; i--)
            if (node->ma64.gap[i] > g) {
                g = node->ma64.gap[i];
                off = static_cast<u8>(i);
            }
        if (ma_meta_gap(node, t) != off)
            return fail(v, "wrong largest-gap offset");
    }
    *max_gap = best;
    return 0;
}

} // namespace

int mt_validate(maple_tree *mt, const char **why)
{
    validate_state v{mt, static_cast<int>(mt_height(mt)), 0, nullptr};
    void *root = mt->root;
    int ret = 0;
    if (!xa_is_node(root)) {
        if (v.height != 0)
            ret = fail(&v, "height of a tree without nodes");
    } else {
        unsigned long gap;
        ret = validate_node(&v, mte_safe_root(root), 0, max_index, 0, nullptr, 0, &gap);
    }
    if (why)
        *why = v.why;
    return ret;
}

unsigned long mt_nr_nodes(maple_tree *mt)
{
    validate_state v{mt, static_cast<int>(mt_height(mt)), 0, nullptr};
    void *root = mt->root;
    if (xa_is_node(root)) {
        unsigned long gap;
        validate_node(&v, mte_safe_root(root), 0, max_index, 0, nullptr, 0, &gap);
    }
    return v.nodes;
}
