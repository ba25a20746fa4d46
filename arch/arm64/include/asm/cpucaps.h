// Capability numbers: optional features and errata the system decides on
// once, shared by feature detection, errata and code patching.
#pragma once

#define ARM64_ALWAYS_BOOT 0
#define ARM64_ALWAYS_SYSTEM 1
#define ARM64_HAS_BTI 2
#define ARM64_HAS_32BIT_EL0 3
#define ARM64_HAS_ADDRESS_AUTH 5
#define ARM64_HAS_CACHE_DIC 11
#define ARM64_HAS_CACHE_IDC 12
#define ARM64_HAS_GENERIC_AUTH 20
#define ARM64_HAS_LSE_ATOMICS 26
#define ARM64_HAS_NO_FPSIMD 27
#define ARM64_HAS_PAN 29
#define ARM64_HAS_RAS_EXTN 30
#define ARM64_HAS_GIC_CPUIF_SYSREGS 34
#define ARM64_HAS_VIRT_HOST_EXTN 37
#define ARM64_HW_DBM 39
#define ARM64_SSBS 50
#define ARM64_SVE 51
#define ARM64_UNMAP_KERNEL_AT_EL0 52
#define ARM64_HIDE_COMPAT_AES 61
#define ARM64_HIDE_SSBS 83
#define ARM64_NCAPS 85
