/* The imported decoders' internal assertions are compiled out in the image. */
#ifndef KOVRA_DEP_ASSERT_H
#define KOVRA_DEP_ASSERT_H
#undef assert
#define assert(x) ((void)0)
#if !defined(__cplusplus) && !defined(static_assert)
#define static_assert _Static_assert
#endif
#endif
