/*
 * Internals of the format engine shared by the directive decoder, the
 * emitters and the pointer formatter.
 *
 * Every emitter takes the current output position and the end of the output
 * area, stores a character only while the position is below the end, but
 * always advances the position: the caller learns the full length of the
 * output even when the area is too short.
 */
#pragma once
#include <varno/types.h>

enum format_type : unsigned char {
	FORMAT_TYPE_NONE = 0,      /* a run of literal text */
	FORMAT_TYPE_WIDTH,         /* "*": the width is the next argument */
	FORMAT_TYPE_PRECISION,     /* ".*": the precision is the next argument */
	FORMAT_TYPE_CHAR,
	FORMAT_TYPE_STR,
	FORMAT_TYPE_PTR,
	FORMAT_TYPE_PERCENT_CHAR,
	FORMAT_TYPE_INVALID,
	FORMAT_TYPE_LONG_LONG,
	FORMAT_TYPE_ULONG,
	FORMAT_TYPE_LONG,
	FORMAT_TYPE_UBYTE,
	FORMAT_TYPE_BYTE,
	FORMAT_TYPE_USHORT,
	FORMAT_TYPE_SHORT,
	FORMAT_TYPE_UINT,
	FORMAT_TYPE_INT,
	FORMAT_TYPE_SIZE_T,
	FORMAT_TYPE_PTRDIFF,
};

/* Flag bits of printf_spec::flags. */
#define SPEC_SIGNED  0x01 /* d, i */
#define SPEC_LEFT    0x02 /* "-" or a negative "*" width */
#define SPEC_PLUS    0x04 /* "+" */
#define SPEC_SPACE   0x08 /* " " */
#define SPEC_ZEROPAD 0x10 /* "0"; equals '0' - ' ', which the padding relies on */
#define SPEC_LOWER   0x20 /* "x": lower-case digits; equals 'a' - 'A' */
#define SPEC_ALT     0x40 /* "#" */

#define FIELD_WIDTH_MAX ((1 << 23) - 1)
#define PRECISION_MAX   ((1 << 15) - 1)

/*
 * One decoded directive, passed by value between the pieces of the engine,
 * so it is kept to two 32-bit words.
 */
struct printf_spec {
	unsigned int type : 8;          /* enum format_type */
	signed int field_width : 24;    /* -1: none given */
	unsigned int flags : 8;         /* SPEC_* */
	unsigned int base : 8;          /* 8, 10 or 16 */
	signed int precision : 16;      /* -1: none given */
} __packed;

static_assert(sizeof(struct printf_spec) == 8, "printf_spec must stay two words");

#ifdef __cplusplus
extern "C" {
#endif

int format_decode(const char *fmt, struct printf_spec *spec);

char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec);
char *string(char *buf, char *end, const char *s, struct printf_spec spec);
char *widen_string(char *buf, int n, char *end, struct printf_spec spec);
char *special_hex_number(char *buf, char *end, unsigned long long num);

/* Decimal digits, least significant first; each returns the position after the last one. */
char *put_dec(char *buf, unsigned long long n);
char *put_dec_full8(char *buf, unsigned int r);
char *put_dec_trunc8(char *buf, unsigned int r);

/*
 * The pointer formatter: fmt points just after the "p"; returns the new
 * output position. The driver skips the extension's letters and digits.
 */
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec);

#ifdef __cplusplus
}
#endif
