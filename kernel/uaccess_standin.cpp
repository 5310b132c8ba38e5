/*
 * STAND-IN user-memory primitives until user address spaces exist: with no
 * user mappings there is nothing a user pointer may reach, so every access
 * faults at its first byte and the callers see nothing copied. Kernel
 * pointers reach memory only under the kernel address limit, where the
 * copies are plain memory copies.
 */
#include <varno/uaccess.h>
#include <varno/string.h>

namespace {
/* Only the boot task runs, so the address limit is one value for now. */
constinit mm_segment_t current_addr_limit = USER_DS;

bool kernel_pointers_allowed() { return segment_eq(current_addr_limit, KERNEL_DS); }
} // namespace

mm_segment_t get_fs(void)
{
	return current_addr_limit;
}

void set_fs(mm_segment_t fs)
{
	current_addr_limit = fs;
}

unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned len)
{
	if (!kernel_pointers_allowed())
		return len;
	memcpy(to, from, len);
	return 0;
}

unsigned long __copy_user_nocache(void *dst, const void __user *src, unsigned size, int zerorest)
{
	if (!kernel_pointers_allowed()) {
		if (zerorest)
			memset(dst, 0, size);
		return size;
	}
	memcpy(dst, src, size);
	return 0;
}

unsigned long __clear_user(void __user *addr, unsigned long size)
{
	if (!kernel_pointers_allowed())
		return size;
	memset(addr, 0, size);
	return 0;
}
