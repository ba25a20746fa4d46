// Writing instruction words into kernel text while it runs.
#pragma once

#include <kovra/types.h>

int aarch64_insn_read(void *addr, u32 *insnp);
int aarch64_insn_write(void *addr, u32 insn);
// From here on words go through the fixmap: the image's linear alias is
// about to become read-only.
void patching_seal_text_alias();
// Writes one word and makes it visible to this CPU's instruction fetch;
// -EINVAL for an address that is not word aligned.
int aarch64_insn_patch_text_nosync(void *addr, u32 insn);
// Patches cnt words with every other CPU held still.
int aarch64_insn_patch_text(void *addrs[], u32 insns[], int cnt);
