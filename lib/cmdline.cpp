/* Reading integers, integer lists, sizes and flag lists out of boot options. */
#include <varno/cmdline.h>
#include <varno/kstrtox.h>
#include <varno/string.h>
#include <varno/kernel.h>

extern "C" int get_option(char **str, int *pint)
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

extern "C" char *get_options(const char *str, int nints, int *ints)
{
	char *cur = const_cast<char *>(str);
	int i = 1;

	while (i < nints) {
		int res = get_option(&cur, ints + i);

		if (res == 0)
			break;
		if (res == 3) {
			int lo = ints[i];
			/* Peek at the upper bound: the next round reads it as an ordinary value. */
			int hi = (int)simple_strtol(++cur, nullptr, 0);
			long long n = (long long)hi - lo;

			if (n < 0)
				break;
			for (long long k = 0; k < n; k++) {
				long long slot = i + k;
				if (slot >= nints)
					break;
				ints[slot] = (int)(lo + k);
			}
			/* The index keeps the range's full width; callers read at most nints - 1. */
			i = (int)min_t(long long, (long long)i + n, nints);
			continue;
		}
		i++;
		if (res == 1)
			break;
	}
	ints[0] = i - 1;
	return cur;
}

extern "C" unsigned long long memparse(const char *ptr, char **retptr)
{
	char *endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
	unsigned int shift = 0;

	/*
	 * A suffix belongs to a number: "k" or "Mfoo" alone are no size, and
	 * the end is left at the start so that callers can tell.
	 */
	switch (endptr == ptr ? '\0' : *endptr) {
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

extern "C" bool parse_option_str(const char *str, const char *option)
{
	size_t len = strlen(option);

	while (*str) {
		if (!strncmp(str, option, len) && (str[len] == ',' || str[len] == '\0'))
			return true;
		while (*str && *str != ',')
			str++;
		if (*str == ',')
			str++;
	}
	return false;
}
