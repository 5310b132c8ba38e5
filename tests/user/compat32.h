/*
 * The 32-bit system-call entry from a 64-bit test program: "int $0x80" with
 * the 32-bit call numbers and the 32-bit register convention. Everything a
 * 32-bit call points at must lie below 4 GiB: take such memory from
 * low32_alloc (a MAP_32BIT area), never from the stack or the heap.
 */
#ifndef COMPAT32_H
#define COMPAT32_H

#include "uprog.h"

static inline long sys32(long nr, long a, long b, long c, long d, long e, long f)
{
	long ret;
	register long r8 __asm__("r8") = f;
	/* ebp carries the sixth argument; the compiler may not hand rbp out. */
	__asm__ volatile("push %%rbp\n\t"
			 "mov %%r8, %%rbp\n\t"
			 "int $0x80\n\t"
			 "pop %%rbp"
			 : "=a"(ret), "+r"(r8)
			 : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
			 : "memory", "r9", "r10", "r11", "cc");
	/* The kernel returns a 32-bit value in eax: sign-extend it. */
	return (long)(int)ret;
}

#define SYS32_0(nr) sys32((nr), 0, 0, 0, 0, 0, 0)
#define SYS32_1(nr, a) sys32((nr), (long)(a), 0, 0, 0, 0, 0)
#define SYS32_2(nr, a, b) sys32((nr), (long)(a), (long)(b), 0, 0, 0, 0)
#define SYS32_3(nr, a, b, c) sys32((nr), (long)(a), (long)(b), (long)(c), 0, 0, 0)
#define SYS32_4(nr, a, b, c, d) sys32((nr), (long)(a), (long)(b), (long)(c), (long)(d), 0, 0)
#define SYS32_5(nr, a, b, c, d, e) sys32((nr), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

/* Zeroed memory below 4 GiB for the records a 32-bit call reads or writes. */
static inline void *low32_alloc(size_t len)
{
	void *p = mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
	if (p == MAP_FAILED || (uintptr_t)p + len > 0x100000000UL) {
		put("compat32: no memory below 4 GiB\n");
		_exit(98);
	}
	return p;
}

#endif
