// Changing the permissions of mapped kernel memory.
#pragma once

#include <asm/set_memory.h>
