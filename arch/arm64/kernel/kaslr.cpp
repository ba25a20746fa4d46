// What became of the displacement the entry code chose: the report of it,
// and the module region, placed at random within reach of the kernel text
// once the kernel itself moved.

#include <kovra/init.h>
#include <kovra/of.h>
#include <kovra/printk.h>
#include <kovra/random.h>
#include <asm/cpufeature.h>
#include <asm/kaslr.h>
#include <asm/memory.h>
#include <asm/pgtable-hwdef.h>

extern "C" char _stext[], _etext[], _end[];
extern id_reg_override kaslr_feature_override;

// Written by the entry code after BSS is cleared.
u16 memstart_offset_seed;
u64 module_region_base;

namespace {

constexpr u64 SZ_128M = 128UL << 20;
constexpr u64 SZ_2G = 2UL << 30;

bool kaslr_disabled_cmdline()
{
    return (kaslr_feature_override.val & kaslr_feature_override.mask & 0xf) != 0;
}

} // namespace

extern "C" int kaslr_init()
{
    module_region_base = reinterpret_cast<u64>(_etext) - SZ_128M;

    // The entry code has already decided; report what it did.
    if (kimage_vaddr == KIMAGE_VADDR) {
        if (kaslr_disabled_cmdline())
            pr_info("KASLR disabled on command line\n");
        else
            pr_warn("KASLR disabled due to lack of seed\n");
        return 0;
    }
    pr_info("KASLR enabled\n");

    // Anywhere the 2 GiB reach of a relative branch from every byte of the
    // kernel text still covers, never below the bottom of the region.
    const u64 seed = get_random_u32() & 0x1fffff;
    const u64 image_end = reinterpret_cast<u64>(_end);
    const u64 range = SZ_2G - (image_end - reinterpret_cast<u64>(_stext));
    u64 base = image_end - SZ_2G;
    if (base < MODULES_VADDR)
        base = MODULES_VADDR;
    module_region_base = (base + ((range * seed) >> 21)) & ~0xfffUL;
    return 0;
}
subsys_initcall(kaslr_init);

// ---- boot-time check, behind "kovra_kaslr_test" ---------------------------

namespace {

bool kaslr_test_wanted;

int kaslr_test_setup(char *)
{
    kaslr_test_wanted = true;
    return 1;
}

// A pointer the relocation pass wrote, against the address the code computes
// relative to itself: they agree only if the relocations used the same
// displacement as the mapping.
void *relocated_self = &relocated_self;

} // namespace

__setup("kovra_kaslr_test", kaslr_test_setup);

extern "C" int kaslr_selftest()
{
    if (!kaslr_test_wanted)
        return 0;
    const u64 offset = kaslr_offset();
    pr_info("kaslr test: offset 0x%llx\n", static_cast<unsigned long long>(offset));

    device_node *chosen = of_find_node_by_path("/chosen");
    int len = 0;
    const u8 *seed = chosen ? static_cast<const u8 *>(of_get_property(chosen, "kaslr-seed", &len))
                            : nullptr;
    of_node_put(chosen);
    if (seed && len == 8) {
        u64 v = 0;
        for (int i = 0; i < 8; i++)
            v = (v << 8) | seed[i];
        pr_info("kaslr test: kaslr-seed 0x%llx\n", static_cast<unsigned long long>(v));
    } else {
        pr_info("kaslr test: no kaslr-seed\n");
    }

    bool ok = *static_cast<void *volatile *>(&relocated_self) == &relocated_self;
    ok = ok && reinterpret_cast<u64>(_stext) - offset == KIMAGE_VADDR + 0x10000;
    // A displacement is a whole number of 2 MiB blocks in [32 TiB, 96 TiB)
    // on top of the load offset, which QEMU makes 0. Without one, the
    // module region keeps its fixed place.
    if (offset)
        ok = ok && offset % MIN_KIMG_ALIGN == 0 && offset >= KASLR_DISPLACEMENT_BASE &&
             offset < KASLR_DISPLACEMENT_BASE + KASLR_SEED_MASK + 1;
    else
        ok = ok && module_region_base == reinterpret_cast<u64>(_etext) - SZ_128M;
    ok = ok && module_region_base % PAGE_SIZE == 0 &&
         module_region_base + SZ_2G >= reinterpret_cast<u64>(_end) &&
         module_region_base <= reinterpret_cast<u64>(_etext);
    pr_info("kaslr test: %s\n", ok ? "PASS" : "FAIL");
    return 0;
}
late_initcall(kaslr_selftest);
