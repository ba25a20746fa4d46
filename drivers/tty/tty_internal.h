// Shared between the tty core files.
#pragma once

#include <kovra/spinlock.h>

// Guards the drivers' terminal tables, terminal open counts and release.
extern struct mutex tty_table_mutex;
