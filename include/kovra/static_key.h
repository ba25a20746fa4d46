// Switches tested on hot paths at the cost of one instruction slot: each
// test is a NOP or a branch, rewritten when the switch changes.
#pragma once

#include <kovra/atomic.h>
#include <kovra/types.h>

struct jump_entry;
struct static_key_mod;

struct static_key {
    // 0 off, n > 0 on with n holders, -1 while the first enable patches.
    atomic_t enabled;
    // Bit 0: initial value; bit 1: the rest points at a chain of module
    // links rather than the key's first table entry.
    unsigned long type;
};

#define JUMP_TYPE_FALSE 0UL
#define JUMP_TYPE_TRUE 1UL
#define JUMP_TYPE_LINKED 2UL
#define JUMP_TYPE_MASK 3UL

#define STATIC_KEY_INIT_TRUE {.enabled = {1}, .type = JUMP_TYPE_TRUE}
#define STATIC_KEY_INIT_FALSE {.enabled = {0}, .type = JUMP_TYPE_FALSE}

// Keys with their initial value in the type, so a test picks the cheap form.
struct static_key_true {
    static_key key;
};
struct static_key_false {
    static_key key;
};

#define STATIC_KEY_TRUE_INIT {.key = STATIC_KEY_INIT_TRUE}
#define STATIC_KEY_FALSE_INIT {.key = STATIC_KEY_INIT_FALSE}
#define DEFINE_STATIC_KEY_TRUE(name) static_key_true name = STATIC_KEY_TRUE_INIT
#define DEFINE_STATIC_KEY_FALSE(name) static_key_false name = STATIC_KEY_FALSE_INIT
#define DECLARE_STATIC_KEY_TRUE(name) extern static_key_true name
#define DECLARE_STATIC_KEY_FALSE(name) extern static_key_false name

extern bool static_key_initialized;

int static_key_count(static_key *key);
bool static_key_slow_inc(static_key *key);
bool static_key_slow_inc_cpuslocked(static_key *key);
bool static_key_fast_inc_not_disabled(static_key *key);
void static_key_slow_dec(static_key *key);
void static_key_slow_dec_cpuslocked(static_key *key);
void static_key_enable(static_key *key);
void static_key_enable_cpuslocked(static_key *key);
void static_key_disable(static_key *key);
void static_key_disable_cpuslocked(static_key *key);

static inline bool static_key_enabled(static_key *key) { return static_key_count(key) > 0; }
static inline bool static_key_enabled(static_key_true *key) { return static_key_enabled(&key->key); }
static inline bool static_key_enabled(static_key_false *key) { return static_key_enabled(&key->key); }

#define static_branch_inc(x) static_key_slow_inc(&(x)->key)
#define static_branch_dec(x) static_key_slow_dec(&(x)->key)
#define static_branch_enable(x) static_key_enable(&(x)->key)
#define static_branch_disable(x) static_key_disable(&(x)->key)
#define static_branch_enable_cpuslocked(x) static_key_enable_cpuslocked(&(x)->key)
#define static_branch_disable_cpuslocked(x) static_key_disable_cpuslocked(&(x)->key)

void jump_label_lock();
void jump_label_unlock();
int jump_label_text_reserved(void *start, void *end);
void jump_label_init();

#if defined(__aarch64__) && !defined(KOVRA_HOST)
#include <asm/jump_label.h>

// The likely forms return true when the key is on; the site holds a NOP on
// the path the key's initial value makes likely.
[[gnu::always_inline]] static inline bool static_branch_likely(static_key_true *x)
{
    return !arch_static_branch(&x->key, true);
}
[[gnu::always_inline]] static inline bool static_branch_likely(static_key_false *x)
{
    return !arch_static_branch_jump(&x->key, true);
}
[[gnu::always_inline]] static inline bool static_branch_unlikely(static_key_true *x)
{
    return arch_static_branch_jump(&x->key, false);
}
[[gnu::always_inline]] static inline bool static_branch_unlikely(static_key_false *x)
{
    return arch_static_branch(&x->key, false);
}
#else
// Host builds test the count: they have no patchable text.
static inline bool static_branch_likely(static_key_true *x) { return static_key_enabled(&x->key); }
static inline bool static_branch_likely(static_key_false *x) { return static_key_enabled(&x->key); }
static inline bool static_branch_unlikely(static_key_true *x) { return static_key_enabled(&x->key); }
static inline bool static_branch_unlikely(static_key_false *x) { return static_key_enabled(&x->key); }
#endif
