// Process entry of the test programs.
//
// The kernel starts us with sp pointing at argc, followed by the argv
// pointers, a NULL, the envp pointers, a NULL and the auxiliary vector. No
// register carries anything we need. A position-independent build first
// applies its own relative relocations: until then every stored pointer
// (including the .init_array entries and static string tables) still holds
// its link-time value.

#define PT_DYNAMIC 2
#define DT_NULL 0
#define DT_RELA 7
#define DT_RELASZ 8
#define R_AARCH64_RELATIVE 1027

    .text
    .globl _start
    .type _start, %function
_start:
    mov x29, xzr // terminate frame-pointer walks here
    mov x30, xzr
    mov x19, sp // callee-saved: survives the calls below
    and x9, x19, #-16 // the kernel promises alignment; do not depend on it
    mov sp, x9
#ifdef KOVRA_USER_PIE
    bl __kv_relocate
#endif
    mov x0, x19
    bl __kv_init
    ldr x0, [x19] // argc
    add x1, x19, #8 // argv
    add x2, x1, x0, lsl #3
    add x2, x2, #8 // envp: past argv's NULL
    bl main
    bl exit_group
    .size _start, . - _start

#ifdef KOVRA_USER_PIE
// The load bias is where _DYNAMIC really is minus where PT_DYNAMIC says it
// was linked; the program headers are found through the ELF header, which the
// first loadable segment maps. Uses only x0-x15 and touches no global data.
    .type __kv_relocate, %function
__kv_relocate:
    adrp x0, __ehdr_start
    add x0, x0, :lo12:__ehdr_start
    ldr x1, [x0, #32] // e_phoff
    add x1, x0, x1
    ldrh w2, [x0, #54] // e_phentsize
    ldrh w3, [x0, #56] // e_phnum
1:  cbz w3, 9f // no PT_DYNAMIC: nothing to relocate
    ldr w4, [x1] // p_type
    cmp w4, #PT_DYNAMIC
    b.eq 2f
    add x1, x1, x2
    sub w3, w3, #1
    b 1b
2:  ldr x4, [x1, #16] // p_vaddr
    adrp x5, _DYNAMIC
    add x5, x5, :lo12:_DYNAMIC
    sub x6, x5, x4 // load bias
    mov x7, xzr // DT_RELA
    mov x8, xzr // DT_RELASZ
3:  ldp x9, x10, [x5], #16
    cbz x9, 5f // DT_NULL
    cmp x9, #DT_RELA
    csel x7, x10, x7, eq
    cmp x9, #DT_RELASZ
    csel x8, x10, x8, eq
    b 3b
5:  cbz x8, 9f
    add x7, x7, x6 // first entry, at its run-time address
    add x8, x7, x8 // end
6:  cmp x7, x8
    b.hs 9f
    ldp x9, x10, [x7] // r_offset, r_info
    ldr x11, [x7, #16] // r_addend
    add x7, x7, #24
    cmp x10, #R_AARCH64_RELATIVE
    b.ne 8f
    add x11, x11, x6
    str x11, [x9, x6]
    b 6b
    // Any other type needs a symbol lookup we cannot do: stop at once
    // rather than run with a wrong pointer.
8:  brk #0x3e7
9:  ret
    .size __kv_relocate, . - __kv_relocate
#endif

    .section .note.GNU-stack, "", %progbits
