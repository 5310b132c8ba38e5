/*
 * The string and byte-buffer routines of the kernel.
 *
 * These are the bodies behind memset, strlen and friends, so the compiler
 * must not recognise one of their loops as "a memset" and compile it into a
 * call to itself.
 */
#pragma GCC optimize("no-tree-loop-distribute-patterns")

#include <varno/string.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <asm/page.h>

extern "C" {

int memcmp(const void *s1, const void *s2, size_t n)
{
	const unsigned char *a = static_cast<const unsigned char *>(s1);
	const unsigned char *b = static_cast<const unsigned char *>(s2);

	for (; n; n--, a++, b++)
		if (*a != *b)
			return *a - *b;
	return 0;
}

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = static_cast<const unsigned char *>(s);

	for (; n; n--, p++)
		if (*p == (unsigned char)c)
			return const_cast<unsigned char *>(p);
	return nullptr;
}

void *memscan(void *addr, int c, size_t n)
{
	unsigned char *p = static_cast<unsigned char *>(addr);

	for (; n; n--, p++)
		if (*p == (unsigned char)c)
			break;
	return p;
}

static const void *check_bytes8(const u8 *start, u8 value, unsigned int bytes)
{
	for (; bytes; bytes--, start++)
		if (*start != value)
			return start;
	return nullptr;
}

void *memchr_inv(const void *start, int c, size_t bytes)
{
	const u8 *p = static_cast<const u8 *>(start);
	u8 value = (u8)c;

	if (bytes <= 16)
		return const_cast<void *>(check_bytes8(p, value, bytes));

	u64 pattern = value * 0x0101010101010101ULL;
	unsigned int prefix = (unsigned int)((uintptr_t)p % 8);
	if (prefix) {
		prefix = 8 - prefix;
		if (const void *r = check_bytes8(p, value, prefix))
			return const_cast<void *>(r);
		p += prefix;
		bytes -= prefix;
	}

	for (size_t words = bytes / 8; words; words--, p += 8) {
		if (*reinterpret_cast<const u64 *>(p) != pattern)
			return const_cast<void *>(check_bytes8(p, value, 8));
	}
	return const_cast<void *>(check_bytes8(p, value, bytes % 8));
}

void memzero_explicit(void *s, size_t count)
{
	memset(s, 0, count);
	/* The area may be dead afterwards; this keeps the stores. */
	asm volatile("" : : "r"(s) : "memory");
}

size_t strlen(const char *s)
{
	const char *p = s;

	while (*p)
		p++;
	return p - s;
}

size_t strnlen(const char *s, size_t count)
{
	const char *p = s;

	while (count-- && *p)
		p++;
	return p - s;
}

char *strcpy(char *dest, const char *src)
{
	char *d = dest;

	while ((*d++ = *src++) != '\0')
		;
	return dest;
}

char *strncpy(char *dest, const char *src, size_t count)
{
	char *d = dest;

	/* src stops advancing at its terminator, so the rest is NUL padding. */
	for (; count; count--, d++) {
		*d = *src;
		if (*src)
			src++;
	}
	return dest;
}

size_t strlcpy(char *dest, const char *src, size_t size)
{
	size_t ret = strlen(src);

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src, len);
		dest[len] = '\0';
	}
	return ret;
}

/*
 * The source word may reach past the terminator (never past the page, see
 * strscpy); that over-read is deliberate and must not be reported by an
 * address checker. Unaligned access is fine on this architecture.
 */
typedef u64 __attribute__((__aligned__(1), __may_alias__)) unaligned_u64;

__attribute__((no_sanitize_address)) static u64 read_word_at_a_time(const char *p)
{
	return *reinterpret_cast<const unaligned_u64 *>(p);
}

static inline void store_word(char *p, u64 w)
{
	*reinterpret_cast<unaligned_u64 *>(p) = w;
}

long strscpy(char *dest, const char *src, size_t count)
{
	constexpr u64 ones = 0x0101010101010101ULL;
	constexpr u64 highs = 0x8080808080808080ULL;
	size_t max = count;
	size_t res = 0;

	if (count == 0)
		return -E2BIG;

	/*
	 * An unaligned source word could straddle into the next page, which
	 * need not be mapped: keep the word loop within the source's page.
	 */
	if ((uintptr_t)src & 7) {
		size_t limit = PAGE_SIZE - ((uintptr_t)src & (PAGE_SIZE - 1));
		if (limit < max)
			max = limit;
	}

	while (max >= 8) {
		u64 c = read_word_at_a_time(src + res);
		u64 zero = (c - ones) & ~c & highs;

		if (zero) {
			/* Keep the bytes below the first zero; clear it and the rest. */
			u64 below = ((zero - 1) & ~zero) >> 7;
			store_word(dest + res, c & below);
			return (long)(res + ((below * 0x0001020304050608ULL) >> 56));
		}
		store_word(dest + res, c);
		res += 8;
		count -= 8;
		max -= 8;
	}

	while (count) {
		char c = src[res];
		dest[res] = c;
		if (!c)
			return (long)res;
		res++;
		count--;
	}

	/* Out of room: the string is cut, but always terminated. */
	dest[res - 1] = '\0';
	return -E2BIG;
}

char *strcat(char *dest, const char *src)
{
	strcpy(dest + strlen(dest), src);
	return dest;
}

char *strncat(char *dest, const char *src, size_t count)
{
	char *d = dest + strlen(dest);

	for (; count && *src; count--)
		*d++ = *src++;
	*d = '\0';
	return dest;
}

size_t strlcat(char *dest, const char *src, size_t count)
{
	/* Measured within count: an unterminated destination is not read past its end. */
	size_t dsize = strnlen(dest, count);
	size_t len = strlen(src);
	size_t res = dsize + len;

	/* A destination that does not hold a string shorter than count is a caller bug. */
	BUG_ON(dsize >= count);

	dest += dsize;
	count -= dsize;
	if (len >= count)
		len = count - 1;
	memcpy(dest, src, len);
	dest[len] = '\0';
	return res;
}

int strcmp(const char *s1, const char *s2)
{
	unsigned char c1, c2;

	do {
		c1 = *s1++;
		c2 = *s2++;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
	} while (c1);
	return 0;
}

int strncmp(const char *s1, const char *s2, size_t count)
{
	unsigned char c1, c2;

	for (; count; count--) {
		c1 = *s1++;
		c2 = *s2++;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
	}
	return 0;
}

int strcasecmp(const char *s1, const char *s2)
{
	int c1, c2;

	do {
		c1 = tolower(*s1++);
		c2 = tolower(*s2++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

int strncasecmp(const char *s1, const char *s2, size_t len)
{
	unsigned char c1, c2;

	if (!len)
		return 0;

	do {
		c1 = *s1++;
		c2 = *s2++;
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		c1 = tolower(c1);
		c2 = tolower(c2);
		if (c1 != c2)
			break;
	} while (--len);
	return (int)c1 - (int)c2;
}

char *strchr(const char *s, int c)
{
	for (; *s != (char)c; s++)
		if (*s == '\0')
			return nullptr;
	return const_cast<char *>(s);
}

char *strchrnul(const char *s, int c)
{
	while (*s && *s != (char)c)
		s++;
	return const_cast<char *>(s);
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;

	do {
		if (*s == (char)c)
			last = s;
	} while (*s++);
	return const_cast<char *>(last);
}

char *strnchr(const char *s, size_t count, int c)
{
	for (; count && *s; count--, s++)
		if (*s == (char)c)
			return const_cast<char *>(s);
	return nullptr;
}

char *strstr(const char *s1, const char *s2)
{
	size_t l2 = strlen(s2);

	if (!l2)
		return const_cast<char *>(s1);
	for (size_t l1 = strlen(s1); l1 >= l2; l1--, s1++)
		if (!memcmp(s1, s2, l2))
			return const_cast<char *>(s1);
	return nullptr;
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2 = strlen(s2);

	if (!l2)
		return const_cast<char *>(s1);
	/*
	 * A match cannot contain s1's terminator, so nothing beyond it is
	 * looked at even when len is larger than the string.
	 */
	for (len = strnlen(s1, len); len >= l2; len--, s1++)
		if (!memcmp(s1, s2, l2))
			return const_cast<char *>(s1);
	return nullptr;
}

char *strpbrk(const char *cs, const char *ct)
{
	for (; *cs; cs++)
		if (strchr(ct, *cs))
			return const_cast<char *>(cs);
	return nullptr;
}

size_t strspn(const char *s, const char *accept)
{
	size_t n = 0;

	for (; s[n] && strchr(accept, s[n]); n++)
		;
	return n;
}

size_t strcspn(const char *s, const char *reject)
{
	size_t n = 0;

	for (; s[n] && !strchr(reject, s[n]); n++)
		;
	return n;
}

char *strsep(char **s, const char *ct)
{
	char *sbegin = *s;

	if (!sbegin)
		return nullptr;

	char *end = strpbrk(sbegin, ct);
	if (end)
		*end++ = '\0';
	*s = end;
	return sbegin;
}

char *skip_spaces(const char *str)
{
	while (isspace(*str))
		str++;
	return const_cast<char *>(str);
}

char *strim(char *s)
{
	size_t size = strlen(s);

	if (!size)
		return s;

	while (size && isspace(s[size - 1]))
		size--;
	s[size] = '\0';
	return skip_spaces(s);
}

char *strreplace(char *s, char old, char new_)
{
	for (; *s; s++)
		if (*s == old)
			*s = new_;
	return s;
}

bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}

	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}

int match_string(const char *const *array, size_t n, const char *string)
{
	for (size_t i = 0; i < n; i++) {
		if (!array[i])
			break;
		if (!strcmp(array[i], string))
			return (int)i;
	}
	return -EINVAL;
}

} /* extern "C" */

#ifndef __VARNO_HOST_TEST
EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memmove);
EXPORT_SYMBOL(memset);
EXPORT_SYMBOL(memcmp);
EXPORT_SYMBOL(strcmp);
EXPORT_SYMBOL(strlen);
EXPORT_SYMBOL(strnlen);
EXPORT_SYMBOL(strscpy);
EXPORT_SYMBOL(strlcpy);
#endif
