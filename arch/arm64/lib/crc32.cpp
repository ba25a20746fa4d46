// CRC-32 and CRC-32C with the CPU's CRC32 instructions. Whether the CPU has
// them is read from ID_AA64ISAR0_EL1 on first use; without them every call
// goes to the table-sliced routines. The MSB-first CRC-32 runs on the same
// reflected instructions with the CRC and every data unit bit-reversed.

#include <kovra/compiler.h>
#include <kovra/crc32.h>

#include <asm/sysreg.h>

namespace {

enum crc_insn_state : int { CRC_INSN_UNKNOWN, CRC_INSN_ABSENT, CRC_INSN_PRESENT };
int crc_insn_state = CRC_INSN_UNKNOWN;

bool have_crc32_insns()
{
    int state = READ_ONCE(crc_insn_state);
    if (unlikely(state == CRC_INSN_UNKNOWN)) {
        // ID_AA64ISAR0_EL1.CRC32, bits [19:16]; racing first callers store
        // the same answer.
        const u64 isar0 = read_sysreg(id_aa64isar0_el1);
        state = ((isar0 >> 16) & 0xf) >= 1 ? CRC_INSN_PRESENT : CRC_INSN_ABSENT;
        WRITE_ONCE(crc_insn_state, state);
    }
    return state == CRC_INSN_PRESENT;
}

template <typename T> inline T load(const u8 *p)
{
    T v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

// One instruction family: CRC32 (IEEE) or CRC32C, optionally fed reflected
// data for the MSB-first CRC.
struct crc_ops_le {
    __attribute__((target("crc"))) static u32 d(u32 c, u64 v) { return __builtin_arm_crc32d(c, v); }
    __attribute__((target("crc"))) static u32 w(u32 c, u32 v) { return __builtin_arm_crc32w(c, v); }
    __attribute__((target("crc"))) static u32 h(u32 c, u16 v) { return __builtin_arm_crc32h(c, v); }
    __attribute__((target("crc"))) static u32 b(u32 c, u8 v) { return __builtin_arm_crc32b(c, v); }
};

struct crc_ops_c {
    __attribute__((target("crc"))) static u32 d(u32 c, u64 v) { return __builtin_arm_crc32cd(c, v); }
    __attribute__((target("crc"))) static u32 w(u32 c, u32 v) { return __builtin_arm_crc32cw(c, v); }
    __attribute__((target("crc"))) static u32 h(u32 c, u16 v) { return __builtin_arm_crc32ch(c, v); }
    __attribute__((target("crc"))) static u32 b(u32 c, u8 v) { return __builtin_arm_crc32cb(c, v); }
};

// Byte order reversed, then all bits reversed: each byte keeps its place
// with its bits mirrored, which is how an MSB-first CRC sees it.
struct crc_ops_be {
    __attribute__((target("crc"))) static u32 d(u32 c, u64 v)
    {
        return __builtin_arm_crc32d(c, __builtin_bitreverse64(__builtin_bswap64(v)));
    }
    __attribute__((target("crc"))) static u32 w(u32 c, u32 v)
    {
        return __builtin_arm_crc32w(c, __builtin_bitreverse32(__builtin_bswap32(v)));
    }
    __attribute__((target("crc"))) static u32 h(u32 c, u16 v)
    {
        return __builtin_arm_crc32h(c, __builtin_bitreverse16(__builtin_bswap16(v)));
    }
    __attribute__((target("crc"))) static u32 b(u32 c, u8 v)
    {
        return __builtin_arm_crc32b(c, __builtin_bitreverse8(v));
    }
};

// The 8/4/2/1-byte steps selected by the low four bits of n.
template <typename Ops> inline u32 crc_small(u32 crc, const u8 *p, size_t n)
{
    if (n & 8) {
        crc = Ops::d(crc, load<u64>(p));
        p += 8;
    }
    if (n & 4) {
        crc = Ops::w(crc, load<u32>(p));
        p += 4;
    }
    if (n & 2) {
        crc = Ops::h(crc, load<u16>(p));
        p += 2;
    }
    if (n & 1)
        crc = Ops::b(crc, *p);
    return crc;
}

template <typename Ops> u32 crc_insn(u32 crc, const u8 *p, size_t len)
{
    if (len < 16)
        return crc_small<Ops>(crc, p, len);

    // The odd head first, so the loop runs whole 32-byte blocks.
    const size_t head = len % 32;
    crc = crc_small<Ops>(crc, p, head % 16);
    p += head % 16;
    if (head >= 16) {
        crc = Ops::d(crc, load<u64>(p));
        crc = Ops::d(crc, load<u64>(p + 8));
        p += 16;
    }
    for (len -= head; len; len -= 32, p += 32) {
        crc = Ops::d(crc, load<u64>(p));
        crc = Ops::d(crc, load<u64>(p + 8));
        crc = Ops::d(crc, load<u64>(p + 16));
        crc = Ops::d(crc, load<u64>(p + 24));
    }
    return crc;
}

} // namespace

u32 crc32_le(u32 crc, const u8 *p, size_t len)
{
    if (!have_crc32_insns())
        return crc32_le_base(crc, p, len);
    return crc_insn<crc_ops_le>(crc, p, len);
}

u32 __crc32c_le(u32 crc, const u8 *p, size_t len)
{
    if (!have_crc32_insns())
        return __crc32c_le_base(crc, p, len);
    return crc_insn<crc_ops_c>(crc, p, len);
}

u32 crc32_be(u32 crc, const u8 *p, size_t len)
{
    if (!have_crc32_insns())
        return crc32_be_base(crc, p, len);
    return __builtin_bitreverse32(crc_insn<crc_ops_be>(__builtin_bitreverse32(crc), p, len));
}
