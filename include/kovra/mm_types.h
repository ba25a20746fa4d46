// The page descriptor: one per physical page frame, kept in a virtually
// contiguous array so that frame n has descriptor n.
#pragma once

#include <kovra/atomic.h>
#include <kovra/list.h>
#include <kovra/types.h>

// Page flag bits 0-23 of page::flags.
enum pageflags {
    PG_locked,
    PG_referenced,
    PG_uptodate,
    PG_dirty,
    PG_lru,
    PG_active,
    PG_workingset,
    PG_waiters,
    PG_error,
    PG_slab,
    PG_owner_priv_1,
    PG_arch_1,
    PG_reserved,
    PG_private,
    PG_private_2,
    PG_writeback,
    PG_head,
    PG_mappedtodisk,
    PG_reclaim,
    PG_swapbacked,
    PG_unevictable,
    PG_mlocked,
    PG_hwpoison,
    PG_arch_2,
    __NR_PAGEFLAGS,
    // On the head of a free buddy block "uptodate" means "reported".
    PG_reported = PG_uptodate,
};

// The upper bits of page::flags: multi-generation LRU state, zone and node.
#define LRU_REFS_PGOFF 53
#define LRU_REFS_WIDTH 2
#define LRU_GEN_PGOFF 55
#define LRU_GEN_WIDTH 3
#define ZONES_PGOFF 58
#define ZONES_WIDTH 2
#define NODES_PGOFF 60
#define NODES_WIDTH 4
#define ZONES_MASK ((1UL << ZONES_WIDTH) - 1)
#define NODES_MASK ((1UL << NODES_WIDTH) - 1)
#define LRU_GEN_MASK (((1UL << LRU_GEN_WIDTH) - 1) << LRU_GEN_PGOFF)
#define LRU_REFS_MASK (((1UL << LRU_REFS_WIDTH) - 1) << LRU_REFS_PGOFF)

#define PAGE_FLAGS_CHECK_AT_FREE                                                               \
    ((1UL << PG_lru) | (1UL << PG_locked) | (1UL << PG_private) | (1UL << PG_private_2) |      \
     (1UL << PG_writeback) | (1UL << PG_reserved) | (1UL << PG_slab) | (1UL << PG_active) |    \
     (1UL << PG_unevictable) | (1UL << PG_mlocked) | LRU_GEN_MASK)
#define PAGE_FLAGS_CHECK_AT_PREP                                                               \
    ((((1UL << __NR_PAGEFLAGS) - 1) & ~(1UL << PG_hwpoison)) | LRU_GEN_MASK | LRU_REFS_MASK)

// Page types are cleared bits below this base in the map-count word.
#define PAGE_TYPE_BASE 0xF0000000u
#define PAGE_MAPCOUNT_RESERVE (-128)
#define PAGE_TYPE_BUDDY 0x00000080u

// Compound destructor indexes kept in the first tail page.
enum compound_dtor_id {
    NULL_COMPOUND_DTOR,
    COMPOUND_PAGE_DTOR,
    HUGETLB_PAGE_DTOR,
    NR_COMPOUND_DTORS,
};

// Written into every tail page's mapping word.
#define TAIL_MAPPING ((void *)0x400UL)

struct page {
    unsigned long flags;
    union {
        struct {
            // The buddy free-list link, the per-CPU list link or the LRU link.
            union {
                list_head lru;
                list_head buddy_list;
                list_head pcp_list;
            };
            void *mapping;
            // While on a per-CPU list or just taken off the free lists: the
            // migrate type of the list it came from.
            unsigned long index;
            // The block order while the page heads a free buddy block.
            unsigned long private_;
        };
        // Tail pages; the first tail also carries the compound record.
        struct {
            unsigned long compound_head; // head address | 1
            u8 compound_dtor;
            u8 compound_order;
            atomic_t compound_mapcount;
            void *tail_mapping;
            atomic_t compound_pincount;
            unsigned int compound_nr;
        };
    };
    union {
        atomic_t _mapcount;
        unsigned int page_type;
    };
    atomic_t _refcount;
    unsigned long memcg_data;
};
static_assert(sizeof(page) == 64);
static_assert(__builtin_offsetof(page, compound_pincount) == __builtin_offsetof(page, index));

// A folio is a page that is not a tail page, seen as the whole block it heads.
struct folio {
    struct page page;
};

// Set in the first list word of a block taken while ignoring watermarks.
#define PAGE_PFMEMALLOC_MARK 2UL
