/*
 * Access to user memory. Every user pointer is checked against the current
 * address limit before it is touched, and a fault on it shortens the access
 * instead of oopsing: the copies return the bytes they could NOT copy, the
 * fixed-size accesses -EFAULT. Under the kernel limit (set_fs(KERNEL_DS))
 * the same routines copy between kernel buffers.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/preempt.h>
#include <varno/percpu.h>
#include <asm/uaccess.h>

static inline bool segment_eq(mm_segment_t a, mm_segment_t b) { return a.seg == b.seg; }
static inline bool uaccess_kernel(void) { return segment_eq(get_fs(), KERNEL_DS); }

/*
 * Hardened user copies: the kernel side of a copy must be one plausible
 * object (mm/usercopy.cpp), else the system stops. Sizes known at build
 * time are trusted. The check is compiled in once the object allocator that
 * answers it is linked (VARNO_HARDENED_USERCOPY).
 */
struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif
/* The running task, as <asm/current.h> reads it (without its `current`, which host tests keep out). */
DECLARE_PER_CPU(struct task_struct *, current_task);

void __check_object_size(const void *ptr, unsigned long n, bool to_user);
/* Warns "Buffer overflow detected" for a copy larger than its kernel buffer. */
void copy_user_overflow(int size, unsigned long count);

/*
 * NUL-terminated user strings (arch/x86/lib/strnlen_user.cpp). The copy gives
 * the length, count when no terminator came within count bytes, or -EFAULT;
 * the measures give the length including the terminator, more than count
 * for "too long", or 0 for a fault.
 */
long strncpy_from_user(char *dst, const char __user *src, long count);
/* The same copy into a buffer whose count bytes the caller's types prove (no object check). */
long __strncpy_from_user(char *dst, const char __user *src, long count);
long strnlen_user(const char __user *str, long count);
long strlen_user(const char __user *str);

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

/*
 * Page faults on user addresses fail at once instead of sleeping while the
 * running task's count is raised. The count belongs to the task, not the
 * processor: a task preempted inside the section takes it along, and the
 * task that runs meanwhile on this processor still has its faults handled.
 * An interrupt or NMI raises and lowers the interrupted task's count in
 * balance.
 *
 * The count is reached through a template so that only callers need the
 * task record (<varno/sched.h>), not every user of this header.
 */
template <typename Task = struct task_struct>
static __always_inline int *__pagefault_count(void)
{
	return &static_cast<Task *>(this_cpu_read(current_task))->pagefault_disabled;
}

template <typename Task = struct task_struct>
static __always_inline void pagefault_disable(void)
{
	(*__pagefault_count<Task>())++;
	barrier();
}
template <typename Task = struct task_struct>
static __always_inline void pagefault_enable(void)
{
	barrier();
	(*__pagefault_count<Task>())--;
}
template <typename Task = struct task_struct>
static __always_inline bool pagefault_disabled(void)
{
	return *__pagefault_count<Task>() != 0;
}
/* The fault handler must not sleep: page faults are disabled or we are in an interrupt. */
#define faulthandler_disabled() (pagefault_disabled() || preempt_count() != 0)

/*
 * The size of the kernel buffer, when the compiler knows it, bounds the copy:
 * a larger copy is refused (and warned about) rather than overflowing it.
 */
static __always_inline bool copy_overflows(const void *buf, unsigned long n)
{
#ifndef __VARNO_HOST_TEST
	size_t sz = __builtin_object_size(buf, 0);

	if (sz != (size_t)-1 && sz < n) {
		copy_user_overflow((int)sz, n);
		return true;
	}
#endif
	return false;
}

static __always_inline unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	if (copy_overflows(to, n))
		return n;
	check_object_size(to, n, false);
	return _copy_from_user(to, from, (unsigned)n);
}

static __always_inline unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (copy_overflows(from, n))
		return n;
	check_object_size(from, n, true);
	return _copy_to_user(to, from, (unsigned)n);
}
