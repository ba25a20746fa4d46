// Netlink attributes: the type-length-value wire format, the policy-driven
// validator and parser for untrusted input, and the helpers that build
// attributes into a message buffer.
#pragma once

#include <kovra/compiler.h>
#include <kovra/gfp.h>
#include <kovra/types.h>

struct nlattr {
    u16 nla_len;  // header + payload, padding not counted
    u16 nla_type;
};
static_assert(sizeof(nlattr) == 4);

#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK (~(NLA_F_NESTED | NLA_F_NET_BYTEORDER) & 0xffff)

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN (static_cast<int>(NLA_ALIGN(sizeof(nlattr))))

struct nla_bitfield32 {
    u32 value;
    u32 selector;
};
static_assert(sizeof(nla_bitfield32) == 8);

// Policy data types.
enum : u8 {
    NLA_UNSPEC,
    NLA_U8,
    NLA_U16,
    NLA_U32,
    NLA_U64,
    NLA_STRING,
    NLA_FLAG,
    NLA_MSECS,
    NLA_NESTED,
    NLA_NESTED_ARRAY,
    NLA_NUL_STRING,
    NLA_BINARY,
    NLA_S8,
    NLA_S16,
    NLA_S32,
    NLA_S64,
    NLA_BITFIELD32,
    NLA_REJECT,
    NLA_BE16,
    NLA_BE32,
    __NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

// Policy validation kinds.
enum : u8 {
    NLA_VALIDATE_NONE,
    NLA_VALIDATE_RANGE,
    NLA_VALIDATE_RANGE_WARN_TOO_LONG,
    NLA_VALIDATE_MIN,
    NLA_VALIDATE_MAX,
    NLA_VALIDATE_MASK,
    NLA_VALIDATE_RANGE_PTR,
    NLA_VALIDATE_FUNCTION,
};

// Validation flags chosen by the caller.
#define NL_VALIDATE_TRAILING 1u
#define NL_VALIDATE_MAXTYPE 2u
#define NL_VALIDATE_UNSPEC 4u
#define NL_VALIDATE_STRICT_ATTRS 8u
#define NL_VALIDATE_NESTED 16u
#define NL_VALIDATE_LIBERAL 0u
#define NL_VALIDATE_STRICT                                                                     \
    (NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE | NL_VALIDATE_UNSPEC |                       \
     NL_VALIDATE_STRICT_ATTRS | NL_VALIDATE_NESTED)

#define MAX_POLICY_RECURSION_DEPTH 10

struct netlink_range_validation {
    u64 min, max;
};

struct netlink_range_validation_signed {
    s64 min, max;
};

struct netlink_ext_ack;

// One policy entry; a policy is an array of them indexed by attribute type.
struct nla_policy_rule {
    u8 type;
    u8 validation_type;
    u16 len;
    union {
        // Entry 0 only: attributes of this type and above validate strictly.
        u16 strict_start_type;
        const nla_policy_rule *nested_policy;
        const char *reject_message;
        const netlink_range_validation *range;
        const netlink_range_validation_signed *range_signed;
        int (*validate)(const nlattr *attr, netlink_ext_ack *extack);
        u32 mask;
        u32 bitfield32_valid;
        struct {
            s16 min, max;
        };
    };
};
static_assert(sizeof(nla_policy_rule) == 16);

// The extended acknowledgement: why a request was refused.
struct netlink_ext_ack {
    const char *_msg;
    const nlattr *bad_attr;
    const nla_policy_rule *policy;
};

#define NL_SET_ERR_MSG(extack, msg)                                                            \
    do {                                                                                       \
        netlink_ext_ack *__extack = (extack);                                                  \
        if (__extack)                                                                          \
            __extack->_msg = (msg);                                                            \
    } while (0)

#define NL_SET_BAD_ATTR_POLICY(extack, attr, pol)                                              \
    do {                                                                                       \
        if ((extack)) {                                                                        \
            (extack)->bad_attr = (attr);                                                       \
            (extack)->policy = (pol);                                                          \
        }                                                                                      \
    } while (0)

#define NL_SET_BAD_ATTR(extack, attr) NL_SET_BAD_ATTR_POLICY(extack, attr, nullptr)

#define NL_SET_ERR_MSG_ATTR_POL(extack, attr, pol, msg)                                        \
    do {                                                                                       \
        netlink_ext_ack *__extack_pol = (extack);                                              \
        NL_SET_ERR_MSG(__extack_pol, msg);                                                     \
        NL_SET_BAD_ATTR_POLICY(__extack_pol, attr, pol);                                       \
    } while (0)

#define NL_SET_ERR_MSG_ATTR(extack, attr, msg) NL_SET_ERR_MSG_ATTR_POL(extack, attr, nullptr, msg)

// ---- wire format -----------------------------------------------------------

static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
static inline int nla_type(const nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline int nla_len(const nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }

static inline void *nla_data(const nlattr *nla)
{
    return const_cast<char *>(reinterpret_cast<const char *>(nla) + NLA_HDRLEN);
}

static inline bool nla_ok(const nlattr *nla, int remaining)
{
    return remaining >= static_cast<int>(sizeof(*nla)) &&
           nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}

static inline nlattr *nla_next(const nlattr *nla, int *remaining)
{
    const int totlen = NLA_ALIGN(nla->nla_len);
    *remaining -= totlen;
    return reinterpret_cast<nlattr *>(const_cast<char *>(reinterpret_cast<const char *>(nla) + totlen));
}

#define nla_for_each_attr(pos, head, len, rem)                                                 \
    for (pos = (head), rem = (len); nla_ok(pos, rem); pos = nla_next(pos, &(rem)))

#define nla_for_each_nested(pos, nla, rem)                                                     \
    nla_for_each_attr(pos, static_cast<nlattr *>(nla_data(nla)), nla_len(nla), rem)

template <typename T> static inline T nla_get_scalar(const nlattr *nla)
{
    T v;
    __builtin_memcpy(&v, nla_data(nla), sizeof(v));
    return v;
}
static inline u8 nla_get_u8(const nlattr *nla) { return nla_get_scalar<u8>(nla); }
static inline u16 nla_get_u16(const nlattr *nla) { return nla_get_scalar<u16>(nla); }
static inline u32 nla_get_u32(const nlattr *nla) { return nla_get_scalar<u32>(nla); }
static inline u64 nla_get_u64(const nlattr *nla) { return nla_get_scalar<u64>(nla); }
static inline s8 nla_get_s8(const nlattr *nla) { return nla_get_scalar<s8>(nla); }
static inline s16 nla_get_s16(const nlattr *nla) { return nla_get_scalar<s16>(nla); }
static inline s32 nla_get_s32(const nlattr *nla) { return nla_get_scalar<s32>(nla); }
static inline s64 nla_get_s64(const nlattr *nla) { return nla_get_scalar<s64>(nla); }
static inline __be16 nla_get_be16(const nlattr *nla) { return nla_get_scalar<__be16>(nla); }
static inline __be32 nla_get_be32(const nlattr *nla) { return nla_get_scalar<__be32>(nla); }

// ---- validation and parsing --------------------------------------------------

int __nla_validate(const nlattr *head, int len, int maxtype, const nla_policy_rule *policy,
                   unsigned int validate, netlink_ext_ack *extack);
int __nla_parse(nlattr **tb, int maxtype, const nlattr *head, int len,
                const nla_policy_rule *policy, unsigned int validate, netlink_ext_ack *extack);
int nla_policy_len(const nla_policy_rule *policy, int n);
nlattr *nla_find(const nlattr *head, int len, int attrtype);
int nla_memcpy(void *dest, const nlattr *src, int count);
ssize_t nla_strscpy(char *dst, const nlattr *nla, size_t dstsize);
char *nla_strdup(const nlattr *nla, gfp_t flags);
int nla_memcmp(const nlattr *nla, const void *data, size_t size);
int nla_strcmp(const nlattr *nla, const char *str);
void nla_get_range_unsigned(const nla_policy_rule *pt, netlink_range_validation *range);
void nla_get_range_signed(const nla_policy_rule *pt, netlink_range_validation_signed *range);

// ---- building ----------------------------------------------------------------

// A linear message buffer: bytes [data, data + tail) are written, up to end.
// Socket buffers reach these helpers through their linear tail.
struct nla_buf {
    unsigned char *data;
    unsigned int tail;
    unsigned int end;
};

static inline unsigned int nla_buf_tailroom(const nla_buf *buf) { return buf->end - buf->tail; }

nlattr *__nla_reserve(nla_buf *buf, int attrtype, int attrlen);
nlattr *nla_reserve(nla_buf *buf, int attrtype, int attrlen);
nlattr *__nla_reserve_64bit(nla_buf *buf, int attrtype, int attrlen, int padattr);
nlattr *nla_reserve_64bit(nla_buf *buf, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(nla_buf *buf, int attrlen);
void *nla_reserve_nohdr(nla_buf *buf, int attrlen);
void __nla_put(nla_buf *buf, int attrtype, int attrlen, const void *data);
int nla_put(nla_buf *buf, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(nla_buf *buf, int attrtype, int attrlen, const void *data, int padattr);
int nla_put_64bit(nla_buf *buf, int attrtype, int attrlen, const void *data, int padattr);
void __nla_put_nohdr(nla_buf *buf, int attrlen, const void *data);
int nla_put_nohdr(nla_buf *buf, int attrlen, const void *data);
int nla_append(nla_buf *buf, int attrlen, const void *data);
