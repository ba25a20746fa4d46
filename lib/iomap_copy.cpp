// Copies between normal and device memory, one 32- or 64-bit access at a
// time in ascending order. No barriers: callers order the block as a whole.

#include <kovra/iomap.h>
#include <asm/io.h>

void __iowrite32_copy(void *to, const void *from, size_t count)
{
    auto *dst = static_cast<volatile u32 *>(to);
    const auto *src = static_cast<const u32 *>(from);
    for (size_t i = 0; i < count; i++)
        __raw_writel(src[i], dst + i);
}

void __ioread32_copy(void *to, const void *from, size_t count)
{
    auto *dst = static_cast<u32 *>(to);
    const auto *src = static_cast<const volatile u32 *>(from);
    for (size_t i = 0; i < count; i++)
        dst[i] = __raw_readl(src + i);
}

void __iowrite64_copy(void *to, const void *from, size_t count)
{
    auto *dst = static_cast<volatile u64 *>(to);
    const auto *src = static_cast<const u64 *>(from);
    for (size_t i = 0; i < count; i++)
        __raw_writeq(src[i], dst + i);
}

int check_signature(const volatile void *io_addr, const unsigned char *signature, int length)
{
    const auto *p = static_cast<const volatile u8 *>(io_addr);
    for (int i = 0; i < length; i++) {
        if (readb(p + i) != signature[i])
            return 0;
    }
    return 1;
}
