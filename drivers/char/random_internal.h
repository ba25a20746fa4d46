// What the random generator takes from the machine: the firmware and CPU
// random sources, the cycle counter and the interrupted address. The host
// tests supply their own.
#pragma once

#include <kovra/types.h>

// Seed-grade words: the firmware TRNG (up to three per call) or RNDRRS (one).
// Returns how many words were stored, 0 when no source answered.
size_t arch_get_random_seed_longs(unsigned long *v, size_t max_longs);
// Generator-grade words: RNDR, one per call.
size_t arch_get_random_longs(unsigned long *v, size_t max_longs);
// The same before CPU capabilities are final; only for start-up.
size_t arch_get_random_seed_longs_early(unsigned long *v, size_t max_longs);
size_t arch_get_random_longs_early(unsigned long *v, size_t max_longs);

// The architected counter through the timer driver's read hook; 0 without one.
unsigned long random_get_entropy();

// The interrupted instruction address when an interrupt frame is current,
// else caller with its pointer-authentication bits stripped.
unsigned long random_irq_ip(unsigned long caller);

struct waitqueue_head;
// Shared with the waiting side (random_wait.cpp).
waitqueue_head *random_ready_wait();
void random_mix_pool_bytes(const void *buf, size_t len);
void random_credit_init_bits(size_t bits);

struct iov_iter;
// Fresh bytes into the iterator (readers of the devices and getrandom); a
// signal ends a long transfer at a page boundary, a fault ends it with what
// was copied.
long get_random_bytes_iter(iov_iter *iter);
