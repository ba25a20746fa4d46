// Static keys: their counts, the sorted jump table and the walk that
// rewrites a key's sites when the key turns on or off.
//
// Only the boot CPU runs and no module loader exists yet, so a key's
// entries word always points straight into the kernel's table and the
// hotplug read lock has nothing to exclude.

#include <kovra/kernel.h>
#include <kovra/bug.h>
#include <kovra/jump_label.h>
#include <kovra/jump_label_ratelimit.h>
#include <kovra/printk.h>
#include <kovra/sort.h>
#include <kovra/spinlock.h>

extern "C" {
extern jump_entry __start___jump_table[], __stop___jump_table[];
extern char _stext[], _etext[], _sinittext[], _einittext[];
}

bool static_key_initialized;

namespace {

DEFINE_MUTEX(jump_label_mutex);

jump_entry *static_key_entries(const static_key *key)
{
    WARN_ON_ONCE(key->type & JUMP_TYPE_LINKED);
    return reinterpret_cast<jump_entry *>(key->type & ~JUMP_TYPE_MASK);
}

bool static_key_type(const static_key *key) { return key->type & JUMP_TYPE_TRUE; }

void static_key_set_entries(static_key *key, jump_entry *entries)
{
    const unsigned long p = reinterpret_cast<unsigned long>(entries);
    WARN_ON_ONCE(p & JUMP_TYPE_MASK);
    key->type = p | (key->type & JUMP_TYPE_MASK);
}

bool addr_in(unsigned long addr, const char *start, const char *end)
{
    return addr >= reinterpret_cast<unsigned long>(start) && addr < reinterpret_cast<unsigned long>(end);
}

bool kernel_text_address(unsigned long addr)
{
    if (addr_in(addr, _stext, _etext))
        return true;
    return system_state < SYSTEM_RUNNING && addr_in(addr, _sinittext, _einittext);
}

int jump_label_cmp(const void *a, const void *b)
{
    const auto *ja = static_cast<const jump_entry *>(a);
    const auto *jb = static_cast<const jump_entry *>(b);
    const unsigned long ka = reinterpret_cast<unsigned long>(jump_entry_key(ja));
    const unsigned long kb = reinterpret_cast<unsigned long>(jump_entry_key(jb));
    if (ka != kb)
        return ka < kb ? -1 : 1;
    const unsigned long ca = jump_entry_code(ja), cb = jump_entry_code(jb);
    if (ca != cb)
        return ca < cb ? -1 : 1;
    return 0;
}

// Offsets are relative to their own field, so an entry that moves by delta
// must have every offset shortened by the same delta.
void jump_label_swap(void *a, void *b, int size)
{
    const long delta = static_cast<char *>(a) - static_cast<char *>(b);
    auto *ja = static_cast<jump_entry *>(a);
    auto *jb = static_cast<jump_entry *>(b);
    const jump_entry tmp = *ja;
    ja->code = jb->code - static_cast<s32>(delta);
    ja->target = jb->target - static_cast<s32>(delta);
    ja->key = jb->key - delta;
    jb->code = tmp.code + static_cast<s32>(delta);
    jb->target = tmp.target + static_cast<s32>(delta);
    jb->key = tmp.key + delta;
    (void)size;
}

void jump_label_update(static_key *key)
{
    jump_entry *entry = static_key_entries(key);
    // No entries yet: the table is linked at init without rewriting.
    if (entry)
        __jump_label_update(key, entry, __stop___jump_table, system_state < SYSTEM_RUNNING);
}

void __static_key_slow_dec_cpuslocked(static_key *key)
{
    mutex_guard g(&jump_label_mutex);
    const int v = atomic_read(&key->enabled);
    if (WARN_ON_ONCE(v == -1) || WARN_ON_ONCE(v == 0))
        return;
    if (atomic_dec_and_test(&key->enabled))
        jump_label_update(key);
}

} // namespace

void static_key_check_initialized(const char *func, static_key *key)
{
    WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()", func, key);
}

// The lock-free part of a decrement: true when it is done (or refused with
// a warning), false when the count is 1 or in transition and the locked
// path must decide.
bool static_key_dec_not_one(static_key *key)
{
    int v = atomic_read(&key->enabled);
    do {
        if (v < 0) {
            WARN_ON_ONCE(1);
            return false;
        }
        if (v == 0) {
            WARN_ON_ONCE(1);
            return true;
        }
        if (v == 1)
            return false;
    } while (!atomic_try_cmpxchg(&key->enabled, &v, v - 1));
    return true;
}

void jump_label_lock() KOVRA_NO_TSA { mutex_lock(&jump_label_mutex); }
void jump_label_unlock() KOVRA_NO_TSA { mutex_unlock(&jump_label_mutex); }

int static_key_count(static_key *key)
{
    const int n = atomic_read(&key->enabled);
    return n < 0 ? 1 : n;
}

jump_label_type jump_label_init_type(const jump_entry *entry)
{
    const bool initial = static_key_type(jump_entry_key(entry));
    return static_cast<jump_label_type>(initial ^ jump_entry_is_branch(entry));
}

void jump_label_sort_entries(jump_entry *start, jump_entry *stop)
{
    sort(start, stop - start, sizeof(jump_entry), jump_label_cmp, jump_label_swap);
}

void __jump_label_update(static_key *key, jump_entry *entry, jump_entry *stop, bool init)
{
    const bool on = atomic_read(&key->enabled) != 0;
    for (; entry < stop && jump_entry_key(entry) == key; entry++) {
        if (jump_entry_is_init(entry) && !init)
            continue;
        if (!kernel_text_address(jump_entry_code(entry))) {
            // Exit text is never run and is marked init: skip it quietly.
            if (!jump_entry_is_init(entry))
                WARN_ONCE(1, "can't patch jump_label at %pS", reinterpret_cast<void *>(jump_entry_code(entry)));
            continue;
        }
        const auto type = static_cast<jump_label_type>(on ^ jump_entry_is_branch(entry));
        if (!arch_jump_label_transform_queue(entry, type)) {
            arch_jump_label_transform_apply();
            BUG_ON(!arch_jump_label_transform_queue(entry, type));
        }
    }
    arch_jump_label_transform_apply();
}

void jump_label_init()
{
    if (static_key_initialized)
        return;
    mutex_guard g(&jump_label_mutex);
    jump_label_sort_entries(__start___jump_table, __stop___jump_table);
    static_key *prev = nullptr;
    for (jump_entry *e = __start___jump_table; e < __stop___jump_table; e++) {
        const unsigned long code = jump_entry_code(e);
        jump_entry_set_init(e, code >= reinterpret_cast<unsigned long>(_sinittext) &&
                                   code + 1 <= reinterpret_cast<unsigned long>(_einittext));
        static_key *key = jump_entry_key(e);
        if (key != prev)
            static_key_set_entries(key, e);
        prev = key;
    }
    static_key_initialized = true;
}

bool static_key_fast_inc_not_disabled(static_key *key)
{
    int v = atomic_read(&key->enabled);
    do {
        if (v <= 0 || v == __INT_MAX__)
            return false;
    } while (!atomic_try_cmpxchg(&key->enabled, &v, v + 1));
    return true;
}

bool static_key_slow_inc_cpuslocked(static_key *key)
{
    if (static_key_fast_inc_not_disabled(key))
        return true;
    mutex_guard g(&jump_label_mutex);
    if (atomic_cmpxchg(&key->enabled, 0, -1) == 0) {
        jump_label_update(key);
        // Whoever sees the count positive must also see the new text.
        atomic_set_release(&key->enabled, 1);
        return true;
    }
    return !WARN_ON_ONCE(!static_key_fast_inc_not_disabled(key));
}

bool static_key_slow_inc(static_key *key)
{
    static_key_check_initialized(__func__, key);
    return static_key_slow_inc_cpuslocked(key);
}

void static_key_slow_dec_cpuslocked(static_key *key)
{
    if (static_key_dec_not_one(key))
        return;
    __static_key_slow_dec_cpuslocked(key);
}

void static_key_slow_dec(static_key *key)
{
    static_key_check_initialized(__func__, key);
    static_key_slow_dec_cpuslocked(key);
}

void static_key_enable_cpuslocked(static_key *key)
{
    if (atomic_read(&key->enabled) > 0) {
        WARN_ON_ONCE(atomic_read(&key->enabled) != 1);
        return;
    }
    mutex_guard g(&jump_label_mutex);
    if (atomic_read(&key->enabled) == 0) {
        atomic_set(&key->enabled, -1);
        jump_label_update(key);
        atomic_set_release(&key->enabled, 1);
    }
}

void static_key_enable(static_key *key)
{
    static_key_check_initialized(__func__, key);
    static_key_enable_cpuslocked(key);
}

void static_key_disable_cpuslocked(static_key *key)
{
    if (atomic_read(&key->enabled) != 1) {
        WARN_ON_ONCE(atomic_read(&key->enabled) != 0);
        return;
    }
    mutex_guard g(&jump_label_mutex);
    if (atomic_cmpxchg(&key->enabled, 1, 0) == 1)
        jump_label_update(key);
}

void static_key_disable(static_key *key)
{
    static_key_check_initialized(__func__, key);
    static_key_disable_cpuslocked(key);
}

int jump_label_text_reserved(void *start, void *end)
{
    const unsigned long s = reinterpret_cast<unsigned long>(start);
    const unsigned long e = reinterpret_cast<unsigned long>(end);
    const bool init = system_state < SYSTEM_RUNNING;
    for (jump_entry *entry = __start___jump_table; entry < __stop___jump_table; entry++) {
        if (!init && jump_entry_is_init(entry))
            continue;
        const unsigned long code = jump_entry_code(entry);
        if (code <= e && code + 4 > s)
            return 1;
    }
    return 0;
}
