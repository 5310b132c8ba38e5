/* Hexadecimal digits to and from bytes, and hex dumps of memory for the log. */
#pragma once
#include <varno/types.h>

enum {
	DUMP_PREFIX_NONE = 0,
	DUMP_PREFIX_ADDRESS = 1,
	DUMP_PREFIX_OFFSET = 2,
};

/*
 * The value of a hex digit of either case, or -1. Inline, for code that
 * reads hex digits without linking the dumps.
 */
static inline int hex_digit_value(char ch)
{
	unsigned char c = (unsigned char)ch;

	if (c >= '0' && c <= '9')
		return c - '0';
	c |= 0x20; /* 'A'..'F' to 'a'..'f'; no other byte lands there */
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

#ifdef __cplusplus
extern "C" {
#endif
int hex_to_bin(char ch);
int hex2bin(u8 *dst, const char *src, size_t count);
char *bin2hex(char *dst, const void *src, size_t count);
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize,
		       char *linebuf, size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type,
		    int rowsize, int groupsize, const void *buf, size_t len, bool ascii);
#ifdef __cplusplus
}
#endif
