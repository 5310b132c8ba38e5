/*
 * Copy and clear of whole, aligned quadwords with one string instruction:
 * for the fixed-size blocks of the fork and exit paths, where a byte-wise
 * string move would take eight steps per quadword. The size is a multiple
 * of eight (checked at compile time by the callers' static_assert), but for
 * zero_bytes(), whose size is known only at run time.
 */
#pragma once
#include <varno/types.h>

static inline void copy_words(void *dst, const void *src, size_t bytes)
{
	size_t words = bytes / 8;

	asm volatile("rep movsq" : "+D"(dst), "+S"(src), "+c"(words) : : "memory");
}

static inline void zero_words(void *dst, size_t bytes)
{
	size_t words = bytes / 8;

	asm volatile("rep stosq" : "+D"(dst), "+c"(words) : "a"(0UL) : "memory");
}

/* Clear of any size: whole quadwords, then the bytes that are left over. */
static inline void zero_bytes(void *dst, size_t bytes)
{
	size_t words = bytes / 8;
	size_t tail = bytes % 8;

	asm volatile("rep stosq\n\t"
		     "mov %k[tail], %k[count]\n\t"
		     "rep stosb"
		     : "+D"(dst), [count] "+&c"(words)
		     : "a"(0UL), [tail] "r"(tail)
		     : "memory");
}
