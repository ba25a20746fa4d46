// Boot-time memory set-up traces and checks, printed below the level given
// by "mminit_loglevel".
#pragma once

#include <kovra/printk.h>

enum mminit_level {
    MMINIT_WARNING,
    MMINIT_VERIFY,
    MMINIT_TRACE,
};

extern int mminit_loglevel;

#define mminit_dprintk(level, prefix, fmt, ...)                                                  \
    do {                                                                                         \
        if ((level) < mminit_loglevel) {                                                         \
            if ((level) == MMINIT_WARNING)                                                       \
                printk(KERN_WARNING "mminit::" prefix " " fmt, ##__VA_ARGS__);                   \
            else                                                                                 \
                printk(KERN_DEBUG "mminit::" prefix " " fmt, ##__VA_ARGS__);                     \
        }                                                                                        \
    } while (0)

void mminit_verify_pageflags_layout();
void mminit_verify_zonelist();
