/*
 * x86 user-memory access: the address limit, range checks, the fixed-size
 * fetch and store routines behind get_user/put_user, and their unchecked
 * inline forms. Every access to user memory opens the processor's
 * user-access window for itself only and is covered by an exception-table
 * entry, so a bad user address gives -EFAULT instead of an oops.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/percpu.h>
#include <asm/alternative.h>
#include <asm/cpufeatures.h>
#include <asm/extable.h>


/* The top of the 47-bit user space less one page, which stays unmapped. */
#define TASK_SIZE_MAX ((1UL << 47) - 4096)

#include <asm/mm_segment.h>

#define MAKE_MM_SEG(s) ((mm_segment_t){ (s) })
#define KERNEL_DS MAKE_MM_SEG(~0UL)
#define USER_DS   MAKE_MM_SEG(TASK_SIZE_MAX)

#define VERIFY_READ  0
#define VERIFY_WRITE 1

/*
 * The current task's address limit (thread.addr_limit): a task preempted
 * under the kernel limit keeps it to itself. Every range check reads it, so
 * it is one load inline, at the offset the switch assembly takes from the
 * structure (TASK_addr_limit, process_64.cpp), without the task record.
 */
extern "C" void set_fs(mm_segment_t fs);
#ifdef __VARNO_HOST_TEST
extern "C" mm_segment_t get_fs(void);
static inline mm_segment_t get_fs_fresh(void)
{
	return get_fs();
}
#else
#include <asm/current.h>

/*
 * What the compiler is told the load reads: the first bytes of the task
 * record, which hold the limit (process_64.cpp checks that they do). A store
 * there or a call in between is seen, so the limit is read again after
 * set_fs().
 */
struct task_addr_limit_span {
	char bytes[8192];
};

static __always_inline mm_segment_t task_addr_limit(const struct task_struct *t)
{
	mm_segment_t fs;
	asm("mov TASK_addr_limit(%1), %0"
	    : "=r"(fs.seg)
	    : "r"(t), "m"(*reinterpret_cast<const struct task_addr_limit_span *>(t)));
	return fs;
}

static __always_inline mm_segment_t get_fs(void)
{
	return task_addr_limit(get_current());
}

/*
 * The same load from the running task read afresh (see get_current_fresh),
 * for a check in a long function that would otherwise keep the one read
 * of current across its whole body, in a stack slot, for this alone.
 */
static __always_inline mm_segment_t get_fs_fresh(void)
{
	return task_addr_limit(get_current_fresh());
}
#endif
#define user_addr_max() (get_fs().seg)

/* True when [addr, addr + size) wraps or ends above limit (ending at it is fine). */
static __always_inline bool __range_not_ok(const void __user *addr, unsigned long size,
					   unsigned long limit)
{
	unsigned long end;

	if (__builtin_add_overflow((unsigned long)addr, size, &end))
		return true;
	return end > limit;
}

static __always_inline bool access_ok(int type, const void __user *addr, unsigned long size)
{
	return !__range_not_ok(addr, size, user_addr_max());
}

/* The user-access window: only open while a user access runs. */
#define __ASM_STAC ALTERNATIVE("", "stac", X86_FEATURE_SMAP)
#define __ASM_CLAC ALTERNATIVE("", "clac", X86_FEATURE_SMAP)
static __always_inline void stac(void) { asm volatile(__ASM_STAC ::: "memory"); }
static __always_inline void clac(void) { asm volatile(__ASM_CLAC ::: "memory"); }
#define user_access_begin() stac()
#define user_access_end()   clac()

/*
 * Fixed-size routines (getuser.S, putuser.S) with a register interface of
 * their own: fetch takes the address in %rax and returns the error in %rax
 * and the value in %rdx; store takes the value in %rax and the address in
 * %rcx and returns the error in %rax. Nothing else changes.
 */
extern "C" {
void __get_user_1(void);
void __get_user_2(void);
void __get_user_4(void);
void __get_user_8(void);
void __put_user_1(void);
void __put_user_2(void);
void __put_user_4(void);
void __put_user_8(void);
}

template <size_t N> struct __uaccess_int;
template <> struct __uaccess_int<1> { using type = u8; };
template <> struct __uaccess_int<2> { using type = u16; };
template <> struct __uaccess_int<4> { using type = u32; };
template <> struct __uaccess_int<8> { using type = u64; };
template <size_t N> using __uaccess_int_t = typename __uaccess_int<N>::type;

/* The pointed-to type without its qualifiers, for the value casts. */
template <typename T> struct __uaccess_unqual { using type = T; };
template <typename T> struct __uaccess_unqual<const T> { using type = T; };
template <typename T> struct __uaccess_unqual<volatile T> { using type = T; };
template <typename T> struct __uaccess_unqual<const volatile T> { using type = T; };
#define __uaccess_val_t(ptr) typename __uaccess_unqual<__typeof__(*(ptr))>::type

/* Fetch *ptr into x: 0, or -EFAULT with x = 0. */
#define get_user(x, ptr)                                                                   \
	({                                                                                 \
		long __ret_gu;                                                             \
		register __uaccess_int_t<sizeof(*(ptr))> __val_gu asm("rdx");              \
		asm volatile("call __get_user_%c[size]"                                    \
			     : "=a"(__ret_gu), "=r"(__val_gu)                              \
			     : "0"(ptr), [size] "i"(sizeof(*(ptr)))                        \
			     : "memory");                                                  \
		(x) = (__uaccess_val_t(ptr))__val_gu;                                        \
		(int)__ret_gu;                                                             \
	})

/* Store x to *ptr: 0 or -EFAULT. */
#define put_user(x, ptr)                                                                   \
	({                                                                                 \
		long __ret_pu;                                                             \
		__uaccess_int_t<sizeof(*(ptr))> __val_pu =                                 \
			(__uaccess_int_t<sizeof(*(ptr))>)(__uaccess_val_t(ptr))(x);          \
		asm volatile("call __put_user_%c[size]"                                    \
			     : "=a"(__ret_pu)                                              \
			     : "0"((u64)__val_pu), "c"(ptr), [size] "i"(sizeof(*(ptr)))    \
			     : "memory");                                                  \
		(int)__ret_pu;                                                             \
	})

/*
 * A fetch with a fix-up that gives -EFAULT (and 0 for the value) and
 * resumes after it; open and close wrap it in the user-access window, or
 * are empty when the caller holds the window open.
 */
#define __UACCESS_GET_ASM(open, close, err, v, addr, U)                                     \
	asm volatile(open "1:	mov %[mem], %[v]\n"                                         \
			  "2:\n" close "\n"                                                 \
			  ".pushsection .text.unlikely, \"ax\"\n"                           \
			  "3:	mov %[efault], %[err]\n"                                     \
			  "	xor %k[v], %k[v]\n"                                           \
			  "	jmp 2b\n"                                                     \
			  ".popsection\n" _ASM_EXTABLE(1b, 3b)                               \
		     : [err] "+r"(err), [v] "=&q"(v)                                            \
		     : [mem] "m"(*(const volatile U *)(addr)), [efault] "i"(-EFAULT)            \
		     : "memory")

/*
 * Unchecked forms, for a range the caller validated with access_ok: the
 * access itself, in the window, with a fix-up that gives -EFAULT (and 0 for
 * a fetch) and resumes after it.
 */
template <typename U>
static __always_inline int __uaccess_get_nocheck(U *val, const void __user *addr)
{
	int err = 0;
	U v;

	__UACCESS_GET_ASM(__ASM_STAC "\n", __ASM_CLAC, err, v, addr, U);
	*val = v;
	return err;
}

/*
 * The fetch alone, for a run of fetches in one opening of the user-access
 * window (user_access_begin() .. user_access_end()) over a range the caller
 * validated with access_ok: a fault gives -EFAULT and 0 and resumes after
 * the access, the window still open for the next one.
 */
template <typename U>
static __always_inline int __uaccess_get_in_window(U *val, const void __user *addr)
{
	int err = 0;
	U v;

	__UACCESS_GET_ASM("", "", err, v, addr, U);
	*val = v;
	return err;
}

template <typename U>
static __always_inline int __uaccess_put_nocheck(U v, void __user *addr)
{
	int err = 0;

	asm volatile(__ASM_STAC "\n"
		     "1:	mov %[v], %[mem]\n"
		     "2:\n" __ASM_CLAC "\n"
		     ".pushsection .text.unlikely, \"ax\"\n"
		     "3:	mov %[efault], %[err]\n"
		     "	jmp 2b\n"
		     ".popsection\n"
		     _ASM_EXTABLE(1b, 3b)
		     : [err] "+r"(err), [mem] "=m"(*(volatile U *)addr)
		     : [v] "q"(v), [efault] "i"(-EFAULT)
		     : "memory");
	return err;
}

#define __get_user(x, ptr)                                                                 \
	({                                                                                 \
		__uaccess_int_t<sizeof(*(ptr))> __gu_val;                                  \
		int __gu_err = __uaccess_get_nocheck(&__gu_val, (ptr));                    \
		(x) = (__uaccess_val_t(ptr))__gu_val;                                        \
		__gu_err;                                                                  \
	})
#define __put_user(x, ptr)                                                                 \
	__uaccess_put_nocheck((__uaccess_int_t<sizeof(*(ptr))>)(__uaccess_val_t(ptr))(x),    \
			      (void __user *)(ptr))
#define __get_user_nocheck(x, ptr, size) __get_user(x, ptr)
#define __put_user_nocheck(x, ptr, size) __put_user(x, ptr)
#define unsafe_get_user(x, ptr, err) do { if (unlikely(__get_user(x, ptr))) goto err; } while (0)
#define unsafe_put_user(x, ptr, err) do { if (unlikely(__put_user(x, ptr))) goto err; } while (0)

#include <asm/uaccess_64.h>
