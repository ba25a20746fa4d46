// Associative arrays: a radix tree over index keys of any length, walked by
// readers under RCU without locks. Every change is prepared as an edit (new
// metadata allocated, pointer stores listed) and then applied in one pass of
// ordered stores; whatever it replaces is freed after a grace period. Writers
// are serialised by the owner of the array.
#pragma once

#include <kovra/compiler.h>
#include <kovra/rcupdate.h>
#include <kovra/types.h>

#define ASSOC_ARRAY_FAN_OUT 16
#define ASSOC_ARRAY_FAN_MASK (ASSOC_ARRAY_FAN_OUT - 1)
#define ASSOC_ARRAY_LEVEL_STEP 4
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SIZE 64
#define ASSOC_ARRAY_KEY_CHUNK_SHIFT 6
#define ASSOC_ARRAY_KEY_CHUNK_MASK (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)

static_assert(sizeof(unsigned long) * 8 == ASSOC_ARRAY_KEY_CHUNK_SIZE);

// A tagged word: bit 0 clear is a leaf (the user's object as is); bit 0 set
// is metadata, a node when bit 1 is clear and a shortcut when it is set.
struct assoc_array_ptr;

#define ASSOC_ARRAY_PTR_TYPE_MASK 0x1UL
#define ASSOC_ARRAY_PTR_LEAF_TYPE 0x0UL
#define ASSOC_ARRAY_PTR_META_TYPE 0x1UL
#define ASSOC_ARRAY_PTR_SUBTYPE_MASK 0x2UL
#define ASSOC_ARRAY_PTR_NODE_SUBTYPE 0x0UL
#define ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE 0x2UL

struct assoc_array {
    assoc_array_ptr *root;
    unsigned long nr_leaves_on_tree;
};

struct aa_node {
    assoc_array_ptr *back_pointer;
    u8 parent_slot;
    assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
    unsigned long nr_leaves_on_branch;
};

struct aa_shortcut {
    assoc_array_ptr *back_pointer;
    u32 parent_slot;
    u32 skip_to_level;
    assoc_array_ptr *next_node;
    unsigned long index_key[];
};

// The user's view of its keys: 64-bit chunks of a bit string consumed four
// bits a level from bit 0.
struct assoc_array_callbacks {
    // The chunk of the index key that holds bit number `level`.
    unsigned long (*get_key_chunk)(const void *index_key, int level);
    // The same for the key of a stored object.
    unsigned long (*get_object_key_chunk)(const void *object, int level);
    bool (*compare_object)(const void *object, const void *index_key);
    // Bit position of the first difference between the two keys.
    int (*diff_objects)(const void *object, const void *index_key);
    void (*free_object)(void *object);
};

#define ASSOC_ARRAY_EDIT_MAX_NEW_META 3
#define ASSOC_ARRAY_EDIT_MAX_GENERAL 2

// One prepared change. Between preparation and apply/cancel nobody else may
// change the array.
struct aa_edit {
    rcu_callback rcu;
    assoc_array *array;
    const assoc_array_callbacks *ops;
    const assoc_array_callbacks *ops_for_excised_subtree;
    assoc_array_ptr *leaf;
    assoc_array_ptr **leaf_p;
    assoc_array_ptr *dead_leaf;
    assoc_array_ptr *new_meta[ASSOC_ARRAY_EDIT_MAX_NEW_META];
    assoc_array_ptr *excised_meta[1];
    assoc_array_ptr *excised_subtree;
    assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
    assoc_array_ptr *set_backpointers_to;
    aa_node *adjust_count_on;
    long adjust_count_by;
    struct {
        assoc_array_ptr **ptr;
        assoc_array_ptr *to;
    } set[ASSOC_ARRAY_EDIT_MAX_GENERAL];
    struct {
        u8 *p;
        u8 to;
    } set_parent_slot[1];
    u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

// Tagged-pointer helpers, shared with code that inspects the tree.
static inline bool assoc_array_ptr_is_meta(const assoc_array_ptr *x)
{
    return (unsigned long)x & ASSOC_ARRAY_PTR_TYPE_MASK;
}
static inline bool assoc_array_ptr_is_leaf(const assoc_array_ptr *x)
{
    return !assoc_array_ptr_is_meta(x);
}
static inline bool assoc_array_ptr_is_shortcut(const assoc_array_ptr *x)
{
    return (unsigned long)x & ASSOC_ARRAY_PTR_SUBTYPE_MASK;
}
static inline bool assoc_array_ptr_is_node(const assoc_array_ptr *x)
{
    return !assoc_array_ptr_is_shortcut(x);
}
static inline void *assoc_array_ptr_to_leaf(const assoc_array_ptr *x)
{
    return (void *)x;
}
static inline unsigned long __assoc_array_ptr_to_meta(const assoc_array_ptr *x)
{
    return (unsigned long)x & ~(ASSOC_ARRAY_PTR_SUBTYPE_MASK | ASSOC_ARRAY_PTR_TYPE_MASK);
}
static inline aa_node *assoc_array_ptr_to_node(const assoc_array_ptr *x)
{
    return (aa_node *)__assoc_array_ptr_to_meta(x);
}
static inline aa_shortcut *assoc_array_ptr_to_shortcut(const assoc_array_ptr *x)
{
    return (aa_shortcut *)__assoc_array_ptr_to_meta(x);
}
static inline assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p)
{
    return (assoc_array_ptr *)p;
}
static inline assoc_array_ptr *assoc_array_node_to_ptr(const aa_node *p)
{
    return (assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_META_TYPE |
                               ASSOC_ARRAY_PTR_NODE_SUBTYPE);
}
static inline assoc_array_ptr *assoc_array_shortcut_to_ptr(const aa_shortcut *p)
{
    return (assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_META_TYPE |
                               ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE);
}

static inline void assoc_array_init(assoc_array *array)
{
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

int assoc_array_iterate(const assoc_array *array,
                        int (*iterator)(const void *object, void *iterator_data),
                        void *iterator_data);
void *assoc_array_find(const assoc_array *array, const assoc_array_callbacks *ops,
                       const void *index_key);
void assoc_array_destroy(assoc_array *array, const assoc_array_callbacks *ops);
aa_edit *assoc_array_insert(assoc_array *array, const assoc_array_callbacks *ops,
                            const void *index_key, void *object);
void assoc_array_insert_set_object(aa_edit *edit, void *object);
aa_edit *assoc_array_delete(assoc_array *array, const assoc_array_callbacks *ops,
                            const void *index_key);
aa_edit *assoc_array_clear(assoc_array *array, const assoc_array_callbacks *ops);
void assoc_array_apply_edit(aa_edit *edit);
void assoc_array_cancel_edit(aa_edit *edit);
int assoc_array_gc(assoc_array *array, const assoc_array_callbacks *ops,
                   bool (*iterator)(void *object, void *iterator_data), void *iterator_data);
