// Stack depot: traces live in 16 KiB slabs carved sequentially and are found
// again through a hash table. Readers walk the chains without a lock;
// insertion takes one raw spinlock and never sleeps, as slab memory is
// obtained beforehand, outside it.

#include <kovra/stackdepot.h>
#include <kovra/atomic.h>
#include <kovra/errno.h>
#include <kovra/jhash.h>
#include <kovra/kernel.h>
#include <kovra/kstrtox.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

#include <kovra/bug.h>
#include <kovra/printk.h>

#define DEPOT_SLAB_SIZE 16384u
#define DEPOT_MAX_SLABS 8192u
#define STACK_HASH_SEED 0x9747b28cu
#define STACK_HASH_TABLE_MIN 4096ul
#define STACK_HASH_TABLE_MAX 1048576ul

struct depot_stack_record {
    depot_stack_record *next; // in the hash chain
    u32 hash;
    u32 size; // frames
    depot_stack_handle_t handle;
    u32 pad;
    unsigned long entries[];
};
static_assert(sizeof(depot_stack_record) == 24);

static bool stack_depot_disabled;
static bool __stack_depot_want_early_init;
static bool __stack_depot_early_init_passed;
static depot_stack_record **stack_table;
static unsigned long stack_hash_mask;
static void *stack_slabs[DEPOT_MAX_SLABS];
static int depot_index;
static size_t depot_offset;
static int next_slab_inited;
static DEFINE_RAW_SPINLOCK(depot_lock);
static DEFINE_MUTEX(stack_depot_init_mutex);

int is_stack_depot_disabled(char *str)
{
    bool disabled;
    const int ret = kstrtobool(str, &disabled);
    if (ret)
        return ret;
    stack_depot_disabled = disabled;
    if (disabled) {
        printk(KERN_INFO "Stack Depot is disabled\n");
        // A boot parameter: nobody can be walking the table yet.
        kvfree(stack_table);
        stack_table = nullptr;
    }
    return 0;
}

static unsigned long table_entries_for_memory()
{
    // Without a count of free pages yet, start at the smallest table.
    return STACK_HASH_TABLE_MIN;
}

static int depot_alloc_table(unsigned long entries)
{
    stack_hash_mask = entries - 1;
    stack_table = static_cast<depot_stack_record **>(kvzalloc(entries * sizeof(*stack_table), GFP_KERNEL));
    if (!stack_table) {
        printk(KERN_ERR "Stack Depot hash table allocation failed, disabling\n");
        stack_depot_disabled = true;
        return -ENOMEM;
    }
    return 0;
}

void stack_depot_want_early_init()
{
    WARN_ON_ONCE(__stack_depot_early_init_passed);
    __stack_depot_want_early_init = true;
}

int stack_depot_early_init()
{
    if (WARN_ON_ONCE(__stack_depot_early_init_passed))
        return 0;
    __stack_depot_early_init_passed = true;
    if (!__stack_depot_want_early_init || stack_depot_disabled)
        return 0;
    return depot_alloc_table(table_entries_for_memory());
}

int stack_depot_init()
{
    mutex_guard g(&stack_depot_init_mutex);
    if (stack_depot_disabled || stack_table)
        return 0;
    unsigned long entries = table_entries_for_memory();
    entries = min(max(entries / 4, STACK_HASH_TABLE_MIN), STACK_HASH_TABLE_MAX);
    printk(KERN_INFO "Stack Depot allocating hash table of %lu entries with kvcalloc\n", entries);
    return depot_alloc_table(entries);
}

static u32 hash_stack(const unsigned long *entries, unsigned int size)
{
    return jhash2(reinterpret_cast<const u32 *>(entries), size * sizeof(unsigned long) / sizeof(u32),
                  STACK_HASH_SEED);
}

static depot_stack_record *find_stack(depot_stack_record *bucket, const unsigned long *entries,
                                      unsigned int size, u32 hash)
{
    for (depot_stack_record *found = bucket; found; found = found->next) {
        if (found->hash == hash && found->size == size &&
            !memcmp(entries, found->entries, size * sizeof(entries[0])))
            return found;
    }
    return nullptr;
}

static bool init_stack_slab(void **prealloc) KOVRA_REQUIRES(depot_lock)
{
    if (!*prealloc)
        return false;
    // Another context may have installed the next slab meanwhile.
    if (smp_load_acquire(&next_slab_inited))
        return true;
    if (stack_slabs[depot_index] == nullptr) {
        stack_slabs[depot_index] = *prealloc;
        *prealloc = nullptr;
    } else if (depot_index + 1 < static_cast<int>(DEPOT_MAX_SLABS)) {
        stack_slabs[depot_index + 1] = *prealloc;
        *prealloc = nullptr;
        smp_store_release(&next_slab_inited, 1);
    }
    return true;
}

static depot_stack_record *depot_alloc_stack(const unsigned long *entries, unsigned int size, u32 hash,
                                             void **prealloc) KOVRA_REQUIRES(depot_lock)
{
    const size_t required = ALIGN_UP(sizeof(depot_stack_record) + size * sizeof(unsigned long),
                                     static_cast<size_t>(1) << DEPOT_STACK_ALIGN);
    if (required > DEPOT_SLAB_SIZE)
        return nullptr;
    if (unlikely(depot_offset + required > DEPOT_SLAB_SIZE)) {
        if (unlikely(depot_index + 1 >= static_cast<int>(DEPOT_MAX_SLABS))) {
            WARN_ONCE(1, "Stack depot reached limit capacity");
            return nullptr;
        }
        depot_index++;
        depot_offset = 0;
        if (depot_index + 1 < static_cast<int>(DEPOT_MAX_SLABS))
            smp_store_release(&next_slab_inited, 0);
    }
    init_stack_slab(prealloc);
    if (stack_slabs[depot_index] == nullptr)
        return nullptr;

    auto *stack = reinterpret_cast<depot_stack_record *>(static_cast<char *>(stack_slabs[depot_index]) + depot_offset);
    stack->hash = hash;
    stack->size = size;
    depot_handle h = {};
    h.slab_index = static_cast<u32>(depot_index);
    h.offset = static_cast<u32>(depot_offset >> DEPOT_STACK_ALIGN);
    h.valid = 1;
    stack->handle = h.handle;
    memcpy(stack->entries, entries, size * sizeof(unsigned long));
    depot_offset += required;
    return stack;
}

depot_stack_handle_t __stack_depot_save(unsigned long *entries, unsigned int nr_entries,
                                        unsigned int extra_bits, gfp_t alloc_flags, bool can_alloc)
{
    depot_handle retval = {};
    retval.extra = extra_bits;
    void *prealloc = nullptr;

    // Interrupt-entry frames would make every interrupted path distinct;
    // cutting them needs the entry-text bounds, which the image does not
    // mark yet, so the whole trace is stored.
    if (unlikely(nr_entries == 0) || READ_ONCE(stack_depot_disabled))
        return retval.handle;
    depot_stack_record **table = READ_ONCE(stack_table);
    if (unlikely(!table))
        return retval.handle;

    const u32 hash = hash_stack(entries, nr_entries);
    depot_stack_record **bucket = &table[hash & stack_hash_mask];

    depot_stack_record *found = find_stack(smp_load_acquire(bucket), entries, nr_entries, hash);
    if (found) {
        retval.handle = found->handle;
        retval.extra = extra_bits;
        return retval.handle;
    }

    if (unlikely(can_alloc && !smp_load_acquire(&next_slab_inited))) {
        alloc_flags &= ~(GFP_DMA | __GFP_HIGHMEM | GFP_DMA32 | __GFP_MOVABLE);
        alloc_flags &= (GFP_ATOMIC | GFP_KERNEL);
        alloc_flags |= __GFP_NOWARN;
        prealloc = kmalloc(DEPOT_SLAB_SIZE, alloc_flags);
    }

    {
        const unsigned long flags = raw_spin_lock_irqsave(&depot_lock);
        found = find_stack(*bucket, entries, nr_entries, hash);
        if (!found) {
            depot_stack_record *n = depot_alloc_stack(entries, nr_entries, hash, &prealloc);
            if (n) {
                n->next = *bucket;
                // The record is complete before lock-free readers can see it.
                smp_store_release(bucket, n);
                found = n;
            }
        } else if (prealloc) {
            // Nobody used the pages for this trace: keep them as next slab.
            WARN_ON_ONCE(!init_stack_slab(&prealloc));
        }
        raw_spin_unlock_irqrestore(&depot_lock, flags);
    }
    kfree(prealloc);

    if (found) {
        retval.handle = found->handle;
        retval.extra = extra_bits;
    }
    return retval.handle;
}

depot_stack_handle_t stack_depot_save(unsigned long *entries, unsigned int nr_entries, gfp_t alloc_flags)
{
    return __stack_depot_save(entries, nr_entries, 0, alloc_flags, true);
}

unsigned int stack_depot_get_extra_bits(depot_stack_handle_t handle)
{
    depot_handle parts = {.handle = handle};
    return parts.extra;
}

unsigned int stack_depot_fetch(depot_stack_handle_t handle, unsigned long **entries)
{
    depot_handle parts = {.handle = handle};
    *entries = nullptr;
    if (!handle || READ_ONCE(stack_depot_disabled))
        return 0;
    const int index = READ_ONCE(depot_index);
    if (static_cast<int>(parts.slab_index) > index) {
        WARN(1, "slab index %d out of bounds (%d) for stack id %08x\n", parts.slab_index, index, handle);
        return 0;
    }
    void *slab = READ_ONCE(stack_slabs[parts.slab_index]);
    if (!slab)
        return 0;
    auto *stack = reinterpret_cast<depot_stack_record *>(static_cast<char *>(slab) +
                                                         (static_cast<size_t>(parts.offset) << DEPOT_STACK_ALIGN));
    *entries = stack->entries;
    return stack->size;
}

int stack_depot_snprint(depot_stack_handle_t handle, char *buf, size_t size, int spaces)
{
    unsigned long *entries;
    const unsigned int nr_entries = stack_depot_fetch(handle, &entries);
#ifdef KOVRA_HOST
    using kovra_libc::scnprintf; // the kernel's formatter, not the host's
#endif
    int generated = 0;
    for (unsigned int i = 0; i < nr_entries && size; i++) {
        const int n = scnprintf(buf, size, "%*c%pS\n", 1 + spaces, ' ', reinterpret_cast<void *>(entries[i]));
        generated += n;
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return generated;
}

void stack_depot_print(depot_stack_handle_t stack)
{
    unsigned long *entries;
    const unsigned int nr_entries = stack_depot_fetch(stack, &entries);
    for (unsigned int i = 0; i < nr_entries; i++)
        printk(KERN_DEFAULT " %pS\n", reinterpret_cast<void *>(entries[i]));
}
