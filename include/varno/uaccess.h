/*
 * Access to user memory. Every user pointer is checked against the user
 * address range before the copy primitives touch it; the primitives return
 * the bytes they could NOT copy, so a fault shortens a copy instead of
 * failing it.
 *
 * STAND-IN until user address spaces exist (kernel/uaccess_standin.cpp):
 * there is no user memory yet, so every access to it faults.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

#ifndef __user
#define __user
#endif

/* The highest user address plus one: the last page below it stays unmapped. */
#define TASK_SIZE_MAX ((1UL << 47) - 4096)

typedef struct {
	unsigned long seg;
} mm_segment_t;

#define KERNEL_DS ((mm_segment_t){ ~0UL })
#define USER_DS   ((mm_segment_t){ TASK_SIZE_MAX })

#define VERIFY_READ  0
#define VERIFY_WRITE 1

#ifdef __cplusplus
extern "C" {
#endif
mm_segment_t get_fs(void);
void set_fs(mm_segment_t fs);

unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned len);
unsigned long __copy_user_nocache(void *dst, const void __user *src, unsigned size, int zerorest);
unsigned long __clear_user(void __user *addr, unsigned long size);
#ifdef __cplusplus
}
#endif

static inline bool segment_eq(mm_segment_t a, mm_segment_t b) { return a.seg == b.seg; }
static inline bool uaccess_kernel(void) { return segment_eq(get_fs(), KERNEL_DS); }

/* Does [addr, addr + size) lie below the current address limit, without wrapping? */
static inline bool access_ok(int type, const void __user *addr, unsigned long size)
{
	unsigned long a = (unsigned long)addr, end;

	return !__builtin_add_overflow(a, size, &end) && end <= get_fs().seg;
}

static inline unsigned long __copy_to_user(void __user *to, const void *from, unsigned long n)
{
	return copy_user_generic_unrolled((void *)to, from, n);
}
static inline unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n)
{
	return copy_user_generic_unrolled(to, (const void *)from, n);
}
/* Never sleeps to fault a page in: returns short instead. */
static inline unsigned long __copy_from_user_inatomic(void *to, const void __user *from,
						      unsigned long n)
{
	return copy_user_generic_unrolled(to, (const void *)from, n);
}

/*
 * Hardened user copies: the kernel side of a copy must be one plausible
 * object (mm/usercopy.cpp), else the system stops. Sizes known at build
 * time are trusted. The check is compiled in once the object allocator that
 * answers it is linked (VARNO_HARDENED_USERCOPY).
 */
#ifdef __cplusplus
extern "C" {
#endif
void __check_object_size(const void *ptr, unsigned long n, bool to_user);
#ifdef __cplusplus
}
#endif
static __always_inline void check_object_size(const void *ptr, unsigned long n, bool to_user)
{
#ifdef VARNO_HARDENED_USERCOPY
	if (!__builtin_constant_p(n))
		__check_object_size(ptr, n, to_user);
#endif
}

static inline unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (!access_ok(VERIFY_WRITE, to, n))
		return n;
	check_object_size(from, n, true);
	return __copy_to_user(to, from, n);
}
static inline unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	if (!access_ok(VERIFY_READ, from, n))
		return n;
	check_object_size(to, n, false);
	return __copy_from_user(to, from, n);
}
static inline unsigned long clear_user(void __user *to, unsigned long n)
{
	return access_ok(VERIFY_WRITE, to, n) ? __clear_user(to, n) : n;
}
