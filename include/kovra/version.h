// The kernel's release identity; also read by assembly (the vDSO notes).
#pragma once

#define KOVRA_UTS_RELEASE "6.1.0-0.tmz10.54-rt-arm64"
#define KOVRA_UTS_VERSION "#1 SMP PREEMPT_RT"
#define KOVRA_UTS_PACKAGE "Kovra 6.1.0-0.tmz10.54"
// The release as a number: major << 16 | minor << 8 | patch.
#define KOVRA_VERSION_CODE 0x000601be

#ifndef __ASSEMBLY__
extern const char kovra_banner[];
#endif
