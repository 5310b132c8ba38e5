/*
 * STAND-IN: number and option parsing of the kernel library, replaced by the
 * library's number parser (kstrto*, simple_strto*) and option parser
 * (get_option). Same contracts as the real ones; every definition is weak so
 * the library's versions win as soon as they are linked in. Delete this file
 * then.
 */
#include <varno/kernel.h>
#include <varno/ctype.h>
#include "standins.h"

#define PARSE_OVERFLOW_BIT 0x80000000U

/* Base 0 picks 16 for "0x" followed by a hex digit, 8 for a leading 0, else 10. */
static const char *fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if (tolower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && tolower(s[1]) == 'x')
		s += 2;
	return s;
}

static unsigned int parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
	unsigned long long res = 0;
	unsigned int rv = 0;

	for (;; s++, rv++) {
		unsigned int c = (unsigned char)*s, val;

		if (c >= '0' && c <= '9')
			val = c - '0';
		else if (tolower(c) >= 'a' && tolower(c) <= 'f')
			val = tolower(c) - 'a' + 10;
		else
			break;
		if (val >= base)
			break;
		if (unlikely(res & (~0ULL << 60)) && res > (ULLONG_MAX - val) / base)
			rv |= PARSE_OVERFLOW_BIT;
		res = res * base + val;
	}
	*p = res;
	return rv;
}

static int kstrtoull_core(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long v;
	unsigned int rv;

	s = fixup_radix(s, &base);
	rv = parse_integer(s, base, &v);
	if (rv & PARSE_OVERFLOW_BIT)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = v;
	return 0;
}

extern "C" __weak int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return kstrtoull_core(s, base, res);
}

extern "C" __weak int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	unsigned long long v;
	int rv = kstrtoull(s, base, &v);

	if (rv == 0)
		*res = v;
	return rv;
}

extern "C" __weak int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long v;
	int rv;

	if (s[0] == '-') {
		rv = kstrtoull_core(s + 1, base, &v);
		if (rv < 0)
			return rv;
		if ((long long)-v > 0)
			return -ERANGE;
		*res = -v;
	} else {
		rv = kstrtoull(s, base, &v);
		if (rv < 0)
			return rv;
		if ((long long)v < 0)
			return -ERANGE;
		*res = v;
	}
	return 0;
}

extern "C" __weak int kstrtol(const char *s, unsigned int base, long *res)
{
	long long v;
	int rv = kstrtoll(s, base, &v);

	if (rv == 0)
		*res = v;
	return rv;
}

/* The narrower conversions: the value must survive the round trip through the type. */
template <typename T, typename W, int (*wide)(const char *, unsigned int, W *)>
static int kstrto_narrow(const char *s, unsigned int base, T *res)
{
	W v;
	int rv = wide(s, base, &v);

	if (rv < 0)
		return rv;
	if ((W)(T)v != v)
		return -ERANGE;
	*res = (T)v;
	return 0;
}

extern "C" __weak int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	return kstrto_narrow<unsigned int, unsigned long long, kstrtoull>(s, base, res);
}
extern "C" __weak int kstrtou16(const char *s, unsigned int base, u16 *res)
{
	return kstrto_narrow<u16, unsigned long long, kstrtoull>(s, base, res);
}
extern "C" __weak int kstrtou8(const char *s, unsigned int base, u8 *res)
{
	return kstrto_narrow<u8, unsigned long long, kstrtoull>(s, base, res);
}
extern "C" __weak int kstrtoint(const char *s, unsigned int base, int *res)
{
	return kstrto_narrow<int, long long, kstrtoll>(s, base, res);
}
extern "C" __weak int kstrtos16(const char *s, unsigned int base, s16 *res)
{
	return kstrto_narrow<s16, long long, kstrtoll>(s, base, res);
}
extern "C" __weak int kstrtos8(const char *s, unsigned int base, s8 *res)
{
	return kstrto_narrow<s8, long long, kstrtoll>(s, base, res);
}

extern "C" __weak int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y': case 'Y': case '1':
		*res = true;
		return 0;
	case 'n': case 'N': case '0':
		*res = false;
		return 0;
	case 'o': case 'O':
		switch (s[1]) {
		case 'n': case 'N':
			*res = true;
			return 0;
		case 'f': case 'F':
			*res = false;
			return 0;
		default:
			break;
		}
		break;
	default:
		break;
	}
	return -EINVAL;
}

extern "C" __weak unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	unsigned long long result;
	unsigned int rv;

	cp = fixup_radix(cp, &base);
	rv = parse_integer(cp, base, &result);
	cp += rv & ~PARSE_OVERFLOW_BIT;
	if (endp)
		*endp = const_cast<char *>(cp);
	return result;
}

extern "C" __weak long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -(long)simple_strtoull(cp + 1, endp, base);
	return (long)simple_strtoull(cp, endp, base);
}

extern "C" __weak int get_option(char **str, int *pint)
{
	char *cur = *str;

	if (!cur || !*cur)
		return 0;
	*pint = (int)simple_strtol(cur, str, 0);
	if (cur == *str)
		return 0;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;
	return 1;
}
