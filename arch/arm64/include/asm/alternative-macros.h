// Instruction sequences chosen by capability: the default is assembled in
// place, and a record in ".altinstructions" names either a replacement of
// the same length (kept in ".altinstr_replacement", never run there) or a
// callback that writes the new instructions itself. Usable from assembly and
// from C++ inline assembly; the patching passes live in alternative.cpp.
#pragma once

#include <asm/cpucaps.h>

#define ARM64_CB_BIT 0x8000

#define __ALT_STR(x) #x
#define ALT_STR(x) __ALT_STR(x)

#ifdef __ASSEMBLER__

// One 12-byte record; see struct alt_instr.
.macro alt_record orig_start, orig_end, repl, cap, repl_len
	.pushsection .altinstructions, "a"
	.balign	4
	.word	\orig_start - .
	.word	\repl - .
	.hword	\cap
	.byte	\orig_end - \orig_start
	.byte	\repl_len
	.popsection
.endm

// A sequence the callback cb rewrites during the pass that applies cap:
//	alternative_cb CAP, callback
//		default instructions
//	alternative_cb_end
.macro alternative_cb cap, cb
	alt_record 7700f, 7701f, \cb, (ARM64_CB_BIT | \cap), 0
7700:
.endm

.macro alternative_cb_end
7701:
.endm

#else

// Inline-assembly text: oldinstr runs until the pass for the capability
// replaces it by newinstr, which must have the same length (checked when
// assembling). captext is the capability number as assembler text, so an
// operand such as "%c[cap]" may stand for it.
#define __ALTERNATIVE(oldinstr, newinstr, captext)                                               \
    "7700:\n\t" oldinstr "\n7701:\n\t"                                                           \
    ".pushsection .altinstr_replacement, \"a\"\n\t"                                             \
    ".balign 4\n"                                                                                \
    "7702:\n\t" newinstr "\n7703:\n\t"                                                           \
    ".popsection\n\t"                                                                            \
    ".if (7703b - 7702b) != (7701b - 7700b)\n\t"                                                 \
    ".error \"alternative sequences differ in length\"\n\t"                                      \
    ".endif\n\t"                                                                                 \
    ".pushsection .altinstructions, \"a\"\n\t"                                                   \
    ".balign 4\n\t"                                                                              \
    ".word 7700b - ., 7702b - .\n\t"                                                             \
    ".hword " captext "\n\t"                                                                     \
    ".byte 7701b - 7700b, 7703b - 7702b\n\t"                                                     \
    ".popsection\n"

#define ALTERNATIVE(oldinstr, newinstr, cap) __ALTERNATIVE(oldinstr, newinstr, ALT_STR(cap))

// The same with a callback (a symbol name) instead of a replacement; cap is
// assembler text as above.
#define ALTERNATIVE_CB(oldinstr, cap, cb)                                                        \
    "7700:\n\t" oldinstr "\n7701:\n\t"                                                           \
    ".pushsection .altinstructions, \"a\"\n\t"                                                   \
    ".balign 4\n\t"                                                                              \
    ".word 7700b - ., " cb " - .\n\t"                                                            \
    ".hword " ALT_STR(ARM64_CB_BIT) " | " cap "\n\t"                                             \
    ".byte 7701b - 7700b, 0\n\t"                                                                 \
    ".popsection\n"

#endif
