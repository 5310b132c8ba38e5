/*
 * The two text forms of a bitmap: hex words ("80,00000001") and range
 * lists ("0-3,8", "0-15:2/4"). Parsers read from kernel strings or, a byte
 * at a time with a fault check, from user memory.
 */
#include <varno/bitmap.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/hexdump.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

constexpr unsigned int CHUNK_BITS = 32;
constexpr unsigned long PAGE_SIZE = 4096;

/* The whole user range lies below the task's address limit and does not wrap. */
bool user_range_ok(const char __user *ubuf, unsigned int ulen)
{
	return access_ok(VERIFY_READ, ubuf, ulen);
}

/* One byte, checked against the limit on its own as well; a fault gives -EFAULT. */
int read_user_byte(char *c, const char __user *p)
{
	return get_user(*c, p) ? -EFAULT : 0;
}

/* One input character; is_user reads go through the fault check. */
int next_char(char *c, const char *buf, bool is_user)
{
	if (is_user)
		return read_user_byte(c, buf);
	*c = *buf;
	return 0;
}

/*
 * The next character that is not a blank into *c: 1, 0 at the end of the
 * input, or a fault. Blanks after a digit (after_digit) set *in_space: they
 * can only end a number early.
 */
int next_nonblank(char *c, const char **buf, unsigned int *buflen, bool is_user, bool after_digit,
		  bool *in_space)
{
	while (*buflen) {
		const int err = next_char(c, (*buf)++, is_user);
		if (err)
			return err;
		(*buflen)--;
		if (!isspace(*c))
			return 1;
		if (after_digit)
			*in_space = true;
	}
	return 0;
}

} // namespace

extern "C" {

int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp, int nmaskbits)
{
	char c = 0;
	int nchunks = 0, nbits = 0, totaldigits = 0;

	bitmap_zero(maskp, (unsigned int)nmaskbits);
	do {
		u32 chunk = 0;
		int ndigits = 0;
		bool in_space = false;
		int got;

		while ((got = next_nonblank(&c, &buf, &buflen, is_user, totaldigits, &in_space)) > 0) {
			/* Digits, then blanks, then more text: "1 2" is not a number. */
			if (totaldigits && c && in_space)
				return -EINVAL;
			if (c == '\0' || c == ',')
				break;
			if (!isxdigit(c))
				return -EINVAL;
			if (chunk & 0xf0000000U)
				return -EOVERFLOW;
			chunk = (chunk << 4) | (u32)hex_digit_value(c);
			ndigits++;
			totaldigits++;
		}
		if (got < 0)
			return got;
		if (ndigits == 0)
			return -EINVAL;
		/* Leading zero groups carry no bits. */
		if (nchunks == 0 && chunk == 0)
			continue;

		__bitmap_shift_left(maskp, maskp, CHUNK_BITS, (unsigned int)nmaskbits);
		*maskp |= chunk;
		nchunks++;
		nbits += (nchunks == 1) ? fls(chunk) : (int)CHUNK_BITS;
		if (nbits > nmaskbits)
			return -EOVERFLOW;
	} while (buflen && c == ',');
	return 0;
}

int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	if (!user_range_ok(ubuf, ulen))
		return -EFAULT;
	return __bitmap_parse((const char *)ubuf, ulen, 1, maskp, nmaskbits);
}

int __bitmap_parselist(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp, int nmaskbits)
{
	char c = 0;
	/* The group sizes belong to the whole parse, not to one region. */
	u32 used_size = 0, group_size = 0;

	bitmap_zero(maskp, (unsigned int)nmaskbits);
	do {
		u32 num = 0, a = 0, b = 0, saved_a = 0, saved_b = 0;
		bool exp_digit = true, in_range = false, in_space = false, grouped = false;
		bool end_missing = false;
		int totaldigits = 0;
		int got;

		while ((got = next_nonblank(&c, &buf, &buflen, is_user, totaldigits, &in_space)) > 0) {
			if (totaldigits && c && c != ',' && in_space)
				return -EINVAL;
			if (c == '\0' || c == ',')
				break;

			if (c == '-') {
				if (exp_digit || in_range)
					return -EINVAL;
				in_range = true;
				end_missing = true;
				num = 0;
				exp_digit = true;
				continue;
			}
			if (c == ':') {
				saved_a = a;
				saved_b = in_range ? b : a;
				grouped = true;
				num = 0;
				exp_digit = true;
				continue;
			}
			if (c == '/') {
				used_size = num;
				num = 0;
				exp_digit = true;
				continue;
			}
			if (!isdigit(c))
				return -EINVAL;

			/*
			 * 32-bit numbers: one past 2^32 - 1 stays at 2^32 - 1, beyond
			 * every map, so "4294967296" is refused as out of range and
			 * never wraps round to a small bit number such as 0.
			 */
			const u64 next = (u64)num * 10 + (u64)(c - '0');
			num = next > 0xffffffffU ? 0xffffffffU : (u32)next;
			if (!grouped) {
				if (in_range) {
					b = num;
					end_missing = false;
				} else {
					a = num;
				}
			}
			exp_digit = false;
			totaldigits++;
		}
		if (got < 0)
			return got;
		if (!totaldigits)
			continue;

		if (grouped) {
			group_size = num;
			a = saved_a;
			b = saved_b;
		} else if (!in_range) {
			b = a;
		}
		if (end_missing)
			return -EINVAL;
		if (a > b)
			return -EINVAL;
		if (group_size < used_size)
			return -EINVAL;
		if (b >= (u32)nmaskbits)
			return -ERANGE;

		u32 pos = 1;
		for (u32 bit = a;; bit++) {
			if (!grouped || pos <= used_size)
				set_bit((long)bit, maskp);
			if (bit == b)
				break;
			pos = (pos + 1 > group_size) ? 1 : pos + 1;
		}
	} while (buflen && c == ',');
	return 0;
}

int bitmap_parselist(const char *bp, unsigned long *maskp, int nmaskbits)
{
	const char *nl = strchrnul(bp, '\n');

	return __bitmap_parselist(bp, (unsigned int)(nl - bp), 0, maskp, nmaskbits);
}

int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	if (!user_range_ok(ubuf, ulen))
		return -EFAULT;
	return __bitmap_parselist((const char *)ubuf, ulen, 1, maskp, nmaskbits);
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	const long room = (long)(PAGE_SIZE - ((unsigned long)buf & (PAGE_SIZE - 1)));

	if (room < 2)
		return 0;
	return list ? scnprintf(buf, (size_t)room, "%*pbl\n", nmaskbits, maskp)
		    : scnprintf(buf, (size_t)room, "%*pb\n", nmaskbits, maskp);
}

} // extern "C"
