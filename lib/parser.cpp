/*
 * Option tokens: one option string against a table of patterns whose
 * conversions hand back the matched pieces as substrings.
 */
#include <varno/parser.h>
#include <varno/kstrtox.h>
#include <varno/kernel.h>
#include <varno/ctype.h>
#include <varno/string.h>
#include <varno/slab.h>

namespace {

// A null pattern matches any string, which is what ends a table scan. Captures are written to args
// as matching proceeds, so a failed match can leave some entries overwritten.
bool match_one(char *s, const char *p, substring_t args[])
{
	int argc = 0;

	if (!p)
		return true;

	for (;;) {
		const char *meta = strchr(p, '%');

		if (!meta)
			return strcmp(p, s) == 0;
		if (strncmp(p, s, (size_t)(meta - p)))
			return false;
		s += meta - p;
		p = meta + 1;

		// The width bounds only %s: "%3s" on "abcdef" captures "abc", and the rest of the pattern
		// must then match "def".
		size_t max_len = (size_t)-1;
		if (isdigit(*p)) {
			char *end;
			max_len = simple_strtoul(p, &end, 10);
			p = end;
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;
		args[argc].from = s;
		switch (*p++) {
		case 's': {
			size_t str_len = strlen(s);
			if (str_len == 0)
				return false;
			args[argc].to = s + min(str_len, max_len);
			break;
		}
		case 'd':
			// The numeric value is discarded; the call only finds where the digits end, and an end
			// equal to the start means no number was there.
			simple_strtol(s, &args[argc].to, 0);
			goto num;
		case 'u':
			simple_strtoul(s, &args[argc].to, 0);
			goto num;
		case 'o':
			simple_strtoul(s, &args[argc].to, 8);
			goto num;
		case 'x':
			simple_strtoul(s, &args[argc].to, 16);
		num:
			if (args[argc].to == args[argc].from)
				return false;
			break;
		default:
			return false;
		}
		s = args[argc].to;
		argc++;
	}
}

} /* namespace */

extern "C" int match_token(char *s, const match_table_t table, substring_t args[])
{
	const struct match_token *p;

	// The scan has no length bound, so the table must end with an entry whose pattern is null; its
	// token is the result when nothing else matches.
	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

extern "C" int match_number(substring_t *s, int *result, int base)
{
	size_t len = (size_t)(s->to - s->from);
	char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
	int ret = 0;

	if (!buf)
		return -ENOMEM;
	memcpy(buf, s->from, len);
	buf[len] = '\0';

	/*
	 * The lenient reader wraps silently on overflow and counts a lone "-"
	 * as consumed; read the digits directly so that a wrapped value or a
	 * sign without digits is not taken for a number.
	 */
	const char *p = buf;
	bool neg = *p == '-';
	if (neg)
		p++;
	unsigned int b = (unsigned int)base;
	p = _parse_integer_fixup_radix(p, &b);
	unsigned long long mag;
	unsigned int rv = _parse_integer(p, b, &mag);

	// On either error *result stays untouched. The negative limit is one larger: "-2147483648" is
	// accepted, while "2147483648" gives -ERANGE.
	if ((rv & ~PARSE_OVERFLOW_BIT) == 0)
		ret = -EINVAL;
	else if ((rv & PARSE_OVERFLOW_BIT) ||
		 mag > (neg ? (unsigned long long)INT_MAX + 1 : (unsigned long long)INT_MAX))
		ret = -ERANGE;
	else
		*result = neg ? (int)(0LL - (long long)mag) : (int)mag;
	kfree(buf);
	return ret;
}

extern "C" int match_int(substring_t *s, int *result)
{
	return match_number(s, result, 0);
}

extern "C" int match_octal(substring_t *s, int *result)
{
	return match_number(s, result, 8);
}

extern "C" int match_hex(substring_t *s, int *result)
{
	return match_number(s, result, 16);
}

// After a '*', pattern and str become the restart points. For "*ab" on "aab", the second 'a' fails
// against 'b', so str moves on one character and "ab" is retried there and matches.
extern "C" bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str;
	const char *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}
	// The string is used up, but a trailing '*' may still match nothing, as in "ab*" on "ab".
	if (*p == '*')
		p++;
	return !*p;
}

// Returns the full source length, so a result >= size means truncation; with size 0 nothing is
// written.
extern "C" size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	size_t ret = (size_t)(src->to - src->from);

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

// Returns null if the allocation fails; otherwise the caller owns the copy and must kfree it.
extern "C" char *match_strdup(const substring_t *s)
{
	size_t len = (size_t)(s->to - s->from);
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);

	if (p) {
		memcpy(p, s->from, len);
		p[len] = '\0';
	}
	return p;
}
