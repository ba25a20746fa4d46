// The hash and cipher cores against their published vectors, and the random
// generator built from its own source: pool extraction, seeding states,
// reseeding and generations, fast key erasure, batches, bounded values and
// interrupt transfers.

#include "random_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <kernel_env.h>
#include <percpu_host.h>

// The generator's records are statics of its file; the tests look at them.
#include "../../../drivers/char/random.cpp"

namespace {

std::vector<u8> hex(const char *s)
{
    std::vector<u8> out;
    for (; s[0] && s[1]; s += 2)
        out.push_back(static_cast<u8>(std::stoi(std::string(s, 2), nullptr, 16)));
    return out;
}

// The tests run single-threaded and read the base key without its lock.
u8 *base_key() KOVRA_NO_TSA
{
    return base_crng.key;
}

std::vector<u8> counting(size_t n)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<u8>(i);
    return v;
}

// --- BLAKE2s -------------------------------------------------------------

TEST(Blake2s, Rfc7693Abc)
{
    u8 out[32];
    blake2s(out, reinterpret_cast<const u8 *>("abc"), nullptr, 32, 3, 0);
    EXPECT_EQ(std::vector<u8>(out, out + 32),
              hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
    u8 short_out[16];
    blake2s(short_out, reinterpret_cast<const u8 *>("abc"), nullptr, 16, 3, 0);
    EXPECT_EQ(std::vector<u8>(short_out, short_out + 16), hex("aa4938119b1dc7b87cbad0ffd200d0ae"));
}

// Inputs 00 01 02 ..., unkeyed and with key 00..1f, around block boundaries.
TEST(Blake2s, BlockBoundariesKeyedAndUnkeyed)
{
    struct vector_case {
        size_t len;
        const char *plain;
        const char *keyed;
    };
    const vector_case cases[] = {
        {0, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9",
         "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
        {1, "e34d74dbaf4ff4c6abd871cc220451d2ea2648846c7757fbaac82fe51ad64bea",
         "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
        {63, "e57cb79487dd57902432b250733813bd96a84efce59f650fac26e6696aefafc3",
         "c65382513f07460da39833cb666c5ed82e61b9e998f4b0c4287cee56c3cc9bcd"},
        {64, "56f34e8b96557e90c1f24b52d0c89d51086acf1b00f634cf1dde9233b8eaaa3e",
         "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
        {65, "1b53ee94aaf34e4b159d48de352c7f0661d0a40edff95a0b1639b4090e974472",
         "21fe0ceb0052be7fb0f004187cacd7de67fa6eb0938d927677f2398c132317a8"},
        {128, "1fa877de67259d19863a2a34bcc6962a2b25fcbf5cbecd7ede8f1fa36688a796",
         "0c311f38c35a4fb90d651c289d486856cd1413df9b0677f53ece2cd9e477c60a"},
        {200, "6d244e1a06ce4ef578dd0f63aff0936706735119ca9c8d22d86c801414ab9741",
         "13c88480a5d00d6c8c7ad2110d76a82d9b70f4fa6696d4e5dd42a066dcaf9920"},
    };
    const auto key = counting(32);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        const auto in = counting(c.len);
        u8 out[32];
        blake2s(out, in.data(), nullptr, 32, c.len, 0);
        EXPECT_EQ(std::vector<u8>(out, out + 32), hex(c.plain));
        blake2s(out, in.data(), key.data(), 32, c.len, 32);
        EXPECT_EQ(std::vector<u8>(out, out + 32), hex(c.keyed));

        // The same input in uneven pieces.
        for (size_t step : {1, 7, 64, 65}) {
            blake2s_state st;
            blake2s_init_key(&st, 32, key.data(), 32);
            for (size_t off = 0; off < c.len; off += step)
                blake2s_update(&st, in.data() + off, std::min(step, c.len - off));
            blake2s_final(&st, out);
            EXPECT_EQ(std::vector<u8>(out, out + 32), hex(c.keyed)) << "step " << step;
        }
    }
}

// --- ChaCha20 ------------------------------------------------------------

TEST(Chacha20, Rfc8439BlockVectors)
{
    struct vector_case {
        const char *key;
        const char *iv; // counter then nonce, as bytes
        const char *block;
    };
    const vector_case cases[] = {
        // Section 2.3.2.
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "01000000000000090000004a00000000",
         "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
         "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
        // Appendix A.1, vectors 1 and 2.
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "00000000000000000000000000000000",
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
         "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "01000000000000000000000000000000",
         "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
         "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
    };
    for (const auto &c : cases) {
        const auto key_bytes = hex(c.key);
        u32 key[8];
        std::memcpy(key, key_bytes.data(), 32);
        u32 state[16];
        chacha_init(state, key, hex(c.iv).data());
        const u32 counter = state[12];
        u8 out[64];
        chacha_block_generic(state, out, 20);
        EXPECT_EQ(std::vector<u8>(out, out + 64), hex(c.block));
        EXPECT_EQ(state[12], counter + 1);
    }
}

TEST(Chacha20, CounterWrapLeavesWordThirteen)
{
    u32 state[16] = {};
    chacha_init_consts(state);
    state[12] = 0xffffffffU;
    state[13] = 7;
    u8 out[64];
    chacha_block_generic(state, out, 20);
    EXPECT_EQ(state[12], 0U);
    EXPECT_EQ(state[13], 7U);
}

// --- The generator ---------------------------------------------------------

class RandomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        blake2s_init(&input_pool.hash, BLAKE2S_HASH_SIZE);
        input_pool.init_bits = 0;
        crng_init_state = CRNG_EMPTY;
        crng_ready_key = false;
        random_init_done = false;
        early_boot = true;
        trust_cpu = trust_bootloader = true;
        std::memset(base_key(), 0, CHACHA_KEY_SIZE);
        base_crng.birth = 0;
        base_crng.generation = 0;
        for (unsigned int cpu = 0; cpu < RANDOM_HOST_CPUS; cpu++) {
            random_prepare_cpu(cpu);
            irq_fast_pool *p = random_cpu_ptr(irq_randomness, cpu);
            p->count = 0;
            p->last = 0;
            p->mix.link = {};
        }
        random_env = {};
        random_env_armed_timers.clear();
        random_env_uptime_seconds = 0;
        jiffies = INITIAL_JIFFIES;
        kovra_take_log();
    }

    static void make_ready()
    {
        _credit_init_bits(POOL_READY_BITS);
        ASSERT_TRUE(crng_ready());
    }
};

TEST_F(RandomTest, PoolStartsAsUnkeyedHash)
{
    blake2s_state fresh;
    blake2s_init(&fresh, BLAKE2S_HASH_SIZE);
    // Compare against the statically initialised image value.
    EXPECT_EQ(0, std::memcmp(&fresh, &input_pool.hash, sizeof(fresh)));
    EXPECT_EQ(fresh.h[0], BLAKE2S_IV[0] ^ 0x01010020U);
}

// Extraction finalises the pool into a seed, re-keys the pool with a key
// derived from the seed and block counter 0, and outputs the keyed hash
// of the block with counter 1.
TEST_F(RandomTest, ExtractionFollowsTheKeyedChain)
{
    const char input[] = "device identity";
    mix_pool_bytes(input, sizeof(input));
    random_env.seed = {11, 22, 33};
    random_env.rndr = {44};
    random_env.seed_per_call = 3;

    u8 out[32];
    extract_entropy(out, sizeof(out));

    u8 seed[32];
    blake2s(seed, reinterpret_cast<const u8 *>(input), nullptr, 32, sizeof(input), 0);
    extract_block block = {{11, 22, 33, 44}, 0};
    u8 next_key[32];
    blake2s(next_key, reinterpret_cast<const u8 *>(&block), seed, 32, sizeof(block), 32);
    block.counter = 1;
    u8 expect[32];
    blake2s(expect, reinterpret_cast<const u8 *>(&block), seed, 32, sizeof(block), 32);
    EXPECT_EQ(0, std::memcmp(out, expect, 32));
    EXPECT_EQ(input_pool.init_bits, 0U);

    // With no machine source left the words are cycle-counter samples, and
    // the pool now hashes under next_key.
    mix_pool_bytes("x", 1);
    const unsigned long c = random_env.counter;
    extract_entropy(out, sizeof(out));
    blake2s(seed, reinterpret_cast<const u8 *>("x"), next_key, 32, 1, 32);
    block = {{c + 1, c + 2, c + 3, c + 4}, 1};
    blake2s(expect, reinterpret_cast<const u8 *>(&block), seed, 32, sizeof(block), 32);
    EXPECT_EQ(0, std::memcmp(out, expect, 32));
}

TEST_F(RandomTest, SeedingStatesFollowCredit)
{
    _credit_init_bits(0);
    EXPECT_EQ(input_pool.init_bits, 0U);
    _credit_init_bits(127);
    EXPECT_EQ(crng_init_state, CRNG_EMPTY);
    _credit_init_bits(1);
    EXPECT_EQ(crng_init_state, CRNG_EARLY);
    u8 zero[32] = {};
    EXPECT_NE(0, std::memcmp(base_key(), zero, 32)) << "base key extracted at 128 bits";
    EXPECT_EQ(kovra_take_log().find("crng init done"), std::string::npos);

    _credit_init_bits(1000);
    EXPECT_EQ(input_pool.init_bits, 256U);
    EXPECT_EQ(crng_init_state, CRNG_READY);
    EXPECT_TRUE(rng_is_initialized());
    EXPECT_EQ(base_crng.generation, 1UL);
    std::string log = kovra_take_log();
    EXPECT_NE(log.find("random: crng init done\n"), std::string::npos);

    // Once ready nothing more is credited and the notice is not repeated.
    credit_init_bits(64);
    _credit_init_bits(64);
    EXPECT_EQ(input_pool.init_bits, 256U);
    EXPECT_EQ(kovra_take_log().find("crng init done"), std::string::npos);
}

TEST_F(RandomTest, OutputBeforeAnyCreditStaysEmpty)
{
    u8 a[16] = {}, b[16] = {};
    get_random_bytes(a, sizeof(a));
    get_random_bytes(b, sizeof(b));
    EXPECT_EQ(crng_init_state, CRNG_EMPTY);
    EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
    // Batched integers draw straight from the generator too.
    EXPECT_EQ(random_cpu_ptr(batched_entropy_u32, 0)->position, ~0U);
    (void)get_random_u32();
    EXPECT_EQ(random_cpu_ptr(batched_entropy_u32, 0)->position, ~0U);
}

TEST_F(RandomTest, ZeroLengthTouchesNothing)
{
    make_ready();
    const crng_cpu_state before = *random_cpu_ptr(crngs, 0);
    u8 buf[4] = {1, 2, 3, 4};
    get_random_bytes(buf, 0);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[3], 4);
    EXPECT_EQ(0, std::memcmp(&before, random_cpu_ptr(crngs, 0), sizeof(before)));
}

// The per-CPU key yields one block: its first half becomes the next key,
// its second half the first 32 output bytes; longer requests continue with
// blocks 1, 2, ... of the same state.
TEST_F(RandomTest, FastKeyErasureLayout)
{
    make_ready();
    base_crng.birth = jiffies;
    for (size_t len : {1, 31, 32, 33, 95, 96, 97, 200}) {
        SCOPED_TRACE(len);
        crng_cpu_state *crng = random_cpu_ptr(crngs, 0);
        crng->generation = base_crng.generation;
        u8 key[32];
        std::memcpy(key, crng->key, 32);

        std::vector<u8> model;
        u32 st[16];
        chacha_init_consts(st);
        std::memcpy(&st[4], key, 32);
        std::memset(&st[12], 0, 16);
        u8 block[64];
        chacha_block_generic(st, block, 20);
        model.insert(model.end(), block + 32, block + 64);
        while (model.size() < len) {
            chacha_block_generic(st, block, 20);
            model.insert(model.end(), block, block + 64);
        }
        model.resize(len);
        chacha_init_consts(st);
        std::memcpy(&st[4], key, 32);
        std::memset(&st[12], 0, 16);
        chacha_block_generic(st, block, 20);

        std::vector<u8> out(len + 8, 0xa5);
        get_random_bytes(out.data(), len);
        EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + len), model);
        EXPECT_EQ(out[len], 0xa5) << "wrote past the end";
        EXPECT_EQ(0, std::memcmp(crng->key, block, 32)) << "key replaced by the first half";
    }
}

TEST_F(RandomTest, ReseedMovesGenerationAndRekeysCpus)
{
    make_ready();
    base_crng.birth = jiffies;
    u8 a[32], b[32];
    get_random_bytes(a, sizeof(a));
    const unsigned long gen = base_crng.generation;
    EXPECT_EQ(random_cpu_ptr(crngs, 0)->generation, gen);

    // Same per-CPU key twice gives the same output; a reseed changes it.
    u8 saved[32];
    std::memcpy(saved, random_cpu_ptr(crngs, 0)->key, 32);
    get_random_bytes(a, sizeof(a));
    std::memcpy(random_cpu_ptr(crngs, 0)->key, saved, 32);
    crng_reseed();
    EXPECT_EQ(base_crng.generation, gen + 1);
    get_random_bytes(b, sizeof(b));
    EXPECT_NE(0, std::memcmp(a, b, 32));
    EXPECT_EQ(random_cpu_ptr(crngs, 0)->generation, gen + 1);

    // Two CPUs rekeyed from the same base generation still differ.
    kovra_set_current_cpu(1);
    get_random_bytes(a, sizeof(a));
    kovra_set_current_cpu(0);
    get_random_bytes(b, sizeof(b));
    EXPECT_NE(0, std::memcmp(a, b, 32));

    // The all-ones generation is reserved for "must rekey".
    base_crng.generation = ~0UL - 1;
    crng_reseed();
    EXPECT_EQ(base_crng.generation, 0UL);
}

TEST_F(RandomTest, PreparedCpuRekeysOnFirstUse)
{
    make_ready();
    base_crng.birth = jiffies;
    (void)get_random_u64();
    random_prepare_cpu(0);
    EXPECT_EQ(random_cpu_ptr(crngs, 0)->generation, ~0UL);
    u8 base_copy[32];
    std::memcpy(base_copy, base_key(), 32);
    (void)get_random_u64();
    EXPECT_EQ(random_cpu_ptr(crngs, 0)->generation, base_crng.generation);
    EXPECT_NE(0, std::memcmp(base_copy, base_key(), 32)) << "base key erased forward";
    EXPECT_EQ(random_cpu_ptr(batched_entropy_u64, 0)->position, 1U);
}

TEST_F(RandomTest, LazyReseedAfterInterval)
{
    make_ready();
    base_crng.birth = jiffies;
    const unsigned long gen = base_crng.generation;
    u8 buf[8];
    jiffies += HZ; // interval at 0 s of uptime: 250 jiffies, not yet passed
    get_random_bytes(buf, sizeof(buf));
    EXPECT_EQ(base_crng.generation, gen);
    jiffies += 1;
    get_random_bytes(buf, sizeof(buf));
    EXPECT_EQ(base_crng.generation, gen + 1);
    EXPECT_EQ(base_crng.birth, jiffies);
}

TEST_F(RandomTest, ReseedIntervalGrowsDuringEarlyBoot)
{
    const struct {
        long uptime;
        unsigned long interval;
    } cases[] = {{0, 250}, {3, 250}, {4, 500}, {5, 500}, {10, 1250}, {119, 14750}, {120, 15000}};
    for (const auto &c : cases) {
        early_boot = true;
        random_env_uptime_seconds = c.uptime;
        EXPECT_EQ(crng_reseed_interval(), c.interval) << c.uptime;
    }
    EXPECT_FALSE(early_boot);
    random_env_uptime_seconds = 3;
    EXPECT_EQ(crng_reseed_interval(), 15000UL);
}

TEST_F(RandomTest, BatchesServeEachValueOnceAndRefillOnReseed)
{
    make_ready();
    base_crng.birth = jiffies;
    random_int_batch<u32> *batch = random_cpu_ptr(batched_entropy_u32, 0);
    std::vector<u32> first;
    for (int i = 0; i < 24; i++)
        first.push_back(get_random_u32());
    EXPECT_EQ(batch->position, 24U);
    for (u32 v : batch->entropy)
        EXPECT_EQ(v, 0U) << "handed-out values are wiped";
    (void)get_random_u32();
    EXPECT_EQ(batch->position, 1U) << "refilled when exhausted";

    (void)get_random_u32();
    crng_reseed();
    (void)get_random_u32();
    EXPECT_EQ(batch->position, 1U) << "refilled after a reseed";
    EXPECT_EQ(batch->generation, base_crng.generation);

    EXPECT_EQ(ARRAY_SIZE(random_cpu_ptr(batched_entropy_u8, 0)->entropy), 96U);
    EXPECT_EQ(ARRAY_SIZE(random_cpu_ptr(batched_entropy_u16, 0)->entropy), 48U);
    EXPECT_EQ(ARRAY_SIZE(random_cpu_ptr(batched_entropy_u64, 0)->entropy), 12U);
}

TEST_F(RandomTest, U32BelowStaysInRangeAndIsEven)
{
    make_ready();
    base_crng.birth = jiffies;
    for (u32 ceil : {1U, 2U, 3U, 7U, 1000U, 0x80000001U, 0xfffffffeU, 0xffffffffU}) {
        for (int i = 0; i < 2000; i++) {
            const u32 v = get_random_u32_below(ceil);
            ASSERT_LT(v, ceil) << ceil;
        }
    }
    EXPECT_EQ(get_random_u32_below(1), 0U);

    // Ten buckets over 100000 draws: chi-square with 9 degrees of freedom
    // stays below 40 except with probability around 1e-5.
    int buckets[10] = {};
    for (int i = 0; i < 100000; i++)
        buckets[get_random_u32_below(10)]++;
    double chi = 0;
    for (int b : buckets)
        chi += (b - 10000.0) * (b - 10000.0) / 10000.0;
    EXPECT_LT(chi, 40.0);

    // A ceiling just above half the range rejects nearly half the products;
    // both halves of the result range still appear.
    bool low = false, high = false;
    for (int i = 0; i < 200; i++) {
        const u32 v = get_random_u32_below(0x80000001U);
        low |= v < 0x40000000U;
        high |= v >= 0x40000000U;
    }
    EXPECT_TRUE(low && high);
}

TEST_F(RandomTest, InterruptsTransferAfter1024OrOneSecond)
{
    irq_fast_pool *fp = random_cpu_ptr(irq_randomness, 0);
    fp->last = jiffies;
    const unsigned long before[2] = {fp->pool[0], fp->pool[1]};
    for (int i = 0; i < 1023; i++)
        add_interrupt_randomness(33);
    EXPECT_TRUE(random_env_armed_timers.empty());
    EXPECT_NE(fp->pool[0], before[0]);
    add_interrupt_randomness(33);
    ASSERT_EQ(random_env_armed_timers.size(), 1U);
    EXPECT_EQ(random_env_armed_timers[0], &fp->mix);
    EXPECT_TRUE(fp->count & MIX_INFLIGHT);
    add_interrupt_randomness(33);
    EXPECT_EQ(random_env_armed_timers.size(), 1U) << "one transfer in flight";

    // The transfer: 1025 interrupts credit 16 bits.
    fp->mix.link = {};
    mix_interrupt_randomness(&fp->mix);
    EXPECT_EQ(fp->count, 0U);
    EXPECT_EQ(fp->last, jiffies);
    EXPECT_EQ(input_pool.init_bits, 16U);

    // A second later a single interrupt is enough, and credits one bit.
    jiffies += HZ + 1;
    add_interrupt_randomness(1);
    ASSERT_EQ(random_env_armed_timers.size(), 2U);
    fp->mix.link = {};
    mix_interrupt_randomness(&fp->mix);
    EXPECT_EQ(input_pool.init_bits, 17U);
}

TEST_F(RandomTest, TimerRunOnAnotherCpuLeavesTransferPending)
{
    irq_fast_pool *fp = random_cpu_ptr(irq_randomness, 2);
    fp->count = MIX_INFLIGHT | 5;
    mix_interrupt_randomness(&fp->mix); // runs on CPU 0
    EXPECT_EQ(fp->count, MIX_INFLIGHT | 5);
    random_online_cpu(2);
    EXPECT_EQ(fp->count, 0U);
}

TEST_F(RandomTest, InputEventsCreditTimingDeltas)
{
    // The static state starts at the initial jiffies; steady 10-jiffy steps
    // leave a second difference of 0 and so credit nothing.
    jiffies += 1000;
    add_input_randomness(1, 30, 1);
    const u32 first = input_pool.init_bits;
    EXPECT_GT(first, 0U);
    add_input_randomness(1, 30, 1); // repeated value: ignored
    EXPECT_EQ(input_pool.init_bits, first);
    for (unsigned int v = 2; v < 6; v++) {
        jiffies += 10;
        add_input_randomness(1, 30, v);
    }
    EXPECT_EQ(input_timer_state.last_delta, 10);
    EXPECT_EQ(input_timer_state.last_delta2, 0);
}

TEST_F(RandomTest, EarlyInitCreditsTrustedCpuWords)
{
    struct early_case {
        size_t seed_words;
        size_t rndr_words;
        bool trust;
        u32 credited;
    };
    const early_case cases[] = {
        {0, 0, true, 0},     // no source: nothing credited
        {3, 0, true, 192},   // 3 words of 8
        {3, 5, true, 256},   // 512 bits capped
        {8, 0, false, 0},    // untrusted CPU
    };
    for (const auto &c : cases) {
        SetUp();
        random_env.seed.assign(c.seed_words, 0x1234);
        random_env.rndr.assign(c.rndr_words, 0x5678);
        trust_cpu = c.trust;
        random_init_early("console=ttyAMA0");
        EXPECT_EQ(input_pool.init_bits, c.credited) << c.seed_words << "+" << c.rndr_words;
        EXPECT_EQ(crng_ready(), c.credited == 256);
    }
}

TEST_F(RandomTest, BootloaderSeedCreditedWhenTrusted)
{
    const u8 seed[32] = {1, 2, 3};
    trust_bootloader = false;
    add_bootloader_randomness(seed, sizeof(seed));
    EXPECT_EQ(input_pool.init_bits, 0U);
    trust_bootloader = true;
    add_bootloader_randomness(seed, 8);
    EXPECT_EQ(input_pool.init_bits, 64U);
    add_bootloader_randomness(seed, sizeof(seed));
    EXPECT_TRUE(rng_is_initialized());
}

TEST_F(RandomTest, RandomInitTurnsTheSwitchOnAndReseeds)
{
    make_ready();
    EXPECT_FALSE(crng_ready_key) << "the switch waits for random_init";
    const unsigned long gen = base_crng.generation;
    random_init();
    EXPECT_TRUE(crng_ready_key);
    EXPECT_EQ(base_crng.generation, gen + 1);
}

TEST_F(RandomTest, TrustParametersParseBooleans)
{
    char off[] = "off", on[] = "1", bad[] = "maybe";
    EXPECT_EQ(parse_trust_cpu(off), 0);
    EXPECT_FALSE(trust_cpu);
    EXPECT_EQ(parse_trust_bootloader(on), 0);
    EXPECT_TRUE(trust_bootloader);
    EXPECT_EQ(parse_trust_cpu(bad), -EINVAL);
    EXPECT_FALSE(trust_cpu);
}

} // namespace
