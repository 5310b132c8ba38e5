/*
 * Escaping bytes into printable text and back, and human-readable sizes.
 * Nothing here allocates, so the format engine can use the escaper.
 */
#include <varno/string_helpers.h>
#include <varno/hexdump.h>
#include <varno/kernel.h>
#include <varno/ctype.h>
#include <varno/string.h>

namespace {

/*
 * Output position and limit as offsets: the measuring call passes no
 * buffer at all, and the position must still advance past the limit.
 */
struct EscOut {
	char *dst;
	size_t osz;
	size_t pos = 0;

	// Counts the byte even when it isn't stored, so pos ends up as the full escaped length
	// whatever osz is. No terminator is added here or by the escape functions.
	void put(char c)
	{
		if (pos < osz)
			dst[pos] = c;
		pos++;
	}
	// A sequence is cut mid-way when the limit falls inside it: with one byte left the backslash
	// is stored and the letter is only counted.
	void put2(char a, char b)
	{
		put(a);
		put(b);
	}
};

// Returns false with nothing written when c is outside this class, which lets string_escape_mem
// try the next one.
bool escape_space(unsigned char c, EscOut &o)
{
	char to;

	switch (c) {
	case '\n': to = 'n'; break;
	case '\r': to = 'r'; break;
	case '\t': to = 't'; break;
	case '\v': to = 'v'; break;
	case '\f': to = 'f'; break;
	default: return false;
	}
	o.put2('\\', to);
	return true;
}

bool escape_special(unsigned char c, EscOut &o)
{
	char to;

	switch (c) {
	case '\\': to = '\\'; break;
	case '\a': to = 'a'; break;
	case 0x1b: to = 'e'; break;
	default: return false;
	}
	o.put2('\\', to);
	return true;
}

// Three digits whatever the value, high bits first: 0x1b gives \033.
void escape_octal(unsigned char c, EscOut &o)
{
	o.put('\\');
	o.put((char)('0' + ((c >> 6) & 7)));
	o.put((char)('0' + ((c >> 3) & 7)));
	o.put((char)('0' + (c & 7)));
}

void escape_hex(unsigned char c, EscOut &o)
{
	o.put2('\\', 'x');
	o.put2(hex_asc[c >> 4], hex_asc[c & 0xf]);
}

bool isodigit(char c)
{
	return c >= '0' && c <= '7';
}

// The unescape helpers share a contract. On entry *src is at the character after the backslash; a
// match writes one byte and advances both pointers, and a mismatch returns false with both
// unchanged.
bool unescape_space(char **src, char **dst)
{
	char to;

	switch (**src) {
	case 'n': to = '\n'; break;
	case 'r': to = '\r'; break;
	case 't': to = '\t'; break;
	case 'v': to = '\v'; break;
	case 'f': to = '\f'; break;
	default: return false;
	}
	*(*dst)++ = to;
	++*src;
	return true;
}

// "377" goes 3, 31, 255 and takes three digits. "400" stops at 32 after two, and its last 0 stays
// behind as ordinary text.
bool unescape_octal(char **src, char **dst)
{
	char *p = *src;

	if (!isodigit(*p))
		return false;
	unsigned int num = (unsigned int)(*p++ - '0');
	/* At most three digits, and only while the byte cannot overflow. */
	while (num < 32 && isodigit(*p) && p - *src < 3)
		num = (num << 3) + (unsigned int)(*p++ - '0');
	*(*dst)++ = (char)num;
	*src = p;
	return true;
}

bool unescape_hex(char **src, char **dst)
{
	char *p = *src;

	if (*p++ != 'x')
		return false;
	// One hex digit is enough and a second is optional: in "x4g" the value is 4 and the g is left
	// in the input. Working on p keeps *src untouched if the first digit is missing.
	int num = hex_digit_value(*p);
	if (num < 0)
		return false;
	p++;
	int digit = hex_digit_value(*p);
	if (digit >= 0) {
		p++;
		num = (num << 4) | digit;
	}
	*(*dst)++ = (char)num;
	*src = p;
	return true;
}

bool unescape_special(char **src, char **dst)
{
	char to;

	switch (**src) {
	case '"': to = '"'; break;
	case '\\': to = '\\'; break;
	case 'a': to = '\a'; break;
	case 'e': to = 0x1b; break;
	default: return false;
	}
	*(*dst)++ = to;
	++*src;
	return true;
}

} /* namespace */

// Returns the length the complete output needs, which may exceed osz; a result above osz means
// truncation. The output is not NUL-terminated.
extern "C" int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz,
				 unsigned int flags, const char *only)
{
	EscOut o{dst, osz};
	const bool is_dict = only && *only;

	while (isz--) {
		unsigned char c = (unsigned char)*src++;
		/* The terminator of the set counts as a member, so a NUL byte always is one. */
		bool in_only = is_dict && (c == '\0' || strchr(only, c));

		// A byte is copied unchanged if it is printable under ESC_CLASS_NONPRINT, or if a set was
		// given and it is not in it. Otherwise the first enabled class that accepts it wins, so
		// octal takes precedence over hex.
		if (!((flags & ESC_CLASS_NONPRINT) && isprint(c)) && !(is_dict && !in_only)) {
			if ((flags & ESC_CLASS_SPACE) && escape_space(c, o))
				continue;
			if ((flags & ESC_CLASS_SPECIAL) && escape_special(c, o))
				continue;
			if ((flags & ESC_CLASS_NUL) && c == '\0') {
				o.put2('\\', '0');
				continue;
			}
			if (flags & ESC_CLASS_OCTAL) {
				escape_octal(c, o);
				continue;
			}
			if (flags & ESC_CLASS_HEX) {
				escape_hex(c, o);
				continue;
			}
		}
		o.put((char)c);
	}
	return (int)o.pos;
}

// size counts the terminator. Output never outgrows the input consumed, which is why dst may equal
// src.
extern "C" int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	/* size 0 wraps to "unbounded": in-place use passes no capacity. */
	while (*src && --size) {
		// An unknown escape yields two bytes, the backslash and its character, so a second unit of
		// size is charged up front. With room for just one, the backslash is copied as plain text.
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;
			if ((flags & UNESC_CLASS_SPACE) && unescape_space(&src, &out))
				continue;
			if ((flags & UNESC_CLASS_OCTAL) && unescape_octal(&src, &out))
				continue;
			if ((flags & UNESC_CLASS_HEX) && unescape_hex(&src, &out))
				continue;
			if ((flags & UNESC_CLASS_SPECIAL) && unescape_special(&src, &out))
				continue;
			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return (int)(out - dst);
}

extern "C" void string_get_size(u64 size, u64 blk_size, enum string_size_units units,
				char *buf, int len)
{
	static const char *const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
	static const char *const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB",
					      "YiB"};
	static const char *const *const units_str[] = {units_10, units_2};
	static const unsigned int divisor[] = {1000, 1024};
	static const unsigned int rounding[] = {500, 50, 5};
	const unsigned int d = divisor[units];
	unsigned int i = 0;
	unsigned int remainder = 0;
	char tmp[8];
	const char *unit;

	tmp[0] = '\0';
	// A zero block size is treated as a zero size, and both print as "0 B".
	if (blk_size == 0)
		size = 0;
	if (size == 0)
		goto out;

	/* Scale each factor below 2^32 first so their product fits 64 bits. */
	while (blk_size >> 32) {
		// Dividing either factor by d divides the product by d, so both loops advance the same
		// unit index.
		blk_size /= d;
		i++;
	}
	while (size >> 32) {
		size /= d;
		i++;
	}
	size *= blk_size;
	while (size >= d) {
		remainder = (unsigned int)(size % d);
		size /= d;
		i++;
	}

	{
		/* Three significant digits: two decimals below 10, one below 100. */
		unsigned int j = 0;
		for (u64 sf_cap = size; sf_cap * 10 < 1000; j++)
			sf_cap *= 10;

		// Turns a remainder in 1024ths into thousandths. 3000 blocks of 512 bytes end as 1 with
		// remainder 476, which becomes 464.
		if (units == STRING_UNITS_2)
			remainder = remainder * 1000 / 1024;
		// Adds half of the last digit kept, indexed by the number of decimals: 464 + 5 = 469 for
		// two. A sum of 1000 or more carries into size.
		remainder += rounding[j];
		if (remainder >= 1000) {
			remainder -= 1000;
			size += 1;
		}
		if (j) {
			snprintf(tmp, sizeof(tmp), ".%03u", remainder);
			// Cuts the three printed digits down to j: ".469" becomes ".46", giving "1.46 MiB".
			tmp[j + 1] = '\0';
		}
	}
out:
	// The product of two 64-bit factors can go beyond the last unit name, so the index is checked
	// before the lookup.
	if (i >= ARRAY_SIZE(units_2))
		unit = "UNK";
	else
		unit = units_str[units][i];
	snprintf(buf, (size_t)len, "%u%s %s", (unsigned int)size, tmp, unit);
}
