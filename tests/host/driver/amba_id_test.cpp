// Matching AMBA devices against id tables.
#include <kovra/amba/bus.h>

#include <gtest/gtest.h>

namespace {

coresight_id_match etm = {0x47704a13, 0xfff0ffff, 0x13};
coresight_id_match any_devarch = {0, 0, 0};

const amba_id_entry table[] = {
    {0x000bb95d, 0x000fffff, &etm},         // CoreSight part with an architecture check
    {0x00041011, 0x000fffff, nullptr},      // PL011, every revision
    {0x00241011, 0x00ffffff, nullptr},      // PL011 r2 only
    {0x000bb95e, 0x000fffff, &any_devarch}, // CoreSight part matched by id alone
    {0x000bb95d, 0x000fffff, nullptr},      // fallback for the first part
    {0, 0, nullptr},
};

struct Case {
    const char *what;
    u32 periphid, cid, devarch, devtype;
    int want; // index into table, -1 for no match
};

TEST(AmbaLookup, IdMaskAndCoreSightRefinement)
{
    const Case cases[] = {
        {"pl011 r1", 0x00141011, AMBA_CID, 0, 0, 1},
        {"pl011 r2 hits the first matching entry", 0x00241011, AMBA_CID, 0, 0, 1},
        {"other part", 0x00041012, AMBA_CID, 0, 0, -1},
        {"coresight with matching arch", 0x000bb95d, CORESIGHT_CID, 0x47714a13, 0x13, 0},
        {"coresight arch mismatch falls through", 0x000bb95d, CORESIGHT_CID, 0x47704a14, 0x13, 4},
        {"coresight type mismatch falls through", 0x000bb95d, CORESIGHT_CID, 0x47704a13, 0x14, 4},
        {"primecell ignores the coresight data", 0x000bb95d, AMBA_CID, 0, 0, 0},
        {"zero devarch mask matches by id", 0x000bb95e, CORESIGHT_CID, 0x1, 0x2, 3},
    };
    for (const Case &c : cases) {
        amba_device dev{};
        dev.periphid = c.periphid;
        dev.component_id = c.cid;
        dev.coresight.devarch = c.devarch;
        dev.coresight.devtype = c.devtype;
        const amba_id_entry *e = amba_lookup(table, &dev);
        EXPECT_EQ(e, c.want < 0 ? nullptr : &table[c.want]) << c.what;
    }
}

TEST(AmbaLookup, ATableStartingWithMaskZeroMatchesNothing)
{
    const amba_id_entry empty[] = {{0, 0, nullptr}, {0x00041011, 0x000fffff, nullptr}};
    amba_device dev{};
    dev.periphid = 0x00041011;
    EXPECT_EQ(amba_lookup(empty, &dev), nullptr);
}

u32 window_read(const void *ctx, unsigned long off) { return static_cast<const u32 *>(ctx)[off / 4]; }

TEST(AmbaIds, ReadFromTheLastBytesOfTheWindow)
{
    u32 regs[0x1000 / 4] = {};
    const u32 pid[] = {0x111, 0x10, 0x14, 0x00}, cid[] = {0x0d, 0xf0, 0x05, 0xb1};
    for (int i = 0; i < 4; i++) {
        regs[(0x1000 - 0x20) / 4 + i] = pid[i];
        regs[(0x1000 - 0x10) / 4 + i] = cid[i];
    }
    u32 p, c;
    amba_ids_from_window(window_read, regs, sizeof(regs), &p, &c);
    EXPECT_EQ(p, 0x00141011u) << "only the low byte of each register counts";
    EXPECT_EQ(c, AMBA_CID);
}

} // namespace
