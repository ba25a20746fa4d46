// Maple tree writes: root handling, in-place and single-node stores, and the
// rebuild that splits, rebalances and replaces spanned subtrees.

#include "maple_tree_internal.h"

namespace maple {
namespace {

constexpr gfp_t wr_gfp = GFP_NOWAIT | __GFP_NOWARN;

// The nodes from the root down to the leaf that holds one index.
struct maple_path {
    maple_node_ref ref[max_height + 1];
    unsigned long min[max_height + 1];
    unsigned long max[max_height + 1];
    u8 offset[max_height + 1];
    int leaf;
};

// The oversized node a rebuild assembles one level in.
struct maple_work_node {
    unsigned long pivot[64];
    void *slot[64];
    unsigned long gap[64];
    int b_end;
    unsigned long min;
};

u8 node_end(maple_node_ref ref, unsigned long max)
{
    return ma_data_end(mte_to_node(ref), mte_node_type(ref), max);
}

unsigned long slot_lower(maple_node_ref ref, u8 offset, unsigned long min)
{
    return offset ? ma_pivots(mte_to_node(ref), mte_node_type(ref))[offset - 1] + 1 : min;
}

unsigned long slot_upper(maple_node_ref ref, u8 offset, unsigned long max)
{
    return ma_pivot_or_max(mte_to_node(ref), mte_node_type(ref), offset, max);
}

void *slot_at(maple_node_ref ref, u8 offset) { return ma_slots(mte_to_node(ref), mte_node_type(ref))[offset]; }

unsigned long gap_at(maple_node_ref ref, u8 offset)
{
    unsigned long *gaps = ma_gaps(mte_to_node(ref), mte_node_type(ref));
    return gaps ? gaps[offset] : 0;
}

// Descends from level `from` (whose offset is already set) to the leaf
// holding index; offsets below are those of index.
void path_descend(maple_path *p, int from, unsigned long index)
{
    for (int lvl = from;; lvl++) {
        const maple_node_ref ref = p->ref[lvl];
        const u8 end = node_end(ref, p->max[lvl]);
        u8 off = 0;
        const unsigned long *pivots = ma_pivots(mte_to_node(ref), mte_node_type(ref));
        while (off < end && pivots[off] < index)
            off++;
        p->offset[lvl] = off;
        if (mte_is_leaf(ref)) {
            p->leaf = lvl;
            return;
        }
        p->ref[lvl + 1] = reinterpret_cast<maple_node_ref>(slot_at(ref, off));
        p->min[lvl + 1] = slot_lower(ref, off, p->min[lvl]);
        p->max[lvl + 1] = slot_upper(ref, off, p->max[lvl]);
    }
}

void path_walk(maple_tree *mt, maple_path *p, unsigned long index)
{
    p->ref[0] = mte_safe_root(mt->root);
    p->min[0] = 0;
    p->max[0] = max_index;
    path_descend(p, 0, index);
}

void wn_push(maple_work_node *wn, void *entry, unsigned long pivot, unsigned long gap, bool merge_null)
{
    if (merge_null && !entry && wn->b_end >= 0 && !wn->slot[wn->b_end]) {
        wn->pivot[wn->b_end] = pivot;
        return;
    }
    wn->b_end++;
    wn->slot[wn->b_end] = entry;
    wn->pivot[wn->b_end] = pivot;
    wn->gap[wn->b_end] = gap;
}

// Appends slots [from, to] of a node.
void wn_copy(maple_work_node *wn, maple_node_ref ref, unsigned long max, int from, int to)
{
    const bool leaf = mte_is_leaf(ref);
    for (int i = from; i <= to; i++)
        wn_push(wn, slot_at(ref, static_cast<u8>(i)), slot_upper(ref, static_cast<u8>(i), max),
                gap_at(ref, static_cast<u8>(i)), leaf);
}

void wn_prepend_node(maple_work_node *wn, maple_node_ref ref, unsigned long min, unsigned long max)
{
    const int n = node_end(ref, max) + 1;
    for (int i = wn->b_end; i >= 0; i--) {
        wn->slot[i + n] = wn->slot[i];
        wn->pivot[i + n] = wn->pivot[i];
        wn->gap[i + n] = wn->gap[i];
    }
    for (int i = 0; i < n; i++) {
        wn->slot[i] = slot_at(ref, static_cast<u8>(i));
        wn->pivot[i] = slot_upper(ref, static_cast<u8>(i), max);
        wn->gap[i] = gap_at(ref, static_cast<u8>(i));
    }
    wn->b_end += n;
    wn->min = min;
}

// Writes entries [from, to] of a work node into a node of kind t.
void mab_mas_cp(const maple_work_node *wn, int from, int to, maple_node *node, maple_type t)
{
    unsigned long *pivots = ma_pivots(node, t);
    void **slots = ma_slots(node, t);
    unsigned long *gaps = ma_gaps(node, t);
    const u8 end = static_cast<u8>(to - from);
    for (int i = from; i <= to; i++) {
        const int j = i - from;
        slots[j] = wn->slot[i];
        if (j < pivots_of(t))
            pivots[j] = wn->pivot[i];
        if (gaps)
            gaps[j] = wn->gap[i];
    }
    if (gaps)
        ma_set_max_gap_meta(node, end);
    else if (end < slots_of(t) - 1)
        ma_set_meta(node, t, end, no_gap);
}

unsigned long node_max_gap(maple_node *node, maple_type t, unsigned long min, unsigned long max)
{
    if (ma_is_leaf(t))
        return mas_leaf_max_gap(node, t, min, max);
    if (t != maple_type::inner_gap_range)
        return 0;
    const u8 off = ma_meta_gap(node, t);
    return off == no_gap ? 0 : node->ma64.gap[off];
}

void adopt_children(maple_node *node, maple_type t, u8 end)
{
    if (ma_is_leaf(t))
        return;
    void **slots = ma_slots(node, t);
    for (u8 i = 0; i <= end; i++)
        mte_set_parent(mte_to_node(reinterpret_cast<maple_node_ref>(slots[i])), node, i);
}

void kill(maple_dead_list *dead, maple_node_ref ref)
{
    maple_node *node = mte_to_node(ref);
    if (!ma_dead_node(node))
        mas_dead_list_add(dead, node);
}

void collect_children(maple_dead_list *dead, maple_node_ref ref, int from, int to)
{
    for (int i = from; i <= to; i++)
        mt_collect_subtree(reinterpret_cast<maple_node_ref>(slot_at(ref, static_cast<u8>(i))), dead);
}

// Split points: parts of the work node of at most S entries each, none of
// them deficient, and (for leaves) not ending on a NULL range when that can
// be avoided.
int split_parts(const maple_work_node *wn, maple_type t, int *ends)
{
    const int count = wn->b_end + 1;
    const int S = slots_of(t);
    const int mn = min_slots_of(t);
    const int k = (count + S - 1) / S;
    int start = 0;
    for (int p = 0; p < k - 1; p++) {
        const int remaining = count - start;
        int end = start + remaining / (k - p) - 1;
        if (ma_is_leaf(t) && !wn->slot[end]) {
            // Either neighbour works when both parts stay within limits.
            const int rest = k - p - 1;
            auto ok = [&](int e) {
                const int size = e - start + 1, right = count - e - 1;
                return size > mn && size <= S && right > mn * rest && right <= S * rest;
            };
            if (ok(end + 1))
                end++;
            else if (ok(end - 1))
                end--;
        }
        ends[p] = end;
        start = end + 1;
    }
    ends[k - 1] = count - 1;
    return k;
}

struct rebuild {
    maple_cursor *mas;
    maple_tree *mt;
    maple_path *L, *R;
    maple_work_node wn;
    maple_dead_list dead;
};

bool pull_right(rebuild *rb, int j)
{
    maple_path *R = rb->R;
    int a = j - 1;
    while (a >= 0 && R->offset[a] >= node_end(R->ref[a], R->max[a]))
        a--;
    if (a < 0)
        return false;
    R->offset[a]++;
    for (int lvl = a + 1; lvl <= j; lvl++) {
        const maple_node_ref up = R->ref[lvl - 1];
        const u8 off = R->offset[lvl - 1];
        R->ref[lvl] = reinterpret_cast<maple_node_ref>(slot_at(up, off));
        R->min[lvl] = slot_lower(up, off, R->min[lvl - 1]);
        R->max[lvl] = slot_upper(up, off, R->max[lvl - 1]);
        R->offset[lvl] = 0;
    }
    const maple_node_ref n = R->ref[j];
    R->offset[j] = node_end(n, R->max[j]);
    wn_copy(&rb->wn, n, R->max[j], 0, R->offset[j]);
    kill(&rb->dead, n);
    return true;
}

bool pull_left(rebuild *rb, int j)
{
    maple_path *L = rb->L;
    int a = j - 1;
    while (a >= 0 && L->offset[a] == 0)
        a--;
    if (a < 0)
        return false;
    L->offset[a]--;
    for (int lvl = a + 1; lvl <= j; lvl++) {
        const maple_node_ref up = L->ref[lvl - 1];
        const u8 off = L->offset[lvl - 1];
        L->ref[lvl] = reinterpret_cast<maple_node_ref>(slot_at(up, off));
        L->min[lvl] = slot_lower(up, off, L->min[lvl - 1]);
        L->max[lvl] = slot_upper(up, off, L->max[lvl - 1]);
        L->offset[lvl] = node_end(L->ref[lvl], L->max[lvl]);
    }
    const maple_node_ref n = L->ref[j];
    L->offset[j] = 0;
    wn_prepend_node(&rb->wn, n, L->min[j], L->max[j]);
    kill(&rb->dead, n);
    return true;
}

void publish_root(maple_tree *mt, maple_node_ref ref, unsigned int height)
{
    maple_node *node = mte_to_node(ref);
    ma_set_root_parent(node, mt);
    mt_set_height(mt, height);
    rcu_assign_pointer(mt->root, mt_mk_root(ref));
}

void publish_in_parent(maple_tree *mt, maple_node_ref parent, u8 off, maple_node_ref ref, unsigned long gap)
{
    maple_node *p = mte_to_node(parent);
    const maple_type pt = mte_node_type(parent);
    mte_set_parent(mte_to_node(ref), p, off);
    __atomic_store_n(&ma_slots(p, pt)[off], reinterpret_cast<void *>(ref), __ATOMIC_RELEASE);
    if (mt_is_alloc(mt))
        mas_update_gap_from(mt, mte_to_node(ref), gap);
}

// Rebuilds from the leaf level up until the new nodes fit where the old
// ones were. The work node holds the new contents of the leaves from L's to
// R's.
void mas_spanning_rebuild(rebuild *rb)
{
    maple_tree *mt = rb->mt;
    maple_path *L = rb->L, *R = rb->R;
    maple_work_node *wn = &rb->wn;
    const int height = L->leaf + 1;
    trace_ma_op("mas_wr_spanning_store", rb->mas);
    for (int j = L->leaf;; j--) {
        const maple_type t = j == L->leaf ? maple_type::leaf_range : mt_inner_type(mt);
        if (j > 0 && wn->b_end + 1 <= min_slots_of(t))
            if (!pull_right(rb, j))
                pull_left(rb, j);
        int ends[4];
        const int k = split_parts(wn, t, ends);
        maple_node_ref made[4];
        unsigned long made_max[4], made_gap[4];
        int start = 0;
        for (int p = 0; p < k; p++) {
            maple_node *node = mas_pop_node(rb->mas);
            mab_mas_cp(wn, start, ends[p], node, t);
            adopt_children(node, t, static_cast<u8>(ends[p] - start));
            const unsigned long nmin = start ? wn->pivot[start - 1] + 1 : wn->min;
            made[p] = mt_mk_node(node, t);
            made_max[p] = wn->pivot[ends[p]];
            made_gap[p] = mt_is_alloc(mt) ? node_max_gap(node, t, nmin, made_max[p]) : 0;
            start = ends[p] + 1;
        }
        if (j == 0) {
            maple_node_ref top = made[0];
            int new_height = height;
            if (k > 1) {
                const maple_type it = mt_inner_type(mt);
                maple_node *root = mas_pop_node(rb->mas);
                maple_work_node *top_wn = wn;
                top_wn->b_end = -1;
                for (int p = 0; p < k; p++)
                    wn_push(top_wn, reinterpret_cast<void *>(made[p]), made_max[p], made_gap[p], false);
                mab_mas_cp(top_wn, 0, k - 1, root, it);
                adopt_children(root, it, static_cast<u8>(k - 1));
                top = mt_mk_node(root, it);
                new_height++;
            }
            // An internal root with one child hands the root to that child.
            while (!mte_is_leaf(top) && node_end(top, max_index) == 0) {
                maple_node *old = mte_to_node(top);
                top = reinterpret_cast<maple_node_ref>(slot_at(top, 0));
                mt_free_node_now(old);
                new_height--;
            }
            publish_root(mt, top, static_cast<unsigned int>(new_height));
            break;
        }
        if (k == 1 && L->ref[j] == R->ref[j] && wn->b_end + 1 > min_slots_of(t)) {
            publish_in_parent(mt, L->ref[j - 1], L->offset[j - 1], made[0], made_gap[0]);
            break;
        }
        // One level up: the parents' entries around the replaced span,
        // with the new nodes in its place.
        const maple_node_ref pl = L->ref[j - 1], pr = R->ref[j - 1];
        const u8 lo = L->offset[j - 1], ro = R->offset[j - 1];
        const u8 pr_end = node_end(pr, R->max[j - 1]);
        wn->b_end = -1;
        wn->min = L->min[j - 1];
        wn_copy(wn, pl, L->max[j - 1], 0, lo - 1);
        for (int p = 0; p < k; p++)
            wn_push(wn, reinterpret_cast<void *>(made[p]), made_max[p], made_gap[p], false);
        wn_copy(wn, pr, R->max[j - 1], ro + 1, pr_end);
        if (pl == pr) {
            collect_children(&rb->dead, pl, lo + 1, ro - 1);
        } else {
            collect_children(&rb->dead, pl, lo + 1, node_end(pl, L->max[j - 1]));
            collect_children(&rb->dead, pr, 0, ro - 1);
        }
        kill(&rb->dead, pl);
        kill(&rb->dead, pr);
    }
}

void mas_new_root(maple_cursor *mas, void *entry)
{
    maple_tree *mt = mas->tree;
    void *old = mt->root;
    if (entry) {
        maple_node *node = mas_pop_node(mas);
        node->mr64.slot[0] = entry;
        node->mr64.pivot[0] = mas->last;
        ma_set_meta(node, maple_type::leaf_range, 0, no_gap);
        publish_root(mt, mt_mk_node(node, maple_type::leaf_range), 1);
    } else {
        mt_set_height(mt, 0);
        rcu_assign_pointer(mt->root, nullptr);
    }
    if (xa_is_node(old))
        mt_destroy_walk(mte_safe_root(old), mt->flags, false);
}

void *mas_root_store(maple_cursor *mas, void *entry)
{
    maple_tree *mt = mas->tree;
    void *root = mt->root;
    void *old = mas->index == 0 ? root : nullptr;
    if (!entry) {
        if (mas->index == 0 && root)
            rcu_assign_pointer(mt->root, nullptr);
        return old;
    }
    if (mas->index == 0 && mas->last == 0 && !xa_is_node(entry)) {
        rcu_assign_pointer(mt->root, entry);
        return old;
    }
    // Root expansion into a leaf root.
    mas_node_count_gfp(mas, 1, wr_gfp);
    if (mas_is_err(mas))
        return nullptr;
    maple_work_node wn;
    wn.b_end = -1;
    wn.min = 0;
    if (mas->index > 0) {
        if (root) {
            wn_push(&wn, root, 0, 0, false);
            if (mas->index >= 2)
                wn_push(&wn, nullptr, mas->index - 1, 0, false);
        } else {
            wn_push(&wn, nullptr, mas->index - 1, 0, false);
        }
    }
    wn_push(&wn, entry, mas->last, 0, false);
    if (mas->last < max_index)
        wn_push(&wn, nullptr, max_index, 0, false);
    maple_node *node = mas_pop_node(mas);
    mab_mas_cp(&wn, 0, wn.b_end, node, maple_type::leaf_range);
    publish_root(mt, mt_mk_node(node, maple_type::leaf_range), 1);
    return old;
}

// Builds the new contents of the leaves from L's to R's with [index, last]
// holding entry; NULL ranges that touch are merged.
void *mas_store_b_node(maple_cursor *mas, maple_path *L, maple_path *R, maple_work_node *wn, void *entry)
{
    const maple_node_ref lref = L->ref[L->leaf];
    const unsigned long lmin = L->min[L->leaf], lmax = L->max[L->leaf];
    const u8 lend = node_end(lref, lmax);
    void *content = slot_at(lref, L->offset[L->leaf]);
    wn->b_end = -1;
    wn->min = lmin;
    for (u8 i = 0; i <= lend; i++) {
        const unsigned long upper = slot_upper(lref, i, lmax);
        if (upper >= mas->index) {
            if (slot_lower(lref, i, lmin) < mas->index)
                wn_push(wn, slot_at(lref, i), mas->index - 1, 0, true);
            break;
        }
        wn_push(wn, slot_at(lref, i), upper, 0, true);
    }
    wn_push(wn, entry, mas->last, 0, true);
    if (mas->last != max_index) {
        const maple_node_ref rref = R->ref[R->leaf];
        const unsigned long rmax = R->max[R->leaf];
        const u8 rend = node_end(rref, rmax);
        for (u8 i = 0; i <= rend; i++) {
            const unsigned long upper = slot_upper(rref, i, rmax);
            if (upper > mas->last)
                wn_push(wn, slot_at(rref, i), upper, 0, true);
        }
    }
    return content;
}

// The new leaf fits where the old one was.
void mas_wr_node_store(maple_cursor *mas, maple_path *L, maple_work_node *wn)
{
    maple_tree *mt = mas->tree;
    const int lvl = L->leaf;
    const maple_node_ref ref = L->ref[lvl];
    maple_node *old = mte_to_node(ref);
    const maple_type t = maple_type::leaf_range;
    trace_ma_write("mas_wr_node_store", mas, 0, nullptr);
    if (mt_in_rcu(mt)) {
        maple_node *node = mas_pop_node(mas);
        mab_mas_cp(wn, 0, wn->b_end, node, t);
        const maple_node_ref nref = mt_mk_node(node, t);
        maple_dead_list dead;
        mas_dead_list_add(&dead, old);
        if (lvl == 0) {
            publish_root(mt, nref, 1);
        } else {
            const unsigned long gap = mt_is_alloc(mt) ? mas_leaf_max_gap(node, t, L->min[lvl], L->max[lvl]) : 0;
            publish_in_parent(mt, L->ref[lvl - 1], L->offset[lvl - 1], nref, gap);
        }
        mas_dead_list_free(&dead, true);
        return;
    }
    maple_node scratch;
    __builtin_memset(&scratch, 0, sizeof(scratch));
    mab_mas_cp(wn, 0, wn->b_end, &scratch, t);
    scratch.parent = old->parent;
    __builtin_memcpy(old, &scratch, sizeof(scratch));
    if (mt_is_alloc(mt) && lvl > 0)
        mas_update_gap_from(mt, old, mas_leaf_max_gap(old, t, L->min[lvl], L->max[lvl]));
}

} // namespace

void *mas_wr_store_entry(maple_cursor *mas, void *entry)
{
    maple_tree *mt = mas->tree;
    if (!xa_is_node(mt->root)) {
        void *old = mas_root_store(mas, entry);
        if (!mas_is_err(mas))
            mas_reset(mas);
        return old;
    }
    maple_path L;
    path_walk(mt, &L, mas->index);
    const int lvl = L.leaf;
    const maple_node_ref leaf = L.ref[lvl];
    const u8 off = L.offset[lvl];
    void *content = slot_at(leaf, off);
    const unsigned long r_min = slot_lower(leaf, off, L.min[lvl]);
    const unsigned long r_max = slot_upper(leaf, off, L.max[lvl]);
    // Exact fit: one slot changes, which readers may see either way.
    if (entry && r_min == mas->index && r_max == mas->last) {
        __atomic_store_n(&ma_slots(mte_to_node(leaf), mte_node_type(leaf))[off], entry, __ATOMIC_RELEASE);
        if (!content && mt_is_alloc(mt) && lvl > 0) {
            maple_node *node = mte_to_node(leaf);
            mas_update_gap_from(mt, node, mas_leaf_max_gap(node, maple_type::leaf_range, L.min[lvl], L.max[lvl]));
        }
        mas_reset(mas);
        return content;
    }
    if (mas->index == 0 && mas->last == max_index) {
        if (entry)
            mas_node_count_gfp(mas, 1, wr_gfp);
        if (mas_is_err(mas))
            return nullptr;
        mas_new_root(mas, entry);
        mas_reset(mas);
        return content;
    }
    maple_path R;
    const bool same = mas->last < L.max[lvl] || (mas->last == L.max[lvl] && (entry || mas->last == max_index));
    if (same)
        R = L;
    else
        path_walk(mt, &R, mas->last == max_index ? mas->last : mas->last + 1);
    rebuild rb;
    rb.mas = mas;
    rb.mt = mt;
    rb.L = &L;
    rb.R = &R;
    mas_store_b_node(mas, &L, &R, &rb.wn, entry);
    maple_work_node *wn = &rb.wn;
    if (wn->b_end == 0 && !wn->slot[0] && wn->min == 0 && R.max[R.leaf] == max_index) {
        mas_new_root(mas, nullptr);
        mas_reset(mas);
        return content;
    }
    const int count = wn->b_end + 1;
    const maple_type t = maple_type::leaf_range;
    if (leaf == R.ref[R.leaf] && count <= slots_of(t) && (count > min_slots_of(t) || lvl == 0)) {
        if (mt_in_rcu(mt))
            mas_node_count_gfp(mas, 1, wr_gfp);
        if (mas_is_err(mas))
            return nullptr;
        mas_wr_node_store(mas, &L, wn);
        mas_reset(mas);
        return content;
    }
    trace_ma_write("mas_wr_bnode", mas, 0, nullptr);
    mas_node_count_gfp(mas, 1 + 3 * (lvl + 1), wr_gfp);
    if (mas_is_err(mas))
        return nullptr;
    kill(&rb.dead, leaf);
    kill(&rb.dead, R.ref[R.leaf]);
    mas_spanning_rebuild(&rb);
    mas_dead_list_free(&rb.dead, mt_in_rcu(mt));
    mas_reset(mas);
    return content;
}

} // namespace maple
