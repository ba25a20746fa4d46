// Error sequences: one 32-bit word that lets several observers each learn
// of an error once. Bits 0-11 hold the errno, bit 12 says whether anyone has
// seen it, bits 13-31 count errors.
#pragma once

#include <kovra/types.h>

typedef u32 errseq_t;

errseq_t errseq_set(errseq_t *eseq, int err);
errseq_t errseq_sample(errseq_t *eseq);
int errseq_check(errseq_t *eseq, errseq_t since);
int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);
