// %pI / %pi: IPv4 and IPv6 addresses, bare or inside socket addresses.

#include "vsprintf_internal.h"

#include <kovra/string.h>

namespace {

constexpr char hex_asc[] = "0123456789abcdef";

// Socket address layouts as user space passes them.
struct sockaddr_hdr {
    u16 sa_family;
};
struct sockaddr_in_rec {
    u16 sin_family;
    u16 sin_port; // network order
    u8 sin_addr[4];
    u8 pad[8];
};
struct sockaddr_in6_rec {
    u16 sin6_family;
    u16 sin6_port;     // network order
    u32 sin6_flowinfo; // network order
    u8 sin6_addr[16];
    u32 sin6_scope_id;
};
static_assert(sizeof(sockaddr_in_rec) == 16);
static_assert(sizeof(sockaddr_in6_rec) == 28);

constexpr u16 AF_INET = 2;
constexpr u16 AF_INET6 = 10;

u16 be16_at(const u8 *p)
{
    return static_cast<u16>(p[0] << 8 | p[1]);
}

u16 ntohs(u16 v)
{
    return __builtin_bswap16(v);
}

u32 ntohl(u32 v)
{
    return __builtin_bswap32(v);
}

// A small text builder that never runs past its buffer: an over-wide port or
// scope number is cut rather than written beyond the stack buffer.
struct text_buf {
    char *p;
    char *end; // last usable byte is end - 1, kept for the NUL

    void put(char c) { p = put_char(p, end, c); }
    void put_num(u64 v, conv_spec spec) { p = number(p, end, v, spec); }
    void hex_byte(u8 b)
    {
        put(hex_asc[b >> 4]);
        put(hex_asc[b & 15]);
    }
    void terminate(char *start, size_t size) { (p < start + size ? *p : start[size - 1]) = '\0'; }
};

void ip4_string(text_buf &t, const u8 *addr, char kind, char order)
{
    int index = 0, step = 1;
    // Host order on this little-endian machine is reversed.
    if (order == 'h' || order == 'l') {
        index = 3;
        step = -1;
    }
    const conv_spec spec = kind == 'i' ? make_spec(10, 3, SPEC_ZEROPAD) : make_spec(10, -1, 0);
    for (int i = 0; i < 4; i++) {
        t.put_num(addr[index], spec);
        if (i < 3)
            t.put('.');
        index += step;
    }
}

void ip6_string(text_buf &t, const u8 *addr, char kind)
{
    for (int i = 0; i < 8; i++) {
        t.hex_byte(addr[2 * i]);
        t.hex_byte(addr[2 * i + 1]);
        if (kind == 'I' && i != 7)
            t.put(':');
    }
}

void ip6_compressed_string(text_buf &t, const u8 *addr)
{
    u16 words[8];
    for (int i = 0; i < 8; i++)
        words[i] = be16_at(addr + 2 * i);
    const bool v4mapped = !words[0] && !words[1] && !words[2] && !words[3] && !words[4] &&
                          words[5] == 0xffff;
    const bool isatap = ((addr[8] | 0x02) == 0x02) && addr[9] == 0 && addr[10] == 0x5e &&
                        addr[11] == 0xfe;
    const bool use_ipv4 = v4mapped || isatap;
    const int range = use_ipv4 ? 6 : 8;

    // The longest run of zero words; the first of equal runs wins.
    int longest = 0, colonpos = -1;
    for (int i = 0; i < range; i++) {
        int len = 0;
        while (i + len < range && !words[i + len])
            len++;
        if (len > longest) {
            longest = len;
            colonpos = i;
        }
    }
    if (longest < 2)
        colonpos = -1;

    bool needcolon = false;
    for (int i = 0; i < range; i++) {
        if (i == colonpos) {
            if (needcolon || i == 0)
                t.put(':');
            t.put(':');
            needcolon = false;
            i += longest - 1;
            continue;
        }
        if (needcolon)
            t.put(':');
        t.put_num(words[i], make_spec(16, -1, SPEC_LOWER));
        needcolon = true;
    }
    if (use_ipv4) {
        if (needcolon)
            t.put(':');
        ip4_string(t, addr + 12, 'I', 'n');
    }
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, conv_spec spec, const char *fmt)
{
    char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
    text_buf t{ip6_addr, ip6_addr + sizeof(ip6_addr) - 1};
    if (fmt[0] == 'I' && fmt[2] == 'c')
        ip6_compressed_string(t, addr);
    else
        ip6_string(t, addr, fmt[0]);
    t.terminate(ip6_addr, sizeof(ip6_addr));
    return string_nocheck(buf, end, ip6_addr, spec);
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, conv_spec spec, const char *fmt)
{
    char ip4_addr[sizeof("255.255.255.255")];
    text_buf t{ip4_addr, ip4_addr + sizeof(ip4_addr) - 1};
    ip4_string(t, addr, fmt[0], fmt[2]);
    t.terminate(ip4_addr, sizeof(ip4_addr));
    return string_nocheck(buf, end, ip4_addr, spec);
}

bool is_alpha(char c)
{
    return (static_cast<unsigned char>(c) | 0x20) - 'a' < 26u;
}

char *ip6_addr_string_sa(char *buf, char *end, const sockaddr_in6_rec *sa, conv_spec spec,
                         const char *fmt)
{
    bool have_p = false, have_s = false, have_f = false, have_c = false;
    const char kind = fmt[0];
    for (fmt += 2; *fmt && is_alpha(*fmt); fmt++) {
        switch (*fmt) {
        case 'p': have_p = true; break;
        case 'f': have_f = true; break;
        case 's': have_s = true; break;
        case 'c': have_c = true; break;
        default: break;
        }
    }
    char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
                  sizeof("/123456789") + sizeof("%1234567890")];
    text_buf t{ip6_addr, ip6_addr + sizeof(ip6_addr) - 1};
    const bool bracket = have_p || have_s || have_f;
    if (bracket)
        t.put('[');
    if (kind == 'I' && have_c)
        ip6_compressed_string(t, sa->sin6_addr);
    else
        ip6_string(t, sa->sin6_addr, kind);
    if (bracket)
        t.put(']');
    if (have_p) {
        t.put(':');
        t.put_num(ntohs(sa->sin6_port), spec);
    }
    if (have_f) {
        t.put('/');
        t.put_num(ntohl(sa->sin6_flowinfo) & 0x0fffffff, spec);
    }
    if (have_s) {
        t.put('%');
        t.put_num(sa->sin6_scope_id, spec);
    }
    t.terminate(ip6_addr, sizeof(ip6_addr));
    return string_nocheck(buf, end, ip6_addr, spec);
}

char *ip4_addr_string_sa(char *buf, char *end, const sockaddr_in_rec *sa, conv_spec spec,
                         const char *fmt)
{
    bool have_p = false;
    char order = 'n';
    const char kind = fmt[0];
    for (fmt += 2; *fmt && is_alpha(*fmt); fmt++) {
        switch (*fmt) {
        case 'p': have_p = true; break;
        case 'h':
        case 'l':
        case 'n':
        case 'b': order = *fmt; break;
        default: break;
        }
    }
    char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345")];
    text_buf t{ip4_addr, ip4_addr + sizeof(ip4_addr) - 1};
    ip4_string(t, sa->sin_addr, kind, order);
    if (have_p) {
        t.put(':');
        t.put_num(ntohs(sa->sin_port), spec);
    }
    t.terminate(ip4_addr, sizeof(ip4_addr));
    return string_nocheck(buf, end, ip4_addr, spec);
}

} // namespace

char *ip_addr_string(char *buf, char *end, const void *ptr, conv_spec spec, const char *fmt)
{
    if (const char *err = check_pointer_msg(ptr))
        return error_string(buf, end, err, spec);

    switch (fmt[1]) {
    case '6':
        return ip6_addr_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
    case '4':
        return ip4_addr_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
    case 'S': {
        sockaddr_hdr hdr;
        memcpy(&hdr, ptr, sizeof(hdr));
        switch (hdr.sa_family) {
        case AF_INET:
            return ip4_addr_string_sa(buf, end, static_cast<const sockaddr_in_rec *>(ptr), spec, fmt);
        case AF_INET6:
            return ip6_addr_string_sa(buf, end, static_cast<const sockaddr_in6_rec *>(ptr), spec, fmt);
        default:
            return error_string(buf, end, "(einval)", spec);
        }
    }
    default:
        return error_string(buf, end, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", spec);
    }
}
