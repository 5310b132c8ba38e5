/*
 * Population and zero counts in software. Callers of the weight helpers go
 * through these; they are the fallback for processors without a
 * population-count instruction.
 */
#include <varno/bitops.h>
#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/init.h>

extern "C" {
constinit bool hweight_use_popcnt = false;
}

/* CPUID leaf 1, ECX bit 23: the population-count instruction. */
static int __init hweight_select(void)
{
	unsigned int eax = 1, ebx, ecx = 0, edx;

	asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
	hweight_use_popcnt = ecx & (1U << 23);
	return 0;
}
early_initcall(hweight_select);

extern "C" {

unsigned int __sw_hweight32(unsigned int w)
{
	w -= (w >> 1) & 0x55555555;
	w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
	w = (w + (w >> 4)) & 0x0f0f0f0f;
	return (w * 0x01010101) >> 24;
}

unsigned int __sw_hweight16(unsigned int w)
{
	unsigned int res = w - ((w >> 1) & 0x5555);
	res = (res & 0x3333) + ((res >> 2) & 0x3333);
	res = (res + (res >> 4)) & 0x0f0f;
	return (res + (res >> 8)) & 0x00ff;
}

unsigned int __sw_hweight8(unsigned int w)
{
	unsigned int res = w - ((w >> 1) & 0x55);
	res = (res & 0x33) + ((res >> 2) & 0x33);
	return (res + (res >> 4)) & 0x0f;
}

unsigned long __sw_hweight64(u64 w)
{
	w -= (w >> 1) & 0x5555555555555555ULL;
	w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
	w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
	return (unsigned long)((w * 0x0101010101010101ULL) >> 56);
}

size_t memweight(const void *ptr, size_t bytes)
{
	size_t ret = 0;
	const unsigned char *bitmap = (const unsigned char *)ptr;

	for (; bytes > 0 && ((unsigned long)bitmap) % sizeof(long); bytes--, bitmap++)
		ret += hweight8(*bitmap);

	size_t longs = bytes / sizeof(long);
	if (longs) {
		/* The bit count of the words must fit a signed 32-bit count. */
		BUG_ON(longs >= 0x7fffffffUL / BITS_PER_LONG);
		ret += (size_t)__bitmap_weight((const unsigned long *)bitmap,
					       (unsigned int)(longs * BITS_PER_LONG));
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}
	for (; bytes > 0; bytes--, bitmap++)
		ret += hweight8(*bitmap);
	return ret;
}

int __clzsi2(int val)
{
	return val ? __builtin_clz((unsigned int)val) : 32;
}

int __clzdi2(long val)
{
	return val ? __builtin_clzl((unsigned long)val) : 64;
}

int __ctzsi2(int val)
{
	return __builtin_ctzl((unsigned long)(long)val);
}

int __ctzdi2(long val)
{
	return __builtin_ctzl((unsigned long)val);
}

} // extern "C"
