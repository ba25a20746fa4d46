/* xz's single-threaded build declares a signal-mask helper it never calls on
 * the decoding paths; there are no signals to mask inside the kernel. */
#ifndef KOVRA_DEP_SIGNAL_H
#define KOVRA_DEP_SIGNAL_H
typedef unsigned long sigset_t;
static inline int sigprocmask(int how, const sigset_t *set, sigset_t *oset)
{
	(void)how; (void)set; (void)oset;
	return 0;
}
#endif
