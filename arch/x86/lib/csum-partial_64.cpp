/*
 * The Internet checksum of a buffer: summed as little-endian 16-bit words,
 * which gives the checksum in memory byte order.
 */
#include <asm/checksum_64.h>
#include <varno/export.h>

typedef u64 __attribute__((__may_alias__)) csum_u64;
typedef u32 __attribute__((__may_alias__)) csum_u32;
typedef u16 __attribute__((__may_alias__)) csum_u16;

static inline unsigned short from32to16(unsigned int a)
{
	unsigned short b = (unsigned short)(a >> 16);

	asm("addw %w2, %w0\n\t"
	    "adcw $0, %w0"
	    : "=r"(b)
	    : "0"(b), "r"(a));
	return b;
}

/* 64-bit add with the carry folded back in (ones'-complement addition). */
static inline u64 add64_carry(u64 a, u64 b)
{
	u64 r = a + b;

	return r + (r < b);
}

static unsigned int do_csum(const unsigned char *buff, unsigned int len)
{
	unsigned int odd;
	u64 result = 0;

	if (!len)
		return 0;
	odd = 1 & (unsigned long)buff;
	if (odd) {
		result = (u64)*buff << 8;
		len--;
		buff++;
	}
	if (len >= 2) {
		if (2 & (unsigned long)buff) {
			result += *(const csum_u16 *)buff;
			len -= 2;
			buff += 2;
		}
		if (len >= 4) {
			unsigned int count;
			u64 sum = 0;

			if (4 & (unsigned long)buff) {
				result += *(const csum_u32 *)buff;
				len -= 4;
				buff += 4;
			}
			count = len >> 3;
			/* 64 bytes a round: the carry chain stays in one register. */
			while (count >= 8) {
				const csum_u64 *p = (const csum_u64 *)buff;

				for (int i = 0; i < 8; i++)
					sum = add64_carry(sum, p[i]);
				buff += 64;
				count -= 8;
			}
			while (count--) {
				sum = add64_carry(sum, *(const csum_u64 *)buff);
				buff += 8;
			}
			result = add64_carry(result, sum);
			result = add32_with_carry((unsigned int)(result >> 32), (unsigned int)result);
			if (len & 4) {
				result += *(const csum_u32 *)buff;
				buff += 4;
			}
		}
		if (len & 2) {
			result += *(const csum_u16 *)buff;
			buff += 2;
		}
	}
	if (len & 1)
		result += *buff;
	result = add32_with_carry((unsigned int)(result >> 32), (unsigned int)result);
	if (unlikely(odd)) {
		/* Bytes were summed one place off: swap back. */
		result = from32to16((unsigned int)result);
		result = ((result >> 8) & 0xff) | ((result & 0xff) << 8);
	}
	return (unsigned int)result;
}

__wsum csum_partial(const void *buff, int len, __wsum sum)
{
	return (__wsum)add32_with_carry(do_csum((const unsigned char *)buff, (unsigned int)len), sum);
}
EXPORT_SYMBOL(csum_partial);

__sum16 ip_compute_csum(const void *buff, int len)
{
	return csum_fold(csum_partial(buff, len, 0));
}
EXPORT_SYMBOL(ip_compute_csum);

__sum16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u8 proto, __wsum sum)
{
	const csum_u64 *s = (const csum_u64 *)saddr;
	const csum_u64 *d = (const csum_u64 *)daddr;
	u64 acc = sum;
	u32 rest;

	acc = add64_carry(acc, __builtin_bswap32(len));
	acc = add64_carry(acc, (u64)proto << 8);
	acc = add64_carry(acc, s[0]);
	acc = add64_carry(acc, s[1]);
	acc = add64_carry(acc, d[0]);
	acc = add64_carry(acc, d[1]);
	rest = add32_with_carry((u32)(acc >> 32), (u32)acc);
	return csum_fold(rest);
}
EXPORT_SYMBOL(csum_ipv6_magic);
