/*
 * Text to integers. Everything shares one digit reader so that base
 * detection and overflow detection behave identically in the strict
 * converters, the lenient ones and sscanf.
 */
#include <varno/export.h>
#include <varno/kstrtox.h>
#include <varno/kernel.h>
#include <varno/ctype.h>

extern "C" const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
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
	/* An explicit base 16 takes "0x" even without a digit after it. */
	if (*base == 16 && s[0] == '0' && tolower(s[1]) == 'x')
		s += 2;
	return s;
}

extern "C" unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
	unsigned long long res = 0;
	unsigned int rv = 0;

	for (;; s++) {
		unsigned int c = (unsigned char)*s;
		unsigned int val;

		if (c >= '0' && c <= '9')
			val = c - '0';
		else if (c >= 'a' && c <= 'f')
			val = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			val = c - 'A' + 10;
		else
			break;
		if (val >= base)
			break;
		/* The division is only paid once the value is near the top. */
		if (unlikely(res & (~0ULL << 60)) && res > (ULLONG_MAX - val) / base)
			rv |= PARSE_OVERFLOW_BIT;
		res = res * base + val;
		rv++;
	}
	*p = res;
	return rv;
}

extern "C" int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long v;
	unsigned int rv;

	s = _parse_integer_fixup_radix(s, &base);
	rv = _parse_integer(s, base, &v);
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

extern "C" int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return _kstrtoull(s, base, res);
}

extern "C" int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long v;
	int rv;

	if (s[0] == '-') {
		rv = _kstrtoull(s + 1, base, &v);
		if (rv < 0)
			return rv;
		/* Negating in unsigned arithmetic: only magnitudes up to 2^63 stay <= 0. */
		if ((long long)(0ULL - v) > 0)
			return -ERANGE;
		*res = (long long)(0ULL - v);
	} else {
		rv = kstrtoull(s, base, &v);
		if (rv < 0)
			return rv;
		if ((long long)v < 0)
			return -ERANGE;
		*res = (long long)v;
	}
	return 0;
}

extern "C" int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	unsigned long long v;
	int rv = kstrtoull(s, base, &v);

	if (rv == 0)
		*res = v;
	return rv;
}

extern "C" int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	return _kstrtoul(s, base, res);
}

extern "C" int _kstrtol(const char *s, unsigned int base, long *res)
{
	long long v;
	int rv = kstrtoll(s, base, &v);

	if (rv == 0)
		*res = v;
	return rv;
}

extern "C" int kstrtol(const char *s, unsigned int base, long *res)
{
	return _kstrtol(s, base, res);
}

namespace {

/* A narrower result must survive the round trip through its own type. */
template <typename T, typename W, int (*wide)(const char *, unsigned int, W *)>
int kstrto_narrow(const char *s, unsigned int base, T *res)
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

} /* namespace */

extern "C" int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	return kstrto_narrow<unsigned int, unsigned long long, kstrtoull>(s, base, res);
}

extern "C" int kstrtou16(const char *s, unsigned int base, u16 *res)
{
	return kstrto_narrow<u16, unsigned long long, kstrtoull>(s, base, res);
}

extern "C" int kstrtou8(const char *s, unsigned int base, u8 *res)
{
	return kstrto_narrow<u8, unsigned long long, kstrtoull>(s, base, res);
}

extern "C" int kstrtoint(const char *s, unsigned int base, int *res)
{
	return kstrto_narrow<int, long long, kstrtoll>(s, base, res);
}

extern "C" int kstrtos16(const char *s, unsigned int base, s16 *res)
{
	return kstrto_narrow<s16, long long, kstrtoll>(s, base, res);
}

extern "C" int kstrtos8(const char *s, unsigned int base, s8 *res)
{
	return kstrto_narrow<s8, long long, kstrtoll>(s, base, res);
}

extern "C" int kstrtobool(const char *s, bool *res)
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

extern "C" unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	unsigned long long result;
	unsigned int rv;

	cp = _parse_integer_fixup_radix(cp, &base);
	rv = _parse_integer(cp, base, &result);
	cp += rv & ~PARSE_OVERFLOW_BIT;
	if (endp)
		*endp = const_cast<char *>(cp);
	return result;
}

extern "C" unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}

extern "C" long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return (long long)(0ULL - simple_strtoull(cp + 1, endp, base));
	return (long long)simple_strtoull(cp, endp, base);
}

extern "C" long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoll(cp, endp, base);
}

namespace {

const char *skip_space(const char *s)
{
	while (isspace(*s))
		s++;
	return s;
}

bool digit_in_base(char c, unsigned int base)
{
	switch (base) {
	case 16:
		return isxdigit(c);
	case 8:
		return c >= '0' && c <= '7';
	default:
		return isdigit(c);
	}
}

} /* namespace */

extern "C" int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt) {
		/* Format white space matches any amount of input white space, none included. */
		if (isspace(*fmt)) {
			fmt = skip_space(fmt);
			str = skip_space(str);
		}
		if (!*fmt)
			break;

		if (*fmt != '%') {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		fmt++;
		if (!*fmt)
			break;

		if (*fmt == '*') {
			if (!*str)
				break;
			while (*fmt && !isspace(*fmt) && *fmt != '%') {
				if (*fmt == '[')
					return num;
				fmt++;
			}
			while (*str && !isspace(*str))
				str++;
			continue;
		}

		int field_width = -1;
		if (isdigit(*fmt)) {
			/* Wraps like the 16-bit field it is read into, so overlong widths stop the scan. */
			unsigned int w = 0;
			while (isdigit(*fmt))
				w = w * 10 + (unsigned int)(*fmt++ - '0');
			field_width = (s16)(u16)w;
			if (field_width <= 0)
				break;
		}

		char qualifier = 0;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z') {
			qualifier = *fmt++;
			if (qualifier == *fmt) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}

		if (!*fmt)
			break;
		if (*fmt == 'n') {
			*va_arg(args, int *) = (int)(str - buf);
			fmt++;
			continue;
		}
		if (!*str)
			break;

		unsigned int base = 10;
		bool is_sign = false;

		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = S16_MAX;
			str = skip_space(str);
			while (*str && !isspace(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			if (field_width == -1)
				return num;
			bool negate = false;
			if (*fmt == '^') {
				negate = true;
				fmt++;
			}
			bool set[256] = {};
			const char *start = fmt;
			while (*fmt && *fmt != ']')
				set[(unsigned char)*fmt++] = true;
			if (!*fmt || fmt == start)
				return num;
			fmt++;
			if (negate) {
				for (bool &b : set)
					b = !b;
				set[0] = false;
			}
			if (!set[(unsigned char)*str])
				return num;
			char *s = va_arg(args, char *);
			while (set[(unsigned char)*str] && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			is_sign = true;
			break;
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		default:
			return num;
		}

		str = skip_space(str);
		char digit = *str;
		if (is_sign && digit == '-')
			digit = str[1];
		if (!digit_in_base(digit, base == 0 ? 10 : base))
			break;

		char *next;
		unsigned long long val;
		if (is_sign) {
			if (qualifier == 'L')
				val = (unsigned long long)simple_strtoll(str, &next, base);
			else
				val = (unsigned long long)simple_strtol(str, &next, base);
		} else {
			val = simple_strtoull(str, &next, base);
		}

		if (field_width > 0 && next - str > field_width) {
			if (base == 0)
				_parse_integer_fixup_radix(str[0] == '-' ? str + 1 : str, &base);
			while (next - str > field_width) {
				if (is_sign)
					val = (unsigned long long)((long long)val / (long long)base);
				else
					val /= base;
				next--;
			}
		}

		switch (qualifier) {
		case 'H':
			if (is_sign)
				*va_arg(args, signed char *) = (signed char)val;
			else
				*va_arg(args, unsigned char *) = (unsigned char)val;
			break;
		case 'h':
			if (is_sign)
				*va_arg(args, short *) = (short)val;
			else
				*va_arg(args, unsigned short *) = (unsigned short)val;
			break;
		case 'l':
		case 'L':
		case 'z':
		case 'Z':
			if (is_sign)
				*va_arg(args, long long *) = (long long)val;
			else
				*va_arg(args, unsigned long long *) = val;
			break;
		default:
			if (is_sign)
				*va_arg(args, int *) = (int)val;
			else
				*va_arg(args, unsigned int *) = (unsigned int)val;
			break;
		}
		num++;
		str = next;
	}
	return num;
}

extern "C" int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}
EXPORT_SYMBOL(sscanf);
