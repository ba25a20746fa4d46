// Page poisoning: freed pages carry a pattern that is checked when they are
// handed out again, and the zeroing options give way to it.

#include "page_alloc_fixture.h"

#include <kovra/printk.h>

#include <string>

namespace {

class Poison : public PageAlloc {
protected:
    void TearDown() override
    {
        _page_poisoning_enabled = false;
        _page_poisoning_enabled_early = false;
        init_on_alloc = true;
        init_on_free = false;
        PageAlloc::TearDown();
    }
};

TEST_F(Poison, PoisoningTakesPrecedenceOverZeroing)
{
    boot();
    _page_poisoning_enabled_early = true;
    kovra_take_log();
    init_mem_debugging_and_hardening();
    EXPECT_NE(kovra_take_log().find("mem auto-init: CONFIG_PAGE_POISONING is on, will take "
                                    "precedence over init_on_alloc and init_on_free\n"),
              std::string::npos);
    EXPECT_TRUE(_page_poisoning_enabled);
    EXPECT_FALSE(init_on_alloc);
    EXPECT_FALSE(init_on_free);
}

TEST_F(Poison, DamageToAFreePageIsReported)
{
    struct Case {
        const char *what;
        size_t offset;
        unsigned char value;
        const char *report; // null: nothing to report
    };
    const std::vector<Case> cases = {
        {"intact", 0, 0xaa, nullptr},
        {"one flipped bit", 100, 0xab, "pagealloc: single bit error\n"},
        {"one byte cleared", 4095, 0x00, "pagealloc: memory corruption\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases.front())
            TearDown();
        boot();
        _page_poisoning_enabled = true;
        init_on_alloc = false;
        page *p = alloc_pages(GFP_KERNEL, 0);
        ASSERT_NE(p, nullptr);
        __free_pages(p, 0);
        auto *mem = static_cast<unsigned char *>(page_address(p));
        EXPECT_EQ(mem[7], 0xaa);
        mem[c.offset] = c.value;
        kovra_take_log();
        // The per-CPU list hands the same page straight back.
        ASSERT_EQ(alloc_pages(GFP_KERNEL, 0), p);
        const std::string log = kovra_take_log();
        if (!c.report) {
            EXPECT_EQ(log, "");
            continue;
        }
        EXPECT_NE(log.find(c.report), std::string::npos) << log;
        EXPECT_NE(log.find("page dumped because: pagealloc: corrupted page details\n"),
                  std::string::npos);
    }
}

} // namespace
