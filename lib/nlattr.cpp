// Netlink attribute validation and parsing against policies, and the
// attribute accessors. Every input here is untrusted: lengths are checked
// before any payload byte is read.

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/nlattr.h>
#include <kovra/printk.h>
#include <kovra/ratelimit.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#ifndef KOVRA_HOST
#include <kovra/sched.h>
#endif

namespace {

struct nla_len_table {
    u8 len[NLA_TYPE_MAX + 1];
};

// Exact payload lengths of the fixed-size types.
consteval nla_len_table exact_lengths()
{
    nla_len_table t{};
    t.len[NLA_U8] = t.len[NLA_S8] = 1;
    t.len[NLA_U16] = t.len[NLA_S16] = t.len[NLA_BE16] = 2;
    t.len[NLA_U32] = t.len[NLA_S32] = t.len[NLA_BE32] = 4;
    t.len[NLA_U64] = t.len[NLA_S64] = 8;
    return t;
}

// Minimum payload lengths.
consteval nla_len_table minimum_lengths()
{
    nla_len_table t = exact_lengths();
    t.len[NLA_STRING] = 1;
    t.len[NLA_MSECS] = 8;
    t.len[NLA_NESTED] = t.len[NLA_NESTED_ARRAY] = NLA_HDRLEN;
    t.len[NLA_BITFIELD32] = sizeof(nla_bitfield32);
    return t;
}

constexpr nla_len_table attr_len = exact_lengths();
constexpr nla_len_table attr_minlen = minimum_lengths();
constexpr const u8 (&nla_attr_len)[NLA_TYPE_MAX + 1] = attr_len.len;
constexpr const u8 (&nla_attr_minlen)[NLA_TYPE_MAX + 1] = attr_minlen.len;

DEFINE_RATELIMIT_STATE(nla_warn_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

const char *current_comm()
{
#ifdef KOVRA_HOST
    return "host-test";
#else
    return current->comm;
#endif
}

void warn_invalid_length(int type)
{
    if (__ratelimit(&nla_warn_rs))
        pr_warn("netlink: '%s': attribute type %d has an invalid length.\n", current_comm(),
                type);
}

int validate_nla_bitfield32(const nlattr *nla, u32 valid_flags_mask)
{
    const nla_bitfield32 bf = nla_get_scalar<nla_bitfield32>(nla);

    if (!valid_flags_mask)
        return -EINVAL;
    if (bf.selector & ~valid_flags_mask)
        return -EINVAL;
    if (bf.value & ~(valid_flags_mask & bf.selector))
        return -EINVAL;
    return 0;
}

int validate_parse(const nlattr *head, int len, int maxtype, const nla_policy_rule *policy,
                   unsigned int validate, netlink_ext_ack *extack, nlattr **tb,
                   unsigned int depth);

int validate_array(const nlattr *head, int len, int maxtype, const nla_policy_rule *policy,
                   netlink_ext_ack *extack, unsigned int validate, unsigned int depth)
{
    const nlattr *entry;
    int rem;

    nla_for_each_attr(entry, head, len, rem) {
        if (nla_len(entry) == 0)
            continue;
        if (nla_len(entry) < NLA_HDRLEN) {
            NL_SET_ERR_MSG_ATTR_POL(extack, entry, policy, "Array element too short");
            return -ERANGE;
        }
        const int ret = validate_parse(static_cast<const nlattr *>(nla_data(entry)),
                                       nla_len(entry), maxtype, policy, validate, extack,
                                       nullptr, depth + 1);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Reads the value of an unsigned integer attribute (big-endian ones in host
// order, binary ones as their length); false for any other type.
bool nla_unsigned_value(const nla_policy_rule *pt, const nlattr *nla, u64 *value)
{
    switch (pt->type) {
    case NLA_U8:
        *value = nla_get_u8(nla);
        return true;
    case NLA_U16:
        *value = nla_get_u16(nla);
        return true;
    case NLA_U32:
        *value = nla_get_u32(nla);
        return true;
    case NLA_U64:
    case NLA_MSECS:
        *value = nla_get_u64(nla);
        return true;
    case NLA_BINARY:
        *value = static_cast<u64>(nla_len(nla));
        return true;
    case NLA_BE16:
        *value = __builtin_bswap16(nla_get_be16(nla));
        return true;
    case NLA_BE32:
        *value = __builtin_bswap32(nla_get_be32(nla));
        return true;
    default:
        return false;
    }
}

int validate_int_range_unsigned(const nla_policy_rule *pt, const nlattr *nla,
                                netlink_ext_ack *extack, unsigned int validate)
{
    u64 value;
    if (!nla_unsigned_value(pt, nla, &value))
        return -EINVAL;

    netlink_range_validation range;
    nla_get_range_unsigned(pt, &range);

    if (pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG && pt->type == NLA_BINARY &&
        value > range.max) {
        warn_invalid_length(nla_type(nla));
        if (validate & NL_VALIDATE_STRICT_ATTRS) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
            return -EINVAL;
        }
        // Too long is only a warning here.
        return 0;
    }

    if (value < range.min || value > range.max) {
        if (pt->type == NLA_BINARY)
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "binary attribute size out of range");
        else
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "integer out of range");
        return -ERANGE;
    }
    return 0;
}

int validate_int_range_signed(const nla_policy_rule *pt, const nlattr *nla,
                              netlink_ext_ack *extack)
{
    s64 value;
    switch (pt->type) {
    case NLA_S8:
        value = nla_get_s8(nla);
        break;
    case NLA_S16:
        value = nla_get_s16(nla);
        break;
    case NLA_S32:
        value = nla_get_s32(nla);
        break;
    case NLA_S64:
        value = nla_get_s64(nla);
        break;
    default:
        return -EINVAL;
    }

    netlink_range_validation_signed range;
    nla_get_range_signed(pt, &range);
    if (value < range.min || value > range.max) {
        NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "integer out of range");
        return -ERANGE;
    }
    return 0;
}

int validate_int_range(const nla_policy_rule *pt, const nlattr *nla, netlink_ext_ack *extack,
                       unsigned int validate)
{
    switch (pt->type) {
    case NLA_U8:
    case NLA_U16:
    case NLA_U32:
    case NLA_U64:
    case NLA_MSECS:
    case NLA_BINARY:
    case NLA_BE16:
    case NLA_BE32:
        return validate_int_range_unsigned(pt, nla, extack, validate);
    case NLA_S8:
    case NLA_S16:
    case NLA_S32:
    case NLA_S64:
        return validate_int_range_signed(pt, nla, extack);
    default:
        WARN_ON_ONCE(1);
        return -EINVAL;
    }
}

int validate_mask(const nla_policy_rule *pt, const nlattr *nla, netlink_ext_ack *extack)
{
    u64 value;
    if (pt->type == NLA_MSECS || pt->type == NLA_BINARY || !nla_unsigned_value(pt, nla, &value))
        return -EINVAL;
    if (value & ~static_cast<u64>(pt->mask)) {
        NL_SET_ERR_MSG_ATTR(extack, nla, "reserved bit set");
        return -EINVAL;
    }
    return 0;
}

// Length and type checks by data type. A failure that sets no message of its
// own is reported as a policy failure with the returned error.
int validate_by_type(const nlattr *nla, const nla_policy_rule *pt, unsigned int validate,
                     netlink_ext_ack *extack, unsigned int depth, bool *reported)
{
    int attrlen = nla_len(nla);
    *reported = false;

    switch (pt->type) {
    case NLA_REJECT:
        if (extack && pt->reject_message) {
            NL_SET_BAD_ATTR(extack, nla);
            extack->_msg = pt->reject_message;
            *reported = true;
        }
        return -EINVAL;

    case NLA_FLAG:
        return attrlen > 0 ? -ERANGE : 0;

    case NLA_BITFIELD32:
        if (attrlen != static_cast<int>(sizeof(nla_bitfield32)))
            return -ERANGE;
        return validate_nla_bitfield32(nla, pt->bitfield32_valid);

    case NLA_NUL_STRING: {
        const int minlen = pt->len ? min(attrlen, pt->len + 1) : attrlen;
        if (!minlen || !memchr(nla_data(nla), '\0', static_cast<size_t>(minlen)))
            return -EINVAL;
        [[fallthrough]];
    }
    case NLA_STRING:
        if (attrlen < 1)
            return -ERANGE;
        if (pt->len) {
            const char *buf = static_cast<const char *>(nla_data(nla));
            if (buf[attrlen - 1] == '\0')
                attrlen--;
            if (attrlen > pt->len)
                return -ERANGE;
        }
        return 0;

    case NLA_BINARY:
        return pt->len && attrlen > pt->len ? -ERANGE : 0;

    case NLA_NESTED:
        // An empty nest is a valid way to say "none of these".
        if (attrlen == 0)
            return 0;
        if (attrlen < NLA_HDRLEN)
            return -ERANGE;
        if (pt->nested_policy) {
            *reported = true;
            const int err = validate_parse(static_cast<const nlattr *>(nla_data(nla)),
                                           attrlen, pt->len, pt->nested_policy, validate,
                                           extack, nullptr, depth + 1);
            return err < 0 ? err : 0;
        }
        return 0;

    case NLA_NESTED_ARRAY:
        if (attrlen == 0)
            return 0;
        if (attrlen < NLA_HDRLEN)
            return -ERANGE;
        if (pt->nested_policy) {
            *reported = true;
            const int err = validate_array(static_cast<const nlattr *>(nla_data(nla)), attrlen,
                                           pt->len, pt->nested_policy, extack, validate, depth);
            return err < 0 ? err : 0;
        }
        return 0;

    case NLA_UNSPEC:
        if (validate & NL_VALIDATE_UNSPEC) {
            NL_SET_ERR_MSG_ATTR(extack, nla, "Unsupported attribute");
            *reported = true;
            return -EINVAL;
        }
        return attrlen < pt->len ? -ERANGE : 0;

    default: {
        const int minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];
        return attrlen < minlen ? -ERANGE : 0;
    }
    }
}

int validate_nla(const nlattr *nla, int maxtype, const nla_policy_rule *policy,
                 unsigned int validate, netlink_ext_ack *extack, unsigned int depth)
{
    const u16 strict_start_type = policy[0].strict_start_type;
    const int type = nla_type(nla);
    const nla_policy_rule *pt = &policy[type];
    const int attrlen = nla_len(nla);

    if (strict_start_type && type >= strict_start_type)
        validate |= NL_VALIDATE_STRICT;

    if (WARN_ON_ONCE(pt->type > NLA_TYPE_MAX))
        return -EINVAL;

    if (nla_attr_len[pt->type] && attrlen != nla_attr_len[pt->type]) {
        warn_invalid_length(type);
        if (validate & NL_VALIDATE_STRICT_ATTRS) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
            return -EINVAL;
        }
    }

    if (validate & NL_VALIDATE_NESTED) {
        const bool nested = pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY;
        if (nested && !(nla->nla_type & NLA_F_NESTED)) {
            NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        if (!nested && pt->type != NLA_UNSPEC && (nla->nla_type & NLA_F_NESTED)) {
            NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED not expected");
            return -EINVAL;
        }
    }

    bool reported;
    const int err = validate_by_type(nla, pt, validate, extack, depth, &reported);
    if (err) {
        if (!reported)
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "Attribute failed policy validation");
        return err;
    }

    switch (pt->validation_type) {
    case NLA_VALIDATE_NONE:
        return 0;
    case NLA_VALIDATE_RANGE_PTR:
    case NLA_VALIDATE_RANGE:
    case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
    case NLA_VALIDATE_MIN:
    case NLA_VALIDATE_MAX:
        return validate_int_range(pt, nla, extack, validate);
    case NLA_VALIDATE_MASK:
        return validate_mask(pt, nla, extack);
    case NLA_VALIDATE_FUNCTION:
        if (pt->validate) {
            const int ret = pt->validate(nla, extack);
            if (ret < 0)
                return ret;
        }
        return 0;
    default:
        return 0;
    }
}

int validate_parse(const nlattr *head, int len, int maxtype, const nla_policy_rule *policy,
                   unsigned int validate, netlink_ext_ack *extack, nlattr **tb,
                   unsigned int depth)
{
    if (depth >= MAX_POLICY_RECURSION_DEPTH) {
        NL_SET_ERR_MSG(extack, "allowed policy recursion depth exceeded");
        return -EINVAL;
    }

    if (tb)
        memset(tb, 0, sizeof(nlattr *) * static_cast<size_t>(maxtype + 1));

    const nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) {
        int type = nla_type(nla);
        if (type == 0 || type > maxtype) {
            if (validate & NL_VALIDATE_MAXTYPE) {
                NL_SET_ERR_MSG_ATTR(extack, nla, "Unknown attribute type");
                return -EINVAL;
            }
            continue;
        }
        // Keep a mispredicted bounds check from indexing past the table.
        type &= -static_cast<int>(type <= maxtype);
        if (policy) {
            const int err = validate_nla(nla, maxtype, policy, validate, extack, depth);
            if (err < 0)
                return err;
        }
        if (tb)
            tb[type] = const_cast<nlattr *>(nla);
    }

    if (unlikely(rem > 0)) {
        if (__ratelimit(&nla_warn_rs))
            pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n",
                    rem, current_comm());
        NL_SET_ERR_MSG(extack, "bytes leftover after parsing attributes");
        if (validate & NL_VALIDATE_TRAILING)
            return -EINVAL;
    }
    return 0;
}

} // namespace

void nla_get_range_unsigned(const nla_policy_rule *pt, netlink_range_validation *range)
{
    range->min = 0;
    switch (pt->type) {
    case NLA_U8:
        range->max = U8_MAX;
        break;
    case NLA_U16:
    case NLA_BE16:
    case NLA_BINARY:
        range->max = U16_MAX;
        break;
    case NLA_U32:
    case NLA_BE32:
        range->max = U32_MAX;
        break;
    case NLA_U64:
    case NLA_MSECS:
        range->max = U64_MAX;
        break;
    default:
        WARN_ON_ONCE(1);
        return;
    }

    switch (pt->validation_type) {
    case NLA_VALIDATE_RANGE:
    case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
        WARN_ON_ONCE(pt->min < 0 || pt->max < 0);
        range->min = static_cast<u64>(pt->min);
        range->max = static_cast<u64>(pt->max);
        break;
    case NLA_VALIDATE_RANGE_PTR:
        *range = *pt->range;
        break;
    case NLA_VALIDATE_MIN:
        WARN_ON_ONCE(pt->min < 0);
        range->min = static_cast<u64>(pt->min);
        break;
    case NLA_VALIDATE_MAX:
        WARN_ON_ONCE(pt->max < 0);
        range->max = static_cast<u64>(pt->max);
        break;
    default:
        break;
    }
}

void nla_get_range_signed(const nla_policy_rule *pt, netlink_range_validation_signed *range)
{
    switch (pt->type) {
    case NLA_S8:
        range->min = -128;
        range->max = 127;
        break;
    case NLA_S16:
        range->min = -32768;
        range->max = 32767;
        break;
    case NLA_S32:
        range->min = S32_MIN;
        range->max = S32_MAX;
        break;
    case NLA_S64:
        range->min = S64_MIN;
        range->max = S64_MAX;
        break;
    default:
        WARN_ON_ONCE(1);
        return;
    }

    switch (pt->validation_type) {
    case NLA_VALIDATE_RANGE:
        range->min = pt->min;
        range->max = pt->max;
        break;
    case NLA_VALIDATE_RANGE_PTR:
        *range = *pt->range_signed;
        break;
    case NLA_VALIDATE_MIN:
        range->min = pt->min;
        break;
    case NLA_VALIDATE_MAX:
        range->max = pt->max;
        break;
    default:
        break;
    }
}

int __nla_validate(const nlattr *head, int len, int maxtype, const nla_policy_rule *policy,
                   unsigned int validate, netlink_ext_ack *extack)
{
    return validate_parse(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

int __nla_parse(nlattr **tb, int maxtype, const nlattr *head, int len,
                const nla_policy_rule *policy, unsigned int validate, netlink_ext_ack *extack)
{
    return validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

int nla_policy_len(const nla_policy_rule *p, int n)
{
    int len = 0;
    for (int i = 0; i < n; i++, p++) {
        if (p->len)
            len += nla_total_size(p->len);
        else if (nla_attr_len[p->type])
            len += nla_total_size(nla_attr_len[p->type]);
        else if (nla_attr_minlen[p->type])
            len += nla_total_size(nla_attr_minlen[p->type]);
    }
    return len;
}

nlattr *nla_find(const nlattr *head, int len, int attrtype)
{
    const nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem)
        if (nla_type(nla) == attrtype)
            return const_cast<nlattr *>(nla);
    return nullptr;
}

int nla_memcpy(void *dest, const nlattr *src, int count)
{
    const int minlen = min(count, nla_len(src));
    memcpy(dest, nla_data(src), static_cast<size_t>(minlen));
    if (count > minlen)
        memset(static_cast<char *>(dest) + minlen, 0, static_cast<size_t>(count - minlen));
    return minlen;
}

ssize_t nla_strscpy(char *dst, const nlattr *nla, size_t dstsize)
{
    size_t srclen = static_cast<size_t>(nla_len(nla));
    const char *src = static_cast<const char *>(nla_data(nla));

    if (dstsize == 0 || WARN_ON_ONCE(dstsize > U16_MAX))
        return -E2BIG;
    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;

    size_t len;
    ssize_t ret;
    if (srclen >= dstsize) {
        len = dstsize - 1;
        ret = -E2BIG;
    } else {
        len = srclen;
        ret = static_cast<ssize_t>(len);
    }
    memcpy(dst, src, len);
    memset(dst + len, 0, dstsize - len);
    return ret;
}

char *nla_strdup(const nlattr *nla, gfp_t flags)
{
    const char *src = static_cast<const char *>(nla_data(nla));
    const size_t srclen = strnlen(src, static_cast<size_t>(nla_len(nla)));
    char *dst = static_cast<char *>(kmalloc(srclen + 1, flags));
    if (dst) {
        memcpy(dst, src, srclen);
        dst[srclen] = '\0';
    }
    return dst;
}

int nla_memcmp(const nlattr *nla, const void *data, size_t size)
{
    int d = nla_len(nla) - static_cast<int>(size);
    if (d == 0)
        d = memcmp(nla_data(nla), data, size);
    return d;
}

int nla_strcmp(const nlattr *nla, const char *str)
{
    const int len = static_cast<int>(strlen(str));
    const char *buf = static_cast<const char *>(nla_data(nla));
    int attrlen = nla_len(nla);

    while (attrlen > 0 && buf[attrlen - 1] == '\0')
        attrlen--;
    int d = attrlen - len;
    if (d == 0)
        d = memcmp(buf, str, static_cast<size_t>(len));
    return d;
}

// ---- building ----------------------------------------------------------------

namespace {

void *nla_buf_put(nla_buf *buf, unsigned int len)
{
    void *p = buf->data + buf->tail;
    buf->tail += len;
    return p;
}

// A payload whose length does not fit the 16-bit length field would be
// written with a wrapped length and corrupt the message: it never fits.
bool nla_buf_fits(const nla_buf *buf, int attrlen, int hdrlen)
{
    return attrlen >= 0 && (!hdrlen || attrlen <= U16_MAX - hdrlen) &&
           static_cast<unsigned int>(NLA_ALIGN(attrlen + hdrlen)) <= nla_buf_tailroom(buf);
}

} // namespace

nlattr *__nla_reserve(nla_buf *buf, int attrtype, int attrlen)
{
    nlattr *nla = static_cast<nlattr *>(nla_buf_put(buf, static_cast<unsigned int>(nla_total_size(attrlen))));
    nla->nla_type = static_cast<u16>(attrtype);
    nla->nla_len = static_cast<u16>(nla_attr_size(attrlen));
    memset(reinterpret_cast<unsigned char *>(nla) + nla->nla_len, 0,
           static_cast<size_t>(nla_padlen(attrlen)));
    return nla;
}

nlattr *nla_reserve(nla_buf *buf, int attrtype, int attrlen)
{
    if (unlikely(!nla_buf_fits(buf, attrlen, NLA_HDRLEN)))
        return nullptr;
    return __nla_reserve(buf, attrtype, attrlen);
}

// Unaligned 64-bit loads are cheap here, so no padding attribute is needed.
nlattr *__nla_reserve_64bit(nla_buf *buf, int attrtype, int attrlen, int padattr)
{
    return __nla_reserve(buf, attrtype, attrlen);
}

nlattr *nla_reserve_64bit(nla_buf *buf, int attrtype, int attrlen, int padattr)
{
    return nla_reserve(buf, attrtype, attrlen);
}

void *__nla_reserve_nohdr(nla_buf *buf, int attrlen)
{
    const unsigned int total = NLA_ALIGN(static_cast<unsigned int>(attrlen));
    void *start = nla_buf_put(buf, total);
    memset(start, 0, total);
    return start;
}

void *nla_reserve_nohdr(nla_buf *buf, int attrlen)
{
    if (unlikely(!nla_buf_fits(buf, attrlen, 0)))
        return nullptr;
    return __nla_reserve_nohdr(buf, attrlen);
}

void __nla_put(nla_buf *buf, int attrtype, int attrlen, const void *data)
{
    nlattr *nla = __nla_reserve(buf, attrtype, attrlen);
    memcpy(nla_data(nla), data, static_cast<size_t>(attrlen));
}

int nla_put(nla_buf *buf, int attrtype, int attrlen, const void *data)
{
    if (unlikely(!nla_buf_fits(buf, attrlen, NLA_HDRLEN)))
        return -EMSGSIZE;
    __nla_put(buf, attrtype, attrlen, data);
    return 0;
}

void __nla_put_64bit(nla_buf *buf, int attrtype, int attrlen, const void *data, int padattr)
{
    __nla_put(buf, attrtype, attrlen, data);
}

int nla_put_64bit(nla_buf *buf, int attrtype, int attrlen, const void *data, int padattr)
{
    return nla_put(buf, attrtype, attrlen, data);
}

void __nla_put_nohdr(nla_buf *buf, int attrlen, const void *data)
{
    void *start = __nla_reserve_nohdr(buf, attrlen);
    memcpy(start, data, static_cast<size_t>(attrlen));
}

int nla_put_nohdr(nla_buf *buf, int attrlen, const void *data)
{
    if (unlikely(!nla_buf_fits(buf, attrlen, 0)))
        return -EMSGSIZE;
    __nla_put_nohdr(buf, attrlen, data);
    return 0;
}

int nla_append(nla_buf *buf, int attrlen, const void *data)
{
    if (unlikely(!nla_buf_fits(buf, attrlen, 0)))
        return -EMSGSIZE;
    __nla_put_nohdr(buf, attrlen, data);
    return 0;
}
