/*
 * The format engine: printf-style formatting for every message, /proc and
 * /sys text and object name in the kernel.
 *
 * It runs in every context up to NMI, so it allocates nothing, takes no
 * lock and keeps all its state on the caller's stack. The only shared state
 * are the one-time warning flags, read and set without synchronisation: two
 * processors racing on one site may both warn, which is harmless.
 */
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/ctype.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/string_helpers.h>
#include <varno/uuid.h>
#include <varno/kallsyms.h>
#include <varno/ioport.h>
#include <varno/mmdebug.h>
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/clk.h>
#include <varno/rcupdate.h>
#include <varno/preempt.h>
#include <varno/interrupt.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <asm/page.h>
#include "vsprintf.h"

/*
 * A one-time warning without text. It goes through the warning slow path
 * directly instead of the trapping WARN_ON_ONCE, so the report needs no
 * invalid-opcode handler and works wherever the engine runs.
 */
#define WARN_ON_ONCE_NOTRAP(condition) ({                                      \
	static bool __warned;                                                  \
	bool __cond = (condition);                                             \
	if (unlikely(__cond && !__warned)) {                                   \
		__warned = true;                                               \
		warn_slowpath_null(__FILE__, __LINE__);                        \
	}                                                                      \
	unlikely(__cond);                                                      \
})

extern "C" {
constinit const char hex_asc[] = "0123456789abcdef";
constinit const char hex_asc_upper[] = "0123456789ABCDEF";
}

namespace {

/* Entry n holds the units digit of n, then its tens digit (digits go out least significant first). */
struct DecPairs {
	char d[100][2];
};

constexpr DecPairs make_decpair()
{
	DecPairs t{};
	for (int n = 0; n < 100; n++) {
		t.d[n][0] = (char)('0' + n % 10);
		t.d[n][1] = (char)('0' + n / 10);
	}
	return t;
}

constexpr DecPairs decpair = make_decpair();

inline char *put_pair(char *buf, unsigned int n)
{
	buf[0] = decpair.d[n][0];
	buf[1] = decpair.d[n][1];
	return buf + 2;
}

/*
 * Quotients by 100 without a division: the reciprocal 0x28F5C29 / 2^32 is
 * exact for r < 2^30, the cheaper 0x147B / 2^19 for r < 10000.
 */
inline unsigned int div100(unsigned int r)
{
	if (r < 10000)
		return (r * 0x147BU) >> 19;
	return (unsigned int)(((u64)r * 0x28F5C29U) >> 32);
}

/* Quotient by 10^8 of any 64-bit value: high half of the product with ceil(2^90 / 10^8), shifted. */
inline u64 div1e8(u64 n)
{
	return (u64)(((unsigned __int128)n * 0xABCC77118461CEFDULL) >> 64) >> 26;
}

/* Entry n holds the two digits of n in reading order, for writing from the right. */
constexpr DecPairs make_decpair_fwd()
{
	DecPairs t{};
	for (int n = 0; n < 100; n++) {
		t.d[n][0] = (char)('0' + n / 10);
		t.d[n][1] = (char)('0' + n % 10);
	}
	return t;
}

constexpr DecPairs decpair_fwd = make_decpair_fwd();

constexpr u64 pow10_table[20] = {
	1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL, 100000000ULL,
	1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL,
	100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL,
	1000000000000000000ULL, 10000000000000000000ULL,
};

/* Decimal digits of n > 0: log10 estimated from the bit length (1233 / 4096 ~ log10 2), then corrected. */
inline int dec_digits(u64 n)
{
	const int bits = 64 - __builtin_clzll(n);
	const int d = (bits * 1233) >> 12;
	return d + (n >= pow10_table[d]);
}

/* Digit count of n > 0 in base 8, 10 or 16. */
inline int digit_count(u64 n, unsigned int base)
{
	if (base == 10)
		return dec_digits(n);
	const int bits = 64 - __builtin_clzll(n);
	return base == 16 ? (bits + 3) >> 2 : (bits + 2) / 3;
}

/* The two digits of r < 100 just before p. */
inline char *put_pair_before(char *p, unsigned int r)
{
	p -= 2;
	__builtin_memcpy(p, decpair_fwd.d[r], 2);
	return p;
}

/* The decimal digits of n just before p, most significant first; the count is known to the caller. */
inline void put_dec_before(char *p, u64 n)
{
	while (n >= 100000000) {
		const u64 q = div1e8(n);
		unsigned int r = (unsigned int)(n - q * 100000000);
		for (int k = 0; k < 4; k++) {
			const unsigned int q2 = div100(r);
			p = put_pair_before(p, r - 100 * q2);
			r = q2;
		}
		n = q;
	}
	unsigned int r = (unsigned int)n;
	while (r >= 100) {
		const unsigned int q = div100(r);
		p = put_pair_before(p, r - 100 * q);
		r = q;
	}
	if (r >= 10)
		put_pair_before(p, r);
	else
		p[-1] = (char)('0' + r);
}

/*
 * Copies a run of literal text that fits: up to 16 bytes as two
 * overlapping words (or single bytes), which reads nothing outside the run.
 */
inline void copy_short(char *dst, const char *src, size_t len)
{
	if (len >= 8) {
		if (len > 16) {
			memcpy(dst, src, len);
			return;
		}
		u64 a, b;
		__builtin_memcpy(&a, src, 8);
		__builtin_memcpy(&b, src + len - 8, 8);
		__builtin_memcpy(dst, &a, 8);
		__builtin_memcpy(dst + len - 8, &b, 8);
	} else if (len >= 4) {
		u32 a, b;
		__builtin_memcpy(&a, src, 4);
		__builtin_memcpy(&b, src + len - 4, 4);
		__builtin_memcpy(dst, &a, 4);
		__builtin_memcpy(dst + len - 4, &b, 4);
	} else if (len) {
		const char a = src[0], b = src[len >> 1], c = src[len - 1];
		dst[0] = a;
		dst[len >> 1] = b;
		dst[len - 1] = c;
	}
}

/*
 * The 16 hex digits of n, most significant first, computed a word at a
 * time: each half's nibbles are spread one to a byte, the bytes put in
 * reading order, and each nibble turned into its character at once ('A'
 * is 7 past '9' + 1; locase 0x20 turns the letters to lower case and
 * leaves the digits alone).
 */
inline void hex16(char *out, u64 n, char locase)
{
	constexpr u64 ones = 0x0101010101010101ULL;
	const u64 lower = (u64)(unsigned char)locase * ones;
	for (int half = 0; half < 2; half++) {
		u64 v = half ? (u32)n : n >> 32;
		v = (v | (v << 16)) & 0x0000ffff0000ffffULL;
		v = (v | (v << 8)) & 0x00ff00ff00ff00ffULL;
		v = (v | (v << 4)) & 0x0f0f0f0f0f0f0f0fULL;
		v = __builtin_bswap64(v);
		const u64 letters = ((v + 6 * ones) >> 4) & ones;
		v += '0' * ones + 7 * letters;
		v |= lower;
		__builtin_memcpy(out + 8 * half, &v, 8);
	}
}

/*
 * The lowest n digits of num in base 16 just before p, leading zeros
 * included; n is at most 16. Past a few digits the word-wise conversion
 * of all 16 is cheaper than one digit at a time.
 */
inline void put_hex_before(char *p, u64 num, int n, char locase)
{
	if (n <= 4) {
		for (; n > 0; n--) {
			*--p = (char)(hex_asc_upper[num & 15] | locase);
			num >>= 4;
		}
		return;
	}
	char t[16];
	hex16(t, num, locase);
	copy_short(p - n, t + 16 - n, (size_t)n);
}

/*
 * The n digits of num (n its digit count) in base 8, 10 or 16 just before
 * p; locase turns hex letters to lower case.
 */
inline void put_digits_before(char *p, unsigned long long num, int n, unsigned int base, char locase)
{
	if (num < base) {
		p[-1] = (char)(hex_asc_upper[num] | locase);
	} else if (base == 10) {
		put_dec_before(p, num);
	} else if (base == 16) {
		put_hex_before(p, num, n, locase);
	} else {
		do {
			*--p = (char)('0' + (num & 7));
			num >>= 3;
		} while (num);
	}
}

} // namespace

extern "C" {

char *put_dec_trunc8(char *buf, unsigned int r)
{
	while (r >= 100) {
		unsigned int q = div100(r);
		buf = put_pair(buf, r - 100 * q);
		r = q;
	}
	if (r < 10) {
		*buf++ = (char)('0' + r);
		return buf;
	}
	return put_pair(buf, r);
}

char *put_dec_full8(char *buf, unsigned int r)
{
	for (int i = 0; i < 3; i++) {
		unsigned int q = div100(r);
		buf = put_pair(buf, r - 100 * q);
		r = q;
	}
	return put_pair(buf, r);
}

char *put_dec(char *buf, unsigned long long n)
{
	/* Lower groups of exactly 8 digits; at most two of them before the top group. */
	for (int i = 0; i < 2 && n >= 100000000; i++) {
		u64 q = div1e8(n);
		buf = put_dec_full8(buf, (unsigned int)(n - q * 100000000));
		n = q;
	}
	return put_dec_trunc8(buf, (unsigned int)n);
}

int num_to_str(char *buf, int size, unsigned long long num)
{
	char tmp[sizeof(num) * 3];
	int len = (int)(put_dec(tmp, num) - tmp);

	if (len > size)
		return 0;
	for (int i = 0; i < len; i++)
		buf[i] = tmp[len - i - 1];
	return len;
}

} /* extern "C" */

/*
 * The spec as one word: the type in bits 0-7, the width in 8-31, the flags
 * in 32-39, the base in 40-47 and the precision in 48-63.
 */
inline u64 spec_word(const struct printf_spec &spec)
{
	u64 w;
	__builtin_memcpy(&w, &spec, sizeof(w));
	return w;
}

static_assert(__builtin_bit_cast(u64, (printf_spec{ .type = 0x12, .field_width = -2, .flags = 0x34,
						   .base = 0x56, .precision = 0x789a })) ==
		      0x789a5634fffffe12ULL,
	      "printf_spec is packed in this order");

/* The integer emitter; the format loop takes it inline, everyone else through number(). */
static __always_inline char *number_inline(char *buf, char *end, unsigned long long num, struct printf_spec spec)
{
	char tmp[3 * sizeof(num)]; /* 22 octal digits at most */
	char sign = 0;
	const char locase = (char)(spec.flags & SPEC_LOWER);

	/*
	 * No flags besides case and sign, no width and no precision (both
	 * negative): a minus at most, then the digits. Tested on the spec as
	 * one word: the sign bits of width and precision and the other flags.
	 */
	constexpr u64 plain_mask = 1ULL << 31 | 1ULL << 63 | (u64)(0xff & ~(SPEC_LOWER | SPEC_SIGNED)) << 32;
	if ((spec_word(spec) & plain_mask) == (1ULL << 31 | 1ULL << 63)) {
		const bool neg = (spec.flags & SPEC_SIGNED) && (long long)num < 0;
		const unsigned long long mag = neg ? 0 - num : num;
		const int n = mag < spec.base ? 1 : digit_count(mag, spec.base);
		if (likely(buf <= end && end - buf >= n + neg)) {
			if (neg)
				*buf++ = '-';
			put_digits_before(buf + n, mag, n, spec.base, locase);
			return buf + n;
		}
	}

	const bool is_zero = num == 0;
	const bool need_pfx = (spec.flags & SPEC_ALT) && spec.base != 10;
	int field_width = spec.field_width;
	int precision = spec.precision;
	int i = 0;

	if (spec.flags & SPEC_LEFT)
		spec.flags &= ~SPEC_ZEROPAD;

	if (spec.flags & SPEC_SIGNED) {
		if ((long long)num < 0) {
			sign = '-';
			num = 0 - num;
			field_width--;
		} else if (spec.flags & SPEC_PLUS) {
			sign = '+';
			field_width--;
		} else if (spec.flags & SPEC_SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		if (spec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	/* The digits are written straight into place once the count is known. */
	i = num < spec.base ? 1 : digit_count(num, spec.base);

	if (i > precision)
		precision = i;
	field_width -= precision;

	/*
	 * Room for the whole field (the usual case): write it without testing
	 * the end at every character.
	 */
	const int pad = field_width > 0 ? field_width : 0;
	const long total = pad + (sign != 0) + (need_pfx ? (spec.base == 16 ? 2 : !is_zero) : 0) + precision;
	if (likely(buf <= end && end - buf >= total)) {
		if (!(spec.flags & (SPEC_ZEROPAD | SPEC_LEFT)))
			for (int n = pad; n > 0; n--)
				*buf++ = ' ';
		if (sign)
			*buf++ = sign;
		if (need_pfx) {
			if (spec.base == 16 || !is_zero)
				*buf++ = '0';
			if (spec.base == 16)
				*buf++ = (char)('X' | locase);
		}
		/* The zeros of the padding and of the precision, then the digits. */
		int zeros = precision - i;
		if (!(spec.flags & SPEC_LEFT) && (spec.flags & SPEC_ZEROPAD))
			zeros += pad;
		if (spec.base == 16 && zeros + i <= 16) {
			/* The digits of a 16-digit conversion come with their leading zeros. */
			put_hex_before(buf + zeros + i, num, zeros + i, locase);
			buf += zeros + i;
		} else {
			for (int n = zeros; n > 0; n--)
				*buf++ = '0';
			put_digits_before(buf + i, num, i, spec.base, locase);
			buf += i;
		}
		if (spec.flags & SPEC_LEFT)
			for (int n = pad; n > 0; n--)
				*buf++ = ' ';
		return buf;
	}

	auto emit = [&](char c) {
		if (buf < end)
			*buf = c;
		++buf;
	};

	if (!(spec.flags & (SPEC_ZEROPAD | SPEC_LEFT)))
		while (--field_width >= 0)
			emit(' ');
	if (sign)
		emit(sign);
	if (need_pfx) {
		if (spec.base == 16 || !is_zero)
			emit('0');
		if (spec.base == 16)
			emit((char)('X' | locase));
	}
	if (!(spec.flags & SPEC_LEFT)) {
		/* SPEC_ZEROPAD is '0' - ' ', so this picks the padding character. */
		const char pad = (char)(' ' + (spec.flags & SPEC_ZEROPAD));
		while (--field_width >= 0)
			emit(pad);
	}
	while (i <= --precision)
		emit('0');
	put_digits_before(tmp + i, num, i, spec.base, locase);
	for (int k = 0; k < i; k++)
		emit(tmp[k]);
	while (--field_width >= 0)
		emit(' ');
	return buf;
}

extern "C" {

char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec)
{
	return number_inline(buf, end, num, spec);
}

char *special_hex_number(char *buf, char *end, unsigned long long num)
{
	struct printf_spec spec = {};

	spec.type = FORMAT_TYPE_PTR;
	spec.field_width = 2 + 2 * sizeof(num); /* "0x" and 16 digits */
	spec.flags = SPEC_ALT | SPEC_LOWER | SPEC_ZEROPAD;
	spec.base = 16;
	spec.precision = -1;
	return number(buf, end, num, spec);
}

} /* extern "C" */

/* Moves the len bytes at buf right by spaces and blanks the gap, all within end. */
static void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
	if (buf >= end)
		return;

	size_t size = end - buf;
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		if (len > size - spaces)
			len = (unsigned int)(size - spaces);
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

extern "C" {

char *widen_string(char *buf, int n, char *end, struct printf_spec spec)
{
	if (likely(n >= spec.field_width))
		return buf;

	unsigned int spaces = (unsigned int)(spec.field_width - n);
	if (!(spec.flags & SPEC_LEFT)) {
		move_right(buf - n, end, (unsigned int)n, spaces);
		return buf + spaces;
	}
	while (spaces--) {
		if (buf < end)
			*buf = ' ';
		++buf;
	}
	return buf;
}

char *string(char *buf, char *end, const char *s, struct printf_spec spec)
{
	int len = 0;
	size_t lim = (size_t)(long)spec.precision; /* -1: no limit */

	/* Neither a NULL-ish nor an error pointer is worth a fault in a message. */
	if ((unsigned long)s < PAGE_SIZE || IS_ERR_VALUE(s))
		s = "(null)";

	while (lim--) {
		char c = *s++;
		if (!c)
			break;
		if (buf < end)
			*buf = c;
		++buf;
		++len;
	}
	return widen_string(buf, len, end, spec);
}

} /* extern "C" */

static char *plain_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	spec.flags |= SPEC_LOWER;
	spec.base = 16;
	if (spec.field_width == -1) {
		spec.field_width = 2 * sizeof(ptr);
		spec.flags |= SPEC_ZEROPAD;
	}
	return number(buf, end, (unsigned long)ptr, spec);
}

/*
 * The symbol forms, through the symbol service: 'B' a back-trace entry,
 * 'f'/'s' the name alone, 'F'/'S' the name with offset and size.
 */
static char *symbol_string(char *buf, char *end, void *ptr, struct printf_spec spec, char which)
{
	char sym[KSYM_SYMBOL_LEN];
	unsigned long value = (unsigned long)ptr;

	if (which == 'B')
		sprint_backtrace(sym, value);
	else if (which == 'f' || which == 's')
		sprint_symbol_no_offset(sym, value);
	else
		sprint_symbol(sym, value);
	return string(buf, end, sym, spec);
}

extern "C" int kptr_restrict;
constinit int kptr_restrict = 0;

namespace {

/* Pointer values this small are NULL plus a field offset, never a real object. */
inline bool zero_or_null_ptr(const void *p)
{
	return (unsigned long)p <= 16;
}

inline void emit(char *&buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	++buf;
}

inline char *hex_byte_pack(char *p, u8 byte, bool upper = false)
{
	const char *digits = upper ? hex_asc_upper : hex_asc;
	*p++ = digits[byte >> 4];
	*p++ = digits[byte & 0xf];
	return p;
}

char *null_string(char *buf, char *end, struct printf_spec spec)
{
	return string(buf, end, "(null)", spec);
}

struct printf_spec make_spec(unsigned int base, int width, unsigned int flags, int precision = -1)
{
	struct printf_spec spec = {};

	spec.type = FORMAT_TYPE_PTR;
	spec.base = base;
	spec.field_width = width;
	spec.flags = flags;
	spec.precision = precision;
	return spec;
}

char *resource_string(char *buf, char *end, const struct resource *res, struct printf_spec spec,
		      const char *fmt)
{
	const struct printf_spec io_spec = make_spec(16, 6, SPEC_ALT | SPEC_LOWER | SPEC_ZEROPAD);
	const struct printf_spec mem_spec = make_spec(16, 10, SPEC_ALT | SPEC_LOWER | SPEC_ZEROPAD);
	const struct printf_spec bus_spec = make_spec(16, 2, SPEC_LOWER | SPEC_ZEROPAD);
	const struct printf_spec dec_spec = make_spec(10, 0, 0);
	const struct printf_spec str_spec = make_spec(10, -1, SPEC_LEFT, 10);
	const struct printf_spec flag_spec = make_spec(16, 0, SPEC_ALT | SPEC_LOWER);
	/* Longest: "[mem 0x" 16 digits "-0x" 16 digits " 64bit pref window disabled]". */
	char sym[75];
	char *p = sym;
	char *pend = sym + sizeof(sym);
	bool decode = fmt[0] == 'R';
	const struct printf_spec *specp;

	*p++ = '[';
	if (res->flags & IORESOURCE_IO) {
		p = string(p, pend, "io  ", str_spec);
		specp = &io_spec;
	} else if (res->flags & IORESOURCE_MEM) {
		p = string(p, pend, "mem ", str_spec);
		specp = &mem_spec;
	} else if (res->flags & IORESOURCE_IRQ) {
		p = string(p, pend, "irq ", str_spec);
		specp = &dec_spec;
	} else if (res->flags & IORESOURCE_DMA) {
		p = string(p, pend, "dma ", str_spec);
		specp = &dec_spec;
	} else if (res->flags & IORESOURCE_BUS) {
		p = string(p, pend, "bus ", str_spec);
		specp = &bus_spec;
	} else {
		p = string(p, pend, "??? ", str_spec);
		specp = &mem_spec;
		decode = false;
	}
	if (decode && (res->flags & IORESOURCE_UNSET)) {
		p = string(p, pend, "size ", str_spec);
		p = number(p, pend, resource_size(res), *specp);
	} else {
		p = number(p, pend, res->start, *specp);
		if (res->start != res->end) {
			*p++ = '-';
			p = number(p, pend, res->end, *specp);
		}
	}
	if (decode) {
		if (res->flags & IORESOURCE_MEM_64)
			p = string(p, pend, " 64bit", str_spec);
		if (res->flags & IORESOURCE_PREFETCH)
			p = string(p, pend, " pref", str_spec);
		if (res->flags & IORESOURCE_WINDOW)
			p = string(p, pend, " window", str_spec);
		if (res->flags & IORESOURCE_DISABLED)
			p = string(p, pend, " disabled", str_spec);
	} else {
		p = string(p, pend, " flags ", str_spec);
		p = number(p, pend, res->flags, flag_spec);
	}
	*p++ = ']';
	*p = '\0';
	return string(buf, end, sym, spec);
}

char *hex_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	/* The width is the byte count here, never padding. */
	if (spec.field_width == 0)
		return buf;
	if (zero_or_null_ptr(addr))
		return null_string(buf, end, spec);

	char separator;
	switch (fmt[1]) {
	case 'C': separator = ':'; break;
	case 'D': separator = '-'; break;
	case 'N': separator = 0; break;
	default: separator = ' '; break;
	}

	int len = spec.field_width > 0 ? min(spec.field_width, 64) : 1;
	for (int i = 0; i < len; i++) {
		emit(buf, end, hex_asc[addr[i] >> 4]);
		emit(buf, end, hex_asc[addr[i] & 0xf]);
		if (separator && i != len - 1)
			emit(buf, end, separator);
	}
	return buf;
}

char *mac_address_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
			 const char *fmt)
{
	char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
	char *p = mac_addr;
	char separator = ':';
	bool reversed = false;

	switch (fmt[1]) {
	case 'F':
		separator = '-';
		break;
	case 'R':
		reversed = true;
		break;
	default:
		break;
	}
	for (int i = 0; i < 6; i++) {
		p = hex_byte_pack(p, addr[reversed ? 5 - i : i]);
		if (fmt[0] == 'M' && i != 5)
			*p++ = separator;
	}
	*p = '\0';
	return string(buf, end, mac_addr, spec);
}

/* fmt: "I4" or "i4" and an optional byte-order letter. */
char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
	const bool leading_zeros = fmt[0] == 'i';
	int index = 0;
	int step = 1;

	switch (fmt[2]) {
	case 'h': /* host order, which is little-endian here */
	case 'l':
		index = 3;
		step = -1;
		break;
	default:
		break;
	}
	for (int i = 0; i < 4; i++) {
		char temp[4];
		int digits = (int)(put_dec_trunc8(temp, addr[index]) - temp);

		if (leading_zeros) {
			if (digits < 3)
				*p++ = '0';
			if (digits < 2)
				*p++ = '0';
		}
		while (digits--)
			*p++ = temp[digits];
		if (i < 3)
			*p++ = '.';
		index += step;
	}
	*p = '\0';
	return p;
}

inline unsigned int ip6_group(const u8 *addr, int i)
{
	return (unsigned int)addr[2 * i] << 8 | addr[2 * i + 1];
}

char *ip6_compressed_string(char *p, const u8 *addr)
{
	static const u8 zeros10[10] = {};
	const bool v4mapped = !memcmp(addr, zeros10, 10) && addr[10] == 0xff && addr[11] == 0xff;
	const bool isatap = (addr[8] | 0x02) == 0x02 && addr[9] == 0 && addr[10] == 0x5e &&
			    addr[11] == 0xfe;
	const bool use_ipv4 = v4mapped || isatap;
	const int range = use_ipv4 ? 6 : 8;
	int zerolength[8] = {};
	int longest = 1;
	int colonpos = -1;

	for (int i = 0; i < range; i++)
		for (int j = i; j < range && ip6_group(addr, j) == 0; j++)
			zerolength[i]++;
	/* Strictly longer only, so the first of equal runs wins; a single zero stays. */
	for (int i = 0; i < range; i++) {
		if (zerolength[i] > longest) {
			longest = zerolength[i];
			colonpos = i;
		}
	}

	bool needcolon = false;
	for (int i = 0; i < range; i++) {
		if (i == colonpos) {
			if (needcolon || i == 0)
				*p++ = ':';
			*p++ = ':';
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon)
			*p++ = ':';
		const u8 hi = addr[2 * i];
		const u8 lo = addr[2 * i + 1];
		if (hi) {
			if (hi > 0x0f)
				p = hex_byte_pack(p, hi);
			else
				*p++ = hex_asc[hi];
			p = hex_byte_pack(p, lo);
		} else if (lo > 0x0f) {
			p = hex_byte_pack(p, lo);
		} else {
			*p++ = hex_asc[lo];
		}
		needcolon = true;
	}
	if (use_ipv4) {
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, addr + 12, "I4");
	}
	*p = '\0';
	return p;
}

char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, addr[2 * i]);
		p = hex_byte_pack(p, addr[2 * i + 1]);
		if (fmt[0] == 'I' && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
		      const char *fmt)
{
	char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];

	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed_string(ip6_addr, addr);
	else
		ip6_string(ip6_addr, addr, fmt);
	return string(buf, end, ip6_addr, spec);
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
		      const char *fmt)
{
	char ip4_addr[sizeof("255.255.255.255")];

	ip4_string(ip4_addr, addr, fmt);
	return string(buf, end, ip4_addr, spec);
}

/* The socket-address layouts of the user ABI: family first, port in network order. */
struct sockaddr_in_layout {
	u16 family;
	u8 port[2];
	u8 addr[4];
};

struct sockaddr_in6_layout {
	u16 family;
	u8 port[2];
	u8 flowinfo[4];
	u8 addr[16];
	u32 scope_id;
};

constexpr u16 SOCK_FAMILY_INET = 2;
constexpr u16 SOCK_FAMILY_INET6 = 10;

/* Ends the text at p, or at the last byte when p ran past the end. */
inline void terminate(char *p, char *pend)
{
	if (p < pend)
		*p = '\0';
	else
		pend[-1] = '\0';
}

inline u32 be_bytes(const u8 *p, int n)
{
	u32 v = 0;
	for (int i = 0; i < n; i++)
		v = v << 8 | p[i];
	return v;
}

char *ip6_addr_string_sa(char *buf, char *end, const sockaddr_in6_layout *sa,
			 struct printf_spec spec, const char *fmt)
{
	bool have_p = false, have_s = false, have_f = false, have_c = false;
	char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") +
		      sizeof(":12345") + sizeof("/123456789") + sizeof("%1234567890")];
	char *p = ip6_addr;
	char *pend = ip6_addr + sizeof(ip6_addr);
	char fmt6[2] = {fmt[0], '6'};

	fmt += 2; /* past "IS" */
	while (isalpha(*fmt)) {
		switch (*fmt++) {
		case 'p': have_p = true; break;
		case 'f': have_f = true; break;
		case 's': have_s = true; break;
		case 'c': have_c = true; break;
		default: break;
		}
	}

	if (have_p || have_s || have_f)
		*p++ = '[';
	if (fmt6[0] == 'I' && have_c)
		p = ip6_compressed_string(p, sa->addr);
	else
		p = ip6_string(p, sa->addr, fmt6);
	if (have_p || have_s || have_f)
		*p++ = ']';

	/*
	 * The numbers take the directive's width, which the caller chooses:
	 * everything from here on is bounded, and a text that does not fit
	 * is cut rather than written past the buffer.
	 */
	if (have_p) {
		emit(p, pend, ':');
		p = number(p, pend, be_bytes(sa->port, 2), spec);
	}
	if (have_f) {
		emit(p, pend, '/');
		p = number(p, pend, be_bytes(sa->flowinfo, 4) & 0x0fffffff, spec);
	}
	if (have_s) {
		emit(p, pend, '%');
		p = number(p, pend, sa->scope_id, spec);
	}
	terminate(p, pend);
	return string(buf, end, ip6_addr, spec);
}

char *ip4_addr_string_sa(char *buf, char *end, const sockaddr_in_layout *sa,
			 struct printf_spec spec, const char *fmt)
{
	bool have_p = false;
	char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345")];
	char *p = ip4_addr;
	char *pend = ip4_addr + sizeof(ip4_addr);
	char fmt4[3] = {fmt[0], '4', 0};

	fmt += 2; /* past "IS" */
	while (isalpha(*fmt)) {
		switch (*fmt++) {
		case 'p':
			have_p = true;
			break;
		case 'h':
		case 'l':
		case 'n':
		case 'b':
			fmt4[2] = fmt[-1];
			break;
		default:
			break;
		}
	}
	p = ip4_string(ip4_addr, sa->addr, fmt4);
	/* Bounded as for IPv6: the port takes the caller's width. */
	if (have_p) {
		emit(p, pend, ':');
		p = number(p, pend, be_bytes(sa->port, 2), spec);
	}
	terminate(p, pend);
	return string(buf, end, ip4_addr, spec);
}

char *ip_addr_string(char *buf, char *end, const void *ptr, struct printf_spec spec,
		     const char *fmt)
{
	switch (fmt[1]) {
	case '6':
		return ip6_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
	case '4':
		return ip4_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'S': {
		u16 family;
		memcpy(&family, ptr, sizeof(family));
		if (family == SOCK_FAMILY_INET)
			return ip4_addr_string_sa(buf, end, (const sockaddr_in_layout *)ptr, spec, fmt);
		if (family == SOCK_FAMILY_INET6)
			return ip6_addr_string_sa(buf, end, (const sockaddr_in6_layout *)ptr, spec, fmt);
		return string(buf, end, "(invalid address)", spec);
	}
	}
	return plain_pointer(buf, end, ptr, spec);
}

char *escaped_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
		     const char *fmt)
{
	unsigned int flags = 0;

	if (spec.field_width == 0)
		return buf;
	if (zero_or_null_ptr(addr))
		return null_string(buf, end, spec);

	for (int count = 1;; count++) {
		switch (fmt[count]) {
		case 'a': flags |= ESC_CLASS_ANY; continue;
		case 'c': flags |= ESC_CLASS_SPECIAL; continue;
		case 'h': flags |= ESC_CLASS_HEX; continue;
		case 'n': flags |= ESC_CLASS_NUL; continue;
		case 'o': flags |= ESC_CLASS_OCTAL; continue;
		case 'p': flags |= ESC_CLASS_NONPRINT; continue;
		case 's': flags |= ESC_CLASS_SPACE; continue;
		default: break;
		}
		break;
	}
	if (!flags)
		flags = ESC_CLASS_ANY_NP;

	size_t len = spec.field_width < 0 ? 1 : (size_t)spec.field_width;
	size_t room = buf < end ? (size_t)(end - buf) : 0;
	return buf + string_escape_mem((const char *)addr, len, buf < end ? buf : nullptr, room,
				       flags, nullptr);
}

char *uuid_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	char uuid[UUID_STRING_LEN + 1];
	char *p = uuid;
	const u8 *index = uuid_be_index;
	bool uc = false;

	switch (fmt[1]) {
	case 'L':
		uc = true;
		[[fallthrough]];
	case 'l':
		index = uuid_le_index;
		break;
	case 'B':
		uc = true;
		break;
	default:
		break;
	}
	for (int i = 0; i < 16; i++) {
		p = hex_byte_pack(p, addr[index[i]], uc);
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	*p = '\0';
	return string(buf, end, uuid, spec);
}

char *va_format_string(char *buf, char *end, const struct va_format *vaf)
{
	va_list va;

	va_copy(va, *vaf->va);
	buf += vsnprintf(buf, buf < end ? (size_t)(end - buf) : 0, vaf->fmt, va);
	va_end(va);
	return buf;
}

char *restricted_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	switch (kptr_restrict) {
	case 0:
		break;
	case 1: {
		/*
		 * Whoever reads the text later is unknown in interrupt context,
		 * so the current task's rights say nothing about the reader.
		 */
		if (in_irq() || in_serving_softirq() || in_nmi()) {
			if (spec.field_width == -1)
				spec.field_width = 2 * sizeof(ptr);
			return string(buf, end, "pK-error", spec);
		}
		/*
		 * A set-ID program holds its rights on someone else's behalf:
		 * it must not hand the addresses on to its unprivileged caller.
		 * The check leaves no audit record, as printing is no use of a
		 * privilege.
		 */
		const struct cred *cred = current_cred();
		if (!has_capability_noaudit(current, CAP_SYSLOG) ||
		    !uid_eq(cred->euid, cred->uid) || !gid_eq(cred->egid, cred->gid))
			ptr = nullptr;
		break;
	}
	default:
		ptr = nullptr;
		break;
	}
	return plain_pointer(buf, end, ptr, spec);
}

constexpr int BITS_PER_ULONG = 8 * sizeof(unsigned long);

inline bool bitmap_bit(const unsigned long *bitmap, int bit)
{
	return (bitmap[bit / BITS_PER_ULONG] >> (bit % BITS_PER_ULONG)) & 1;
}

/* The next set bit at or after bit, or nr_bits when there is none. */
int next_set_bit(const unsigned long *bitmap, int nr_bits, int bit)
{
	while (bit < nr_bits && !bitmap_bit(bitmap, bit))
		bit++;
	return bit;
}

char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, struct printf_spec spec)
{
	const int CHUNKSZ = 32;
	const int nr_bits = max_t(int, spec.field_width, 0);
	int chunksz = nr_bits & (CHUNKSZ - 1);
	bool first = true;

	if (chunksz == 0)
		chunksz = CHUNKSZ;

	spec.flags = SPEC_ZEROPAD | SPEC_LOWER;
	spec.base = 16;
	spec.precision = -1;
	for (int i = roundup(nr_bits, CHUNKSZ) - CHUNKSZ; i >= 0; i -= CHUNKSZ) {
		unsigned long long chunkmask = (1ULL << chunksz) - 1;
		unsigned long long val =
			(bitmap[i / BITS_PER_ULONG] >> (i % BITS_PER_ULONG)) & chunkmask;

		if (!first)
			emit(buf, end, ',');
		first = false;
		spec.field_width = DIV_ROUND_UP(chunksz, 4);
		buf = number(buf, end, val, spec);
		chunksz = CHUNKSZ;
	}
	return buf;
}

char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap,
			 struct printf_spec spec)
{
	const int nr_bits = max_t(int, spec.field_width, 0);
	struct printf_spec dec = {};
	bool first = true;

	dec.type = FORMAT_TYPE_INT;
	dec.field_width = -1;
	dec.base = 10;
	dec.precision = -1;

	int cur = next_set_bit(bitmap, nr_bits, 0);
	int rbot = cur;
	while (cur < nr_bits) {
		int rtop = cur;
		cur = next_set_bit(bitmap, nr_bits, cur + 1);
		if (cur < nr_bits && cur <= rtop + 1)
			continue;
		if (!first)
			emit(buf, end, ',');
		first = false;
		buf = number(buf, end, (unsigned int)rbot, dec);
		if (rbot < rtop) {
			emit(buf, end, '-');
			buf = number(buf, end, (unsigned int)rtop, dec);
		}
		rbot = cur;
	}
	return buf;
}

} /* namespace */

namespace {

/*
 * The last 1..4 components of a dentry's path. Each parent and name
 * pointer is read once, under RCU, so a concurrent rename yields the names
 * of some consistent past state instead of a torn chain.
 */
char *dentry_name(char *buf, char *end, const struct dentry *d, struct printf_spec spec,
		  const char *fmt)
{
	const char *names[4];
	int depth = 1;
	int count = 0;

	if (fmt[1] >= '2' && fmt[1] <= '4')
		depth = fmt[1] - '0';

	rcu_read_lock();
	while (count < depth) {
		const struct dentry *parent = READ_ONCE(d->d_parent);
		const char *name = (const char *)READ_ONCE(d->d_name.name);

		if (parent != d) {
			names[count++] = name;
			d = parent;
			continue;
		}
		/* A root further up gives the leading "/", not its own name. */
		names[count] = count ? "" : name;
		count++;
		break;
	}

	int n = 0;
	for (int i = count - 1; i >= 0 && n != spec.precision; i--) {
		for (const char *s = names[i]; *s && n != spec.precision; s++, n++)
			emit(buf, end, *s);
		if (i > 0 && n != spec.precision) {
			emit(buf, end, '/');
			n++;
		}
	}
	rcu_read_unlock();
	return widen_string(buf, n, end, spec);
}

/* "sda", "sda1", "nvme0n1p2": the width and flags apply to name and number each. */
char *bdev_name(char *buf, char *end, const struct block_device *bdev, struct printf_spec spec)
{
	const struct gendisk *disk = bdev->bd_disk;
	int partno = bdev->bd_part->partno;

	buf = string(buf, end, disk->disk_name, spec);
	if (partno) {
		size_t len = strnlen(disk->disk_name, DISK_NAME_LEN);

		if (len && isdigit(disk->disk_name[len - 1]))
			emit(buf, end, 'p');
		buf = number(buf, end, (unsigned int)partno, spec);
	}
	return buf;
}

char *clock_string(char *buf, char *end, struct clk *clk, struct printf_spec spec,
		   const char *fmt)
{
	if (fmt[1] == 'r')
		return number(buf, end, clk_get_rate(clk), spec);
	return string(buf, end, __clk_get_name(clk), spec);
}

char *format_flags(char *buf, char *end, unsigned long flags,
		   const struct trace_print_flags *names)
{
	const struct printf_spec str_spec = make_spec(10, -1, 0);
	const struct printf_spec hex_spec = make_spec(16, -1, SPEC_ALT | SPEC_LOWER);

	for (; flags && names->name; names++) {
		unsigned long mask = names->mask;

		if ((flags & mask) != mask)
			continue;
		buf = string(buf, end, names->name, str_spec);
		flags &= ~mask;
		if (flags)
			emit(buf, end, '|');
	}
	/* Bits no entry names come last, as a number. */
	if (flags)
		buf = number(buf, end, flags, hex_spec);
	return buf;
}

char *flags_string(char *buf, char *end, const void *flags_ptr, const char *fmt)
{
	unsigned long flags;
	const struct trace_print_flags *names;

	switch (fmt[1]) {
	case 'p':
		flags = *(const unsigned long *)flags_ptr & ((1UL << NR_PAGEFLAGS) - 1);
		names = pageflag_names;
		break;
	case 'v':
		flags = *(const unsigned long *)flags_ptr;
		names = vmaflag_names;
		break;
	case 'g':
		flags = *(const gfp_t *)flags_ptr;
		names = gfpflag_names;
		break;
	default:
		WARN_ONCE(1, "Unsupported flags modifier: %c\n", fmt[1]);
		return buf;
	}
	return format_flags(buf, end, flags, names);
}

} /* namespace */

/*
 * The extensions that follow pointers into file, block and clock objects.
 * An error pointer in their place (a failed lookup passed on unchecked)
 * prints like NULL instead of faulting inside the log call.
 */
static bool follows_object_pointers(char c)
{
	return c == 'd' || c == 'D' || c == 'g' || c == 'C';
}

extern "C" char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec)
{
	if ((!ptr && *fmt != 'K') || (IS_ERR(ptr) && follows_object_pointers(*fmt))) {
		/* Lines up with the 16 digits a real pointer would take. */
		if (spec.field_width == -1)
			spec.field_width = 2 * sizeof(ptr);
		return null_string(buf, end, spec);
	}

	switch (*fmt) {
	case 'F':
	case 'f':
	case 'S':
	case 's':
	case 'B':
		return symbol_string(buf, end, ptr, spec, *fmt);
	case 'R':
	case 'r':
		return resource_string(buf, end, (const struct resource *)ptr, spec, fmt);
	case 'h':
		return hex_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'M':
	case 'm':
		return mac_address_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'I':
	case 'i':
		return ip_addr_string(buf, end, ptr, spec, fmt);
	case 'E':
		return escaped_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'U':
		return uuid_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'V':
		return va_format_string(buf, end, (const struct va_format *)ptr);
	case 'K':
		return restricted_pointer(buf, end, ptr, spec);
	case 'N':
		if (fmt[1] == 'F')
			return special_hex_number(buf, end, *(const u64 *)ptr);
		return special_hex_number(buf, end, (unsigned long)ptr);
	case 'a':
		return special_hex_number(buf, end, *(const u64 *)ptr);
	case 'G':
		return flags_string(buf, end, ptr, fmt);
	case 'b':
		if (fmt[1] == 'l')
			return bitmap_list_string(buf, end, (const unsigned long *)ptr, spec);
		return bitmap_string(buf, end, (const unsigned long *)ptr, spec);
	case 'd':
		return dentry_name(buf, end, (const struct dentry *)ptr, spec, fmt);
	case 'D':
		return dentry_name(buf, end, ((const struct file *)ptr)->f_path.dentry, spec, fmt);
	case 'g':
		return bdev_name(buf, end, (const struct block_device *)ptr, spec);
	case 'C':
		return clock_string(buf, end, (struct clk *)ptr, spec, fmt);
	}
	return plain_pointer(buf, end, ptr, spec);
}

static int skip_atoi(const char **s)
{
	/* Unsigned, so an absurdly long digit string wraps instead of overflowing. */
	unsigned int i = 0;

	do {
		i = i * 10 + (unsigned int)(*((*s)++) - '0');
	} while (isdigit(**s));
	return (int)i;
}

namespace {

/*
 * The directives written most: a conversion letter right after the "%",
 * perhaps after "l", "ll" or "z". Their whole decoded form, by length
 * modifier and letter; a zero type sends the directive through the full
 * decoder.
 */
enum { QUAL_NONE, QUAL_L, QUAL_LL, QUAL_Z, NR_QUAL_CLASSES };

struct SimpleSpecs {
	struct printf_spec s[NR_QUAL_CLASSES][128];
};

constexpr struct printf_spec simple_spec(unsigned int type, unsigned int flags, unsigned int base)
{
	struct printf_spec spec{};
	spec.type = type & 0xff;
	spec.field_width = -1;
	spec.flags = flags & 0xff;
	spec.base = base & 0xff;
	spec.precision = -1;
	return spec;
}

constexpr SimpleSpecs make_simple_specs()
{
	SimpleSpecs t{};
	constexpr unsigned int int_type[NR_QUAL_CLASSES] = {FORMAT_TYPE_UINT, FORMAT_TYPE_ULONG, FORMAT_TYPE_LONG_LONG,
							     FORMAT_TYPE_SIZE_T};
	for (int q = 0; q < NR_QUAL_CLASSES; q++) {
		/* The signed variants follow the unsigned ones, except for the 64-bit and size types. */
		const unsigned int sgn = (q == QUAL_NONE || q == QUAL_L) ? 1 : 0;
		t.s[q]['u'] = simple_spec(int_type[q], 0, 10);
		t.s[q]['d'] = simple_spec(int_type[q] + sgn, SPEC_SIGNED, 10);
		t.s[q]['i'] = simple_spec(int_type[q] + sgn, SPEC_SIGNED, 10);
		t.s[q]['o'] = simple_spec(int_type[q], 0, 8);
		t.s[q]['x'] = simple_spec(int_type[q], SPEC_LOWER, 16);
		t.s[q]['X'] = simple_spec(int_type[q], 0, 16);
	}
	t.s[QUAL_NONE]['c'] = simple_spec(FORMAT_TYPE_CHAR, 0, 10);
	t.s[QUAL_NONE]['s'] = simple_spec(FORMAT_TYPE_STR, 0, 10);
	t.s[QUAL_NONE]['p'] = simple_spec(FORMAT_TYPE_PTR, 0, 10);
	t.s[QUAL_NONE]['%'] = simple_spec(FORMAT_TYPE_PERCENT_CHAR, 0, 10);
	return t;
}

constexpr SimpleSpecs simple_specs = make_simple_specs();

inline bool is_flag_char(char c)
{
	return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

/* No flag, width digit or length letter is a conversion: a conversion right after "%" is decoded by one lookup. */
constexpr bool prefix_chars_decode_as_none()
{
	for (const char *c = "0123456789-lz"; *c; c++)
		if (simple_specs.s[QUAL_NONE][(unsigned char)*c].type != FORMAT_TYPE_NONE)
			return false;
	return true;
}
static_assert(prefix_chars_decode_as_none());

/*
 * The length of a simple directive at fmt (its "%" included) with its
 * spec, or 0 when it is not one: at most one "0" or "-" flag and a width
 * of up to two digits may come before the length modifier.
 */
__always_inline int simple_decode(const char *fmt, struct printf_spec *spec)
{
	int q = QUAL_NONE, at = 1, width = -1;
	unsigned int flags = 0;

	/* The commonest directive: the conversion right after the "%". */
	const unsigned char c1 = (unsigned char)fmt[1];
	if (c1 < 128 && simple_specs.s[QUAL_NONE][c1].type != FORMAT_TYPE_NONE) {
		__builtin_memcpy(spec, &simple_specs.s[QUAL_NONE][c1], sizeof(*spec));
		return 2;
	}

	if (fmt[1] == '0' || fmt[1] == '-') {
		flags = fmt[1] == '0' ? SPEC_ZEROPAD : SPEC_LEFT;
		at = 2;
		if (is_flag_char(fmt[2]))
			return 0;
	}
	if (isdigit(fmt[at])) {
		width = fmt[at++] - '0';
		if (isdigit(fmt[at]))
			width = width * 10 + (fmt[at++] - '0');
		if (isdigit(fmt[at]))
			return 0;
	}
	if (fmt[at] == 'l') {
		q = fmt[at + 1] == 'l' ? QUAL_LL : QUAL_L;
		at += q == QUAL_LL ? 2 : 1;
	} else if (fmt[at] == 'z') {
		q = QUAL_Z;
		at++;
	}
	const unsigned char c = (unsigned char)fmt[at];
	if (c >= 128 || simple_specs.s[q][c].type == FORMAT_TYPE_NONE)
		return 0;
	if (!flags && width < 0) {
		/* As one word: member-wise, the packed fields would be taken apart and put together again. */
		__builtin_memcpy(spec, &simple_specs.s[q][c], sizeof(*spec));
		return at + 1;
	}
	struct printf_spec found = simple_specs.s[q][c];
	found.flags |= flags;
	found.field_width = width;
	*spec = found;
	return at + 1;
}

} // namespace

extern "C" int format_decode(const char *fmt, struct printf_spec *spec)
{
	const char *start = fmt;
	char qualifier;

	/* Resuming after a "*" width argument the caller has stored. */
	if (spec->type == FORMAT_TYPE_WIDTH) {
		if (spec->field_width < 0) {
			spec->field_width = -spec->field_width;
			spec->flags |= SPEC_LEFT;
		}
		spec->type = FORMAT_TYPE_NONE;
		goto precision;
	}

	/* Resuming after a ".*" precision argument. */
	if (spec->type == FORMAT_TYPE_PRECISION) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->type = FORMAT_TYPE_NONE;
		goto qualifier;
	}

	spec->type = FORMAT_TYPE_NONE;
	for (; *fmt; ++fmt)
		if (*fmt == '%')
			break;
	/* A literal run, or the end of the string. */
	if (fmt != start || !*fmt)
		return (int)(fmt - start);

	if (int n = simple_decode(fmt, spec))
		return n;

	spec->flags = 0;
	/*
	 * A letter from 'c' on right after the "%" is a length or a
	 * conversion: no flags, width or precision follow (those characters
	 * all come before 'c'). The common directives skip their parsing.
	 */
	if ((unsigned char)fmt[1] >= 'c') {
		++fmt;
		spec->field_width = -1;
		spec->precision = -1;
		goto qualifier;
	}
	for (;;) {
		++fmt; /* the "%" first, then each flag */
		switch (*fmt) {
		case '-': spec->flags |= SPEC_LEFT; continue;
		case '+': spec->flags |= SPEC_PLUS; continue;
		case ' ': spec->flags |= SPEC_SPACE; continue;
		case '#': spec->flags |= SPEC_ALT; continue;
		case '0': spec->flags |= SPEC_ZEROPAD; continue;
		}
		break;
	}

	spec->field_width = -1;
	if (isdigit(*fmt)) {
		spec->field_width = skip_atoi(&fmt);
	} else if (*fmt == '*') {
		spec->type = FORMAT_TYPE_WIDTH;
		return (int)(++fmt - start);
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			spec->precision = skip_atoi(&fmt);
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->type = FORMAT_TYPE_PRECISION;
			return (int)(++fmt - start);
		}
	}

qualifier:
	qualifier = 0;
	if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't') {
		qualifier = *fmt++;
		if (qualifier == *fmt) {
			if (qualifier == 'l') {
				qualifier = 'L';
				++fmt;
			} else if (qualifier == 'h') {
				qualifier = 'H';
				++fmt;
			}
		}
	}

	spec->base = 10;
	switch (*fmt) {
	case 'c':
		spec->type = FORMAT_TYPE_CHAR;
		return (int)(++fmt - start);
	case 's':
		spec->type = FORMAT_TYPE_STR;
		return (int)(++fmt - start);
	case 'p':
		spec->type = FORMAT_TYPE_PTR;
		return (int)(++fmt - start);
	case '%':
		spec->type = FORMAT_TYPE_PERCENT_CHAR;
		return (int)(++fmt - start);
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= SPEC_LOWER;
		[[fallthrough]];
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= SPEC_SIGNED;
		break;
	case 'u':
		break;
	default:
		/* "%n" included: nothing here ever writes through an argument. */
		WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
		spec->type = FORMAT_TYPE_INVALID;
		return (int)(fmt - start);
	}

	const unsigned int is_signed = spec->flags & SPEC_SIGNED;
	switch (qualifier) {
	case 'L': spec->type = FORMAT_TYPE_LONG_LONG; break;
	case 'l': spec->type = FORMAT_TYPE_ULONG + is_signed; break;
	case 'z':
	case 'Z': spec->type = FORMAT_TYPE_SIZE_T; break;
	case 't': spec->type = FORMAT_TYPE_PTRDIFF; break;
	case 'H': spec->type = FORMAT_TYPE_UBYTE + is_signed; break;
	case 'h': spec->type = FORMAT_TYPE_USHORT + is_signed; break;
	default:  spec->type = FORMAT_TYPE_UINT + is_signed; break;
	}
	return (int)(++fmt - start);
}

static void set_field_width(struct printf_spec *spec, int width)
{
	/*
	 * -2^23 would fit the field but not its negation, which the decoder
	 * applies to a negative width: treat it as out of range too.
	 */
	spec->field_width = width;
	if (WARN_ONCE(width < -FIELD_WIDTH_MAX || width > FIELD_WIDTH_MAX,
		      "field width %d too large", width))
		spec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

static void set_precision(struct printf_spec *spec, int prec)
{
	spec->precision = prec;
	if (WARN_ONCE(spec->precision != prec, "precision %d too large", prec))
		spec->precision = clamp(prec, 0, PRECISION_MAX);
}

/* Integer arguments are widened to 64 bits by their decoded type. */
static unsigned long long widen_num(unsigned long long v, unsigned int type)
{
	switch (type) {
	case FORMAT_TYPE_UBYTE:  return (u8)v;
	case FORMAT_TYPE_BYTE:   return (unsigned long long)(long long)(s8)v;
	case FORMAT_TYPE_USHORT: return (u16)v;
	case FORMAT_TYPE_SHORT:  return (unsigned long long)(long long)(s16)v;
	case FORMAT_TYPE_UINT:   return (u32)v;
	case FORMAT_TYPE_INT:    return (unsigned long long)(long long)(s32)v;
	default:                 return v;
	}
}

namespace {

/* Arguments straight from the caller's variable-argument list. */
class VaArgs {
public:
	explicit VaArgs(va_list args) { va_copy(ap_, args); }
	~VaArgs() { va_end(ap_); }
	VaArgs(const VaArgs &) = delete;
	VaArgs &operator=(const VaArgs &) = delete;

	int next_int() { return va_arg(ap_, int); }
	unsigned char next_char() { return (unsigned char)va_arg(ap_, int); }
	const char *next_str() { return va_arg(ap_, const char *); }
	void *next_ptr() { return va_arg(ap_, void *); }

	unsigned long long next_num(unsigned int type)
	{
		switch (type) {
		case FORMAT_TYPE_LONG_LONG: return va_arg(ap_, long long);
		case FORMAT_TYPE_ULONG:     return va_arg(ap_, unsigned long);
		case FORMAT_TYPE_LONG:      return va_arg(ap_, long);
		case FORMAT_TYPE_SIZE_T:    return va_arg(ap_, size_t);
		case FORMAT_TYPE_PTRDIFF:   return va_arg(ap_, ptrdiff_t);
		case FORMAT_TYPE_UINT:      return va_arg(ap_, unsigned int);
		default:                    return widen_num((unsigned long long)va_arg(ap_, int), type);
		}
	}

private:
	va_list ap_;
};

/*
 * Arguments from a record of vbin_printf: each at the next position aligned
 * to its size (4 for 64-bit values, stored as two words, low word first);
 * strings in place, NUL included.
 */
class BinArgs {
public:
	explicit BinArgs(const u32 *bin) : pos_(reinterpret_cast<const char *>(bin)) {}

	int next_int() { return (int)get<u32>(); }
	unsigned char next_char() { return get<u8>(); }
	void *next_ptr() { return (void *)(uintptr_t)get64(); }

	const char *next_str()
	{
		const char *s = pos_;
		pos_ += strlen(s) + 1;
		return s;
	}

	unsigned long long next_num(unsigned int type)
	{
		switch (type) {
		case FORMAT_TYPE_UBYTE:
		case FORMAT_TYPE_BYTE:   return widen_num(get<u8>(), type);
		case FORMAT_TYPE_USHORT:
		case FORMAT_TYPE_SHORT:  return widen_num(get<u16>(), type);
		case FORMAT_TYPE_UINT:
		case FORMAT_TYPE_INT:    return widen_num(get<u32>(), type);
		default:                 return get64();
		}
	}

private:
	void align(uintptr_t a) { pos_ = reinterpret_cast<const char *>(ALIGN((uintptr_t)pos_, a)); }

	template <typename T>
	T get()
	{
		T v;
		align(sizeof(T));
		__builtin_memcpy(&v, pos_, sizeof(T));
		pos_ += sizeof(T);
		return v;
	}

	u64 get64()
	{
		u32 lo = get<u32>();
		u32 hi = get<u32>();
		return (u64)hi << 32 | lo;
	}

	const char *pos_;
};

} // namespace

/*
 * The first "%" or NUL at or after p, eight characters at a time. Words
 * never reach into another page, so reading the bytes around the string is
 * harmless (the address checker of the host builds is told so): the first
 * word is read from p itself when it ends in p's page, else from the
 * aligned word holding p with the bytes before p made to match nothing;
 * the words after it are aligned (bytes read twice were no match). In the
 * flag word the lowest flagged byte is exact.
 */
__attribute__((no_sanitize("address"))) static inline const char *literal_end(const char *p)
{
	constexpr u64 ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
	constexpr u64 percents = 0x2525252525252525ULL;
	const char *a = p;
	u64 w;

	if (likely(((uintptr_t)p & (PAGE_SIZE - 1)) <= PAGE_SIZE - 8)) {
		__builtin_memcpy(&w, a, 8);
	} else {
		a = (const char *)((uintptr_t)p & ~(uintptr_t)7);
		__builtin_memcpy(&w, a, 8);
		w |= (1ULL << (8 * ((uintptr_t)p & 7))) - 1;
	}
	for (;;) {
		const u64 x = w ^ percents;
		const u64 hit = ((w - ones) & ~w & highs) | ((x - ones) & ~x & highs);
		if (hit)
			return a + ((size_t)__builtin_ctzll(hit) >> 3);
		a = (const char *)(((uintptr_t)a + 8) & ~(uintptr_t)7);
		__builtin_memcpy(&w, a, 8);
	}
}

/* The driver loop, common to vsnprintf and bstr_printf. */
template <typename Args>
static int format_output(char *buf, size_t size, const char *fmt, Args &args)
{
	struct printf_spec spec = {};
	char *str = buf;
	uintptr_t end_addr = (uintptr_t)buf + size;

	/* An area reaching past the top of the address space ends at its last byte. */
	if (end_addr < (uintptr_t)buf) {
		end_addr = ~(uintptr_t)0;
		size = end_addr - (uintptr_t)buf;
	}
	char *const end = reinterpret_cast<char *>(end_addr);

	auto emit = [&](char c) {
		if (str < end)
			*str = c;
		++str;
	};

	bool stop = false;
	while (*fmt && !stop) {
		/*
		 * A run of literal text is copied here rather than measured by
		 * the decoder first: most of a format is literal text.
		 */
		if (*fmt != '%') {
			const char *run = fmt;
			fmt = literal_end(fmt);
			size_t len = (size_t)(fmt - run);
			if (likely(str <= end && (size_t)(end - str) >= len)) {
				copy_short(str, run, len);
			} else if (str < end) {
				memcpy(str, run, (size_t)(end - str));
			}
			str += len;
			continue;
		}

		const char *old_fmt = fmt;
		int read = simple_decode(fmt, &spec);
		if (!read) {
			read = format_decode(fmt, &spec);
			/* A "*" width or precision: take its argument, then decode the rest of the directive. */
			while (spec.type == FORMAT_TYPE_WIDTH || spec.type == FORMAT_TYPE_PRECISION) {
				if (spec.type == FORMAT_TYPE_WIDTH)
					set_field_width(&spec, args.next_int());
				else
					set_precision(&spec, args.next_int());
				if (!fmt[read])
					break;
				read += format_decode(fmt + read, &spec);
			}
		}

		fmt += read;

		/* Numbers, the commonest directives, are told apart first. */
		static_assert(FORMAT_TYPE_LONG_LONG > FORMAT_TYPE_INVALID && FORMAT_TYPE_PTRDIFF == FORMAT_TYPE_LONG_LONG + 10);
		if (spec.type >= FORMAT_TYPE_LONG_LONG) {
			str = number_inline(str, end, args.next_num(spec.type), spec);
			continue;
		}
		switch (spec.type) {
		case FORMAT_TYPE_NONE: {
			if (str < end) {
				size_t copy = (size_t)read;
				if (copy > (size_t)(end - str))
					copy = end - str;
				memcpy(str, old_fmt, copy);
			}
			str += read;
			break;
		}

		case FORMAT_TYPE_WIDTH:
		case FORMAT_TYPE_PRECISION:
			/* The format ended right after a "*": its argument is taken, nothing follows. */
			break;

		case FORMAT_TYPE_CHAR: {
			int pad = spec.field_width;
			if (!(spec.flags & SPEC_LEFT))
				while (--pad > 0)
					emit(' ');
			emit((char)args.next_char());
			while (--pad > 0)
				emit(' ');
			break;
		}

		case FORMAT_TYPE_STR: {
			const char *s = args.next_str();
			/* No width or precision, and a pointer worth following: copy up to the NUL. */
			if (spec.field_width < 0 && spec.precision < 0 && (unsigned long)s >= PAGE_SIZE &&
			    !IS_ERR_VALUE(s)) {
				for (; *s; s++)
					emit(*s);
				break;
			}
			str = string(str, end, s, spec);
			break;
		}

		case FORMAT_TYPE_PTR:
			str = pointer(fmt, str, end, args.next_ptr(), spec);
			while (isalnum(*fmt))
				fmt++;
			break;

		case FORMAT_TYPE_PERCENT_CHAR:
			emit('%');
			break;

		default:
			/* Invalid: the rest of the format and its arguments are not trusted. */
			stop = true;
			break;
		}
	}

	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return (int)(str - buf);
}

extern "C" {

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (WARN_ON_ONCE_NOTRAP(size > INT_MAX))
		return 0;

	VaArgs va(args);
	return format_output(buf, size, fmt, va);
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i = vsnprintf(buf, size, fmt, args);

	if ((size_t)i < size)
		return i;
	if (size != 0)
		return (int)(size - 1);
	return 0;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}
EXPORT_SYMBOL(snprintf);

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return i;
}

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	struct printf_spec spec = {};
	char *const base = reinterpret_cast<char *>(bin_buf);
	const size_t cap = size <= SIZE_MAX / sizeof(u32) ? size * sizeof(u32) : SIZE_MAX;
	size_t pos = 0;

	/* Stores only what fits entirely; the position always advances. */
	auto save = [&](const void *v, size_t n, size_t align) {
		pos = ALIGN(pos, align);
		if (pos <= cap && n <= cap - pos)
			memcpy(base + pos, v, n);
		pos += n;
	};
	auto save64 = [&](u64 v) {
		const u32 words[2] = { (u32)v, (u32)(v >> 32) };
		save(words, sizeof(words), sizeof(u32));
	};

	while (*fmt) {
		int read = format_decode(fmt, &spec);

		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE:
		case FORMAT_TYPE_PERCENT_CHAR:
			break;

		case FORMAT_TYPE_INVALID:
			goto out;

		case FORMAT_TYPE_WIDTH:
		case FORMAT_TYPE_PRECISION: {
			int v = va_arg(args, int);
			save(&v, sizeof(v), sizeof(v));
			break;
		}

		case FORMAT_TYPE_CHAR: {
			u8 c = (u8)va_arg(args, int);
			save(&c, 1, 1);
			break;
		}

		case FORMAT_TYPE_STR: {
			const char *s = va_arg(args, const char *);
			/* Recorded as bstr_printf would show it, never dereferenced if bad. */
			if ((unsigned long)s < PAGE_SIZE || IS_ERR_VALUE(s))
				s = "(null)";
			save(s, strlen(s) + 1, 1);
			break;
		}

		case FORMAT_TYPE_PTR:
			/* Only the value: the pointed-to data must still be valid when rendered. */
			save64((uintptr_t)va_arg(args, void *));
			while (isalnum(*fmt))
				fmt++;
			break;

		case FORMAT_TYPE_UBYTE:
		case FORMAT_TYPE_BYTE: {
			u8 v = (u8)va_arg(args, int);
			save(&v, sizeof(v), sizeof(v));
			break;
		}

		case FORMAT_TYPE_USHORT:
		case FORMAT_TYPE_SHORT: {
			u16 v = (u16)va_arg(args, int);
			save(&v, sizeof(v), sizeof(v));
			break;
		}

		case FORMAT_TYPE_LONG_LONG:
			save64((u64)va_arg(args, long long));
			break;
		case FORMAT_TYPE_ULONG:
		case FORMAT_TYPE_LONG:
			save64((u64)va_arg(args, unsigned long));
			break;
		case FORMAT_TYPE_SIZE_T:
			save64((u64)va_arg(args, size_t));
			break;
		case FORMAT_TYPE_PTRDIFF:
			save64((u64)va_arg(args, ptrdiff_t));
			break;

		default: {
			u32 v = va_arg(args, unsigned int);
			save(&v, sizeof(v), sizeof(v));
			break;
		}
		}
	}
out:
	return (int)(ALIGN(pos, sizeof(u32)) / sizeof(u32));
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return ret;
}

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	if (WARN_ON_ONCE_NOTRAP(size > INT_MAX))
		return 0;

	BinArgs bin(bin_buf);
	return format_output(buf, size, fmt, bin);
}

} /* extern "C" */
EXPORT_SYMBOL(sprintf);
