/*
 * Internet checksums (RFC 1071). A partial checksum is an unfolded 32-bit
 * ones'-complement accumulator; a folded one is the 16-bit complement.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

typedef u32 __wsum;
typedef u16 __sum16;

/*
 * Fold a partial checksum to 16 bits and complement it. The two halves are
 * added in the upper half, where the carry out of the 32 bits comes back in
 * through the constant below them (0xffff plus the carry carries into the
 * upper half exactly when the halves' sum overflowed 16 bits).
 */
static inline __sum16 csum_fold(__wsum sum)
{
	u32 s = sum & 0xffff0000u;

	asm("addl %1, %0\n\tadcl $0xffff, %0" : "+r"(s) : "r"(sum << 16) : "cc");
	return (__sum16)~(s >> 16);
}

/* Five 32-bit words (an IPv4 header without options) summed with end-around carry, unfolded. */
static inline __wsum csum_five_words(const void *p)
{
	const u32 *w = static_cast<const u32 *>(p);
	u32 s = w[0];

	asm("addl %1, %0\n\t"
	    "adcl %2, %0\n\t"
	    "adcl %3, %0\n\t"
	    "adcl %4, %0\n\t"
	    "adcl $0, %0"
	    : "+r"(s)
	    : "m"(w[1]), "m"(w[2]), "m"(w[3]), "m"(w[4])
	    : "cc");
	return s;
}

static inline unsigned int add32_with_carry(unsigned int a, unsigned int b)
{
	unsigned int r = a + b;

	return r + (r < b);
}

#ifdef __cplusplus
extern "C" {
#endif
__wsum csum_partial(const void *buff, int len, __wsum sum);
__sum16 ip_compute_csum(const void *buff, int len);
__wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum, int *src_err_ptr,
				 int *dst_err_ptr);
__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum);
__wsum csum_partial_copy_from_user(const void *src, void *dst, int len, __wsum isum, int *errp);
__wsum csum_partial_copy_to_user(const void *src, void *dst, int len, __wsum isum, int *errp);
__sum16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u8 proto, __wsum sum);
#ifdef __cplusplus
}
#endif
