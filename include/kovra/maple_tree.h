// Maple tree: an RCU-safe B-tree mapping non-overlapping closed ranges of
// unsigned long indices to pointers. Readers walk it under RCU while one
// writer at a time changes it under the tree lock.
#pragma once

#include <kovra/compiler.h>
#include <kovra/gfp.h>
#include <kovra/rcupdate.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>

inline constexpr unsigned long MAPLE_MAX_INDEX = ~0UL;

// Tree flags.
#define MAPLE_TRACK_GAPS 0x01u
#define MAPLE_USE_RCU 0x02u
#define MAPLE_HEIGHT_OFFSET 2
#define MAPLE_HEIGHT_MASK 0x7cu
#define MAPLE_LOCK_MASK 0x300u
#define MAPLE_LOCK_EXTERN 0x300u

struct maple_tree {
    spinlock_t lock;
    void *root;
    u32 flags;
};

static inline void mt_init_flags(maple_tree *mt, u32 flags)
{
    spin_lock_init(&mt->lock);
    mt->flags = flags & (MAPLE_TRACK_GAPS | MAPLE_USE_RCU | MAPLE_LOCK_MASK);
    mt->root = nullptr;
}

static inline void mt_init(maple_tree *mt) { mt_init_flags(mt, 0); }

static inline unsigned int mt_height(const maple_tree *mt)
{
    return (READ_ONCE(mt->flags) & MAPLE_HEIGHT_MASK) >> MAPLE_HEIGHT_OFFSET;
}

static inline bool mt_in_rcu(const maple_tree *mt) { return mt->flags & MAPLE_USE_RCU; }
static inline bool mt_external_lock(const maple_tree *mt)
{
    return (mt->flags & MAPLE_LOCK_MASK) == MAPLE_LOCK_EXTERN;
}

enum class maple_type : u8 {
    dense = 0,
    leaf_range = 1,
    inner_range = 2,
    inner_gap_range = 3,
};

inline constexpr u8 maple_range64_slots = 16;
inline constexpr u8 maple_arange64_slots = 10;

struct maple_range_64 {
    unsigned long pivot[maple_range64_slots - 1];
    void *slot[maple_range64_slots];
};

struct maple_arange_64 {
    unsigned long pivot[maple_arange64_slots - 1];
    void *slot[maple_arange64_slots];
    unsigned long gap[maple_arange64_slots];
    u8 end;
    u8 gap_offset;
};

struct alignas(256) maple_node {
    unsigned long parent;
    union {
        maple_range_64 mr64;
        maple_arange_64 ma64;
        // Once dead: the grace-period record overlays the first pivots.
        rcu_callback rcu;
    };
};
static_assert(sizeof(maple_node) == 256);
static_assert(__builtin_offsetof(maple_node, rcu) == 8);

// A reference to a node: node address | kind * 8 | 4.
using maple_node_ref = unsigned long;

// Cursor states held in the node word.
inline constexpr unsigned long MAPLE_CURSOR_START = 1;
inline constexpr unsigned long MAPLE_CURSOR_ROOT = 5;
inline constexpr unsigned long MAPLE_CURSOR_NONE = 9;
inline constexpr unsigned long MAPLE_CURSOR_PAUSED = 17;

// Cursor flags.
inline constexpr u8 MAPLE_CURSOR_BULK = 0x1;
inline constexpr u8 MAPLE_CURSOR_REBALANCE = 0x2;
inline constexpr u8 MAPLE_CURSOR_PREALLOC = 0x4;

// The value that reserves a range without an entry; lookups report NULL.
#define MAPLE_ZERO_ENTRY (reinterpret_cast<void *>(1030UL))

struct maple_cursor {
    maple_tree *tree;
    unsigned long index;
    unsigned long last;
    unsigned long node = MAPLE_CURSOR_START;
    unsigned long min = 0;
    unsigned long max = MAPLE_MAX_INDEX;
    unsigned long alloc = 0;
    u8 depth = 0;
    u8 offset = 0;
    u8 flags = 0;
};

#define MA_STATE(name, mt, first, end) maple_cursor name{(mt), (first), (end)}

// The node supply of a cursor, held in its alloc word when it is a node.
struct maple_prealloc {
    unsigned long total;
    u8 node_count;
    unsigned int request_count;
    maple_node *slot[30];
};
static_assert(sizeof(maple_prealloc) <= sizeof(maple_node));

void maple_tree_init();

// Node supply.
void mas_node_count_gfp(maple_cursor *mas, int count, gfp_t gfp);
void mas_alloc_nodes(maple_cursor *mas, gfp_t gfp);
maple_node *mas_pop_node(maple_cursor *mas);
unsigned long mas_allocated(const maple_cursor *mas);
void ma_free_rcu(maple_node *node);

// Simple interface.
void *mtree_load(maple_tree *mt, unsigned long index);
int mtree_store_range(maple_tree *mt, unsigned long index, unsigned long last, void *entry, gfp_t gfp);
int mtree_store(maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
int mtree_insert_range(maple_tree *mt, unsigned long first, unsigned long last, void *entry, gfp_t gfp);
int mtree_insert(maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
void *mtree_erase(maple_tree *mt, unsigned long index);
int mtree_alloc_range(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                      unsigned long min, unsigned long max, gfp_t gfp);
int mtree_alloc_rrange(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                       unsigned long min, unsigned long max, gfp_t gfp);
void mtree_destroy(maple_tree *mt);
void __mt_destroy(maple_tree *mt);
void *mt_find(maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_find_after(maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_next(maple_tree *mt, unsigned long index, unsigned long max);
void *mt_prev(maple_tree *mt, unsigned long index, unsigned long min);

// Cursor interface.
void *mas_walk(maple_cursor *mas);
void *mas_next(maple_cursor *mas, unsigned long max);
void *mas_prev(maple_cursor *mas, unsigned long min);
void *mas_find(maple_cursor *mas, unsigned long max);
void *mas_find_rev(maple_cursor *mas, unsigned long min);
void *mas_next_entry(maple_cursor *mas, unsigned long limit);
void *mas_prev_entry(maple_cursor *mas, unsigned long min);
void mas_pause(maple_cursor *mas);
void *mas_store(maple_cursor *mas, void *entry);
int mas_store_gfp(maple_cursor *mas, void *entry, gfp_t gfp);
int mas_preallocate(maple_cursor *mas, void *entry, gfp_t gfp);
void mas_store_prealloc(maple_cursor *mas, void *entry);
void mas_destroy(maple_cursor *mas);
void *mas_erase(maple_cursor *mas);
bool mas_nomem(maple_cursor *mas, gfp_t gfp);
int mas_empty_area(maple_cursor *mas, unsigned long min, unsigned long max, unsigned long size);
int mas_empty_area_rev(maple_cursor *mas, unsigned long min, unsigned long max, unsigned long size);

static inline bool mas_is_err(const maple_cursor *mas)
{
    const long v = static_cast<long>(mas->node);
    return (mas->node & 3) == 2 && v >= -16378 && v <= -2;
}

static inline int mas_error(const maple_cursor *mas)
{
    return mas_is_err(mas) ? static_cast<int>(static_cast<long>(mas->node) >> 2) : 0;
}

static inline void mas_set_range(maple_cursor *mas, unsigned long index, unsigned long last)
{
    mas->index = index;
    mas->last = last;
    mas->node = MAPLE_CURSOR_START;
}

static inline void mas_set(maple_cursor *mas, unsigned long index) { mas_set_range(mas, index, index); }

// Structure check for tests and debugging: returns 0 when every invariant
// holds, otherwise a negative number and a description in *why.
int mt_validate(maple_tree *mt, const char **why);
// Number of nodes reachable from the root.
unsigned long mt_nr_nodes(maple_tree *mt);
