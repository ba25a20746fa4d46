// Host stand-ins for the managed-resource code: node-aware allocation on a
// machine with one node, and a read-only string area.
#include <kovra/slab.h>

// A stretch of data the tests treat as the image's read-only strings.
asm(".pushsection .data\n"
    ".globl __start_rodata\n.globl __end_rodata\n"
    "__start_rodata: .asciz \"a constant the image carries\"\n"
    "__end_rodata: .byte 0\n"
    ".popsection\n");

