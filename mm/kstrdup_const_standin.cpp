/*
 * STAND-IN for the allocator's constant-string helpers until its own
 * utility code lands (then delete this file): constant strings in the
 * image's read-only data are shared, everything else is copied.
 */
#include <varno/slab.h>

extern "C" const char __start_rodata[], __end_rodata[];

namespace {

bool is_kernel_rodata(const void *p)
{
	return (const char *)p >= __start_rodata && (const char *)p < __end_rodata;
}

} /* namespace */

extern "C" const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata(s))
		return s;
	return kstrdup(s, gfp);
}

extern "C" void kfree_const(const void *x)
{
	if (!is_kernel_rodata(x))
		kfree(x);
}
