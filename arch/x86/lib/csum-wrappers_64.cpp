/*
 * Checksum while copying to or from user memory, and small helpers.
 *
 * The 16-bit steps bring the user address to an 8-byte boundary first so
 * that the bulk copy's word accesses never straddle a page.
 */
#include <asm/extable.h>
#include <asm/checksum_64.h>
#include <asm/string_64.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/string.h>
#include <varno/uaccess.h>

/* One fault-protected 16-bit user read: 0 or -EFAULT. */
static int get_user_u16(u16 *val, const void *src)
{
	int err;
	u16 v = 0;

	asm volatile("mov $%c[efault], %[err]\n"
		     "1: movw (%[src]), %w[v]\n"
		     "xor %[err], %[err]\n"
		     "2:\n"
		     _ASM_EXTABLE(1b, 2b)
		     : [err] "=&r"(err), [v] "+r"(v)
		     : [src] "r"(src), [efault] "i"(-EFAULT)
		     : "memory");
	*val = v;
	return err;
}

/* One fault-protected 16-bit user store: 0 or -EFAULT. */
static int put_user_u16(u16 val, void *dst)
{
	int err;

	asm volatile("mov $%c[efault], %[err]\n"
		     "1: movw %w[v], (%[dst])\n"
		     "xor %[err], %[err]\n"
		     "2:\n"
		     _ASM_EXTABLE(1b, 2b)
		     : [err] "=&r"(err)
		     : [v] "r"(val), [dst] "r"(dst), [efault] "i"(-EFAULT)
		     : "memory");
	return err;
}

/*
 * The failure path zeroes the destination from where the failing step
 * began, so no stale kernel bytes are left behind for the caller to hand on.
 */
__wsum csum_partial_copy_from_user(const void *src, void *dst, int len, __wsum isum, int *errp)
{
	unsigned char *d = (unsigned char *)dst;
	const unsigned char *s = (const unsigned char *)src;

	*errp = 0;
	if (len < 0 || !access_ok(VERIFY_READ, src, (unsigned long)len))
		goto out_err;

	/* With access prevention on, every user load below needs the window open. */
	stac();
	while (((unsigned long)s & 6) && len >= 2) {
		u16 val;

		if (get_user_u16(&val, s)) {
			clac();
			goto out_err;
		}
		*(u16 __attribute__((__may_alias__)) *)d = val;
		isum = (__wsum)add32_with_carry(isum, val);
		s += 2;
		d += 2;
		len -= 2;
	}
	isum = csum_partial_copy_generic(s, d, len, isum, errp, nullptr);
	clac();
	if (likely(*errp == 0))
		return isum;

out_err:
	*errp = -EFAULT;
	if (len > 0)
		memset(d, 0, (size_t)len);
	return isum;
}
EXPORT_SYMBOL(csum_partial_copy_from_user);

__wsum csum_partial_copy_to_user(const void *src, void *dst, int len, __wsum isum, int *errp)
{
	unsigned char *d = (unsigned char *)dst;
	const unsigned char *s = (const unsigned char *)src;

	if (len < 0 || !access_ok(VERIFY_WRITE, dst, (unsigned long)len)) {
		*errp = -EFAULT;
		return 0;
	}
	stac();
	while (((unsigned long)d & 6) && len >= 2) {
		u16 val = *(const u16 __attribute__((__may_alias__)) *)s;

		isum = (__wsum)add32_with_carry(isum, val);
		*errp = put_user_u16(val, d);
		if (*errp) {
			clac();
			return isum;
		}
		s += 2;
		d += 2;
		len -= 2;
	}
	*errp = 0;
	isum = csum_partial_copy_generic(s, d, len, isum, nullptr, errp);
	clac();
	return isum;
}
EXPORT_SYMBOL(csum_partial_copy_to_user);

__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum)
{
	return csum_partial_copy_generic(src, dst, len, sum, nullptr, nullptr);
}
EXPORT_SYMBOL(csum_partial_copy_nocheck);

/* Characters of val in decimal, the minus sign included. */
int num_digits(int val)
{
	long long v = val; /* -INT_MIN does not fit an int */
	long long m = 10;
	int d = 1;

	if (v < 0) {
		d++;
		v = -v;
	}
	while (v >= m) {
		m *= 10;
		d++;
	}
	return d;
}
