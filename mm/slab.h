// The slab allocator's records and the helpers its files share: caches,
// per-node lists, per-CPU state and the slab descriptor that overlays the
// page descriptor of a slab's first page.
#pragma once

#include <kovra/bitmap.h>
#include <kovra/list.h>
#include <kovra/math.h>
#include <kovra/mm.h>
#include <kovra/mmzone.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <kovra/stackdepot.h>

// Flags only the allocator itself sets.
#define SLAB_CMPXCHG_DOUBLE 0x40000000u
#define SLAB_OBJECT_POISON 0x80000000u

#define SLAB_DEBUG_FLAGS                                                                       \
    (SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE)
#define SLAB_METADATA_FLAGS (SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER)
#define DEBUG_DEFAULT_SET (SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER)
#define SLAB_NO_CMPXCHG (SLAB_SANITY_CHECKS | SLAB_STORE_USER | SLAB_TRACE)
static_assert(SLAB_DEBUG_FLAGS == 0x210D00u);
static_assert(SLAB_METADATA_FLAGS == 0x10C00u);
static_assert(SLAB_NO_CMPXCHG == 0x210100u);

#define MIN_PARTIAL_SLABS 5
#define MAX_PARTIAL_SLABS 10
#define MAX_OBJECTS_PER_SLAB 32767
#define TRANSACTION_STEP 256
#define OO_SHIFT 16
#define OO_MASK 0xFFFFu

// Sizes of an owner_track pair and of the recorded kmalloc request.
#define SLAB_TRACK_BYTES 64
#define SLAB_ORIG_SIZE_BYTES 4

// Bytes the debug features write: unused space and padding, the body and
// last byte of a free object, and the red zones of free and allocated
// objects.
#define POISON_UNUSED_BYTE 0x5a
#define POISON_FREED_BYTE 0x6b
#define POISON_LAST_BYTE 0xa5
#define REDZONE_INACTIVE 0xbb
#define REDZONE_ACTIVE 0xcc

// Who last allocated or freed an object; two of them follow the object's
// info end when owners are tracked.
struct owner_track {
    unsigned long addr;
    depot_stack_handle_t handle;
    unsigned int cpu;
    int pid;
    unsigned long when;
};
static_assert(sizeof(owner_track) * 2 == SLAB_TRACK_BYTES);
enum track_item { TRACK_ALLOC, TRACK_FREE };

// Slab page flags: the slab mark, the emergency-reserve mark and the bit lock
// used when free list and counters cannot be swapped as one pair.
#define SLAB_PG_MARK PG_slab
#define SLAB_PG_PFMEMALLOC PG_active
#define SLAB_PG_LOCK PG_locked

// A power-of-two block of pages carved into objects. Overlays the descriptor
// of the block's first page: only words the page allocator does not look at
// while the block is in use are reused.
struct slab {
    unsigned long flags;
    union {
        list_head slab_list;
        struct {
            struct slab *next_partial;
            int partial_slabs;
        };
    };
    struct kmem_cache *cache;
    // free_list and counters change together, as one 16-byte unit.
    union {
        struct {
            void *free_list;
            union {
                unsigned long counters;
                struct {
                    unsigned int inuse : 16;
                    unsigned int objects : 15;
                    unsigned int frozen : 1;
                };
            };
        };
        unsigned __int128 freelist_counters;
    };
    unsigned int __page_type;
    atomic_t __page_refcount;
    unsigned long cgroup_vector;
};
static_assert(sizeof(slab) == sizeof(page));
static_assert(__builtin_offsetof(slab, flags) == __builtin_offsetof(page, flags));
static_assert(__builtin_offsetof(slab, cache) == __builtin_offsetof(page, mapping));
static_assert(__builtin_offsetof(slab, free_list) % 16 == 0);
static_assert(__builtin_offsetof(slab, __page_type) == __builtin_offsetof(page, page_type));
static_assert(__builtin_offsetof(slab, __page_refcount) == __builtin_offsetof(page, _refcount));
static_assert(__builtin_offsetof(slab, cgroup_vector) == __builtin_offsetof(page, memcg_data));

// The slab being allocated from by one CPU, its chain of frozen partial
// slabs, and the local lock that serialises them.
struct percpu_slab_state {
    void *free_list;
    unsigned long transaction_id;
    struct slab *slab;
    struct slab *partial;
    spinlock_t lock;
} __aligned(16);

struct kmem_cache_node {
    spinlock_t lists_lock;
    unsigned long partial_count;
    list_head partial_list;
    atomic_long_t slab_count;
    atomic_long_t total_objects;
    list_head full_list;
};

struct kmem_cache {
    percpu_slab_state *cpu_state;
    unsigned int flags;
    unsigned long min_partial;
    unsigned int slab_size;
    unsigned int object_size;
    struct reciprocal_value size_reciprocal;
    unsigned int free_ptr_offset;
    unsigned int cpu_partial;
    unsigned int cpu_partial_slab_limit;
    unsigned int order_objects;
    unsigned int min_order_objects;
    gfp_t alloc_gfp;
    int use_count;
    void (*ctor)(void *);
    unsigned int meta_offset;
    unsigned int align;
    unsigned int left_redzone_size;
    const char *name;
    list_head list_link;
    void *sysfs_kobj;
    unsigned long free_ptr_random;
    unsigned int remote_node_defrag_ratio;
    unsigned int *shuffle_table;
    unsigned int user_offset;
    unsigned int usersize;
    // Indexed by node number; every possible node has a slot.
    kmem_cache_node *per_node[MAX_NUMNODES];
};

// Boot stages of the allocator.
enum slab_state {
    BOOT_EARLY,
    BOOT_NODE_CACHE_READY,
    BOOT_NODE_READY,
    BOOT_KMALLOC_READY,
    BOOT_SYSFS_READY,
};
extern enum slab_state slab_boot_stage;
extern kmem_cache *kmem_cache_cache;      // "kmem_cache"
extern kmem_cache *kmem_cache_node_cache; // "kmem_cache_node"
extern list_head slab_cache_list;
extern struct mutex slab_cache_mutex;
// Nodes that hold normal memory: the nodes with node records.
extern nodemask_t slab_nodes;
extern bool slab_debug_switch;
extern unsigned int slub_min_order;
extern unsigned int slub_max_order;
extern unsigned int slub_min_objects;

// kmalloc classes: kinds by class index; only indices 7 to 13 are populated.
enum kmalloc_cache_type {
    KMALLOC_KIND_NORMAL,
    KMALLOC_KIND_CGROUP,
    KMALLOC_KIND_RECLAIM,
    KMALLOC_KIND_DMA,
    NR_KMALLOC_KINDS,
};
#define KMALLOC_SHIFT_LOW 7
#define KMALLOC_SHIFT_HIGH 13
static_assert(KMALLOC_MAX_CACHE_SIZE == (1u << KMALLOC_SHIFT_HIGH));
#define KMALLOC_MIN_SIZE (1u << KMALLOC_SHIFT_LOW)
extern kmem_cache *kmalloc_caches[NR_KMALLOC_KINDS][KMALLOC_SHIFT_HIGH + 1];
extern u8 kmalloc_size_index[24];

// Kernel-memory accounting to memory cgroups; off until cgroups exist.
extern bool memcg_kmem_online;

// Orders of pages, with the sizes they hold.
static inline unsigned int order_of(unsigned int x) { return x >> OO_SHIFT; }
static inline unsigned int objects_of(unsigned int x) { return x & OO_MASK; }
static constexpr unsigned int slab_size_order(unsigned long size)
{
    return size <= PAGE_SIZE ? 0u : static_cast<unsigned int>(64 - __builtin_clzl((size - 1) >> PAGE_SHIFT));
}

// Descriptor conversions.
static inline struct slab *page_slab(struct page *page) { return reinterpret_cast<struct slab *>(page); }
static inline struct page *slab_page(struct slab *slab) { return reinterpret_cast<struct page *>(slab); }
static inline struct folio *slab_folio(struct slab *slab) { return reinterpret_cast<struct folio *>(slab); }
static inline bool folio_test_slab(struct folio *folio) { return test_page_flag(&folio->page, SLAB_PG_MARK); }
static inline struct slab *virt_to_slab(const void *addr)
{
    struct folio *folio = page_folio(virt_to_page(addr));
    return folio_test_slab(folio) ? reinterpret_cast<struct slab *>(folio) : nullptr;
}
static inline void *slab_address(struct slab *slab) { return page_address(slab_page(slab)); }
static inline int slab_nid(struct slab *slab) { return page_to_nid(slab_page(slab)); }
static inline unsigned int slab_order(struct slab *slab) { return folio_order(slab_folio(slab)); }
static inline size_t slab_bytes(struct slab *slab) { return PAGE_SIZE << slab_order(slab); }
static inline bool slab_test_pfmemalloc(struct slab *slab)
{
    return test_page_flag(slab_page(slab), SLAB_PG_PFMEMALLOC);
}

static inline kmem_cache_node *get_node(kmem_cache *s, int node) { return s->per_node[node]; }
static inline unsigned int oo_objects_of(kmem_cache *s) { return objects_of(s->order_objects); }

// Index of an object in its slab, without a division.
static inline unsigned int obj_to_index(kmem_cache *s, struct slab *slab, const void *obj)
{
    const unsigned long off = reinterpret_cast<unsigned long>(obj) -
                              reinterpret_cast<unsigned long>(slab_address(slab));
    return reciprocal_divide(static_cast<u32>(off), s->size_reciprocal);
}

// The counters word of a slab, taken apart.
union slab_counters_word {
    unsigned long counters;
    struct {
        unsigned int inuse : 16;
        unsigned int objects : 15;
        unsigned int frozen : 1;
    };
};

static inline void slab_cpu_relax()
{
#if defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#elif defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

static inline void advance_tid(percpu_slab_state *c)
{
    c->transaction_id += TRANSACTION_STEP;
}

// Swaps a slab's free list and counters as one unit when both still hold
// the old values.
bool slab_update_freelist(kmem_cache *s, struct slab *slab, void *freelist_old,
                          unsigned long counters_old, void *freelist_new, unsigned long counters_new);
void remove_partial(kmem_cache_node *n, struct slab *slab) KOVRA_REQUIRES(n->lists_lock);
bool kmem_cache_has_cpu_partial(kmem_cache *s);
void slub_set_cpu_partial(kmem_cache *s, unsigned int nr_objects);

// Encoded free pointers.
void *get_freepointer(kmem_cache *s, void *object);
void set_freepointer(kmem_cache *s, void *object, void *next);

// One bit per slot of the slab, set for the slots on its free list.
static inline void slab_free_map(kmem_cache *s, struct slab *slab, unsigned long *obj_map)
{
    bitmap_zero(obj_map, slab->objects);
    for (void *p = slab->free_list; p; p = get_freepointer(s, p))
        __set_bit(obj_to_index(s, slab, p), obj_map);
}

// A node-local counter of slab bytes, reclaimable or not.
void mod_slab_node_bytes(int nid, bool reclaimable, long delta);
long slab_node_bytes(int nid, bool reclaimable);

// Cache opening and release.
int __kmem_cache_create(kmem_cache *s, unsigned int flags);
bool calculate_sizes(kmem_cache *s);
unsigned int calc_slab_order(unsigned int size, unsigned int min_objects, unsigned int max_order,
                             unsigned int fraction);
void __kmem_cache_release(kmem_cache *s);
bool __kmem_cache_empty(kmem_cache *s);
int __kmem_cache_shutdown(kmem_cache *s);
void inc_slabs_node(kmem_cache *s, int node, int objects);
void dec_slabs_node(kmem_cache *s, int node, int objects);
unsigned int kmem_cache_flags(unsigned int object_size, unsigned int flags, const char *name);
// The "slub_debug" option: global flags, the remembered text with per-cache
// blocks, and its block parser (returns the text after the block, or null).
extern unsigned int boot_debug_flags;
extern const char *boot_debug_string;
extern bool keep_debug_order;
int setup_slub_debug(char *str);
const char *parse_slub_debug_flags(const char *str, unsigned int *flags, const char **slabs,
                                   bool init);
bool kmem_cache_debug(kmem_cache *s);
// A debug feature is in force when the switch is on and the cache has it.
static inline bool slab_debug_has(const kmem_cache *s, unsigned int flag)
{
    return slab_debug_switch && (s->flags & flag);
}
void bootstrap_node_cache(kmem_cache *s);
kmem_cache *bootstrap(kmem_cache *static_cache);
void flush_cpu_slabs(kmem_cache *s, unsigned int cpu);
void flush_all_cpus_locked(kmem_cache *s);
// The workqueue of whole-cache flushes, made once workers can run.
struct workqueue;
extern workqueue *slub_flushwq;
int slub_cpu_dead(unsigned int cpu);
int __kmem_cache_do_shrink(kmem_cache *s);
int __kmem_cache_shrink(kmem_cache *s);

// Object allocation and free.
void *__kmem_cache_alloc_node(kmem_cache *s, gfp_t gfp, int node, size_t orig_size,
                              unsigned long caller);
void __kmem_cache_free(kmem_cache *s, void *x, unsigned long caller);
void deactivate_slab(kmem_cache *s, struct slab *slab, void *freelist);
void put_cpu_partial(kmem_cache *s, struct slab *slab, int drain);
void __unfreeze_partials(kmem_cache *s, struct slab *partial_slab);

// Slab pages.
struct slab *new_slab(kmem_cache *s, gfp_t gfp, int node);
void discard_slab(kmem_cache *s, struct slab *slab);
void free_slab(kmem_cache *s, struct slab *slab);
void __free_slab(kmem_cache *s, struct slab *slab);
int init_cache_random_seq(kmem_cache *s);
void cache_random_seq_destroy(kmem_cache *s);
int cache_random_seq_create(kmem_cache *s, unsigned int count, gfp_t gfp);

// Node lists.
enum add_mode { DEACTIVATE_TO_HEAD, DEACTIVATE_TO_TAIL };
void add_partial(kmem_cache_node *n, struct slab *slab, add_mode tail) KOVRA_REQUIRES(n->lists_lock);
void add_full(kmem_cache *s, kmem_cache_node *n, struct slab *slab) KOVRA_REQUIRES(n->lists_lock);
void remove_full(kmem_cache *s, kmem_cache_node *n, struct slab *slab) KOVRA_REQUIRES(n->lists_lock);

// Debugging: object set-up, checks, repairs and reports.
unsigned int get_info_end(kmem_cache *s);
owner_track *get_track(kmem_cache *s, void *object, track_item which);
void init_object(kmem_cache *s, void *object, u8 val);
void setup_object_debug(kmem_cache *s, void *object);
int check_valid_pointer(kmem_cache *s, struct slab *slab, void *object);
int check_object(kmem_cache *s, struct slab *slab, void *object, u8 val);
int check_slab(kmem_cache *s, struct slab *slab);
int on_freelist(kmem_cache *s, struct slab *slab, void *search);
void slab_pad_check(kmem_cache *s, struct slab *slab);
bool alloc_debug_processing(kmem_cache *s, struct slab *slab, void *object, unsigned int orig_size);
bool free_consistency_checks(kmem_cache *s, struct slab *slab, void *object, unsigned long addr);
void trace_slab_op(kmem_cache *s, struct slab *slab, void *object, bool alloc);
void free_to_partial_list(kmem_cache *s, struct slab *slab, void *head, void *tail, int bulk_cnt,
                          unsigned long addr);
depot_stack_handle_t set_track_prepare(gfp_t gfp);
void set_track_update(kmem_cache *s, void *object, track_item which, unsigned long addr,
                      depot_stack_handle_t handle);
void print_tracking(kmem_cache *s, void *object);
void slab_bug(kmem_cache *s, const char *fmt, ...) __printf(2, 3);
void slab_fix(kmem_cache *s, const char *fmt, ...) __printf(2, 3);
void slab_err(kmem_cache *s, struct slab *slab, const char *fmt, ...) __printf(3, 4);
void object_err(kmem_cache *s, struct slab *slab, void *object, const char *reason);
void print_slab_info(struct slab *slab);
void print_trailer(kmem_cache *s, struct slab *slab, void *object);
void restore_bytes(kmem_cache *s, const char *what, u8 value, void *from, void *to);
int check_bytes_and_report(kmem_cache *s, struct slab *slab, void *object, const char *what,
                           void *start, u8 value, size_t bytes);
long validate_slab_cache(kmem_cache *s);

// kmalloc internals.
kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
gfp_t kmalloc_fix_flags(gfp_t flags);
void free_large_kmalloc(struct folio *folio, void *object);
size_t __ksize(const void *object);
void setup_kmalloc_cache_index_table();
void create_kmalloc_caches(unsigned int flags);
void create_boot_cache(kmem_cache *s, const char *name, unsigned int size, unsigned int flags,
                       unsigned int useroffset, unsigned int usersize);
kmem_cache *create_kmalloc_cache(const char *name, unsigned int size, unsigned int flags,
                                 unsigned int useroffset, unsigned int usersize);
unsigned int calculate_alignment(unsigned int flags, unsigned int align, unsigned int size);

// Caches that never share their slabs with a later creator.
bool slab_unmergeable(const kmem_cache *s);
void slab_kmem_cache_release(kmem_cache *s);

// The sysfs directories of caches and the debugfs files of caches that
// track owners; nothing happens before their trees exist.
int sysfs_slab_add(kmem_cache *s);
int sysfs_slab_alias(kmem_cache *s, const char *name);
void sysfs_slab_unlink(kmem_cache *s);
void sysfs_slab_release(kmem_cache *s);
void debugfs_slab_add(kmem_cache *s);
void debugfs_slab_release(kmem_cache *s);

// The memory node of the running CPU.
int slab_local_node();
// Whether a request may use the emergency reserves.
bool slab_pfmemalloc_allowed(gfp_t gfp);

#ifndef _RET_IP_
#define _RET_IP_ reinterpret_cast<unsigned long>(__builtin_return_address(0))
#endif

#define SLAB_BAD_GFP_MASK (__GFP_HIGHMEM | GFP_DMA32 | ~__GFP_BITS_MASK)
