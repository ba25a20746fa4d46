// Stopping the system on a fatal error.
#pragma once

#include <kovra/compiler.h>

[[noreturn]] void panic(const char *fmt, ...) __printf(1, 2) __cold;
void oops_enter();
void oops_exit();
extern int panic_timeout;
extern int panic_on_oops;
