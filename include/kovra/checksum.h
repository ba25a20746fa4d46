// The Internet (ones'-complement) checksum. A wsum is an unfolded 32-bit
// partial sum of 16-bit words as this little-endian machine loads them, so
// sums of pieces add with end-around carry and fold once at the end.
#pragma once

#include <kovra/types.h>

typedef u32 wsum;
typedef u16 sum16;

// Folded 16-bit ones'-complement sum of the bytes (the architecture's loop).
unsigned int do_csum(const unsigned char *buff, int len);

wsum csum_partial(const void *buff, int len, wsum sum);
sum16 ip_compute_csum(const void *buff, int len);
wsum csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, wsum sum);

static inline wsum csum_add(wsum csum, wsum addend)
{
    u32 res = csum + addend;
    return res + (res < addend);
}

static inline wsum csum_sub(wsum csum, wsum addend)
{
    return csum_add(csum, ~addend);
}

// A partial sum of bytes that sit at an odd offset in the whole message has
// its byte lanes swapped relative to the message's.
static inline wsum csum_shift(wsum sum, int offset)
{
    return (offset & 1) ? (sum << 24 | sum >> 8) : sum;
}

static inline wsum csum_block_add(wsum csum, wsum csum2, int offset)
{
    return csum_add(csum, csum_shift(csum2, offset));
}

static inline sum16 csum_fold(wsum csum)
{
    u32 sum = csum;
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<sum16>(~sum);
}

static inline sum16 csum_tcpudp_magic(u32 saddr, u32 daddr, u32 len, u8 proto, wsum sum)
{
    return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

// Checksum of an IPv4 header of ihl 32-bit words (ihl >= 5).
static inline sum16 ip_fast_csum(const void *iph, unsigned int ihl)
{
    const u8 *p = static_cast<const u8 *>(iph);
    u64 sum = 0;
    for (unsigned int i = 0; i < ihl; i++) {
        u32 w;
        __builtin_memcpy(&w, p + 4 * i, 4);
        sum += w;
    }
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffffffff) + (sum >> 32);
    return csum_fold(static_cast<wsum>(sum));
}
