// The /proc/cpuinfo paragraph of one CPU, for AArch64 and AArch32 readers.

#include <gtest/gtest.h>

#include <string>

#include <asm/cpufeature.h>
#include <kovra/seq_buf.h>

namespace {

std::string show(u32 midr, const cpuinfo_hwcaps &caps, bool compat, unsigned long lpj)
{
    char buf[2048];
    seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    cpuinfo_show_cpu(&s, 2, midr, caps, compat, lpj);
    return std::string(buf, seq_buf_used(&s));
}

TEST(CpuinfoText, NativeReader)
{
    // fp, asimd, aes, crc32, bit 64 (dcpodp) and the last named bit (97).
    const cpuinfo_hwcaps caps = {{(1ULL << 0) | (1ULL << 1) | (1ULL << 3) | (1ULL << 7), (1ULL << 0) | (1ULL << 33)}, 0, 0};
    EXPECT_EQ(show(0x411fd071, caps, false, 249600),
              "processor\t: 2\n"
              "BogoMIPS\t: 124.80\n"
              "Features\t: fp asimd aes crc32 dcpodp sveebf16\n"
              "CPU implementer\t: 0x41\n"
              "CPU architecture: 8\n"
              "CPU variant\t: 0x1\n"
              "CPU part\t: 0xd07\n"
              "CPU revision\t: 1\n\n");
}

TEST(CpuinfoText, CompatReaderSeesAArch32Names)
{
    // half, thumb, neon, idiva, lpae and evtstrm; AES and CRC32 in the second word.
    const cpuinfo_hwcaps caps = {{~0ULL, ~0ULL}, (1U << 1) | (1U << 2) | (1U << 12) | (1U << 17) | (1U << 20) | (1U << 21),
                                 (1U << 0) | (1U << 4)};
    EXPECT_EQ(show(0x000f0513, caps, true, 2000),
              "processor\t: 2\n"
              "model name\t: ARMv8 Processor rev 3 (v8l)\n"
              "BogoMIPS\t: 1.00\n"
              "Features\t: half thumb neon idiva lpae evtstrm aes crc32\n"
              "CPU implementer\t: 0x00\n"
              "CPU architecture: 8\n"
              "CPU variant\t: 0x0\n"
              "CPU part\t: 0x051\n"
              "CPU revision\t: 3\n\n");
}

} // namespace
