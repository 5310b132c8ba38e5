/*
 * The C half of the user copies: the range-checked entry points, clearing,
 * the byte-wise tail after a fault, and the copy usable from any context.
 */
#include <varno/uaccess.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/migrate_disable.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/string.h>

extern "C" {

void set_fs(mm_segment_t fs) { current->thread.addr_limit = fs; }
EXPORT_SYMBOL(set_fs);

void copy_user_overflow(int size, unsigned long count)
{
	WARN(1, "Buffer overflow detected (%d < %lu)!\n", size, count);
}
EXPORT_SYMBOL(copy_user_overflow);

unsigned long _copy_to_user(void __user *to, const void *from, unsigned n)
{
	if (access_ok(VERIFY_WRITE, to, n))
		n = __copy_to_user(to, from, n);
	return n;
}
EXPORT_SYMBOL(_copy_to_user);

unsigned long _copy_from_user(void *to, const void __user *from, unsigned n)
{
	if (access_ok(VERIFY_READ, from, n))
		n = __copy_from_user(to, from, n);
	else
		memset(to, 0, n); /* never leave stale kernel data in the buffer */
	return n;
}
EXPORT_SYMBOL(_copy_from_user);

unsigned long copy_in_user(void __user *to, const void __user *from, unsigned len)
{
	if (access_ok(VERIFY_WRITE, to, len) && access_ok(VERIFY_READ, from, len))
		return copy_user_generic((void *)to, (const void *)from, len);
	return len;
}
EXPORT_SYMBOL(copy_in_user);

unsigned long __clear_user(void __user *addr, unsigned long size)
{
	unsigned long words = size / 8, d0;

	stac();
	/* A fault leaves the words not stored times 8 plus the odd bytes, or the bytes left. */
	asm volatile("	testq %[words], %[words]\n"
		     "	jz 4f\n"
		     "0:	movq $0, (%[dst])\n"
		     "	addq $8, %[dst]\n"
		     "	decq %[words]\n"
		     "	jnz 0b\n"
		     "4:	movq %[bytes], %[words]\n"
		     "	testq %[words], %[words]\n"
		     "	jz 2f\n"
		     "1:	movb $0, (%[dst])\n"
		     "	incq %[dst]\n"
		     "	decq %[words]\n"
		     "	jnz 1b\n"
		     "2:\n"
		     ".pushsection .text.unlikely, \"ax\"\n"
		     "3:	leaq (%[bytes], %[words], 8), %[words]\n"
		     "	jmp 2b\n"
		     ".popsection\n"
		     _ASM_EXTABLE(0b, 3b)
		     _ASM_EXTABLE(1b, 2b)
		     : [words] "+&c"(words), [dst] "=&D"(d0)
		     : [bytes] "r"(size & 7), "[dst]"(addr)
		     : "memory");
	clac();
	return words;
}
EXPORT_SYMBOL(__clear_user);

unsigned long clear_user(void __user *to, unsigned long n)
{
	if (access_ok(VERIFY_WRITE, to, n))
		return __clear_user(to, n);
	return n;
}
EXPORT_SYMBOL(clear_user);

/*
 * Entered from the copy routines' fix-ups with the user-access window still
 * open: go on one byte at a time up to the first byte that really faults.
 */
unsigned long copy_user_handle_tail(char *to, char *from, unsigned len)
{
	for (; len; --len, to++, from++) {
		u8 c;

		/* Do not let a mispredicted loop exit read on past the fault. */
		alternative_2("", "mfence", X86_FEATURE_MFENCE_RDTSC, "lfence", X86_FEATURE_LFENCE_RDTSC);
		if (__get_user(c, (const u8 *)from))
			break;
		if (__put_user(c, (u8 *)to))
			break;
	}
	clac();

	/* A kernel buffer filled from user space never keeps stale data. */
	if ((unsigned long)to >= user_addr_max())
		memset(to, 0, len);
	return len;
}

/* Personality bit of tasks that asked for the 3 GiB address space of old 32-bit programs. */
constexpr unsigned int ADDR_LIMIT_3GB = 0x08000000;

/*
 * The size of the running task's address space: an NMI may interrupt any
 * task while another task's address limit is raised, so that limit is no
 * guide here.
 */
static inline unsigned long task_address_space_size(void)
{
	if (test_tsk_thread_flag(current, TIF_ADDR32))
		return (current->personality & ADDR_LIMIT_3GB) ? 0xc0000000UL : 0xffffe000UL;
	return TASK_SIZE_MAX;
}

unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n)
{
	unsigned long ret;

	if (__range_not_ok(from, n, task_address_space_size()))
		return n;

	/*
	 * Faults must fail at once here, not sleep. The task stays preemptible
	 * but on this processor while its count is raised.
	 */
	migrate_disable();
	pagefault_disable();
	__check_object_size(to, n, false);
	ret = __copy_from_user_inatomic(to, from, n);
	pagefault_enable();
	WARN_ON_ONCE(current->pagefault_disabled < 0);
	migrate_enable();

	return ret;
}
EXPORT_SYMBOL_GPL(copy_from_user_nmi);

} // extern "C"
