/*
 * Small memory helpers used everywhere: duplicating strings and buffers
 * into kmalloc memory (from kernel or user memory) and freeing memory whose
 * allocator is known only by its address.
 */
#include <varno/slab.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <varno/mm.h>
#include <asm/page.h>

extern "C" const char __start_rodata[], __end_rodata[];

namespace {

bool is_kernel_rodata(const void *p)
{
	return (const char *)p >= __start_rodata && (const char *)p < __end_rodata;
}

} // namespace

extern "C" {

void kfree_const(const void *x)
{
	if (!is_kernel_rodata(x))
		kfree(x);
}
EXPORT_SYMBOL(kfree_const);

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *buf = (char *)__kmalloc_track_caller(len, gfp, _RET_IP_);
	if (buf)
		memcpy(buf, s, len);
	return buf;
}
EXPORT_SYMBOL(kstrdup);

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata(s))
		return s;
	return kstrdup(s, gfp);
}
EXPORT_SYMBOL(kstrdup_const);

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	char *buf = (char *)__kmalloc_track_caller(len + 1, gfp, _RET_IP_);
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}
EXPORT_SYMBOL(kstrndup);

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_track_caller(len, gfp, _RET_IP_);
	if (p && !ZERO_OR_NULL_PTR(p))
		memcpy(p, src, len);
	return p;
}
EXPORT_SYMBOL(kmemdup);

/*
 * A fresh buffer of alloc_len bytes holding len bytes copied from user
 * space, recorded as allocated by caller; an error pointer when either step
 * fails.
 */
static char *dup_from_user(const void __user *src, size_t len, size_t alloc_len,
			   unsigned long caller)
{
	char *p = (char *)__kmalloc_track_caller(alloc_len, GFP_KERNEL, caller);
	if (!p)
		return (char *)ERR_PTR(-ENOMEM);
	__check_object_size(p, len, false);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return (char *)ERR_PTR(-EFAULT);
	}
	return p;
}

void *memdup_user(const void __user *src, size_t len)
{
	return dup_from_user(src, len, len, _RET_IP_);
}
EXPORT_SYMBOL(memdup_user);

void *memdup_user_nul(const void __user *src, size_t len)
{
	/*
	 * len + 1 must not wrap: a zero-byte allocation would come back as the
	 * zero-size marker and the user copy would then be checked (and stop
	 * the system) or write through it. No block that large exists.
	 */
	if (unlikely(len == (size_t)-1))
		return ERR_PTR(-ENOMEM);
	char *p = dup_from_user(src, len, len + 1, _RET_IP_);
	if (!IS_ERR(p))
		p[len] = '\0';
	return p;
}
EXPORT_SYMBOL(memdup_user_nul);

char *strndup_user(const char __user *s, long n)
{
	long length = strnlen_user(s, n);
	if (!length)
		return (char *)ERR_PTR(-EFAULT);
	if (length > n)
		return (char *)ERR_PTR(-EINVAL);

	char *p = (char *)memdup_user(s, length);
	if (IS_ERR(p))
		return p;
	/* The string may have changed between the two reads. */
	p[length - 1] = '\0';
	return p;
}
EXPORT_SYMBOL(strndup_user);

/*
 * kmalloc first; blocks above a page fall back to vmalloc when physically
 * contiguous memory is short, but only for callers that may sleep as a
 * GFP_KERNEL caller does (vmalloc takes sleeping locks).
 */
void *kvmalloc(size_t size, gfp_t flags)
{
	gfp_t kmalloc_flags = flags;

	if (size > PAGE_SIZE)
		kmalloc_flags |= __GFP_NOWARN | __GFP_NORETRY;
	void *p = __kmalloc_track_caller(size, kmalloc_flags, _RET_IP_);
	if (p || size <= PAGE_SIZE || (flags & GFP_KERNEL) != GFP_KERNEL)
		return p;
	return (flags & __GFP_ZERO) ? vzalloc(size) : vmalloc(size);
}
EXPORT_SYMBOL(kvmalloc);

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}
EXPORT_SYMBOL(kvfree);

} // extern "C"
