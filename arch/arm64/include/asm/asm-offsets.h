// Offsets and constants shared by the assembly entry code and C++; the C++
// side checks each one against the real layout.
#pragma once

#include <asm/ptrace.h>

#define S_LR 240
#define TSK_TI_FLAGS 0
#define TSK_TI_PREEMPT 8
#define TIF_SINGLESTEP 21
#define TIF_SSBD 25
#define THREAD_SHIFT 14
#define OVERFLOW_STACK_SIZE 4096
#define IRQ_STACK_SIZE 16384
