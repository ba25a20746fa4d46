// Associative arrays: lock-free readers, edits prepared in full and then
// published by ordered stores, old metadata freed after a grace period.

#include <kovra/assoc_array.h>
#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/slab.h>
#include <kovra/string.h>

namespace {

constexpr u8 SEGMENT_META = 0xff;
// A node whose branch holds at most this many leaves (before a deletion) can
// be folded into a single node once one leaf is gone.
constexpr unsigned long COLLAPSE_LIMIT = ASSOC_ARRAY_FAN_OUT + 1;

unsigned int key_words(unsigned int level)
{
    return DIV_ROUND_UP(level, ASSOC_ARRAY_KEY_CHUNK_SIZE);
}

size_t shortcut_size(unsigned int keylen)
{
    return sizeof(aa_shortcut) + keylen * sizeof(unsigned long);
}

aa_shortcut *alloc_shortcut(unsigned int skip_to_level)
{
    return static_cast<aa_shortcut *>(kzalloc(shortcut_size(key_words(skip_to_level)), GFP_KERNEL));
}

aa_node *alloc_node()
{
    return static_cast<aa_node *>(kzalloc(sizeof(aa_node), GFP_KERNEL));
}

void free_meta(assoc_array_ptr *ptr)
{
    if (assoc_array_ptr_is_shortcut(ptr))
        kfree(assoc_array_ptr_to_shortcut(ptr));
    else
        kfree(assoc_array_ptr_to_node(ptr));
}

// Walks compare shortcut keys word by word, so every bit at or above the
// skip level must be zero.
void clear_key_from(unsigned long *key, unsigned int keylen, unsigned int level)
{
    for (unsigned int i = level / ASSOC_ARRAY_KEY_CHUNK_SIZE; i < keylen; i++) {
        const unsigned int base = i * ASSOC_ARRAY_KEY_CHUNK_SIZE;
        key[i] = level > base ? key[i] & ~(~0UL << (level - base)) : 0;
    }
}

unsigned int segment_at(unsigned long chunk, int level)
{
    return (chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

// The word that points at a metadata block: the root, a node slot, or the
// next-node pointer of a shortcut.
assoc_array_ptr **parent_link(assoc_array *array, assoc_array_ptr *back_pointer, unsigned int slot)
{
    if (!back_pointer)
        return &array->root;
    if (assoc_array_ptr_is_node(back_pointer))
        return &assoc_array_ptr_to_node(back_pointer)->slots[slot];
    return &assoc_array_ptr_to_shortcut(back_pointer)->next_node;
}

// ---------------------------------------------------------------------------
// Walking and iteration (RCU readers)

enum class walk_status { empty, terminal_node, wrong_shortcut };

struct walk_result {
    struct {
        aa_node *node;
        int level;
        int slot;
    } terminal_node;
    struct {
        aa_shortcut *shortcut;
        int level;
        int sc_level;
        unsigned long dissimilarity;
    } wrong_shortcut;
};

// Compares the key with a shortcut's key from sc_level up to the skip level.
// `chunk` holds the key chunk containing `level`. Returns the differing bits
// (relative to the chunk holding *sc_level_out) or 0.
unsigned long shortcut_mismatch(const aa_shortcut *shortcut, const assoc_array_callbacks *ops,
                                const void *index_key, int level, unsigned long chunk,
                                int *sc_level_out)
{
    const int skip_to = shortcut->skip_to_level;
    int sc_level = level + ASSOC_ARRAY_LEVEL_STEP;
    BUG_ON(sc_level > skip_to);
    do {
        if ((sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
            chunk = ops->get_key_chunk(index_key, sc_level);
        unsigned long dissimilarity = chunk ^ shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
        const int chunk_end = (sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK) + ASSOC_ARRAY_KEY_CHUNK_SIZE;
        int next;
        if (chunk_end >= skip_to) {
            // Only the bits below the skip level belong to the shortcut.
            if (skip_to & ASSOC_ARRAY_KEY_CHUNK_MASK)
                dissimilarity &= ~(~0UL << (skip_to & ASSOC_ARRAY_KEY_CHUNK_MASK));
            next = skip_to;
        } else {
            next = chunk_end;
        }
        if (dissimilarity) {
            *sc_level_out = sc_level;
            return dissimilarity;
        }
        sc_level = next;
    } while (sc_level < skip_to);
    return 0;
}

walk_status assoc_array_walk(const assoc_array *array, const assoc_array_callbacks *ops,
                             const void *index_key, walk_result *result)
{
    assoc_array_ptr *cursor = rcu_dereference(array->root);
    if (!cursor)
        return walk_status::empty;

    int level = 0;
    unsigned long chunk = ops->get_key_chunk(index_key, level);
    for (;;) {
        if (assoc_array_ptr_is_shortcut(cursor)) {
            aa_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
            int sc_level;
            const unsigned long dissimilarity =
                shortcut_mismatch(shortcut, ops, index_key, level, chunk, &sc_level);
            if (dissimilarity) {
                result->wrong_shortcut.shortcut = shortcut;
                result->wrong_shortcut.level = level;
                result->wrong_shortcut.sc_level = sc_level;
                result->wrong_shortcut.dissimilarity = dissimilarity;
                return walk_status::wrong_shortcut;
            }
            level = shortcut->skip_to_level;
            chunk = ops->get_key_chunk(index_key, level);
            cursor = rcu_dereference(shortcut->next_node);
        }

        aa_node *node = assoc_array_ptr_to_node(cursor);
        const int slot = segment_at(chunk, level);
        assoc_array_ptr *ptr = rcu_dereference(node->slots[slot]);
        if (!ptr || assoc_array_ptr_is_leaf(ptr)) {
            result->terminal_node.node = node;
            result->terminal_node.level = level;
            result->terminal_node.slot = slot;
            return walk_status::terminal_node;
        }
        cursor = ptr;
        if (assoc_array_ptr_is_node(ptr)) {
            level += ASSOC_ARRAY_LEVEL_STEP;
            if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
                chunk = ops->get_key_chunk(index_key, level);
        }
    }
}

// Depth first below `root`, leaves of a node before its subtrees. Ascending
// goes by back pointers, so a reader racing an edit may come back to a
// replacement node: it carries on after the slot it came from and may see a
// leaf twice, but never a half-built block.
int subtree_iterate(const assoc_array_ptr *root, const assoc_array_ptr *stop,
                    int (*iterator)(const void *object, void *iterator_data), void *iterator_data)
{
    const assoc_array_ptr *cursor = root;
    for (;;) {
        if (assoc_array_ptr_is_shortcut(cursor))
            cursor = rcu_dereference(assoc_array_ptr_to_shortcut(cursor)->next_node);
        const aa_node *node = assoc_array_ptr_to_node(cursor);

        unsigned long seen = 0;
        for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
            const assoc_array_ptr *ptr = rcu_dereference(node->slots[slot]);
            seen |= (unsigned long)ptr;
            if (ptr && assoc_array_ptr_is_leaf(ptr)) {
                const int ret = iterator(assoc_array_ptr_to_leaf(ptr), iterator_data);
                if (ret)
                    return ret;
            }
        }

        int slot = (seen & ASSOC_ARRAY_PTR_META_TYPE) ? 0 : ASSOC_ARRAY_FAN_OUT;
        for (;;) {
            const assoc_array_ptr *next = nullptr;
            for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
                const assoc_array_ptr *ptr = rcu_dereference(node->slots[slot]);
                if (assoc_array_ptr_is_meta(ptr)) {
                    next = ptr;
                    break;
                }
            }
            if (next) {
                cursor = next;
                break;
            }

            const assoc_array_ptr *parent = rcu_dereference(node->back_pointer);
            slot = __atomic_load_n(&node->parent_slot, __ATOMIC_RELAXED);
            if (parent == stop)
                return 0;
            if (assoc_array_ptr_is_shortcut(parent)) {
                const aa_shortcut *shortcut = assoc_array_ptr_to_shortcut(parent);
                parent = rcu_dereference(shortcut->back_pointer);
                slot = __atomic_load_n(&shortcut->parent_slot, __ATOMIC_RELAXED);
                if (parent == stop)
                    return 0;
            }
            node = assoc_array_ptr_to_node(parent);
            slot++;
        }
    }
}

// ---------------------------------------------------------------------------
// Tear-down

// Frees a detached subtree (its top's back pointer is none), checking the
// links on the way: a mismatch means the tree is corrupt.
void assoc_array_destroy_subtree(assoc_array_ptr *root, const assoc_array_callbacks *ops)
{
    if (!root)
        return;

    assoc_array_ptr *cursor = root;  // the block being entered
    assoc_array_ptr *parent = nullptr;
    int expected_slot = -1;          // unknown for the top
    assoc_array_ptr *child;          // the block just freed, as its parent links it
    aa_node *node;
    int slot;

descend:
    child = cursor;
    if (assoc_array_ptr_is_shortcut(cursor)) {
        aa_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
        BUG_ON(shortcut->back_pointer != parent);
        BUG_ON(expected_slot >= 0 && shortcut->parent_slot != (u32)expected_slot);
        if (!shortcut->next_node) {
            // Only a partly built copy has a shortcut leading nowhere.
            slot = shortcut->parent_slot;
            parent = shortcut->back_pointer;
            kfree(shortcut);
            goto ascended;
        }
        parent = cursor;
        cursor = shortcut->next_node;
        expected_slot = 0;
    }
    node = assoc_array_ptr_to_node(cursor);
    BUG_ON(node->back_pointer != parent);
    BUG_ON(expected_slot >= 0 && node->parent_slot != expected_slot);
    slot = 0;

scan:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_meta(ptr)) {
            parent = assoc_array_node_to_ptr(node);
            cursor = ptr;
            expected_slot = slot;
            goto descend;
        }
        if (ops)
            ops->free_object(assoc_array_ptr_to_leaf(ptr));
    }

    child = assoc_array_node_to_ptr(node);
    parent = node->back_pointer;
    slot = node->parent_slot;
    kfree(node);
    if (parent && assoc_array_ptr_is_shortcut(parent)) {
        aa_shortcut *shortcut = assoc_array_ptr_to_shortcut(parent);
        child = parent;
        slot = shortcut->parent_slot;
        parent = shortcut->back_pointer;
        kfree(shortcut);
    }

ascended:
    if (!parent)
        return;
    BUG_ON(!assoc_array_ptr_is_node(parent));
    node = assoc_array_ptr_to_node(parent);
    BUG_ON(slot >= ASSOC_ARRAY_FAN_OUT || node->slots[slot] != child);
    slot++;
    goto scan;
}

// ---------------------------------------------------------------------------
// Insertion

bool insert_in_empty_tree(aa_edit *edit)
{
    aa_node *node = alloc_node();
    if (!node)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(node);
    edit->leaf_p = &node->slots[0];
    edit->adjust_count_on = node;
    edit->set[0].ptr = &edit->array->root;
    edit->set[0].to = assoc_array_node_to_ptr(node);
    return true;
}

void fill_segment_cache(aa_edit *edit, const aa_node *node, const void *index_key, int level)
{
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (assoc_array_ptr_is_meta(ptr))
            edit->segment_cache[i] = SEGMENT_META;
        else
            edit->segment_cache[i] = segment_at(
                edit->ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level), level);
    }
    edit->segment_cache[ASSOC_ARRAY_FAN_OUT] =
        segment_at(edit->ops->get_key_chunk(index_key, level), level);
}

// Spreads a full node and the new leaf over node X, which replaces it, and
// node Y, which X holds in the slot value that at least two leaves share.
// The caller has linked X into the tree and filled the segment cache.
void split_node(aa_edit *edit, aa_node *node, aa_node *new_n0, aa_node *new_n1)
{
    const u8 *cache = edit->segment_cache;
    int shared = -1;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT && shared < 0; i++) {
        if (cache[i] == SEGMENT_META)
            continue;
        for (int j = i + 1; j <= ASSOC_ARRAY_FAN_OUT; j++) {
            if (cache[j] == cache[i]) {
                shared = cache[i];
                break;
            }
        }
    }
    // Leaves never share a slot value with a metadata slot of their node,
    // so N leaf slots hold N + 1 leaves over at most N values.
    BUG_ON(shared < 0 || shared >= ASSOC_ARRAY_FAN_OUT);

    new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
    new_n1->nr_leaves_on_branch = 0;
    new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);
    new_n1->parent_slot = shared;

    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        if (assoc_array_ptr_is_meta(node->slots[i]))
            new_n0->slots[i] = node->slots[i];
    BUG_ON(new_n0->slots[shared]);
    new_n0->slots[shared] = assoc_array_node_to_ptr(new_n1);

    int free_slot = -1;
    int next_slot = 0;
    auto take_free_slot = [&]() {
        do
            free_slot++;
        while (new_n0->slots[free_slot]);
        BUG_ON(free_slot >= ASSOC_ARRAY_FAN_OUT);
        return free_slot;
    };
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        if (cache[i] == SEGMENT_META)
            continue;
        if (cache[i] == shared) {
            new_n1->slots[next_slot++] = node->slots[i];
            new_n1->nr_leaves_on_branch++;
        } else {
            new_n0->slots[take_free_slot()] = node->slots[i];
        }
    }
    if (cache[ASSOC_ARRAY_FAN_OUT] == shared) {
        edit->leaf_p = &new_n1->slots[next_slot++];
        edit->adjust_count_on = new_n1;
    } else {
        edit->leaf_p = &new_n0->slots[take_free_slot()];
        edit->adjust_count_on = new_n0;
    }
    BUG_ON(next_slot < 2);

    edit->set_backpointers_to = assoc_array_node_to_ptr(new_n0);
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        if (cache[i] != SEGMENT_META)
            continue;
        assoc_array_ptr *ptr = node->slots[i];
        if (assoc_array_ptr_is_node(ptr))
            edit->set_backpointers[i] = &assoc_array_ptr_to_node(ptr)->back_pointer;
        else
            edit->set_backpointers[i] = &assoc_array_ptr_to_shortcut(ptr)->back_pointer;
    }
    edit->excised_meta[0] = assoc_array_node_to_ptr(node);
}

// Every leaf of the node and the new one agree on this level: skip the bits
// they all share with a shortcut, then split at the first level that tells
// them apart.
bool insert_cluster(aa_edit *edit, const void *index_key, aa_node *node, int level,
                    aa_node *new_n0, aa_node *new_n1)
{
    int diff = INT_MAX;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        const int x = edit->ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
        if (x < diff)
            diff = x;
    }
    BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);

    const unsigned int skip_to = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
    aa_shortcut *new_s0 = alloc_shortcut(skip_to);
    if (!new_s0)
        return false;
    edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s0);

    // A shortcut never leads to another: when the node sits behind one, the
    // new shortcut (whose key carries the whole prefix) replaces both.
    assoc_array_ptr *above = node->back_pointer;
    unsigned int above_slot = node->parent_slot;
    const bool merge = above && assoc_array_ptr_is_shortcut(above);
    if (merge) {
        const aa_shortcut *old_s = assoc_array_ptr_to_shortcut(above);
        above = old_s->back_pointer;
        above_slot = old_s->parent_slot;
    }
    new_s0->back_pointer = above;
    new_s0->parent_slot = above ? above_slot : 0;
    new_s0->next_node = assoc_array_node_to_ptr(new_n0);
    new_s0->skip_to_level = skip_to;
    const unsigned int keylen = key_words(skip_to);
    for (unsigned int i = 0; i < keylen; i++)
        new_s0->index_key[i] = edit->ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
    clear_key_from(new_s0->index_key, keylen, skip_to);

    new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
    new_n0->parent_slot = 0;
    edit->set[0].ptr = parent_link(edit->array, above, above_slot);
    edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);

    fill_segment_cache(edit, node, index_key, skip_to);
    split_node(edit, node, new_n0, new_n1);
    if (merge) {
        // The old shortcut and the node (which holds only leaves) go
        // together; the leaves live on in the new nodes.
        edit->excised_meta[0] = nullptr;
        edit->excised_subtree = node->back_pointer;
    }
    return true;
}

bool insert_into_terminal_node(aa_edit *edit, const void *index_key, const walk_result *result)
{
    aa_node *node = result->terminal_node.node;
    const int level = result->terminal_node.level;

    int free_slot = -1;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (!ptr) {
            free_slot = i;
            continue;
        }
        if (assoc_array_ptr_is_leaf(ptr) &&
            edit->ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
            edit->dead_leaf = ptr;
            edit->leaf_p = &node->slots[i];
            edit->adjust_count_by = 0;
            return true;
        }
    }
    if (free_slot >= 0) {
        edit->leaf_p = &node->slots[free_slot];
        edit->adjust_count_on = node;
        return true;
    }

    aa_node *new_n0 = alloc_node();
    if (!new_n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
    aa_node *new_n1 = alloc_node();
    if (!new_n1)
        return false;
    edit->new_meta[1] = assoc_array_node_to_ptr(new_n1);

    fill_segment_cache(edit, node, index_key, level);
    bool all_cluster = true;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        if (edit->segment_cache[i] != edit->segment_cache[ASSOC_ARRAY_FAN_OUT])
            all_cluster = false;
    if (all_cluster)
        return insert_cluster(edit, index_key, node, level, new_n0, new_n1);

    new_n0->back_pointer = node->back_pointer;
    new_n0->parent_slot = node->parent_slot;
    edit->set[0].ptr = parent_link(edit->array, node->back_pointer, node->parent_slot);
    edit->set[0].to = assoc_array_node_to_ptr(new_n0);
    split_node(edit, node, new_n0, new_n1);
    return true;
}

// The key leaves a shortcut part way: put a node at the first differing
// level, with the rest of the old shortcut on one side and the leaf on the
// other. Zero-length pieces of shortcut are left out.
bool insert_mid_shortcut(aa_edit *edit, const walk_result *result)
{
    aa_shortcut *shortcut = result->wrong_shortcut.shortcut;
    const int level = result->wrong_shortcut.level;
    const int sc_level = result->wrong_shortcut.sc_level;
    const int diff = (__builtin_ctzl(result->wrong_shortcut.dissimilarity) & ~ASSOC_ARRAY_LEVEL_STEP_MASK) +
                     (sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK);
    // A shortcut in a node slot covers the key from the level after that
    // node's; the root shortcut has no node above it and covers it from bit 0.
    const int start = shortcut->back_pointer ? level + ASSOC_ARRAY_LEVEL_STEP : 0;
    BUG_ON(diff < start || diff >= (int)shortcut->skip_to_level);
    BUG_ON(shortcut->back_pointer && !assoc_array_ptr_is_node(shortcut->back_pointer));

    edit->set[0].ptr = parent_link(edit->array, shortcut->back_pointer, shortcut->parent_slot);
    edit->excised_meta[0] = assoc_array_shortcut_to_ptr(shortcut);

    aa_node *new_n0 = alloc_node();
    if (!new_n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
    edit->adjust_count_on = new_n0;

    if (diff > start) {
        aa_shortcut *new_s0 = alloc_shortcut(diff);
        if (!new_s0)
            return false;
        edit->new_meta[1] = assoc_array_shortcut_to_ptr(new_s0);
        new_s0->back_pointer = shortcut->back_pointer;
        new_s0->parent_slot = shortcut->parent_slot;
        new_s0->next_node = assoc_array_node_to_ptr(new_n0);
        new_s0->skip_to_level = diff;
        const unsigned int keylen = key_words(diff);
        memcpy(new_s0->index_key, shortcut->index_key, keylen * sizeof(unsigned long));
        clear_key_from(new_s0->index_key, keylen, diff);
        new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
        new_n0->parent_slot = 0;
        edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
    } else {
        new_n0->back_pointer = shortcut->back_pointer;
        new_n0->parent_slot = shortcut->parent_slot;
        edit->set[0].to = assoc_array_node_to_ptr(new_n0);
    }

    aa_node *side = assoc_array_ptr_to_node(shortcut->next_node);
    new_n0->nr_leaves_on_branch = side->nr_leaves_on_branch;
    const int sc_slot = segment_at(shortcut->index_key[diff >> ASSOC_ARRAY_KEY_CHUNK_SHIFT], diff);

    if (diff + ASSOC_ARRAY_LEVEL_STEP < (int)shortcut->skip_to_level) {
        aa_shortcut *new_s1 = alloc_shortcut(shortcut->skip_to_level);
        if (!new_s1)
            return false;
        edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s1);
        new_s1->back_pointer = assoc_array_node_to_ptr(new_n0);
        new_s1->parent_slot = sc_slot;
        new_s1->next_node = shortcut->next_node;
        new_s1->skip_to_level = shortcut->skip_to_level;
        memcpy(new_s1->index_key, shortcut->index_key,
               key_words(shortcut->skip_to_level) * sizeof(unsigned long));
        new_n0->slots[sc_slot] = assoc_array_shortcut_to_ptr(new_s1);
        edit->set_backpointers_to = assoc_array_shortcut_to_ptr(new_s1);
    } else {
        // The node below keeps its identity: its slot number changes before
        // its back pointer, and the old shortcut never looks at the number.
        new_n0->slots[sc_slot] = shortcut->next_node;
        edit->set_parent_slot[0].p = &side->parent_slot;
        edit->set_parent_slot[0].to = sc_slot;
        edit->set_backpointers_to = assoc_array_node_to_ptr(new_n0);
    }
    edit->set_backpointers[0] = &side->back_pointer;
    edit->leaf_p = &new_n0->slots[sc_slot == 0 ? 1 : 0];
    return true;
}

aa_edit *new_edit(assoc_array *array, const assoc_array_callbacks *ops)
{
    aa_edit *edit = static_cast<aa_edit *>(kzalloc(sizeof(aa_edit), GFP_KERNEL));
    if (edit) {
        edit->array = array;
        edit->ops = ops;
    }
    return edit;
}

// ---------------------------------------------------------------------------
// Deletion

struct collapse_state {
    aa_node *node;
    const void *skip_leaf;
    int slot;
};

int collapse_leaf(const void *leaf, void *data)
{
    auto *collapse = static_cast<collapse_state *>(data);
    if (leaf == collapse->skip_leaf)
        return 0;
    BUG_ON(collapse->slot >= ASSOC_ARRAY_FAN_OUT);
    collapse->node->slots[collapse->slot++] = assoc_array_leaf_to_ptr(leaf);
    return 0;
}

// The subtree rooted at `top` is about to hold at most 16 leaves: prepare a
// single node holding them all to take its place.
bool delete_collapse(aa_edit *edit, aa_node *top)
{
    aa_node *new_n0 = alloc_node();
    if (!new_n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
    new_n0->back_pointer = top->back_pointer;
    new_n0->parent_slot = top->parent_slot;
    new_n0->nr_leaves_on_branch = top->nr_leaves_on_branch;
    edit->adjust_count_on = new_n0;

    collapse_state collapse = {new_n0, assoc_array_ptr_to_leaf(edit->dead_leaf), 0};
    subtree_iterate(assoc_array_node_to_ptr(top), top->back_pointer, collapse_leaf, &collapse);
    BUG_ON((unsigned long)collapse.slot != new_n0->nr_leaves_on_branch - 1);

    edit->set[1].ptr = parent_link(edit->array, top->back_pointer, top->parent_slot);
    edit->set[1].to = assoc_array_node_to_ptr(new_n0);
    edit->excised_subtree = assoc_array_node_to_ptr(top);
    return true;
}

// ---------------------------------------------------------------------------
// Garbage collection

// Folds children of a freshly copied node into it where their leaves fit,
// recomputing its branch count. Returns the number of free slots.
int gc_compact(aa_node *n)
{
    int nr_free;
    bool retained;
    do {
        n->nr_leaves_on_branch = 0;
        nr_free = 0;
        for (assoc_array_ptr *ptr : n->slots) {
            if (!ptr)
                nr_free++;
            else if (assoc_array_ptr_is_leaf(ptr))
                n->nr_leaves_on_branch++;
        }

        retained = false;
        bool folded = false;
        int next_slot = 0;
        for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
            assoc_array_ptr *ptr = n->slots[slot];
            if (!assoc_array_ptr_is_meta(ptr))
                continue;
            const bool behind_shortcut = assoc_array_ptr_is_shortcut(ptr);
            if (behind_shortcut)
                ptr = assoc_array_ptr_to_shortcut(ptr)->next_node;
            aa_node *child = assoc_array_ptr_to_node(ptr);
            n->nr_leaves_on_branch += child->nr_leaves_on_branch;

            if (child->nr_leaves_on_branch > (unsigned long)nr_free + 1) {
                retained = true;
                continue;
            }
            // A shortcut above so small a branch was removed when the
            // branch was finished.
            BUG_ON(behind_shortcut);
            n->slots[slot] = nullptr;
            nr_free++;
            if (slot < next_slot)
                next_slot = slot;
            for (assoc_array_ptr *p : child->slots) {
                if (!p)
                    continue;
                BUG_ON(assoc_array_ptr_is_meta(p));
                while (n->slots[next_slot])
                    next_slot++;
                BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
                n->slots[next_slot++] = p;
                nr_free--;
            }
            kfree(child);
            folded = true;
        }
        if (retained && n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT)
            BUG_ON(!folded);
    } while (retained && n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT);
    return nr_free;
}

unsigned long branch_count(const assoc_array_ptr *ptr)
{
    if (assoc_array_ptr_is_shortcut(ptr))
        ptr = assoc_array_ptr_to_shortcut(ptr)->next_node;
    return assoc_array_ptr_to_node(ptr)->nr_leaves_on_branch;
}

} // namespace

// ---------------------------------------------------------------------------
// Interface

void *assoc_array_find(const assoc_array *array, const assoc_array_callbacks *ops,
                       const void *index_key)
{
    walk_result result;
    if (assoc_array_walk(array, ops, index_key, &result) != walk_status::terminal_node)
        return nullptr;

    const aa_node *node = result.terminal_node.node;
    for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        const assoc_array_ptr *ptr = rcu_dereference(node->slots[slot]);
        if (ptr && assoc_array_ptr_is_leaf(ptr) &&
            ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
            return assoc_array_ptr_to_leaf(ptr);
    }
    return nullptr;
}

int assoc_array_iterate(const assoc_array *array,
                        int (*iterator)(const void *object, void *iterator_data),
                        void *iterator_data)
{
    const assoc_array_ptr *root = rcu_dereference(array->root);
    if (!root)
        return 0;
    return subtree_iterate(root, nullptr, iterator, iterator_data);
}

void assoc_array_destroy(assoc_array *array, const assoc_array_callbacks *ops)
{
    assoc_array_destroy_subtree(array->root, ops);
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

aa_edit *assoc_array_insert(assoc_array *array, const assoc_array_callbacks *ops,
                            const void *index_key, void *object)
{
    // The low bit tells leaves from metadata.
    BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));

    aa_edit *edit = new_edit(array, ops);
    if (!edit)
        return ERR_PTR<aa_edit>(-ENOMEM);
    edit->leaf = assoc_array_leaf_to_ptr(object);
    edit->adjust_count_by = 1;

    walk_result result;
    bool ok = false;
    switch (assoc_array_walk(array, ops, index_key, &result)) {
    case walk_status::empty:
        ok = insert_in_empty_tree(edit);
        break;
    case walk_status::terminal_node:
        ok = insert_into_terminal_node(edit, index_key, &result);
        break;
    case walk_status::wrong_shortcut:
        ok = insert_mid_shortcut(edit, &result);
        break;
    }
    if (!ok) {
        assoc_array_cancel_edit(edit);
        return ERR_PTR<aa_edit>(-ENOMEM);
    }
    return edit;
}

void assoc_array_insert_set_object(aa_edit *edit, void *object)
{
    BUG_ON(!object || assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));
    edit->leaf = assoc_array_leaf_to_ptr(object);
}

aa_edit *assoc_array_delete(assoc_array *array, const assoc_array_callbacks *ops,
                            const void *index_key)
{
    walk_result result;
    if (assoc_array_walk(array, ops, index_key, &result) != walk_status::terminal_node)
        return nullptr;

    aa_node *node = result.terminal_node.node;
    int slot = 0;
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (ptr && assoc_array_ptr_is_leaf(ptr) &&
            ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
            break;
    }
    if (slot == ASSOC_ARRAY_FAN_OUT)
        return nullptr;

    aa_edit *edit = new_edit(array, ops);
    if (!edit)
        return ERR_PTR<aa_edit>(-ENOMEM);
    edit->adjust_count_by = -1;
    edit->dead_leaf = node->slots[slot];
    edit->set[0].ptr = &node->slots[slot];
    edit->set[0].to = nullptr;
    edit->adjust_count_on = node;

    if (array->nr_leaves_on_tree == 1) {
        edit->set[1].ptr = &array->root;
        edit->set[1].to = nullptr;
        edit->excised_subtree = array->root;
        return edit;
    }
    if (node->nr_leaves_on_branch > COLLAPSE_LIMIT)
        return edit;

    bool has_meta = false;
    for (assoc_array_ptr *ptr : node->slots)
        has_meta |= assoc_array_ptr_is_meta(ptr);

    aa_node *top = node;
    for (;;) {
        assoc_array_ptr *ptr = top->back_pointer;
        if (ptr && assoc_array_ptr_is_shortcut(ptr))
            ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
        if (!ptr || assoc_array_ptr_to_node(ptr)->nr_leaves_on_branch > COLLAPSE_LIMIT)
            break;
        top = assoc_array_ptr_to_node(ptr);
    }
    if ((has_meta || top != node) && !delete_collapse(edit, top)) {
        assoc_array_cancel_edit(edit);
        return ERR_PTR<aa_edit>(-ENOMEM);
    }
    return edit;
}

aa_edit *assoc_array_clear(assoc_array *array, const assoc_array_callbacks *ops)
{
    if (!array->root)
        return nullptr;
    aa_edit *edit = new_edit(array, ops);
    if (!edit)
        return ERR_PTR<aa_edit>(-ENOMEM);
    edit->ops_for_excised_subtree = ops;
    edit->set[0].ptr = &array->root;
    edit->set[0].to = nullptr;
    edit->excised_subtree = array->root;
    return edit;
}

static void assoc_array_rcu_cleanup(rcu_callback *head)
{
    aa_edit *edit = container_of(head, &aa_edit::rcu);

    if (edit->dead_leaf)
        edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
    for (assoc_array_ptr *ptr : edit->excised_meta)
        if (ptr)
            free_meta(ptr);
    if (edit->excised_subtree) {
        assoc_array_ptr *top = edit->excised_subtree;
        if (assoc_array_ptr_is_node(top))
            assoc_array_ptr_to_node(top)->back_pointer = nullptr;
        else
            assoc_array_ptr_to_shortcut(top)->back_pointer = nullptr;
        assoc_array_destroy_subtree(top, edit->ops_for_excised_subtree);
    }
    kfree(edit);
}

void assoc_array_apply_edit(aa_edit *edit)
{
    // Each group is published with release stores, so a reader that sees a
    // store also sees everything the groups before it wrote.
    if (edit->leaf_p)
        rcu_assign_pointer(*edit->leaf_p, edit->leaf);
    for (auto &s : edit->set_parent_slot)
        if (s.p)
            __atomic_store_n(s.p, s.to, __ATOMIC_RELEASE);
    for (assoc_array_ptr **bp : edit->set_backpointers)
        if (bp)
            rcu_assign_pointer(*bp, edit->set_backpointers_to);
    for (auto &s : edit->set)
        if (s.ptr)
            rcu_assign_pointer(*s.ptr, s.to);

    assoc_array *array = edit->array;
    if (!array->root) {
        array->nr_leaves_on_tree = 0;
    } else if (aa_node *node = edit->adjust_count_on) {
        for (;;) {
            node->nr_leaves_on_branch += edit->adjust_count_by;
            assoc_array_ptr *ptr = node->back_pointer;
            if (ptr && assoc_array_ptr_is_shortcut(ptr))
                ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
            if (!ptr)
                break;
            BUG_ON(!assoc_array_ptr_is_node(ptr));
            node = assoc_array_ptr_to_node(ptr);
        }
        array->nr_leaves_on_tree += edit->adjust_count_by;
    }
    call_rcu(&edit->rcu, assoc_array_rcu_cleanup);
}

void assoc_array_cancel_edit(aa_edit *edit)
{
    for (assoc_array_ptr *ptr : edit->new_meta)
        if (ptr)
            free_meta(ptr);
    kfree(edit);
}

int assoc_array_gc(assoc_array *array, const assoc_array_callbacks *ops,
                   bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
    if (!array->root)
        return 0;

    aa_edit *edit = new_edit(array, ops);
    if (!edit)
        return -ENOMEM;
    edit->ops_for_excised_subtree = ops;
    edit->set[0].ptr = &array->root;
    edit->excised_subtree = array->root;

    // The copy is kept linked and consistent at every allocation so that a
    // failure can tear it down like any other subtree.
    assoc_array_ptr *new_root = nullptr;
    assoc_array_ptr **new_ptr_pp = &new_root;
    assoc_array_ptr *new_parent = nullptr;
    assoc_array_ptr *cursor = array->root;
    aa_node *node;
    aa_node *new_n;
    int slot;
    int nr_free;

descend:
    if (assoc_array_ptr_is_shortcut(cursor)) {
        const aa_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
        const size_t size = shortcut_size(key_words(shortcut->skip_to_level));
        auto *new_s = static_cast<aa_shortcut *>(kmalloc(size, GFP_KERNEL));
        if (!new_s)
            goto enomem;
        memcpy(new_s, shortcut, size);
        new_s->back_pointer = new_parent;
        new_s->next_node = nullptr;
        *new_ptr_pp = new_parent = assoc_array_shortcut_to_ptr(new_s);
        new_ptr_pp = &new_s->next_node;
        cursor = shortcut->next_node;
    }
    node = assoc_array_ptr_to_node(cursor);
    new_n = alloc_node();
    if (!new_n)
        goto enomem;
    new_n->back_pointer = new_parent;
    new_n->parent_slot = node->parent_slot;
    *new_ptr_pp = new_parent = assoc_array_node_to_ptr(new_n);
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_leaf(ptr)) {
            // The callback takes whatever reference the copy needs.
            if (iterator(assoc_array_ptr_to_leaf(ptr), iterator_data))
                new_n->slots[slot] = ptr;
            continue;
        }
        new_ptr_pp = &new_n->slots[slot];
        cursor = ptr;
        goto descend;
    }

    nr_free = gc_compact(new_n);

    // A node holding nothing but a shortcut only lengthens the path: let the
    // shortcut (which carries the whole key prefix) take its place, and
    // swallow a shortcut directly above it.
    if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
        assoc_array_ptr *only = nullptr;
        for (assoc_array_ptr *ptr : new_n->slots)
            if (ptr)
                only = ptr;
        if (assoc_array_ptr_is_meta(only) && assoc_array_ptr_is_shortcut(only)) {
            aa_shortcut *new_s = assoc_array_ptr_to_shortcut(only);
            assoc_array_ptr *parent = new_n->back_pointer;
            int pslot = new_n->parent_slot;
            kfree(new_n);
            if (parent && assoc_array_ptr_is_shortcut(parent)) {
                aa_shortcut *above = assoc_array_ptr_to_shortcut(parent);
                parent = above->back_pointer;
                pslot = above->parent_slot;
                kfree(above);
            }
            new_s->back_pointer = parent;
            new_s->parent_slot = parent ? pslot : 0;
            if (!parent) {
                new_root = only;
                goto gc_complete;
            }
            new_n = assoc_array_ptr_to_node(parent);
            new_n->slots[pslot] = only;
            goto ascend_old_tree;
        }
    }

    // A shortcut above a branch that fits in one node is not worth keeping.
    if (assoc_array_ptr *ptr = new_n->back_pointer; ptr && assoc_array_ptr_is_shortcut(ptr)) {
        aa_shortcut *new_s = assoc_array_ptr_to_shortcut(ptr);
        assoc_array_ptr *parent = new_s->back_pointer;
        if (new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT) {
            new_n->back_pointer = parent;
            new_n->parent_slot = parent ? new_s->parent_slot : 0;
            kfree(new_s);
            if (!parent) {
                new_root = assoc_array_node_to_ptr(new_n);
                goto gc_complete;
            }
            assoc_array_ptr_to_node(parent)->slots[new_n->parent_slot] = assoc_array_node_to_ptr(new_n);
        }
        if (!parent)
            goto gc_complete;
        new_n = assoc_array_ptr_to_node(parent);
    } else if (ptr) {
        new_n = assoc_array_ptr_to_node(ptr);
    } else {
        goto gc_complete;
    }

ascend_old_tree:
    {
        assoc_array_ptr *ptr = node->back_pointer;
        if (ptr && assoc_array_ptr_is_shortcut(ptr)) {
            const aa_shortcut *shortcut = assoc_array_ptr_to_shortcut(ptr);
            slot = shortcut->parent_slot;
            ptr = shortcut->back_pointer;
        } else {
            slot = node->parent_slot;
        }
        // The copy's structure mirrors the old tree above this point.
        BUG_ON(!ptr);
        node = assoc_array_ptr_to_node(ptr);
        new_parent = assoc_array_node_to_ptr(new_n);
        slot++;
        goto continue_node;
    }

gc_complete:
    edit->set[0].to = new_root;
    assoc_array_apply_edit(edit);
    array->nr_leaves_on_tree = branch_count(new_root);
    return 0;

enomem:
    assoc_array_destroy_subtree(new_root, ops);
    kfree(edit);
    return -ENOMEM;
}
