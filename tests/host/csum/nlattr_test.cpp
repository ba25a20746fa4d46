// Netlink attribute validation on the edge cases of each policy type, and
// the attribute builders.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <kovra/errno.h>
#include <kovra/jiffies.h>
#include <kovra/nlattr.h>
#include <kovra/slab.h>

#include "kernel_env.h"

// The rate limit of the warnings reads the tick counter.
__attribute__((weak)) volatile unsigned long jiffies;

namespace {

// Builds an attribute stream byte by byte.
struct Stream {
    std::vector<u8> bytes;

    Stream &attr(u16 type, const void *payload, size_t len, bool pad = true)
    {
        const u16 l = u16(4 + len);
        bytes.push_back(u8(l));
        bytes.push_back(u8(l >> 8));
        bytes.push_back(u8(type));
        bytes.push_back(u8(type >> 8));
        const u8 *p = static_cast<const u8 *>(payload);
        bytes.insert(bytes.end(), p, p + len);
        while (pad && bytes.size() % 4)
            bytes.push_back(0);
        return *this;
    }
    Stream &str(u16 type, const char *s, size_t len) { return attr(type, s, len); }
    template <typename T> Stream &val(u16 type, T v) { return attr(type, &v, sizeof(v)); }
    Stream &nest(u16 type, const Stream &inner) { return attr(type, inner.bytes.data(), inner.bytes.size()); }
    Stream &raw(std::initializer_list<u8> b)
    {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    const nlattr *head() const { return reinterpret_cast<const nlattr *>(bytes.data()); }
    int len() const { return int(bytes.size()); }
};

enum { A_UNSPEC, A_U8, A_U32, A_STR, A_NEST, A_FLAG, A_BIN, A_NUL, A_BF, A_ARRAY, A_S16, A_BE16, A_MSK, A_REJ, A_MAX = A_REJ };

nla_policy_rule rule(u8 type, u16 len = 0)
{
    nla_policy_rule r{};
    r.type = type;
    r.len = len;
    return r;
}

struct Policy {
    nla_policy_rule p[A_MAX + 1] = {};
    Policy()
    {
        p[A_U8] = rule(NLA_U8);
        p[A_U32] = rule(NLA_U32);
        p[A_STR] = rule(NLA_STRING, 3);
        p[A_NEST] = rule(NLA_NESTED);
        p[A_FLAG] = rule(NLA_FLAG);
        p[A_BIN] = rule(NLA_BINARY, 4);
        p[A_NUL] = rule(NLA_NUL_STRING, 3);
        p[A_BF] = rule(NLA_BITFIELD32);
        p[A_BF].bitfield32_valid = 0x0f;
        p[A_ARRAY] = rule(NLA_NESTED_ARRAY);
        p[A_S16] = rule(NLA_S16);
        p[A_S16].validation_type = NLA_VALIDATE_RANGE;
        p[A_S16].min = -5;
        p[A_S16].max = 5;
        p[A_BE16] = rule(NLA_BE16);
        p[A_BE16].validation_type = NLA_VALIDATE_MAX;
        p[A_BE16].max = 0x100;
        p[A_MSK] = rule(NLA_U32);
        p[A_MSK].validation_type = NLA_VALIDATE_MASK;
        p[A_MSK].mask = 0x3;
        p[A_REJ] = rule(NLA_REJECT);
        p[A_REJ].reject_message = "no rejects here";
    }
};

struct Outcome {
    int err;
    std::string msg;
};

Outcome validate(const Stream &s, const nla_policy_rule *pol, unsigned flags, int maxtype = A_MAX)
{
    netlink_ext_ack ack{};
    const int err = __nla_validate(s.head(), s.len(), maxtype, pol, flags, &ack);
    return {err, ack._msg ? ack._msg : ""};
}

struct Case {
    const char *name;
    Stream stream;
    int liberal;
    int strict;
    const char *strict_msg;
};

TEST(Nlattr, PolicyTypeEdgeCases)
{
    const Policy pol;
    const u32 v32 = 7;
    const u8 five[5] = {1, 2, 3, 4, 5};
    const nla_bitfield32 bf_ok = {0x3, 0x3}, bf_unselected = {0x3, 0x1}, bf_invalid = {0x10, 0x10};
    const s16 s_in = -5, s_out = 6;
    const u16 be_ok = 0x0001, be_big = 0x0101;  // 0x100 and 0x101 in network order
    const u32 m_ok = 2, m_bad = 4;

    const Case cases[] = {
        {"u32 ok", Stream().val(A_U32, v32), 0, 0, ""},
        {"u32 five bytes", Stream().attr(A_U32, five, 5), 0, -EINVAL, "invalid attribute length"},
        {"u32 too short", Stream().attr(A_U32, five, 2), -ERANGE, -EINVAL, "invalid attribute length"},
        {"three stray bytes", Stream().val(A_U32, v32).raw({1, 2, 3}), 0, -EINVAL,
         "bytes leftover after parsing attributes"},
        {"truncated attribute", Stream().raw({12, 0, A_U32, 0, 1, 2, 3, 4}), 0, -EINVAL,
         "bytes leftover after parsing attributes"},
        {"header length below 4", Stream().raw({2, 0, A_U8, 0}), 0, -EINVAL,
         "bytes leftover after parsing attributes"},
        {"unknown type", Stream().val(u16(A_MAX + 1), v32), 0, -EINVAL, "Unknown attribute type"},
        {"type zero", Stream().val(u16(0), v32), 0, -EINVAL, "Unknown attribute type"},
        {"string 3 + NUL", Stream().str(A_STR, "abc", 4), 0, 0, ""},
        {"string 4 no NUL", Stream().str(A_STR, "abcd", 4), -ERANGE, -ERANGE,
         "Attribute failed policy validation"},
        {"string empty", Stream().str(A_STR, "", 0), -ERANGE, -ERANGE,
         "Attribute failed policy validation"},
        {"nul string ok", Stream().str(A_NUL, "ab", 3), 0, 0, ""},
        {"nul string missing NUL", Stream().str(A_NUL, "abcd", 4), -EINVAL, -EINVAL,
         "Attribute failed policy validation"},
        {"flag with payload", Stream().val(A_FLAG, u8(1)), -ERANGE, -ERANGE,
         "Attribute failed policy validation"},
        {"flag empty", Stream().attr(A_FLAG, nullptr, 0), 0, 0, ""},
        {"binary too long", Stream().attr(A_BIN, five, 5), -ERANGE, -ERANGE,
         "Attribute failed policy validation"},
        {"bitfield ok", Stream().val(A_BF, bf_ok), 0, 0, ""},
        {"bitfield value not selected", Stream().val(A_BF, bf_unselected), -EINVAL, -EINVAL,
         "Attribute failed policy validation"},
        {"bitfield outside valid", Stream().val(A_BF, bf_invalid), -EINVAL, -EINVAL,
         "Attribute failed policy validation"},
        {"s16 in range", Stream().val(A_S16, s_in), 0, 0, ""},
        {"s16 out of range", Stream().val(A_S16, s_out), -ERANGE, -ERANGE, "integer out of range"},
        {"be16 at max", Stream().val(A_BE16, be_ok), 0, 0, ""},
        {"be16 above max", Stream().val(A_BE16, be_big), -ERANGE, -ERANGE, "integer out of range"},
        {"mask ok", Stream().val(A_MSK, m_ok), 0, 0, ""},
        {"mask reserved bit", Stream().val(A_MSK, m_bad), -EINVAL, -EINVAL, "reserved bit set"},
        {"reject", Stream().val(A_REJ, v32), -EINVAL, -EINVAL, "no rejects here"},
        {"nested without flag", Stream().nest(A_NEST, Stream().val(A_U8, u8(1))), 0, -EINVAL,
         "NLA_F_NESTED is missing"},
        {"flag on a scalar", Stream().val(u16(A_U32 | NLA_F_NESTED), v32), 0, -EINVAL,
         "NLA_F_NESTED not expected"},
        {"nested too short", Stream().attr(u16(A_NEST | NLA_F_NESTED), five, 3), -ERANGE, -ERANGE,
         "Attribute failed policy validation"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(validate(c.stream, pol.p, NL_VALIDATE_LIBERAL).err, c.liberal) << c.name;
        const Outcome o = validate(c.stream, pol.p, NL_VALIDATE_STRICT);
        EXPECT_EQ(o.err, c.strict) << c.name;
        if (c.strict)
            EXPECT_EQ(o.msg, c.strict_msg) << c.name;
    }
    kovra_take_log();
}

TEST(Nlattr, WarningsName)
{
    const Policy pol;
    const u8 five[5] = {};
    // A fresh rate-limit window: the first pass only starts a window (a
    // window never starts at tick 0), the second moves past it.
    jiffies += 100 * HZ;
    validate(Stream().attr(A_U32, five, 5), pol.p, NL_VALIDATE_LIBERAL);
    jiffies += 100 * HZ;
    kovra_take_log();
    validate(Stream().attr(A_U32, five, 5), pol.p, NL_VALIDATE_LIBERAL);
    validate(Stream().val(A_U8, u8(1)).raw({1, 2, 3}), pol.p, NL_VALIDATE_LIBERAL);
    const std::string log = kovra_take_log();
    EXPECT_NE(log.find("attribute type 2 has an invalid length."), std::string::npos) << log;
    EXPECT_NE(log.find("netlink: 3 bytes leftover after parsing attributes in process `"),
              std::string::npos)
        << log;
}

TEST(Nlattr, UnspecUnderFlag4)
{
    nla_policy_rule p[3] = {};
    p[1] = rule(NLA_U8);
    // Type 2 is left unspecified.
    const Stream s = Stream().val(u16(2), u32(1));
    EXPECT_EQ(validate(s, p, NL_VALIDATE_LIBERAL, 2).err, 0);
    const Outcome o = validate(s, p, NL_VALIDATE_UNSPEC, 2);
    EXPECT_EQ(o.err, -EINVAL);
    EXPECT_EQ(o.msg, "Unsupported attribute");
}

TEST(Nlattr, StrictStartType)
{
    nla_policy_rule p[4] = {};
    p[0].strict_start_type = 3;
    p[2] = rule(NLA_U32);
    p[3] = rule(NLA_U32);
    const u8 five[5] = {};
    // Below the strict start a bad length only warns; at it the length must be exact.
    EXPECT_EQ(validate(Stream().attr(2, five, 5), p, NL_VALIDATE_LIBERAL, 3).err, 0);
    EXPECT_EQ(validate(Stream().attr(3, five, 5), p, NL_VALIDATE_LIBERAL, 3).err, -EINVAL);
    kovra_take_log();
}

TEST(Nlattr, NestedPolicies)
{
    nla_policy_rule inner[3] = {};
    inner[1] = rule(NLA_U32);
    inner[2] = rule(NLA_STRING, 2);
    nla_policy_rule outer[2] = {};
    outer[1] = rule(NLA_NESTED, 2);
    outer[1].nested_policy = inner;

    // An empty nest passes even though its policy has members.
    EXPECT_EQ(validate(Stream().attr(1 | NLA_F_NESTED, nullptr, 0), outer, NL_VALIDATE_STRICT, 1).err, 0);
    EXPECT_EQ(validate(Stream().nest(1 | NLA_F_NESTED, Stream().val(1, u32(5)).str(2, "ab", 2)), outer,
                       NL_VALIDATE_STRICT, 1)
                  .err,
              0);
    // The inner error is returned unchanged, with the inner attribute blamed.
    const Stream bad = Stream().nest(1 | NLA_F_NESTED, Stream().str(2, "abc", 3));
    netlink_ext_ack ack{};
    EXPECT_EQ(__nla_validate(bad.head(), bad.len(), 1, outer, NL_VALIDATE_STRICT, &ack), -ERANGE);
    EXPECT_STREQ(ack._msg, "Attribute failed policy validation");
    EXPECT_EQ(ack.bad_attr, reinterpret_cast<const nlattr *>(bad.bytes.data() + 4));
    EXPECT_EQ(ack.policy, &inner[2]);
}

TEST(Nlattr, NestedArrays)
{
    nla_policy_rule elem[2] = {};
    elem[1] = rule(NLA_U8);
    nla_policy_rule p[2] = {};
    p[1] = rule(NLA_NESTED_ARRAY, 1);
    p[1].nested_policy = elem;

    const Stream good = Stream().nest(1, Stream().nest(1, Stream().val(1, u8(3))).attr(2, nullptr, 0));
    EXPECT_EQ(validate(good, p, NL_VALIDATE_LIBERAL, 1).err, 0);
    const u8 two[2] = {};
    const Outcome o = validate(Stream().nest(1, Stream().attr(1, two, 2)), p, NL_VALIDATE_LIBERAL, 1);
    EXPECT_EQ(o.err, -ERANGE);
    EXPECT_EQ(o.msg, "Array element too short");
}

TEST(Nlattr, RecursionDepth)
{
    nla_policy_rule self[2] = {};
    self[1] = rule(NLA_NESTED, 1);
    self[1].nested_policy = self;

    auto nest_levels = [](int levels) {
        Stream s = Stream().attr(1, nullptr, 0);
        for (int i = 1; i < levels; i++)
            s = Stream().nest(1, s);
        return s;
    };
    EXPECT_EQ(validate(nest_levels(10), self, NL_VALIDATE_LIBERAL, 1).err, 0);
    const Outcome o = validate(nest_levels(11), self, NL_VALIDATE_LIBERAL, 1);
    EXPECT_EQ(o.err, -EINVAL);
    EXPECT_EQ(o.msg, "allowed policy recursion depth exceeded");
}

TEST(Nlattr, ParseFillsTableLastWins)
{
    const Policy pol;
    const Stream s = Stream().val(A_U32, u32(1)).val(A_U8, u8(9)).val(A_U32, u32(2));
    nlattr *tb[A_MAX + 1];
    std::memset(tb, 0xab, sizeof(tb));
    ASSERT_EQ(__nla_parse(tb, A_MAX, s.head(), s.len(), pol.p, NL_VALIDATE_STRICT, nullptr), 0);
    ASSERT_NE(tb[A_U32], nullptr);
    EXPECT_EQ(nla_get_u32(tb[A_U32]), 2u);
    EXPECT_EQ(nla_get_u8(tb[A_U8]), 9);
    EXPECT_EQ(tb[A_STR], nullptr);
    EXPECT_EQ(nla_find(s.head(), s.len(), A_U32), s.head());
    EXPECT_EQ(nla_find(s.head(), s.len(), A_STR), nullptr);
}

TEST(Nlattr, Ranges)
{
    netlink_range_validation r;
    nla_policy_rule p = rule(NLA_U16);
    nla_get_range_unsigned(&p, &r);
    EXPECT_EQ(r.min, 0u);
    EXPECT_EQ(r.max, 65535u);
    p.validation_type = NLA_VALIDATE_MIN;
    p.min = 10;
    nla_get_range_unsigned(&p, &r);
    EXPECT_EQ(r.min, 10u);
    EXPECT_EQ(r.max, 65535u);

    netlink_range_validation_signed rs;
    nla_policy_rule q = rule(NLA_S8);
    q.validation_type = NLA_VALIDATE_MAX;
    q.max = 100;
    nla_get_range_signed(&q, &rs);
    EXPECT_EQ(rs.min, -128);
    EXPECT_EQ(rs.max, 100);

}

TEST(Nlattr, BinaryTooLongOnlyWarnsUnderKind2)
{
    nla_policy_rule p[2] = {};
    p[1] = rule(NLA_BINARY);
    p[1].validation_type = NLA_VALIDATE_RANGE_WARN_TOO_LONG;
    p[1].min = 2;
    p[1].max = 4;
    const u8 bytes[6] = {};
    EXPECT_EQ(validate(Stream().attr(1, bytes, 6), p, NL_VALIDATE_LIBERAL, 1).err, 0);
    const Outcome o = validate(Stream().attr(1, bytes, 6), p, NL_VALIDATE_STRICT, 1);
    EXPECT_EQ(o.err, -EINVAL);
    EXPECT_EQ(o.msg, "invalid attribute length");
    const Outcome s = validate(Stream().attr(1, bytes, 1), p, NL_VALIDATE_LIBERAL, 1);
    EXPECT_EQ(s.err, -ERANGE);
    EXPECT_EQ(s.msg, "binary attribute size out of range");
    kovra_take_log();
}

TEST(Nlattr, PolicyLen)
{
    nla_policy_rule p[4] = {};
    p[1] = rule(NLA_U8);           // 1 -> 8
    p[2] = rule(NLA_STRING, 10);   // 10 -> 16
    p[3] = rule(NLA_NESTED);       // 4 -> 8
    EXPECT_EQ(nla_policy_len(p, 4), 32);
}

TEST(Nlattr, Accessors)
{
    const Stream s = Stream().str(1, "abcdefgh", 8).str(2, "xy\0", 3).attr(3, "\1\2\3", 3);
    const nlattr *a = s.head();
    char buf[4];
    EXPECT_EQ(nla_strscpy(buf, a, sizeof(buf)), -E2BIG);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(nla_strscpy(buf, a, 0), -E2BIG);

    const nlattr *b = nla_find(s.head(), s.len(), 2);
    char big[8];
    std::memset(big, 'z', sizeof(big));
    EXPECT_EQ(nla_strscpy(big, b, sizeof(big)), 2);
    EXPECT_EQ(std::string(big, 8), std::string("xy\0\0\0\0\0\0", 8));
    EXPECT_EQ(nla_strcmp(b, "xy"), 0);
    EXPECT_NE(nla_strcmp(b, "xyz"), 0);

    char *dup = nla_strdup(b, GFP_KERNEL);
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "xy");
    kfree(dup);

    const nlattr *c = nla_find(s.head(), s.len(), 3);
    u8 out[5];
    std::memset(out, 0xee, sizeof(out));
    EXPECT_EQ(nla_memcpy(out, c, 5), 3);
    EXPECT_EQ(std::vector<u8>(out, out + 5), (std::vector<u8>{1, 2, 3, 0, 0}));
    EXPECT_EQ(nla_memcmp(c, "\1\2\3", 3), 0);
    EXPECT_EQ(nla_memcmp(c, "\1\2", 2), 1);
}

TEST(Nlattr, Builders)
{
    u8 mem[32];
    std::memset(mem, 0xcc, sizeof(mem));
    nla_buf buf = {mem, 0, sizeof(mem)};

    EXPECT_EQ(nla_put(&buf, 5, 3, "abc"), 0);
    EXPECT_EQ(buf.tail, 8u);
    EXPECT_EQ(std::vector<u8>(mem, mem + 8), (std::vector<u8>{7, 0, 5, 0, 'a', 'b', 'c', 0}));

    const u64 v = 0x1122334455667788ULL;
    EXPECT_EQ(nla_put_64bit(&buf, 6, 8, &v, 99), 0);  // no padding attribute
    EXPECT_EQ(buf.tail, 20u);
    EXPECT_EQ(nla_put_nohdr(&buf, 2, "xy"), 0);
    EXPECT_EQ(buf.tail, 24u);
    EXPECT_EQ(mem[22], 0);
    EXPECT_EQ(nla_put(&buf, 7, 5, "12345"), -EMSGSIZE);  // needs 12, 8 left
    EXPECT_EQ(nla_reserve(&buf, 7, 5), nullptr);
    EXPECT_EQ(buf.tail, 24u);
    EXPECT_NE(nla_reserve(&buf, 7, 4), nullptr);
    EXPECT_EQ(nla_append(&buf, 1, "q"), -EMSGSIZE);

    // What was built parses back.
    nla_policy_rule p[8] = {};
    p[5] = rule(NLA_STRING);
    p[6] = rule(NLA_U64);
    EXPECT_EQ(__nla_validate(reinterpret_cast<nlattr *>(mem), 20, 7, p, NL_VALIDATE_STRICT, nullptr), 0);

    // A payload beyond the 16-bit length field is refused, not wrapped.
    std::vector<u8> huge(70000), src(70000);
    nla_buf hb = {huge.data(), 0, u32(huge.size())};
    EXPECT_EQ(nla_put(&hb, 1, 65533, src.data()), -EMSGSIZE);
    EXPECT_EQ(nla_put(&hb, 1, 65531, src.data()), 0);
    EXPECT_EQ(reinterpret_cast<nlattr *>(huge.data())->nla_len, 65535);
}

} // namespace
