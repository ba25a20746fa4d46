// Parsing of Ethernet addresses written as xx:xx:xx:xx:xx:xx.

#include <kovra/etherdevice.h>
#include <kovra/kstrtox.h>
#include <kovra/string.h>

// The first 17 characters must be the address; text after them is the
// caller's. Nothing is stored unless the whole address is valid.
bool mac_pton(const char *s, u8 *mac)
{
    constexpr size_t maxlen = 3 * ETH_ALEN - 1;
    if (strnlen(s, maxlen) < maxlen)
        return false;
    for (int i = 0; i < ETH_ALEN; i++) {
        if (hex_to_bin(static_cast<u8>(s[i * 3])) < 0 ||
            hex_to_bin(static_cast<u8>(s[i * 3 + 1])) < 0)
            return false;
        if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
            return false;
    }
    for (int i = 0; i < ETH_ALEN; i++)
        mac[i] = static_cast<u8>(hex_to_bin(static_cast<u8>(s[i * 3])) << 4 |
                                 hex_to_bin(static_cast<u8>(s[i * 3 + 1])));
    return true;
}
