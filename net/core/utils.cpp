/*
 * Small services of the core network code: the shared limit on network log
 * messages, textual IPv4 and IPv6 addresses to binary, and keeping a
 * packet's checksum true while one field of it is rewritten.
 */
#include <varno/net_utils.h>
#include <varno/skbuff.h>
#include <varno/ratelimit.h>
#include <varno/hexdump.h>
#include <varno/string.h>
#include <varno/export.h>

/* Ten messages per five seconds; tuned by the message_cost and message_burst sysctls. */
DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

int net_ratelimit(void)
{
	return ___ratelimit(&net_ratelimit_state, "net_ratelimit");
}
EXPORT_SYMBOL(net_ratelimit);

__be32 in_aton(const char *str)
{
	unsigned int l = 0;

	for (int i = 0; i < 4; i++) {
		l <<= 8;
		if (*str != '\0') {
			unsigned int val = 0;

			while (*str != '\0' && *str != '.' && *str != '\n') {
				val *= 10;
				val += (unsigned int)(*str - '0');
				str++;
			}
			l |= val;
			if (*str != '\0')
				str++;
		}
	}
	return (__be32)__builtin_bswap32(l);
}
EXPORT_SYMBOL(in_aton);

/* Character classes of the address parsers; a hexadecimal digit carries its value in the low bits. */
#define IN6PTON_XDIGIT     0x00010000
#define IN6PTON_DIGIT      0x00020000
#define IN6PTON_COLON_MASK 0x00700000
#define IN6PTON_COLON_1    0x00100000 /* a single colon */
#define IN6PTON_COLON_2    0x00200000 /* the second colon of "::" */
#define IN6PTON_COLON_1_2  0x00400000 /* either */
#define IN6PTON_DOT        0x00800000
#define IN6PTON_DELIM      0x10000000
#define IN6PTON_NULL       0x20000000 /* nothing may come first or last */
#define IN6PTON_UNKNOWN    0x40000000

static int xdigit2bin(char c, int delim)
{
	int val;

	if (c == delim || c == '\0')
		return IN6PTON_DELIM;
	if (c == ':')
		return IN6PTON_COLON_MASK;
	if (c == '.')
		return IN6PTON_DOT;
	val = hex_to_bin(c);
	if (val >= 0)
		return val | IN6PTON_XDIGIT | (val < 10 ? IN6PTON_DIGIT : 0);
	if (delim == -1)
		return IN6PTON_DELIM;
	return IN6PTON_UNKNOWN;
}

/* The class of the character at s; past the text's length it reads as the zero byte. */
static int class_at(const char *s, int srclen, int delim)
{
	return xdigit2bin(srclen > 0 ? *s : '\0', delim);
}

int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	const char *s = src;
	u8 dbuf[4];
	int octets = 0, val = 0, ret = 0;
	bool digits = false;

	if (srclen < 0)
		srclen = (int)strlen(src);
	for (;; s++, srclen--) {
		int c = class_at(s, srclen, delim);

		if (!(c & (IN6PTON_DIGIT | IN6PTON_DOT | IN6PTON_DELIM | IN6PTON_COLON_MASK)))
			goto out;
		if (c & (IN6PTON_DOT | IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
			if (!digits)
				goto out;
			dbuf[octets++] = (u8)val;
			val = 0;
			digits = false;
			if (c & (IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
				if (octets != 4)
					goto out;
				break;
			}
			if (octets >= 4)
				goto out;
			continue;
		}
		val = val * 10 + (c & 0xff);
		digits = true;
		if (val > 255)
			goto out;
	}
	ret = 1;
	memcpy(dst, dbuf, sizeof(dbuf));
out:
	if (end)
		*end = s;
	return ret;
}
EXPORT_SYMBOL(in4_pton);

int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	const char *s = src, *tok = nullptr;
	u8 dbuf[16];
	u8 *d = dbuf, *dc = nullptr; /* dc: where the "::" gap is */
	u8 *const dend = dbuf + sizeof(dbuf);
	int state = IN6PTON_COLON_1_2 | IN6PTON_XDIGIT | IN6PTON_NULL;
	int ret = 0, w = 0, i;

	memset(dbuf, 0, sizeof(dbuf));
	if (srclen < 0)
		srclen = (int)strlen(src);

	for (;; s++, srclen--) {
		int c = class_at(s, srclen, delim);

		if (!(c & state))
			goto out;
		if (c & (IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
			/* A 16-bit word ends, unless nothing was allowed to come before. */
			if (!(state & IN6PTON_NULL)) {
				*d++ = (u8)(w >> 8);
				*d++ = (u8)w;
			}
			w = 0;
			if (c & IN6PTON_DELIM)
				break;
			switch (state & IN6PTON_COLON_MASK) {
			case IN6PTON_COLON_2:
				dc = d;
				state = IN6PTON_XDIGIT | IN6PTON_DELIM;
				if (dc >= dend)
					state |= IN6PTON_NULL;
				break;
			case IN6PTON_COLON_1 | IN6PTON_COLON_1_2:
				state = IN6PTON_XDIGIT | IN6PTON_COLON_2;
				break;
			case IN6PTON_COLON_1:
				state = IN6PTON_XDIGIT;
				break;
			case IN6PTON_COLON_1_2:
				state = IN6PTON_COLON_2;
				break;
			default:
				state = 0;
			}
			tok = s + 1;
		} else if (c & IN6PTON_DOT) {
			/* A trailing dotted IPv4 part: parsed from the start of its token. */
			const char *t = tok ? tok : src;

			ret = in4_pton(t, srclen + (int)(s - t), d, delim, &s);
			if (ret > 0) {
				d += 4;
				break;
			}
			goto out;
		} else {
			w = (w << 4) | (0xff & c);
			state = IN6PTON_COLON_1 | IN6PTON_DELIM;
			/* A fifth digit only after a leading zero. */
			if (!(w & 0xf000))
				state |= IN6PTON_XDIGIT;
			if (!dc && d + 2 < dend) {
				state |= IN6PTON_COLON_1_2;
				state &= ~IN6PTON_DELIM;
			}
			if (d + 2 >= dend)
				state &= ~(IN6PTON_COLON_1 | IN6PTON_COLON_1_2);
		}
		if ((dc && d + 4 < dend) || d + 4 == dend)
			state |= IN6PTON_DOT;
		if (d >= dend)
			state &= ~(IN6PTON_XDIGIT | IN6PTON_COLON_MASK);
	}

	/* The words after the gap go to the end; the gap is zeros. */
	i = 15;
	d--;
	if (dc) {
		while (d >= dc)
			dst[i--] = *d--;
		while (i >= dc - dbuf)
			dst[i--] = 0;
		while (i >= 0)
			dst[i--] = *d--;
	} else {
		memcpy(dst, dbuf, sizeof(dbuf));
	}
	ret = 1;
out:
	if (end)
		*end = s;
	return ret;
}
EXPORT_SYMBOL(in6_pton);

/* ---- incremental checksum updates ---- */

static inline __wsum csum_unfold(__sum16 n)
{
	return (__wsum)n;
}

void inet_proto_csum_replace_by_diff(__sum16 *sum, struct sk_buff *skb, __wsum diff, bool pseudohdr)
{
	if (skb->ip_summed != CHECKSUM_PARTIAL) {
		*sum = csum_fold(csum_add(diff, ~csum_unfold(*sum)));
		if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
			skb->csum = ~csum_add(diff, ~skb->csum);
	} else if (pseudohdr) {
		/* The field holds the pseudo-header sum the device completes. */
		*sum = (__sum16)~csum_fold(csum_add(diff, csum_unfold(*sum)));
	}
}
EXPORT_SYMBOL(inet_proto_csum_replace_by_diff);

void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, __be32 from, __be32 to, bool pseudohdr)
{
	__be32 diff[] = { ~from, to };

	inet_proto_csum_replace_by_diff(sum, skb, csum_partial(diff, sizeof(diff), 0), pseudohdr);
}
EXPORT_SYMBOL(inet_proto_csum_replace4);

void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const __be32 *from, const __be32 *to,
			       bool pseudohdr)
{
	__be32 diff[] = { ~from[0], ~from[1], ~from[2], ~from[3], to[0], to[1], to[2], to[3] };

	inet_proto_csum_replace_by_diff(sum, skb, csum_partial(diff, sizeof(diff), 0), pseudohdr);
}
EXPORT_SYMBOL(inet_proto_csum_replace16);
