// PLDM firmware packages: a generated package, its update sequence, and
// corrupted copies that must be refused before anything reaches the device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kovra/crc32.h>
#include <kovra/errno.h>
#include <kovra/pldmfw.h>

#include "kernel_env.h"

namespace {

struct Desc {
    u16 type;
    std::vector<u8> data;
};

struct PackageSpec {
    u16 bitmap_bits = 8;
    std::vector<std::vector<Desc>> records = {{{0x0000, {0x86, 0x80}}}};
    std::vector<u8> selected = {0x01};  // bitmap bytes of every record
    int components = 1;
};

void put16(std::vector<u8> &v, u16 x)
{
    v.push_back(u8(x));
    v.push_back(u8(x >> 8));
}
void put32(std::vector<u8> &v, u32 x)
{
    put16(v, u16(x));
    put16(v, u16(x >> 16));
}

std::vector<u8> build(const PackageSpec &spec)
{
    std::vector<u8> f = {0xf0, 0x18, 0x87, 0x8c, 0xcb, 0x7d, 0x49, 0x43,
                         0x98, 0x00, 0xa0, 0x2f, 0x05, 0x9a, 0xca, 0x02, 1};
    put16(f, 0);  // header size, patched below
    f.insert(f.end(), 13, 0);
    put16(f, spec.bitmap_bits);
    f.push_back(1);  // version string type
    f.push_back(3);
    f.insert(f.end(), {'v', '1', '0'});
    f.push_back(u8(spec.records.size()));
    for (const auto &descs : spec.records) {
        std::vector<u8> r;
        put16(r, 0);  // record length, patched
        r.push_back(u8(descs.size()));
        put32(r, 0);
        r.push_back(1);
        r.push_back(2);      // version length
        put16(r, 3);         // package data length
        for (size_t i = 0; i < spec.bitmap_bits / 8u; i++)
            r.push_back(i < spec.selected.size() ? spec.selected[i] : 0);
        r.insert(r.end(), {'r', '1'});
        for (const Desc &d : descs) {
            put16(r, d.type);
            put16(r, u16(d.data.size()));
            r.insert(r.end(), d.data.begin(), d.data.end());
        }
        r.insert(r.end(), {'p', 'k', 'g'});
        r[0] = u8(r.size());
        r[1] = u8(r.size() >> 8);
        f.insert(f.end(), r.begin(), r.end());
    }
    put16(f, u16(spec.components));
    const size_t comp_table = f.size();
    for (int i = 0; i < spec.components; i++) {
        put16(f, 10);       // classification
        put16(f, u16(100 + i));
        put32(f, 0);
        put16(f, 0);
        put16(f, 0);
        put32(f, 0);        // location, patched
        put32(f, 4);        // size
        f.push_back(1);
        f.push_back(1);
        f.push_back(u8('a' + i));
    }
    const size_t header_size = f.size() + 4;
    f[17] = u8(header_size);
    f[18] = u8(header_size >> 8);
    for (int i = 0; i < spec.components; i++) {
        const size_t loc = header_size + 4 * size_t(i);
        u8 *p = &f[comp_table + 23 * size_t(i) + 12];
        p[0] = u8(loc);
        p[1] = u8(loc >> 8);
        p[2] = 0;
        p[3] = 0;
    }
    put32(f, crc32_le(~0u, f.data(), f.size()) ^ ~0u);
    for (int i = 0; i < spec.components; i++)
        f.insert(f.end(), {u8(i), u8(i), u8(i), u8(i)});
    return f;
}

struct Recorder {
    pldmfw ctx;
    std::vector<std::string> calls;
    pldmfw_pci_ids ids = {0x8086, 0x1234, 0, 0};
    int fail_flash = -1;
};

Recorder *rec(pldmfw *c)
{
    return reinterpret_cast<Recorder *>(c);
}

const pldmfw_callbacks ops = {
    .match_record = [](pldmfw *c, pldm_record *r) { return pldmfw_pci_ids_match(r, &rec(c)->ids); },
    .send_package =
        [](pldmfw *c, const u8 *data, u16 len) {
            rec(c)->calls.push_back("package " + std::string(reinterpret_cast<const char *>(data), len));
            return 0;
        },
    .send_component_info =
        [](pldmfw *c, pldm_component *comp, u8 flag) {
            rec(c)->calls.push_back("info " + std::to_string(comp->identifier) + " " + std::to_string(flag));
            return 0;
        },
    .flash_component =
        [](pldmfw *c, pldm_component *comp) {
            rec(c)->calls.push_back("flash " + std::to_string(comp->identifier) + " " +
                                    std::to_string(comp->component_data[0]));
            return comp->index == rec(c)->fail_flash ? -EIO : 0;
        },
    .finish_update =
        [](pldmfw *c) {
            rec(c)->calls.push_back("finish");
            return 0;
        },
};

int flash(Recorder &r, const std::vector<u8> &file)
{
    static int dummy_device;
    r.ctx.ops = &ops;
    r.ctx.dev = reinterpret_cast<device *>(&dummy_device);
    const pldmfw_image fw = {file.data(), file.size()};
    return pldmfw_flash_image(&r.ctx, &fw);
}

TEST(Pldmfw, OneComponentGetsStartAndEnd)
{
    Recorder r;
    ASSERT_EQ(flash(r, build({})), 0);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"package pkg", "info 100 5", "flash 100 0", "finish"}));
}

TEST(Pldmfw, ThreeOfFiveInPackageOrder)
{
    PackageSpec s;
    s.components = 5;
    s.selected = {0x16};  // components 1, 2, 4
    Recorder r;
    ASSERT_EQ(flash(r, build(s)), 0);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"package pkg", "info 101 1", "info 102 2", "info 104 4",
                                                 "flash 101 1", "flash 102 2", "flash 104 4", "finish"}));
}

TEST(Pldmfw, CallbackErrorEndsTheUpdate)
{
    PackageSpec s;
    s.components = 3;
    s.selected = {0x07};
    Recorder r;
    r.fail_flash = 1;
    EXPECT_EQ(flash(r, build(s)), -EIO);
    EXPECT_EQ(r.calls.back(), "flash 101 1");
}

TEST(Pldmfw, SelectionBeyondTheComponentsStillEnds)
{
    PackageSpec s;
    s.components = 2;
    s.selected = {0x81};  // component 7 does not exist
    Recorder r;
    ASSERT_EQ(flash(r, build(s)), 0);
    EXPECT_EQ(r.calls[1], "info 100 5");
}

TEST(Pldmfw, PciMatching)
{
    struct MatchCase {
        std::vector<Desc> descs;
        pldmfw_pci_ids ids;
        bool match;
    };
    const MatchCase cases[] = {
        {{{0x0000, {0, 0}}}, {0x1af4, 1, 2, 3}, true},              // vendor 0 matches any
        {{{0x0000, {0x86, 0x80}}}, {0x1af4, 1, 2, 3}, false},
        {{{0x0000, {0x86, 0x80}}, {0x0100, {0x34, 0x12}}}, {0x8086, 0x1234, 7, 7}, true},
        {{{0x0100, {0x34, 0x12}}, {0x0100, {0x35, 0x12}}}, {0x8086, 0x1234, 0, 0}, false},  // later wins
        {{{0x0102, {5, 0}}, {0x0003, {1, 2, 3}}}, {1, 1, 1, 5}, true},
    };
    for (const MatchCase &c : cases) {
        PackageSpec s;
        s.records = {c.descs};
        Recorder r;
        r.ids = c.ids;
        EXPECT_EQ(flash(r, build(s)), c.match ? 0 : -ENOENT);
    }
}

TEST(Pldmfw, FirstMatchingRecordIsUsed)
{
    PackageSpec s;
    s.records = {{{0x0000, {0x11, 0x11}}}, {{0x0000, {0x86, 0x80}}}, {{0x0000, {0, 0}}}};
    Recorder r;
    EXPECT_EQ(flash(r, build(s)), 0);
}

TEST(Pldmfw, CorruptPackagesAreRefused)
{
    const std::vector<u8> good = build({});
    struct Corruption {
        const char *name;
        std::vector<u8> file;
        int err;
        const char *message;
    };
    auto with = [&](auto f) {
        std::vector<u8> v = good;
        f(v);
        return v;
    };
    PackageSpec bm12;
    bm12.bitmap_bits = 12;
    PackageSpec uuid15;
    uuid15.records = {{{0x0002, std::vector<u8>(15, 1)}}};

    const Corruption cases[] = {
        {"identifier", with([](auto &v) { v[3] ^= 1; }), -EINVAL, "Invalid package header identifier"},
        {"revision", with([](auto &v) { v[16] = 2; }), -EOPNOTSUPP, "Invalid package header revision. Expected revision 1 but got 2"},
        {"bitmap length 12", build(bm12), -EINVAL, "which is not a multiple of 8"},
        {"uuid of 15 bytes", build(uuid15), -EINVAL, "Found TLV type 0x0002 with unexpected length. Got 15 bytes, but expected 16 bytes"},
        {"checksum byte", with([&](auto &v) { v[v.size() - 5] ^= 0x40; }), -EBADMSG, "Invalid CRC in firmware header"},
        {"header size one too large", with([](auto &v) { v[17]++; }), -EFAULT, "Invalid firmware header size"},
        {"header size huge", with([](auto &v) { v[18] = 0xff; }), -EFAULT, "Firmware file size smaller than expected"},
        {"header size tiny", with([](auto &v) { v[17] = 3; v[18] = 0; }), -EFAULT, "Invalid firmware header size"},
        {"record length", with([](auto &v) { v[40]++; }), -EFAULT, "Unexpected record length"},
        {"truncated", std::vector<u8>(good.begin(), good.begin() + 50), -EFAULT, "Firmware file size smaller than expected"},
        {"component outside file", with([](auto &v) { v[v.size() - 4 - 4 - 11] = 0x7f; }), -EFAULT, "Firmware file size smaller than expected"},
    };
    for (const Corruption &c : cases) {
        kovra_take_log();
        Recorder r;
        EXPECT_EQ(flash(r, c.file), c.err) << c.name;
        EXPECT_TRUE(r.calls.empty()) << c.name;
        const std::string log = kovra_take_log();
        EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
    }
}

TEST(Pldmfw, EveryTruncationIsRefused)
{
    const std::vector<u8> good = build({});
    // The component images lie past the header: cutting into them must fail
    // too, since their bounds are checked against the file.
    for (size_t n = 1; n < good.size(); n++) {
        std::vector<u8> cut(good.begin(), good.begin() + long(n));
        Recorder r;
        EXPECT_LT(flash(r, cut), 0) << n;
        EXPECT_TRUE(r.calls.empty()) << n;
    }
    kovra_take_log();
}

TEST(Pldmfw, AllocationFailuresFreeEverything)
{
    PackageSpec s;
    s.components = 3;
    s.records = {{{0x0000, {0x86, 0x80}}, {0x0100, {0x34, 0x12}}}};
    const std::vector<u8> file = build(s);
    for (long n = 0; n < 12; n++) {
        kovra_fail_allocation_after(n);
        Recorder r;
        const int err = flash(r, file);
        kovra_allocations_succeed();
        EXPECT_TRUE(err == -ENOMEM || err == 0) << n;
        if (err)
            EXPECT_TRUE(r.calls.empty());
    }
}

TEST(Pldmfw, InvalidArguments)
{
    Recorder r;
    r.ctx.ops = &ops;
    r.ctx.dev = nullptr;
    const std::vector<u8> file = build({});
    const pldmfw_image fw = {file.data(), file.size()};
    EXPECT_EQ(pldmfw_flash_image(&r.ctx, &fw), -EINVAL);
    kovra_take_log();
}

} // namespace
