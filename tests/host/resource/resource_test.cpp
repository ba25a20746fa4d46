// The resource trees: conflicts, nesting, claims, walkers and the listing.

#include <gtest/gtest.h>

#include <string>

#include <kovra/errno.h>
#include <kovra/ioport.h>
#include <kovra/seq_buf.h>
#include <kovra/slab.h>

#include "kernel_env.h"

namespace {

resource node(u64 start, u64 end, const char *name = "n", u64 flags = RES_TYPE_MEM)
{
    return resource{start, end, name, flags, RES_DESC_NONE, nullptr, nullptr, nullptr};
}

// A private root for each test; children are static nodes of the test.
struct ResourceTree : ::testing::Test {
    resource root = node(0, 0xffff, "root");

    std::string children(const resource *parent)
    {
        std::string s;
        for (const resource *c = parent->child; c; c = c->sibling) {
            char buf[64];
            snprintf(buf, sizeof(buf), "[%llx-%llx]", (unsigned long long)c->start,
                     (unsigned long long)c->end);
            s += buf;
        }
        return s;
    }
};

TEST_F(ResourceTree, RequestConflictsAndKeepsOrder)
{
    resource a = node(0x1800, 0x27ff), b = node(0x1000, 0x1fff), c = node(0x2800, 0x2fff);
    resource d = node(0x0100, 0x01ff), bad = node(0x2000, 0x1fff), outside = node(0xff00, 0x10000);
    ASSERT_EQ(request_resource(&root, &a), 0);
    EXPECT_EQ(request_resource_conflict(&root, &b), &a);
    EXPECT_EQ(request_resource(&root, &c), 0);
    EXPECT_EQ(request_resource(&root, &d), 0);
    EXPECT_EQ(children(&root), "[100-1ff][1800-27ff][2800-2fff]");
    // Inverted or out-of-root ranges conflict with the root itself.
    EXPECT_EQ(request_resource_conflict(&root, &bad), &root);
    EXPECT_EQ(request_resource_conflict(&root, &outside), &root);
}

TEST_F(ResourceTree, InsertAdoptsContainedChildrenOrFailsOnPartialOverlap)
{
    resource a = node(0x2000, 0x2fff), b = node(0x3000, 0x3fff);
    ASSERT_EQ(request_resource(&root, &a), 0);
    ASSERT_EQ(request_resource(&root, &b), 0);

    resource straddle = node(0x2800, 0x37ff);
    EXPECT_EQ(insert_resource_conflict(&root, &straddle), &a);
    EXPECT_EQ(children(&root), "[2000-2fff][3000-3fff]");

    resource big = node(0x1000, 0x4fff);
    ASSERT_EQ(insert_resource(&root, &big), 0);
    EXPECT_EQ(children(&root), "[1000-4fff]");
    EXPECT_EQ(children(&big), "[2000-2fff][3000-3fff]");
    EXPECT_EQ(a.parent, &big);

    // Inside an existing node: it descends.
    resource inner = node(0x2100, 0x21ff);
    ASSERT_EQ(insert_resource(&root, &inner), 0);
    EXPECT_EQ(inner.parent, &a);

    // Removing only the node lets its children take its place.
    ASSERT_EQ(remove_resource(&big), 0);
    EXPECT_EQ(children(&root), "[2000-2fff][3000-3fff]");
    EXPECT_EQ(a.parent, &root);
    EXPECT_EQ(remove_resource(&big), -EINVAL);
}

TEST_F(ResourceTree, ExpandToFitSwallowsConflicts)
{
    resource a = node(0x2000, 0x2fff);
    ASSERT_EQ(request_resource(&root, &a), 0);
    resource n = node(0x2800, 0x37ff, "grown");
    insert_resource_expand_to_fit(&root, &n);
    EXPECT_EQ(n.start, 0x2000u);
    EXPECT_EQ(n.end, 0x37ffu);
    EXPECT_EQ(a.parent, &n);
}

TEST_F(ResourceTree, AdjustKeepsSiblingsAndChildren)
{
    resource a = node(0x1000, 0x1fff), b = node(0x3000, 0x3fff), c = node(0x1100, 0x11ff);
    ASSERT_EQ(request_resource(&root, &a), 0);
    ASSERT_EQ(request_resource(&root, &b), 0);
    ASSERT_EQ(request_resource(&a, &c), 0);
    struct {
        u64 start, size;
        int err;
    } cases[] = {
        {0x1000, 0x2001, -EBUSY}, // runs into the next sibling
        {0x1200, 0x100, -EBUSY},  // would lose its child
        {0x0800, 0x2800, 0},      // grows into free space
        {0x1100, 0x100, 0},       // shrinks to exactly its child
    };
    for (const auto &tc : cases)
        EXPECT_EQ(adjust_resource(&a, tc.start, tc.size), tc.err) << std::hex << tc.start;
    EXPECT_EQ(a.start, 0x1100u);
    EXPECT_EQ(a.end, 0x11ffu);
}

TEST_F(ResourceTree, AllocateFindsAlignedGaps)
{
    resource a = node(0x0000, 0x0fff), b = node(0x1800, 0x1fff);
    ASSERT_EQ(request_resource(&root, &a), 0);
    ASSERT_EQ(request_resource(&root, &b), 0);
    resource n = node(0, 0);
    ASSERT_EQ(allocate_resource(&root, &n, 0x400, 0, ~0ULL, 0x400, nullptr, nullptr), 0);
    EXPECT_EQ(n.start, 0x1000u);
    resource m = node(0, 0);
    ASSERT_EQ(allocate_resource(&root, &m, 0x1000, 0, ~0ULL, 0x1000, nullptr, nullptr), 0);
    EXPECT_EQ(m.start, 0x2000u);
    resource huge = node(0, 0);
    EXPECT_EQ(allocate_resource(&root, &huge, 0x10000, 0, ~0ULL, 1, nullptr, nullptr), -EBUSY);
    // Reallocation in place when the new size still fits.
    ASSERT_EQ(allocate_resource(&root, &m, 0x2000, 0, ~0ULL, 0x1000, nullptr, nullptr), 0);
    EXPECT_EQ(m.start, 0x2000u);
    EXPECT_EQ(m.end, 0x3fffu);
}

TEST_F(ResourceTree, RegionsNestInWindowsAndAreClaimedOnce)
{
    resource window = node(0x1000, 0x1fff, "bus window");
    ASSERT_EQ(request_resource(&root, &window), 0);
    resource *r = __request_region(&root, 0x1100, 0x100, "dev", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->parent, &window);
    EXPECT_TRUE(r->flags & RES_BUSY);
    EXPECT_EQ(__request_region(&root, 0x1100, 0x100, "dev2", 0), nullptr);
    EXPECT_EQ(__request_region(&root, 0x1180, 0x10, "inside busy", 0), nullptr);

    kovra_take_log();
    __release_region(&root, 0x1100, 0x80); // not the claimed range
    EXPECT_NE(kovra_take_log().find("Trying to free nonexistent resource"), std::string::npos);
    EXPECT_EQ(window.child, r);
    __release_region(&root, 0x1100, 0x100);
    EXPECT_EQ(window.child, nullptr);
}

TEST_F(ResourceTree, ListingIndentsAndHidesAddresses)
{
    resource a = node(0x1000, 0x1fff, "outer"), b = node(0x1100, 0x11ff, "inner");
    resource c = node(0x3000, 0x3fff, nullptr);
    ASSERT_EQ(request_resource(&root, &a), 0);
    ASSERT_EQ(request_resource(&a, &b), 0);
    ASSERT_EQ(request_resource(&root, &c), 0);
    char buf[512];
    seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    resource_show(&s, &root, true);
    EXPECT_EQ(std::string(buf, seq_buf_used(&s)),
              "1000-1fff : outer\n  1100-11ff : inner\n3000-3fff : <BAD>\n");
    seq_buf_init(&s, buf, sizeof(buf));
    resource_show(&s, &root, false);
    EXPECT_EQ(std::string(buf, seq_buf_used(&s)),
              "0000-0000 : outer\n  0000-0000 : inner\n0000-0000 : <BAD>\n");

    // Deep nesting stops indenting at ten spaces.
    resource deep[7];
    resource *parent = &root;
    for (int i = 0; i < 7; i++) {
        deep[i] = node(0x8000, 0x8fff - i, "d");
        ASSERT_EQ(request_resource(parent, &deep[i]), 0);
        parent = &deep[i];
    }
    char big[1024];
    seq_buf_init(&s, big, sizeof(big));
    resource_show(&s, &root, true);
    const std::string out(big, seq_buf_used(&s));
    EXPECT_NE(out.find("\n          8000-8ffa : d\n          8000-8ff9 : d\n"), std::string::npos)
        << out;
}

// The global memory tree: RAM queries and intersections.
struct IomemTree : ::testing::Test {
    resource ram = node(0x40000000, 0x7fffffff, "System RAM", RES_SYSTEM_RAM | RES_BUSY);
    resource dev = node(0x09000000, 0x09000fff, "uart", RES_TYPE_MEM);
    void SetUp() override
    {
        ASSERT_EQ(request_resource(&iomem_resource, &ram), 0);
        ASSERT_EQ(request_resource(&iomem_resource, &dev), 0);
    }
    void TearDown() override
    {
        release_resource(&ram);
        release_resource(&dev);
    }
};

TEST_F(IomemTree, PageIsRamAndIntersections)
{
    EXPECT_TRUE(page_is_ram(0x40000));
    EXPECT_TRUE(page_is_ram(0x7ffff));
    EXPECT_FALSE(page_is_ram(0x80000));
    EXPECT_FALSE(page_is_ram(0x9000));
    struct {
        u64 start;
        size_t size;
        int want;
    } cases[] = {
        {0x40001000, 0x1000, REGION_INTERSECTS},
        {0x09000000, 0x1000, REGION_DISJOINT},
        {0x3ffff000, 0x2000, REGION_INTERSECTS}, // the part outside is nobody's
        {0x08fff000, 0x37002000, REGION_MIXED},  // the uart and RAM
    };
    for (const auto &tc : cases)
        EXPECT_EQ(region_intersects(tc.start, tc.size, RES_SYSTEM_RAM, RES_DESC_NONE), tc.want)
            << std::hex << tc.start;
}

int count_pages(unsigned long, unsigned long nr, void *arg)
{
    *static_cast<unsigned long *>(arg) += nr;
    return 0;
}

TEST_F(IomemTree, WalkSystemRamRangeClipsToWholePages)
{
    unsigned long pages = 0;
    EXPECT_EQ(walk_system_ram_range(0x3fff0, 0x20, &pages, count_pages), 0);
    EXPECT_EQ(pages, 0x10u);
    pages = 0;
    EXPECT_EQ(walk_system_ram_range(0x9000, 1, &pages, count_pages), -EINVAL);
}

TEST_F(IomemTree, ExclusiveRanges)
{
    resource *claim = request_mem_region(0x09000000, 0x1000, "uart");
    ASSERT_NE(claim, nullptr);
    EXPECT_TRUE(iomem_is_exclusive(0x09000800));
    EXPECT_FALSE(iomem_is_exclusive(0x0a000000));
    release_mem_region(0x09000000, 0x1000);
    EXPECT_FALSE(iomem_is_exclusive(0x09000800));
}

} // namespace
