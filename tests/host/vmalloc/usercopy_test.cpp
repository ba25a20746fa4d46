// The hardened user-copy checks: which kernel ranges a copy may use, and the
// report that ends the copy otherwise.

#include "vmalloc_env.h"

#include <kovra/sched.h>
#include <kovra/usercopy.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

extern "C" {
alignas(64) char kovra_host_text[256];
}
__asm__(".globl _stext\n.set _stext, kovra_host_text\n"
        ".globl _etext\n.set _etext, kovra_host_text + 256\n");
extern "C" char _stext[];

namespace {

constexpr unsigned long PG = 4096;

// A failed check ends in a trap; the child of the death test hands the log
// to stderr first so the report can be matched.
void dump_log_and_exit(int)
{
    const std::string log = kovra_take_log();
    fputs(log.c_str(), stderr);
    _exit(3);
}

void check_dies(const void *p, unsigned long n, bool to_user)
{
    signal(SIGILL, dump_log_and_exit);
    signal(SIGTRAP, dump_log_and_exit);
    __check_object_size(p, n, to_user);
    _exit(0);
}

class UsercopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        vmalloc_env_boot();
        // A 16 KiB "stack" around the real one, so the stack pointer of the
        // check lies inside it, 12 KiB above its base.
        frame = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
        stack = frame - 12 * 1024;
        current->stack = reinterpret_cast<void *>(stack);
    }
    unsigned long frame = 0, stack = 0;
};

TEST_F(UsercopyTest, AllowedRanges)
{
    char *v = static_cast<char *>(vmalloc(PG));
    const vmap_area *va = find_vmap_area(reinterpret_cast<unsigned long>(v));
    struct Case { unsigned long p, n; };
    for (const Case &c : std::initializer_list<Case>{
             {17, 1},                                      // just above the zero-size pointer
             {frame + 16, 64},                             // a caller's frame
             {stack + 16 * 1024 - 8, 8},                   // ends exactly at the stack end
             {reinterpret_cast<unsigned long>(v), va->va_end - va->va_start}, // the rest of an area
             {0, 0}}) {                                    // nothing to copy
        __check_object_size(reinterpret_cast<void *>(c.p), c.n, true);
    }
    EXPECT_EQ(kovra_take_log(), "");
    vfree(v);
}

TEST_F(UsercopyTest, RefusedRangesAreReported)
{
    char *v = static_cast<char *>(vmalloc(PG));
    const auto vs = reinterpret_cast<unsigned long>(v);
    const unsigned long area = find_vmap_area(vs)->va_end - vs;
    struct Case { unsigned long p, n; bool to_user; const char *report; };
    const std::string end = std::to_string(stack + 16 * 1024 - 4);
    for (const Case &c : std::initializer_list<Case>{
             {~0UL - 2, 8, true, "exposure attempt detected from wrapped address \\(offset 0, size 5\\)"},
             {16, 4, true, "exposure attempt detected from null address \\(offset 16, size 4\\)"},
             {0, 4, false, "overwrite attempt detected to null address \\(offset 0, size 4\\)"},
             {stack + 16 * 1024 - 4, 8, true, "exposure attempt detected from process stack \\(offset"},
             {stack - 4, 8, false, "overwrite attempt detected to process stack \\(offset"},
             {stack + 64, 8, true, "exposure attempt detected from process stack \\(offset"},    // below the stack pointer
             {vs + 8, area - 7, true, "exposure attempt detected from vmalloc \\(offset 8, size "},
             {VMALLOC_END - 64 * PG, 8, true, "exposure attempt detected from vmalloc 'no area' \\(offset 0, size 8\\)"},
             {reinterpret_cast<unsigned long>(_stext) + 8, 4, false,
              "overwrite attempt detected to kernel text \\(offset 8, size 4\\)"}}) {
        EXPECT_EXIT(check_dies(reinterpret_cast<void *>(c.p), c.n, c.to_user),
                    ::testing::ExitedWithCode(3), std::string("usercopy: Kernel memory ") + c.report)
            << c.report;
    }
    vfree(v);
}

TEST_F(UsercopyTest, SlabObjectsOnlyInsideTheirUserWindow)
{
    kmem_cache *s = kmem_cache_create_usercopy("usercopy_test", 64, 8, 0, 16, 32, nullptr);
    ASSERT_NE(s, nullptr);
    char *obj = static_cast<char *>(kmem_cache_alloc(s, GFP_KERNEL));
    const struct slab *slab = virt_to_slab(obj);
    __check_heap_object(obj + 16, 32, slab, true);
    __check_heap_object(obj + 40, 8, slab, true);
    EXPECT_EQ(kovra_take_log(), "");
    struct Case { unsigned long off, n; };
    for (const Case &c : std::initializer_list<Case>{{16, 33}, {8, 4}, {44, 8}}) {
        EXPECT_EXIT(
            {
                signal(SIGILL, dump_log_and_exit);
                signal(SIGTRAP, dump_log_and_exit);
                __check_heap_object(obj + c.off, c.n, slab, true);
                _exit(0);
            },
            ::testing::ExitedWithCode(3),
            "usercopy: Kernel memory exposure attempt detected from SLUB object 'usercopy_test' "
            "\\(offset " + std::to_string(c.off) + ", size " + std::to_string(c.n) + "\\)!")
            << c.off;
    }
    kmem_cache_free(s, obj);
    kmem_cache_destroy(s);
}

} // namespace
