// Registered consoles: where kernel messages are printed.
#pragma once

#include <kovra/types.h>

enum : short {
    CONF_REPLAY = 1,
    CONF_PREFERRED = 2,
    CONF_ENABLED = 4,
    CONF_BOOT = 8,
    CONF_ANYTIME = 16,
    CONF_BRAILLE = 32,
    CONF_EXTENDED = 64,
};

struct tty_driver;

struct console {
    char name[16];
    void (*write)(console *, const char *, unsigned);
    void (*write_atomic)(console *, const char *, unsigned);
    int (*read)(console *, char *, unsigned);
    tty_driver *(*device)(console *, int *);
    void (*unblank)();
    int (*setup)(console *, char *);
    int (*exit)(console *);
    int (*match)(console *, char *name, int idx, char *options);
    short flags;
    short index;
    int cflag;
    u32 ispeed;
    u32 ospeed;
    u64 seq;
    unsigned long dropped;
    void *data;
    console *next;
};

void register_console(console *con);
int unregister_console(console *con);
