// Error sequences, updated lock-free by setters and observers alike.

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errseq.h>

namespace {

constexpr int ERRSEQ_SHIFT = 12;
constexpr errseq_t ERRSEQ_SEEN = 1U << ERRSEQ_SHIFT;
constexpr errseq_t ERRSEQ_CTR_INC = 1U << (ERRSEQ_SHIFT + 1);
constexpr errseq_t MAX_ERRSEQ_ERR = (1U << ERRSEQ_SHIFT) - 1;

errseq_t load(errseq_t *eseq)
{
    return __atomic_load_n(eseq, __ATOMIC_RELAXED);
}

} // namespace

errseq_t errseq_set(errseq_t *eseq, int err)
{
    errseq_t cur, old = load(eseq);

    if (WARN(unlikely(err == 0 || static_cast<unsigned int>(-err) > MAX_ERRNO), "err = %d\n", err))
        return old;

    for (;;) {
        errseq_t n = (old & ~(MAX_ERRSEQ_ERR | ERRSEQ_SEEN)) | static_cast<errseq_t>(-err);
        // Only a seen error needs a new count: an unseen one will be
        // reported anyway.
        if (old & ERRSEQ_SEEN)
            n += ERRSEQ_CTR_INC;
        if (n == old) {
            cur = n;
            break;
        }
        cur = old;
        if (__atomic_compare_exchange_n(eseq, &cur, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
            cur = n;
            break;
        }
        if (cur == n)
            break;
        old = cur;
    }
    return cur;
}

errseq_t errseq_sample(errseq_t *eseq)
{
    const errseq_t old = __atomic_load_n(eseq, __ATOMIC_ACQUIRE);
    return (old & ERRSEQ_SEEN) ? old : 0;
}

int errseq_check(errseq_t *eseq, errseq_t since)
{
    const errseq_t cur = load(eseq);
    if (cur == since)
        return 0;
    return -static_cast<int>(cur & MAX_ERRSEQ_ERR);
}

int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
    errseq_t old = load(eseq);
    if (old == *since)
        return 0;
    const errseq_t n = old | ERRSEQ_SEEN;
    if (n != old)
        __atomic_compare_exchange_n(eseq, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
    *since = n;
    return -static_cast<int>(n & MAX_ERRSEQ_ERR);
}
