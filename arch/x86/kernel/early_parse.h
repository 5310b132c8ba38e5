/*
 * STAND-IN: number and size parsing for the firmware map and early console options until the
 * library's number parser (simple_strtoull) and memparse exist. Same contracts:
 * base 0 detects "0x"/"0" prefixes, digits stop at the first character that is not one, and
 * the end pointer is left at that character. Remove this file once lib/ provides them and
 * switch the callers to the real names.
 */
#pragma once

#include <varno/types.h>

namespace early_parse {

static inline int digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'Z')
		return c - 'A' + 10;
	return 99;
}

/* STAND-IN for simple_strtoull: no overflow check, like the real one. */
static inline unsigned long long strtoull(const char *s, char **endp, unsigned int base)
{
	if (base == 0) {
		if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16)
			base = 16;
		else if (s[0] == '0')
			base = 8;
		else
			base = 10;
	}
	if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16)
		s += 2;
	unsigned long long v = 0;
	int d;
	while ((d = digit_value(*s)) < (int)base) {
		v = v * base + (unsigned)d;
		s++;
	}
	if (endp)
		*endp = const_cast<char *>(s);
	return v;
}

/* STAND-IN for memparse: a number, then an optional K/M/G/T/P/E suffix (either case). */
static inline unsigned long long memparse(const char *ptr, char **retptr)
{
	char *endptr;
	unsigned long long ret = strtoull(ptr, &endptr, 0);
	unsigned shift = 0;

	switch (*endptr) {
	case 'E': case 'e': shift += 10; [[fallthrough]];
	case 'P': case 'p': shift += 10; [[fallthrough]];
	case 'T': case 't': shift += 10; [[fallthrough]];
	case 'G': case 'g': shift += 10; [[fallthrough]];
	case 'M': case 'm': shift += 10; [[fallthrough]];
	case 'K': case 'k':
		shift += 10;
		endptr++;
		break;
	default:
		break;
	}
	ret <<= shift;
	if (retptr)
		*retptr = endptr;
	return ret;
}

} /* namespace early_parse */
