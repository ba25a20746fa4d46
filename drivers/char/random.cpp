// The kernel's random-number generator. Unpredictable input is hashed into
// one BLAKE2s input pool; a 256-bit ChaCha20 base key is extracted from it,
// and every CPU runs its own fast-key-erasure generator keyed from the base
// key. Output never blocks and never fails: before enough entropy has been
// credited it comes from a base key that is only as good as what was seen.

#define pr_fmt(fmt) "random: " fmt

#include <kovra/random.h>

#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/compiler.h>
#include <kovra/crypto/blake2s.h>
#include <kovra/crypto/chacha.h>
#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/kstrtox.h>
#include <kovra/percpu.h>
#include <kovra/percpu-defs.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/spinlock.h>
#include <kovra/string.h>
#include <kovra/timekeeping.h>
#include <kovra/timer.h>
#include <kovra/version.h>
#include <kovra/wait.h>

#include <asm/irqflags.h>

#include "random_internal.h"

// Per-CPU records. The host tests run this file with one array slot per
// emulated CPU instead of the per-CPU section.
#ifdef KOVRA_HOST
#define RANDOM_HOST_CPUS 32
template <typename T>
struct random_percpu {
    T slot[RANDOM_HOST_CPUS];
};
template <typename T>
constexpr random_percpu<T> random_percpu_fill(const T &v)
{
    random_percpu<T> a{};
    for (T &e : a.slot)
        e = v;
    return a;
}
#define RANDOM_PER_CPU(type, name, ...) random_percpu<type> name = random_percpu_fill<type>(type __VA_ARGS__)
#define random_cpu_ptr(name, cpu) (&(name).slot[cpu])
#else
#define RANDOM_PER_CPU(type, name, ...) DEFINE_PER_CPU(type, name) = __VA_ARGS__
#define random_cpu_ptr(name, cpu) (&per_cpu(name, cpu))
#endif
#define random_this_cpu_ptr(name) random_cpu_ptr(name, raw_smp_processor_id())

namespace {

constexpr unsigned int POOL_BITS = BLAKE2S_HASH_SIZE * 8;
constexpr unsigned int POOL_READY_BITS = POOL_BITS;
constexpr unsigned int POOL_EARLY_BITS = POOL_READY_BITS / 2;
constexpr unsigned long CRNG_RESEED_START_INTERVAL = HZ;
constexpr unsigned long CRNG_RESEED_INTERVAL = 60 * HZ;

enum crng_init_value : u32 {
    CRNG_EMPTY = 0, // nothing extracted yet
    CRNG_EARLY = 1, // a base key extracted from at least 128 credited bits
    CRNG_READY = 2, // 256 bits credited and the base key reseeded
};

u32 crng_init_state = CRNG_EMPTY;

// The ready switch. Until the kernel has patchable branches it is a flag
// read before the state variable, so once on nothing else is consulted.
bool crng_ready_key;

// Set by random_init: from then on readiness may flip the switch directly.
bool random_init_done;

bool trust_cpu __initdata = true;
bool trust_bootloader __initdata = true;

// Cleared the first time the reseed interval is asked for at 120 s of uptime.
bool early_boot = true;

waitqueue_head crng_init_wait = {__SPIN_LOCK_UNLOCKED(crng_init_wait.lock),
                                 LIST_HEAD_INIT(crng_init_wait.head)};

inline bool crng_ready()
{
    return __atomic_load_n(&crng_ready_key, __ATOMIC_RELAXED) ||
           READ_ONCE(crng_init_state) >= CRNG_READY;
}

void crng_set_ready()
{
    __atomic_store_n(&crng_ready_key, true, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// The input pool.

struct entropy_input_pool {
    spinlock_t lock;
    blake2s_state hash KOVRA_GUARDED_BY(lock);
    u32 init_bits; // credited bits, 0 to 256, changed only by compare-and-swap
};

// The unkeyed BLAKE2s state for a 32-byte digest.
entropy_input_pool input_pool = {
    .lock = __SPIN_LOCK_UNLOCKED(input_pool.lock),
    .hash = {.h = {BLAKE2S_IV[0] ^ (0x01010000U | BLAKE2S_HASH_SIZE), BLAKE2S_IV[1], BLAKE2S_IV[2],
                   BLAKE2S_IV[3], BLAKE2S_IV[4], BLAKE2S_IV[5], BLAKE2S_IV[6], BLAKE2S_IV[7]},
             .t = {},
             .f = {},
             .buf = {},
             .buflen = 0,
             .outlen = BLAKE2S_HASH_SIZE},
    .init_bits = 0,
};

void _mix_pool_bytes(const void *buf, size_t len) KOVRA_REQUIRES(input_pool.lock)
{
    blake2s_update(&input_pool.hash, static_cast<const u8 *>(buf), len);
}

void mix_pool_bytes(const void *buf, size_t len)
{
    spin_guard g(&input_pool.lock);
    _mix_pool_bytes(buf, len);
}

// Fills words with seed-grade words where the machine has them, then
// generator-grade ones, and the cycle counter for whatever is left.
void fill_arch_words(unsigned long *words, size_t n)
{
    for (size_t i = 0; i < n;) {
        size_t longs = arch_get_random_seed_longs(words + i, n - i);
        if (!longs)
            longs = arch_get_random_longs(words + i, n - i);
        if (longs) {
            i += longs;
            continue;
        }
        words[i++] = random_get_entropy();
    }
}

struct extract_block {
    unsigned long rdseed[BLAKE2S_HASH_SIZE / sizeof(long)];
    unsigned long counter;
};
static_assert(sizeof(extract_block) == 40);

// Finalises the pool into a seed, re-keys the pool from that seed so the
// next extraction cannot recover this one, and derives 32 output bytes.
void extract_entropy(void *buf, size_t len)
{
    BUG_ON(len != BLAKE2S_HASH_SIZE);
    extract_block block;
    u8 seed[BLAKE2S_HASH_SIZE];
    u8 next_key[BLAKE2S_HASH_SIZE];

    fill_arch_words(block.rdseed, ARRAY_SIZE(block.rdseed));
    {
        spin_guard g(&input_pool.lock);
        blake2s_final(&input_pool.hash, seed);
        block.counter = 0;
        blake2s(next_key, reinterpret_cast<const u8 *>(&block), seed, sizeof(next_key), sizeof(block),
                sizeof(seed));
        blake2s_init_key(&input_pool.hash, BLAKE2S_HASH_SIZE, next_key, sizeof(next_key));
    }
    memzero_explicit(next_key, sizeof(next_key));

    block.counter = 1;
    blake2s(static_cast<u8 *>(buf), reinterpret_cast<const u8 *>(&block), seed, len, sizeof(block),
            sizeof(seed));
    memzero_explicit(seed, sizeof(seed));
    memzero_explicit(&block, sizeof(block));
}

// ---------------------------------------------------------------------------
// The generator.

struct crng_base_state {
    spinlock_t lock;
    u8 key[CHACHA_KEY_SIZE] __aligned(sizeof(long)) KOVRA_GUARDED_BY(lock);
    unsigned long birth;
    // Never all-ones: that marks a per-CPU generator that must be rekeyed.
    unsigned long generation;
};

crng_base_state base_crng = {.lock = __SPIN_LOCK_UNLOCKED(base_crng.lock), .key = {}, .birth = 0, .generation = 0};

struct crng_cpu_state {
    u8 key[CHACHA_KEY_SIZE];
    unsigned long generation;
    spinlock_t lock; // the per-CPU local lock, taken with migration disabled
};

RANDOM_PER_CPU(crng_cpu_state, crngs, {.key = {}, .generation = ~0UL, .lock = {}});

// Sets up ChaCha20 on key, replaces the key with the first half of the first
// block and hands out up to 32 bytes of its second half: whoever later reads
// the key cannot reconstruct what was handed out.
void crng_fast_key_erasure(u8 *key, u32 *chacha_state, u8 *random_data, size_t random_data_len)
{
    BUG_ON(random_data_len > 32);
    u8 first_block[CHACHA_BLOCK_SIZE];

    chacha_init_consts(chacha_state);
    memcpy(&chacha_state[4], key, CHACHA_KEY_SIZE);
    memset(&chacha_state[12], 0, sizeof(u32) * 4);
    chacha_block_generic(chacha_state, first_block, 20);

    memcpy(key, first_block, CHACHA_KEY_SIZE);
    memcpy(random_data, first_block + CHACHA_KEY_SIZE, random_data_len);
    memzero_explicit(first_block, sizeof(first_block));
}

// Short during the first two minutes, while entropy still arrives quickly.
unsigned long crng_reseed_interval()
{
    if (unlikely(READ_ONCE(early_boot))) {
        const s64 uptime = ktime_get_seconds();
        if (uptime >= static_cast<s64>(CRNG_RESEED_INTERVAL / HZ * 2))
            WRITE_ONCE(early_boot, false);
        else
            return max(CRNG_RESEED_START_INTERVAL, static_cast<unsigned long>(uptime) / 2 * HZ);
    }
    return CRNG_RESEED_INTERVAL;
}

void crng_make_state(u32 *chacha_state, u8 *random_data, size_t random_data_len)
{
    BUG_ON(random_data_len > 32);

    // Before readiness every request draws straight from the base key, so
    // that each one benefits from whatever the pool gathered meanwhile.
    if (!crng_ready()) {
        bool ready;
        {
            spin_guard g(&base_crng.lock);
            ready = crng_ready();
            if (!ready) {
                if (READ_ONCE(crng_init_state) == CRNG_EMPTY)
                    extract_entropy(base_crng.key, sizeof(base_crng.key));
                crng_fast_key_erasure(base_crng.key, chacha_state, random_data, random_data_len);
            }
        }
        if (!ready)
            return;
    }

    if (unlikely(time_is_before_jiffies(READ_ONCE(base_crng.birth) + crng_reseed_interval())))
        crng_reseed();

    migrate_disable();
    crng_cpu_state *crng = random_this_cpu_ptr(crngs);
    spin_lock(&crng->lock);
    if (unlikely(crng->generation != READ_ONCE(base_crng.generation))) {
        spin_guard g(&base_crng.lock);
        crng_fast_key_erasure(base_crng.key, chacha_state, crng->key, sizeof(crng->key));
        crng->generation = base_crng.generation;
    }
    crng_fast_key_erasure(crng->key, chacha_state, random_data, random_data_len);
    spin_unlock(&crng->lock);
    migrate_enable();
}

void _get_random_bytes(void *buf, size_t len)
{
    if (!len)
        return;
    u32 chacha_state[CHACHA_STATE_WORDS];
    u8 *out = static_cast<u8 *>(buf);

    const size_t first_block_len = min(len, static_cast<size_t>(32));
    crng_make_state(chacha_state, out, first_block_len);
    len -= first_block_len;
    out += first_block_len;

    while (len) {
        if (len < CHACHA_BLOCK_SIZE) {
            u8 tmp[CHACHA_BLOCK_SIZE];
            chacha_block_generic(chacha_state, tmp, 20);
            memcpy(out, tmp, len);
            memzero_explicit(tmp, sizeof(tmp));
            break;
        }
        chacha_block_generic(chacha_state, out, 20);
        // The block function counts in word 12 only; word 13 makes the
        // counter 64 bits wide.
        if (unlikely(chacha_state[12] == 0))
            ++chacha_state[13];
        len -= CHACHA_BLOCK_SIZE;
        out += CHACHA_BLOCK_SIZE;
    }
    memzero_explicit(chacha_state, sizeof(chacha_state));
}

// ---------------------------------------------------------------------------
// Batched integers: one and a half blocks per refill, each value handed out
// once and wiped.

template <typename T>
struct random_int_batch {
    T entropy[96 / sizeof(T)];
    spinlock_t lock; // the per-CPU local lock
    unsigned long generation;
    u32 position;
};

RANDOM_PER_CPU(random_int_batch<u8>, batched_entropy_u8, {.entropy = {}, .lock = {}, .generation = 0, .position = ~0U});
RANDOM_PER_CPU(random_int_batch<u16>, batched_entropy_u16, {.entropy = {}, .lock = {}, .generation = 0, .position = ~0U});
RANDOM_PER_CPU(random_int_batch<u32>, batched_entropy_u32, {.entropy = {}, .lock = {}, .generation = 0, .position = ~0U});
RANDOM_PER_CPU(random_int_batch<u64>, batched_entropy_u64, {.entropy = {}, .lock = {}, .generation = 0, .position = ~0U});

template <typename T>
T get_random_batched(random_int_batch<T> *batch)
{
    T ret;
    if (!crng_ready()) {
        _get_random_bytes(&ret, sizeof(ret));
        return ret;
    }
    spin_lock(&batch->lock);
    const unsigned long next_gen = READ_ONCE(base_crng.generation);
    if (batch->position >= ARRAY_SIZE(batch->entropy) || next_gen != batch->generation) {
        _get_random_bytes(batch->entropy, sizeof(batch->entropy));
        batch->position = 0;
        batch->generation = next_gen;
    }
    ret = batch->entropy[batch->position];
    batch->entropy[batch->position] = 0;
    ++batch->position;
    spin_unlock(&batch->lock);
    return ret;
}

// Migration stays off from choosing the CPU's batch until it is released.
template <typename T, typename Percpu>
T get_random_this_cpu(Percpu &batches)
{
    migrate_disable();
    const T ret = get_random_batched<T>(random_this_cpu_ptr(batches));
    migrate_enable();
    return ret;
}

// ---------------------------------------------------------------------------
// Crediting.

void _credit_init_bits(size_t bits)
{
    if (!bits)
        return;
    const unsigned int add = static_cast<unsigned int>(min(bits, static_cast<size_t>(POOL_BITS)));
    unsigned int orig = __atomic_load_n(&input_pool.init_bits, __ATOMIC_RELAXED);
    unsigned int next;
    do {
        next = min(POOL_BITS, orig + add);
    } while (!__atomic_compare_exchange_n(&input_pool.init_bits, &orig, next, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));

    if (orig < POOL_READY_BITS && next >= POOL_READY_BITS) {
        crng_reseed();
        if (READ_ONCE(random_init_done))
            crng_set_ready();
        wake_up_interruptible_all(&crng_init_wait);
        pr_notice("crng init done\n");
    } else if (orig < POOL_EARLY_BITS && next >= POOL_EARLY_BITS) {
        spin_guard g(&base_crng.lock);
        if (READ_ONCE(crng_init_state) == CRNG_EMPTY) {
            extract_entropy(base_crng.key, sizeof(base_crng.key));
            WRITE_ONCE(crng_init_state, CRNG_EARLY);
        }
    }
}

// Once ready, no credit is computed anywhere.
inline void credit_init_bits(size_t bits)
{
    if (!crng_ready())
        _credit_init_bits(bits);
}

// ---------------------------------------------------------------------------
// Interrupt timing: a few additions and rotations per interrupt into a
// per-CPU pool, handed to the input pool at most once a second or per 1024
// interrupts from a timer on the same CPU.

constexpr u32 MIX_INFLIGHT = 1U << 31;

struct irq_fast_pool {
    unsigned long pool[4];
    unsigned long last;
    u32 count;
    wheel_timer mix;
};

void mix_interrupt_randomness(wheel_timer *work);

RANDOM_PER_CPU(irq_fast_pool, irq_randomness,
               {.pool = {0x736f6d6570736575UL, 0x646f72616e646f6dUL, 0x6c7967656e657261UL, 0x7465646279746573UL},
                .last = 0,
                .count = 0,
                .mix = {.link = {}, .expires = 0, .function = mix_interrupt_randomness, .flags = 0}});

#define SIPHASH_PERMUTATION(a, b, c, d)                                                          \
    do {                                                                                         \
        (a) += (b); (b) = rol64((b), 13); (b) ^= (a); (a) = rol64((a), 32);                      \
        (c) += (d); (d) = rol64((d), 16); (d) ^= (c);                                            \
        (a) += (d); (d) = rol64((d), 21); (d) ^= (a);                                            \
        (c) += (b); (b) = rol64((b), 17); (b) ^= (c); (c) = rol64((c), 32);                      \
    } while (0)

inline void fast_mix(unsigned long *s, unsigned long v1, unsigned long v2)
{
    s[3] ^= v1;
    SIPHASH_PERMUTATION(s[0], s[1], s[2], s[3]);
    s[0] ^= v1;
    s[3] ^= v2;
    SIPHASH_PERMUTATION(s[0], s[1], s[2], s[3]);
    s[0] ^= v2;
}

void mix_interrupt_randomness(wheel_timer *work)
{
    irq_fast_pool *fast_pool = container_of(work, &irq_fast_pool::mix);
    unsigned long pool[2];

    // A timer that ran on another CPU (around hot-plug) leaves the transfer
    // pending; onlining that CPU again clears it.
    local_irq_disable();
    if (fast_pool != random_this_cpu_ptr(irq_randomness)) {
        local_irq_enable();
        return;
    }
    const u32 count = fast_pool->count;
    fast_pool->count = 0;
    memcpy(pool, fast_pool->pool, sizeof(pool));
    fast_pool->last = jiffies;
    local_irq_enable();

    mix_pool_bytes(pool, sizeof(pool));
    credit_init_bits(min(max((count & U16_MAX) / 64, 1U), static_cast<u32>(sizeof(pool) * 8)));
    memzero_explicit(pool, sizeof(pool));
}

// ---------------------------------------------------------------------------
// Event timing.

struct timing_delta_state {
    unsigned long last_time;
    long last_delta;
    long last_delta2;
};
static_assert(sizeof(timing_delta_state) == 24);

timing_delta_state input_timer_state = {INITIAL_JIFFIES, 0, 0};
u8 last_input_value;

void add_timer_randomness(timing_delta_state *state, unsigned int num)
{
    const unsigned long entropy = random_get_entropy();
    const unsigned long now = jiffies;

    if (in_hardirq()) {
        fast_mix(random_this_cpu_ptr(irq_randomness)->pool, entropy, num);
    } else {
        spin_guard g(&input_pool.lock);
        _mix_pool_bytes(&entropy, sizeof(entropy));
        _mix_pool_bytes(&num, sizeof(num));
    }

    if (crng_ready())
        return;

    // The smallest of the first three differences bounds what an observer
    // could not predict.
    const long delta = static_cast<long>(now - READ_ONCE(state->last_time));
    WRITE_ONCE(state->last_time, now);
    const long delta2 = delta - READ_ONCE(state->last_delta);
    WRITE_ONCE(state->last_delta, delta);
    const long delta3 = delta2 - READ_ONCE(state->last_delta2);
    WRITE_ONCE(state->last_delta2, delta2);

    auto magnitude = [](long d) { return d < 0 ? 0UL - static_cast<unsigned long>(d) : static_cast<unsigned long>(d); };
    const unsigned long smallest = min(magnitude(delta), min(magnitude(delta2), magnitude(delta3))) >> 1;
    const u32 low = static_cast<u32>(smallest);
    const unsigned int bits = min(low ? 32U - static_cast<unsigned int>(__builtin_clz(low)) : 0U, 11U);

    if (in_hardirq())
        random_this_cpu_ptr(irq_randomness)->count += max(1U, bits * 64) - 1;
    else
        _credit_init_bits(bits);
}

int parse_trust_cpu(char *arg)
{
    return kstrtobool(arg, &trust_cpu);
}
early_param("random.trust_cpu", parse_trust_cpu);

int parse_trust_bootloader(char *arg)
{
    return kstrtobool(arg, &trust_bootloader);
}
early_param("random.trust_bootloader", parse_trust_bootloader);

} // namespace

// ---------------------------------------------------------------------------
// Exported interface.

void crng_reseed()
{
    u8 key[CHACHA_KEY_SIZE];
    extract_entropy(key, sizeof(key));
    {
        spin_guard g(&base_crng.lock);
        memcpy(base_crng.key, key, sizeof(base_crng.key));
        unsigned long next_gen = base_crng.generation + 1;
        if (next_gen == ~0UL)
            next_gen = 0;
        WRITE_ONCE(base_crng.generation, next_gen);
        WRITE_ONCE(base_crng.birth, jiffies);
        if (!__atomic_load_n(&crng_ready_key, __ATOMIC_RELAXED))
            WRITE_ONCE(crng_init_state, CRNG_READY);
    }
    memzero_explicit(key, sizeof(key));
}

void get_random_bytes(void *buf, size_t len)
{
    _get_random_bytes(buf, len);
}

u8 get_random_u8()
{
    return get_random_this_cpu<u8>(batched_entropy_u8);
}

u16 get_random_u16()
{
    return get_random_this_cpu<u16>(batched_entropy_u16);
}

u32 get_random_u32()
{
    return get_random_this_cpu<u32>(batched_entropy_u32);
}

u64 get_random_u64()
{
    return get_random_this_cpu<u64>(batched_entropy_u64);
}

// Multiply-shift with rejection of the few low products that would make
// some results more likely than others.
u32 __get_random_u32_below(u32 ceil)
{
    u32 rand = get_random_u32();
    if (unlikely(!ceil))
        return rand;
    u64 mult = static_cast<u64>(ceil) * rand;
    if (unlikely(static_cast<u32>(mult) < ceil)) {
        const u32 bound = -ceil % ceil;
        while (unlikely(static_cast<u32>(mult) < bound))
            mult = static_cast<u64>(ceil) * get_random_u32();
    }
    return static_cast<u32>(mult >> 32);
}

bool rng_is_initialized()
{
    return crng_ready();
}

void add_device_randomness(const void *buf, size_t len)
{
    const unsigned long entropy = random_get_entropy();
    spin_guard g(&input_pool.lock);
    _mix_pool_bytes(&entropy, sizeof(entropy));
    _mix_pool_bytes(buf, len);
}

void add_bootloader_randomness(const void *buf, size_t len)
{
    mix_pool_bytes(buf, len);
    if (trust_bootloader)
        credit_init_bits(len * 8);
}

void add_interrupt_randomness(int irq)
{
    const unsigned long entropy = random_get_entropy();
    irq_fast_pool *fast_pool = random_this_cpu_ptr(irq_randomness);
    const unsigned long word = random_irq_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0))) ^
                               __builtin_bswap64(static_cast<u64>(static_cast<s64>(irq)));

    fast_mix(fast_pool->pool, entropy, word);
    const u32 new_count = ++fast_pool->count;

    if (new_count & MIX_INFLIGHT)
        return;
    if (new_count < 1024 && !time_is_before_jiffies(fast_pool->last + HZ))
        return;

    fast_pool->count |= MIX_INFLIGHT;
    if (!timer_pending(&fast_pool->mix)) {
        fast_pool->mix.expires = jiffies;
        add_timer_on(&fast_pool->mix, static_cast<int>(raw_smp_processor_id()));
    }
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
    if (value == last_input_value)
        return;
    last_input_value = static_cast<u8>(value);
    add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

// Start-up before interrupts and static keys: the architecture's sources,
// the kernel's identity and the command line. The CPU's words are credited
// only when the CPU is trusted.
void random_init_early(const char *command_line)
{
    unsigned long entropy[BLAKE2S_BLOCK_SIZE / sizeof(long)];
    size_t arch_bits = sizeof(entropy) * 8;

    for (size_t i = 0; i < ARRAY_SIZE(entropy);) {
        size_t longs = arch_get_random_seed_longs_early(entropy + i, ARRAY_SIZE(entropy) - i);
        if (!longs)
            longs = arch_get_random_longs_early(entropy + i, ARRAY_SIZE(entropy) - i);
        if (longs) {
            mix_pool_bytes(entropy + i, sizeof(*entropy) * longs);
            i += longs;
            continue;
        }
        arch_bits -= sizeof(*entropy) * 8;
        ++i;
    }
    memzero_explicit(entropy, sizeof(entropy));

    mix_pool_bytes(kovra_banner, strlen(kovra_banner));
    mix_pool_bytes(command_line, strlen(command_line));

    if (crng_ready())
        crng_reseed();
    else if (trust_cpu)
        _credit_init_bits(arch_bits);
}

void random_init()
{
    const unsigned long entropy = random_get_entropy();
    const s64 now = ktime_get_real_ns();
    {
        spin_guard g(&input_pool.lock);
        _mix_pool_bytes(&now, sizeof(now));
        _mix_pool_bytes(&entropy, sizeof(entropy));
    }
    add_device_randomness(nullptr, 0);

    WRITE_ONCE(random_init_done, true);
    if (crng_ready() && !__atomic_load_n(&crng_ready_key, __ATOMIC_RELAXED))
        crng_set_ready();
    if (crng_ready())
        crng_reseed();

    WARN(!entropy, "Missing cycle counter and fallback timer; RNG entropy collection will consequently suffer.");
}

int random_prepare_cpu(unsigned int cpu)
{
    random_cpu_ptr(crngs, cpu)->generation = ~0UL;
    random_cpu_ptr(batched_entropy_u8, cpu)->position = ~0U;
    random_cpu_ptr(batched_entropy_u16, cpu)->position = ~0U;
    random_cpu_ptr(batched_entropy_u32, cpu)->position = ~0U;
    random_cpu_ptr(batched_entropy_u64, cpu)->position = ~0U;
    return 0;
}

int random_online_cpu(unsigned int cpu)
{
    random_cpu_ptr(irq_randomness, cpu)->count = 0;
    return 0;
}

// Waiting needs the scheduler and the timer wheel, so it lives with the
// jitter fallback in random_wait.cpp; both see the readiness queue here.
waitqueue_head *random_ready_wait()
{
    return &crng_init_wait;
}

void random_mix_pool_bytes(const void *buf, size_t len)
{
    mix_pool_bytes(buf, len);
}

void random_credit_init_bits(size_t bits)
{
    credit_init_bits(bits);
}
