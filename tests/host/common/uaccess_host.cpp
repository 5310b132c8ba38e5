/*
 * Host environment of the user-memory primitives for tests that need no
 * faulting ranges: with no user memory on the host, every access to it fails
 * at its first byte; under the kernel limit (set_fs(KERNEL_DS)) the
 * primitives are plain memory copies.
 */
#include <varno/uaccess.h>

namespace {
mm_segment_t host_addr_limit = USER_DS;

bool kernel_pointers_allowed() { return host_addr_limit.seg == KERNEL_DS.seg; }
} // namespace

extern "C" {

mm_segment_t get_fs(void)
{
	return host_addr_limit;
}

void set_fs(mm_segment_t fs)
{
	host_addr_limit = fs;
}

unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned len)
{
	if (!kernel_pointers_allowed())
		return len;
	__builtin_memcpy(to, from, len);
	return 0;
}

unsigned long __copy_user_nocache(void *dst, const void __user *src, unsigned size, int zerorest)
{
	if (!kernel_pointers_allowed()) {
		if (zerorest)
			__builtin_memset(dst, 0, size);
		return size;
	}
	__builtin_memcpy(dst, src, size);
	return 0;
}

unsigned long __clear_user(void __user *addr, unsigned long size)
{
	if (!kernel_pointers_allowed())
		return size;
	__builtin_memset(addr, 0, size);
	return 0;
}

/* The length with its NUL, count + 1 when none lies within count, 0 on a fault. */
long strnlen_user(const char __user *str, long count)
{
	if (count <= 0 || !kernel_pointers_allowed())
		return 0;
	for (long i = 0; i < count; i++)
		if (!str[i])
			return i + 1;
	return count + 1;
}

} // extern "C"
