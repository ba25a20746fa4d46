// The kernel's source of unpredictable bytes.
#pragma once

#include <kovra/types.h>

void get_random_bytes(void *buf, size_t len);

// Entropy input. None of these credits entropy except where the source is
// trusted (the boot loader's seed) or measured (interrupt and event timing).
void add_device_randomness(const void *buf, size_t len);
void add_bootloader_randomness(const void *buf, size_t len);
void add_interrupt_randomness(int irq);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);

// One value each from the calling CPU's batch.
u8 get_random_u8();
u16 get_random_u16();
u32 get_random_u32();
u64 get_random_u64();
static inline unsigned long get_random_long()
{
    return get_random_u64();
}

// Uniform in [0, ceil); ceil 0 gives any 32-bit value.
u32 __get_random_u32_below(u32 ceil);
static inline u32 get_random_u32_below(u32 ceil)
{
    return __get_random_u32_below(ceil);
}

bool rng_is_initialized();
// 0 once the generator is ready, -ERESTARTSYS when a signal ends the wait.
int wait_for_random_bytes();
void crng_reseed();

// Start-up and CPU hot-plug.
void random_init_early(const char *command_line);
void random_init();
int random_prepare_cpu(unsigned int cpu);
int random_online_cpu(unsigned int cpu);

struct file_operations;
// The "random" (waits for the generator) and "urandom" devices.
extern const file_operations random_fops;
extern const file_operations urandom_fops;
