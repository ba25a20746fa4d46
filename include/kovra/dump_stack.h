// Stack dumps with their identifying header line.
#pragma once

#include <kovra/compiler.h>

void dump_stack_lvl(const char *log_lvl);
void dump_stack();
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
void dump_stack_set_arch_desc(const char *fmt, ...) __printf(1, 2);
