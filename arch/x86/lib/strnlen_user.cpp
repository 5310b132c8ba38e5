/*
 * Reading NUL-terminated strings out of user memory a word at a time.
 *
 * A word read may fault where a byte read would not (the word runs into an
 * unmapped page past the terminator): the copy then goes on byte by byte
 * from the same place. The measure reads aligned words only, which never
 * span two pages, so its reads fault only where the string itself does.
 */
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/string.h>

namespace {

typedef u64 __attribute__((__aligned__(1), __may_alias__)) unaligned_u64;

constexpr u64 ONES = 0x0101010101010101ULL;
constexpr u64 HIGHS = 0x8080808080808080ULL;

/* The high bit of each byte that may be zero; the lowest set one is the first zero. */
inline u64 zero_bits(u64 c)
{
	return (c - ONES) & ~c & HIGHS;
}

/* Index of the first zero byte, given zero_bits() != 0. */
inline unsigned long first_zero(u64 zero)
{
	u64 below = ((zero - 1) & ~zero) >> 7;
	return (unsigned long)((below * 0x0001020304050608ULL) >> 56);
}

long do_strncpy_from_user(char *dst, const char __user *src, unsigned long count, unsigned long max)
{
	unsigned long res = 0;

	if (max > count)
		max = count;

	while (max >= 8) {
		u64 c;

		if (__get_user(c, (const u64 __user *)(src + res)))
			break; /* go on byte by byte from here */
		*reinterpret_cast<unaligned_u64 *>(dst + res) = c;
		u64 zero = zero_bits(c);
		if (zero)
			return (long)(res + first_zero(zero));
		res += 8;
		max -= 8;
	}

	while (max) {
		char c;

		if (__get_user(c, src + res))
			return -EFAULT;
		dst[res] = c;
		if (!c)
			return (long)res;
		res++;
		max--;
	}

	/* The caller's count ran out first; else the address limit did. */
	if (res >= count)
		return (long)res;
	return -EFAULT;
}

long do_strnlen_user(const char __user *src, unsigned long count, unsigned long max)
{
	unsigned long align = (unsigned long)src & 7;
	unsigned long res = 0;
	u64 c;

	if (max > count)
		max = count;

	/* Read aligned; the bytes before the string must not count as its end. */
	src -= align;
	max += align;
	if (__get_user(c, (const u64 __user *)src))
		return 0;
	if (align)
		c |= (1ULL << (align * 8)) - 1;

	for (;;) {
		u64 zero = zero_bits(c);
		if (zero)
			return (long)(res + first_zero(zero) + 1 - align);
		res += 8;
		if (max <= 8)
			break;
		max -= 8;
		if (__get_user(c, (const u64 __user *)(src + res)))
			return 0;
	}

	res -= align;
	if (res >= count)
		return (long)count + 1; /* too long */
	return 0; /* ran into the address limit */
}

} // namespace

extern "C" {

long __strncpy_from_user(char *dst, const char __user *src, long count)
{
	unsigned long max_addr = user_addr_max(), src_addr = (unsigned long)src;

	if (count <= 0)
		return 0;
	if (src_addr >= max_addr)
		return -EFAULT;
	return do_strncpy_from_user(dst, src, (unsigned long)count, max_addr - src_addr);
}
EXPORT_SYMBOL(__strncpy_from_user);

long strncpy_from_user(char *dst, const char __user *src, long count)
{
	if (count > 0)
		__check_object_size(dst, (unsigned long)count, false);
	return __strncpy_from_user(dst, src, count);
}
EXPORT_SYMBOL(strncpy_from_user);

long strnlen_user(const char __user *str, long count)
{
	unsigned long max_addr = user_addr_max(), src_addr = (unsigned long)str;

	if (count <= 0)
		return 0;
	if (src_addr >= max_addr)
		return 0;
	return do_strnlen_user(str, (unsigned long)count, max_addr - src_addr);
}
EXPORT_SYMBOL(strnlen_user);

long strlen_user(const char __user *str)
{
	unsigned long max_addr = user_addr_max(), src_addr = (unsigned long)str;

	if (src_addr >= max_addr)
		return 0;
	return do_strnlen_user(str, ~0UL, max_addr - src_addr);
}
EXPORT_SYMBOL(strlen_user);

} // extern "C"
