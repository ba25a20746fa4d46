// Controls of the host stand-ins used by the log and panic tests.
#pragma once

#include <kovra/types.h>

struct pt_regs;
struct ratelimit_window;
struct list_head;

void test_set_task(int pid, unsigned int cpu);
void test_set_clock(u64 ns);
extern int system_state;
extern int dump_stack_calls;
// What capable() answers for the host task.
extern bool test_capable;
