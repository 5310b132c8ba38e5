/*
 * The format engine: printf-style formatting for every message, /proc and
 * /sys text and object name in the kernel.
 *
 * It runs in every context up to NMI, so it allocates nothing, takes no
 * lock and keeps all its state on the caller's stack. The only shared state
 * are the one-time warning flags, read and set without synchronisation: two
 * processors racing on one site may both warn, which is harmless.
 */
#include <varno/kernel.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/ctype.h>
#include <varno/bug.h>
#include <varno/err.h>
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

char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec)
{
	char tmp[3 * sizeof(num)];
	char sign = 0;
	const char locase = (char)(spec.flags & SPEC_LOWER);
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

	/* Digits, least significant first. */
	if (num < spec.base) {
		tmp[i++] = (char)(hex_asc_upper[num] | locase);
	} else if (spec.base != 10) {
		const unsigned int mask = spec.base - 1;
		const unsigned int shift = spec.base == 16 ? 4 : 3;
		do {
			tmp[i++] = (char)(hex_asc_upper[num & mask] | locase);
			num >>= shift;
		} while (num);
	} else {
		i = (int)(put_dec(tmp, num) - tmp);
	}

	if (i > precision)
		precision = i;
	field_width -= precision;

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
	while (--i >= 0)
		emit(tmp[i]);
	while (--field_width >= 0)
		emit(' ');
	return buf;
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
 * STAND-IN for the symbol service (sprint_symbol, sprint_symbol_no_offset,
 * sprint_backtrace): there is no kernel symbol table yet, so every symbol
 * form prints the address as "0x" and 16 hex digits. Once the service
 * exists this becomes: 'B' sprint_backtrace, 'f'/'s' sprint_symbol_no_offset,
 * 'F'/'S' sprint_symbol, into a buffer of the service's maximum text length.
 */
static char *symbol_string(char *buf, char *end, void *ptr, struct printf_spec spec, char which)
{
	char sym[2 + 2 * sizeof(ptr) + 1];
	char *e = special_hex_number(sym, sym + sizeof(sym), (unsigned long)ptr);

	*e = '\0';
	return string(buf, end, sym, spec);
}

extern "C" char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec)
{
	if (!ptr && *fmt != 'K') {
		/* Lines up with the 16 digits a real pointer would take. */
		if (spec.field_width == -1)
			spec.field_width = 2 * sizeof(ptr);
		return string(buf, end, "(null)", spec);
	}

	switch (*fmt) {
	case 'F':
	case 'f':
	case 'S':
	case 's':
	case 'B':
		return symbol_string(buf, end, ptr, spec, *fmt);
	}
	/*
	 * STAND-IN: the other extensions (resources, addresses, buffers,
	 * nested formats, ...) are not built yet and print the plain pointer,
	 * as an unknown extension letter does.
	 */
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

	spec->flags = 0;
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
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &spec);

		fmt += read;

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
			set_field_width(&spec, args.next_int());
			break;

		case FORMAT_TYPE_PRECISION:
			set_precision(&spec, args.next_int());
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

		case FORMAT_TYPE_STR:
			str = string(str, end, args.next_str(), spec);
			break;

		case FORMAT_TYPE_PTR:
			str = pointer(fmt, str, end, args.next_ptr(), spec);
			while (isalnum(*fmt))
				fmt++;
			break;

		case FORMAT_TYPE_PERCENT_CHAR:
			emit('%');
			break;

		case FORMAT_TYPE_INVALID:
			/* The rest of the format and its arguments are not trusted. */
			stop = true;
			break;

		default:
			str = number(str, end, args.next_num(spec.type), spec);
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
