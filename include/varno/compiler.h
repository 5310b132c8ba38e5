/* SPDX: varno kernel. Compiler attributes and small helpers used everywhere. */
#pragma once

#define likely(x)   __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

/* Spelled as the host C library spells it, so host builds see no redefinition. */
/* Marks a pointer into user memory (for readers; no checker runs on it). */
#define __user
#define __always_inline __inline __attribute__ ((__always_inline__))
#define noinline        __attribute__((__noinline__))
#define __noreturn      __attribute__((__noreturn__))
#define __packed        __attribute__((__packed__))
#define __aligned(x)    __attribute__((__aligned__(x)))
#define __section(s)    __attribute__((__section__(s)))
#define __used          __attribute__((__used__))
#define __retain        __attribute__((__retain__))
#define __maybe_unused  __attribute__((__unused__))
#define __weak          __attribute__((__weak__))
#define __cold          __attribute__((__cold__))
#define __printf(a, b)  __attribute__((__format__(printf, a, b)))
#define __scanf(a, b)   __attribute__((__format__(scanf, a, b)))
#define __must_check    __attribute__((__warn_unused_result__))
#define notrace         __attribute__((__no_instrument_function__))

#define barrier() __asm__ __volatile__("" ::: "memory")

#define __stringify_1(x...) #x
#define __stringify(x...)   __stringify_1(x)

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#ifdef __cplusplus
/* Single, untorn accesses to shared words. */
template <typename T>
static __always_inline T READ_ONCE_impl(const T &x)
{
	return *static_cast<const volatile T *>(&x);
}
template <typename T, typename V>
static __always_inline void WRITE_ONCE_impl(T &x, V v)
{
	*static_cast<volatile T *>(&x) = static_cast<T>(v);
}
#define READ_ONCE(x)     READ_ONCE_impl(x)
#define WRITE_ONCE(x, v) WRITE_ONCE_impl(x, v)

/*
 * A call through a pointer whose usual target is known: that target is
 * called directly (the compiler sees it and may take it in line), any
 * other through the pointer.
 */
template <auto Known, typename Fn, typename... Args>
static __always_inline auto call_known(Fn fn, Args... args)
{
	if (likely(fn == Known))
		return Known(args...);
	return fn(args...);
}
#endif
