/*
 * Host version of <asm/uaccess.h>: no user-access window, no exception
 * tables. The address limit and the copy primitives are plain functions that
 * each host test's environment defines (making chosen ranges "fault").
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

#ifndef __user
#define __user
#endif

#define TASK_SIZE_MAX ((1UL << 47) - 4096)

#include <asm/mm_segment.h>

#define MAKE_MM_SEG(s) ((mm_segment_t){ (s) })
#define KERNEL_DS MAKE_MM_SEG(~0UL)
#define USER_DS   MAKE_MM_SEG(TASK_SIZE_MAX)

#define VERIFY_READ  0
#define VERIFY_WRITE 1

extern "C" {
mm_segment_t get_fs(void);
void set_fs(mm_segment_t fs);

unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned len);
unsigned long __copy_user_nocache(void *dst, const void __user *src, unsigned size, int zerorest);
unsigned long __clear_user(void __user *addr, unsigned long size);
}

#define user_addr_max() (get_fs().seg)

/* The kernel's read of the limit from the running task read afresh: one task here. */
static inline mm_segment_t get_fs_fresh(void)
{
	return get_fs();
}

static inline bool __range_not_ok(const void __user *addr, unsigned long size, unsigned long limit)
{
	unsigned long end;

	return __builtin_add_overflow((unsigned long)addr, size, &end) || end > limit;
}

static inline bool access_ok(int type, const void __user *addr, unsigned long size)
{
	return !__range_not_ok(addr, size, get_fs().seg);
}

static inline unsigned long __copy_to_user(void __user *to, const void *from, unsigned long n)
{
	return copy_user_generic_unrolled((void *)to, from, n);
}
static inline unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n)
{
	return copy_user_generic_unrolled(to, (const void *)from, n);
}
static inline unsigned long __copy_from_user_inatomic(void *to, const void __user *from,
						      unsigned long n)
{
	return copy_user_generic_unrolled(to, (const void *)from, n);
}
static inline unsigned long _copy_to_user(void __user *to, const void *from, unsigned n)
{
	return access_ok(VERIFY_WRITE, to, n) ? __copy_to_user(to, from, n) : n;
}
static inline unsigned long _copy_from_user(void *to, const void __user *from, unsigned n)
{
	return access_ok(VERIFY_READ, from, n) ? __copy_from_user(to, from, n) : n;
}
static inline unsigned long clear_user(void __user *to, unsigned long n)
{
	return access_ok(VERIFY_WRITE, to, n) ? __clear_user(to, n) : n;
}

/* Fetch *ptr into x through the environment's copy: 0, or -EFAULT with x = 0. */
#define get_user(x, ptr)                                                                   \
	({                                                                                 \
		__typeof__(+*(ptr)) __gu_val = 0; /* wide enough, and not const */         \
		int __gu_err = 0;                                                          \
		if (!access_ok(VERIFY_READ, (ptr), sizeof(*(ptr))) ||                     \
		    copy_user_generic_unrolled(&__gu_val, (const void *)(ptr), sizeof(*(ptr)))) { \
			__gu_val = 0;                                                      \
			__gu_err = -14;                                                    \
		}                                                                          \
		(x) = __gu_val;                                                            \
		__gu_err;                                                                  \
	})
