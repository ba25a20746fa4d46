// Generic completion of the Internet checksum around the architecture's
// summing loop.

#include <kovra/checksum.h>

wsum csum_partial(const void *buff, int len, wsum sum)
{
    return csum_add(do_csum(static_cast<const unsigned char *>(buff), len), sum);
}

sum16 ip_compute_csum(const void *buff, int len)
{
    return static_cast<sum16>(~do_csum(static_cast<const unsigned char *>(buff), len));
}

wsum csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, wsum sum)
{
    // (len + proto) << 8 puts the 16-bit length and the protocol byte into
    // network order as this little-endian machine adds them.
    u64 s = static_cast<u64>(sum) + saddr + daddr + static_cast<u32>((len + proto) << 8);
    s = (s & 0xffffffff) + (s >> 32);
    s = (s & 0xffffffff) + (s >> 32);
    return static_cast<wsum>(s);
}
