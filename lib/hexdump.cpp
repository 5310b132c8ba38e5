/* Hexadecimal conversions and hex dumps of memory. */
#include <varno/hexdump.h>
#include <varno/kernel.h>
#include <varno/ctype.h>
#include <varno/string.h>
#include <varno/printk.h>

// Converts between bytes and hex digits and formats memory as dump rows. print_hex_dump cuts the
// memory into rows, has hex_dump_to_buffer format each one into a stack buffer, and prints it
// behind the chosen prefix.
extern "C" int hex_to_bin(char ch)
{
	return hex_digit_value(ch);
}

// Reads two digits per byte, high one first. On a bad digit it returns -1 at once, leaving the
// bytes already converted in dst.
extern "C" int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		int hi = hex_to_bin(*src++);
		if (hi < 0)
			return -1;
		int lo = hex_to_bin(*src++);
		if (lo < 0)
			return -1;
		*dst++ = (u8)((hi << 4) | lo);
	}
	return 0;
}

// Writes 2 * count characters without a terminator and returns the position after the last one.
extern "C" char *bin2hex(char *dst, const void *src, size_t count)
{
	const u8 *p = (const u8 *)src;

	while (count--) {
		*dst++ = hex_asc[*p >> 4];
		*dst++ = hex_asc[*p & 0xf];
		p++;
	}
	return dst;
}

namespace {

template <typename T>
T load_le(const u8 *p)
{
	T v;
	/* Rows start anywhere in the caller's buffer: no alignment may be assumed. */
	memcpy(&v, p, sizeof(v));
	return v;
}

bool is_power_of_2(int n)
{
	return n > 0 && (n & (n - 1)) == 0;
}

} /* namespace */

extern "C" int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize,
				  char *linebuf, size_t linebuflen, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	size_t lx = 0;
	size_t j;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > (size_t)rowsize)
		len = (size_t)rowsize;
	if (!is_power_of_2(groupsize) || groupsize > 8)
		groupsize = 1;
	// Six bytes in groups of 4 would leave a partial group, so such a row is shown byte by byte.
	if (len % (size_t)groupsize != 0)
		groupsize = 1;

	const size_t gs = (size_t)groupsize;
	const size_t ngroups = len / gs;
	// Where the text starts, based on a full row so that short rows line up: 16 bytes in groups of
	// 4 give 32 + 4 + 1 = 37, two past the 35 hex characters.
	const size_t ascii_column = (size_t)rowsize * 2 + (size_t)(rowsize / groupsize) + 1;

	if (!linebuflen)
		goto overflow1;
	if (!len)
		goto nil;

	if (gs == 8 || gs == 4 || gs == 2) {
		for (j = 0; j < ngroups; j++) {
			const char *sep = j ? " " : "";
			const u8 *g = ptr + j * gs;
			int ret;

			if (gs == 8)
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", sep,
					       (unsigned long long)load_le<u64>(g));
			else if (gs == 4)
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", sep,
					       (unsigned int)load_le<u32>(g));
			else
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", sep,
					       (unsigned int)load_le<u16>(g));
			// snprintf returns the length it wanted, so this catches truncation. The buffer is
			// already terminated then, and overflow1 writes nothing more.
			if ((size_t)ret >= linebuflen - lx)
				goto overflow1;
			lx += (size_t)ret;
		}
	} else {
		for (j = 0; j < len; j++) {
			// Room for this character and the final NUL, which keeps the write at overflow2 in
			// bounds.
			if (linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = hex_asc[ptr[j] >> 4];
			if (linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = hex_asc[ptr[j] & 0xf];
			if (linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = ' ';
		}
		if (j)
			lx--;
	}
	if (!ascii)
		goto nil;

	while (lx < ascii_column) {
		if (linebuflen < lx + 2)
			goto overflow2;
		linebuf[lx++] = ' ';
	}
	for (j = 0; j < len; j++) {
		if (linebuflen < lx + 2)
			goto overflow2;
		u8 ch = ptr[j];
		linebuf[lx++] = (ch < 0x80 && isprint(ch)) ? (char)ch : '.';
	}
nil:
	linebuf[lx] = '\0';
	return (int)lx;
overflow2:
	linebuf[lx++] = '\0';
overflow1:
	// On overflow the length of the full row is returned, as snprintf does: four groups of 4 bytes
	// without text give 9 * 4 - 1 = 35.
	return (int)(ascii ? ascii_column + len : (gs * 2 + 1) * ngroups - 1);
}

extern "C" void print_hex_dump(const char *level, const char *prefix_str, int prefix_type,
			       int rowsize, int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	/* Room for 32 bytes as hex pairs and spaces, the gap and the ASCII column. */
	char linebuf[32 * 3 + 2 + 32 + 1];

	// The loop steps by rowsize, so it needs the same fallback that hex_dump_to_buffer applies to
	// its own copy; otherwise bytes would be skipped or repeated.
	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += (size_t)rowsize) {
		size_t linelen = min(len - i, (size_t)rowsize);

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
				   ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}
