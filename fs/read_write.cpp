/*
 * Copying and checking the I/O vectors of the vectored read and write calls.
 *
 * The vector comes from user space and is copied once, then every entry is
 * checked on the copy: a length that is negative as a signed value is
 * refused, each range must be user memory, and the running total never
 * passes MAX_RW_COUNT (entries past that point shrink, down to 0 bytes), so
 * the sum of the lengths always fits the signed result.
 *
 * The array used (the caller's fast array or an allocated one) is reported
 * through ret_pointer on every path, errors included, so that the caller
 * can free an allocation it did not see being made.
 */
#include <varno/uio.h>
#include <varno/uaccess.h>
#include <varno/slab.h>
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

/* Check one entry and cut it to what is left below MAX_RW_COUNT; 0 or an error. */
int check_segment(int type, struct iovec *iov, size_t *total)
{
	ssize_t len = (ssize_t)iov->iov_len;

	if (len < 0)
		return -EINVAL;
	/* A read stores into the buffers, a write fetches from them. */
	if (type >= 0 &&
	    !access_ok(type == READ ? VERIFY_WRITE : VERIFY_READ, iov->iov_base, (unsigned long)len))
		return -EFAULT;
	if ((size_t)len > MAX_RW_COUNT - *total) {
		len = (ssize_t)(MAX_RW_COUNT - *total);
		iov->iov_len = (unsigned long)len;
	}
	*total += (size_t)len;
	return 0;
}

/*
 * The array for nr_segs entries: the caller's, or a new one reported at once
 * (ret_pointer always names the array in use). *iov stays null for an empty
 * vector; 0 or an error.
 */
int vector_array(unsigned long nr_segs, unsigned long fast_segs, struct iovec *fast_pointer,
		 struct iovec **ret_pointer, struct iovec **iov)
{
	*ret_pointer = fast_pointer;
	*iov = nullptr;
	if (nr_segs == 0)
		return 0;
	if (nr_segs > UIO_MAXIOV)
		return -EINVAL;
	if (nr_segs <= fast_segs) {
		*iov = fast_pointer;
		return 0;
	}
	*iov = static_cast<struct iovec *>(kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL));
	if (!*iov)
		return -ENOMEM;
	*ret_pointer = *iov;
	return 0;
}

} // namespace

ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
			      unsigned long fast_segs, struct iovec *fast_pointer,
			      struct iovec **ret_pointer)
{
	size_t total = 0;
	struct iovec *iov;
	int err = vector_array(nr_segs, fast_segs, fast_pointer, ret_pointer, &iov);

	if (err || !iov)
		return err;
	if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector)))
		return -EFAULT;

	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		err = check_segment(type, &iov[seg], &total);
		if (err)
			return err;
	}
	return (ssize_t)total;
}
EXPORT_SYMBOL(rw_copy_check_uvector);

ssize_t compat_rw_copy_check_uvector(int type, const struct compat_iovec *uvector,
				     unsigned long nr_segs, unsigned long fast_segs,
				     struct iovec *fast_pointer, struct iovec **ret_pointer)
{
	size_t total = 0;
	struct iovec *iov;
	int err = vector_array(nr_segs, fast_segs, fast_pointer, ret_pointer, &iov);

	if (err || !iov)
		return err;
	if (!access_ok(VERIFY_READ, uvector, nr_segs * sizeof(*uvector)))
		return -EFAULT;

	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		struct compat_iovec c;

		if (copy_from_user(&c, &uvector[seg], sizeof(c)))
			return -EFAULT;
		/* A 32-bit length counts as negative from 2^31 on. */
		if ((s32)c.iov_len < 0)
			return -EINVAL;
		iov[seg].iov_base = (void *)(unsigned long)c.iov_base;
		iov[seg].iov_len = c.iov_len;

		err = check_segment(type, &iov[seg], &total);
		if (err)
			return err;
	}
	return (ssize_t)total;
}
