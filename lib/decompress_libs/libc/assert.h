/* The libraries' assertions are compiled out in the kernel (NDEBUG builds). */
#ifndef VARNO_DEPS_ASSERT_H
#define VARNO_DEPS_ASSERT_H
#define assert(x) ((void)0)
#endif
