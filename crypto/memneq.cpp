/*
 * Comparison in constant time: every part is XOR-ed and OR-ed in, with no
 * early exit, so the time taken says nothing about where two areas differ.
 */
#include "internal.h"
#include <varno/export.h>

namespace {

inline u64 load64(const void *p)
{
	u64 v;
	__builtin_memcpy(&v, p, 8);
	return v;
}

/* Keeps the compiler from turning the accumulation into an early exit. */
inline void opaque(unsigned long &v) { asm("" : "+r"(v)); }

unsigned long memneq_generic(const u8 *a, const u8 *b, size_t size)
{
	unsigned long neq = 0;

	while (size >= 8) {
		neq |= load64(a) ^ load64(b);
		opaque(neq);
		a += 8;
		b += 8;
		size -= 8;
	}
	while (size > 0) {
		neq |= *a ^ *b;
		opaque(neq);
		a += 1;
		b += 1;
		size -= 1;
	}
	return neq;
}

unsigned long memneq16(const u8 *a, const u8 *b)
{
	unsigned long neq = 0;
	neq |= load64(a) ^ load64(b);
	opaque(neq);
	neq |= load64(a + 8) ^ load64(b + 8);
	opaque(neq);
	return neq;
}

} // namespace

extern "C" unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
	auto *pa = static_cast<const u8 *>(a);
	auto *pb = static_cast<const u8 *>(b);
	if (size == 16)
		return memneq16(pa, pb);
	return memneq_generic(pa, pb, size);
}
EXPORT_SYMBOL(__crypto_memneq);
