/*
 * Atomic operations on 32-bit futex words in user memory. Each runs inside
 * the user-access window with an exception-table fix-up, so a bad address
 * gives -EFAULT instead of an oops; the callers disable page faults, so a
 * word whose page is not present fails instead of sleeping.
 */
#pragma once
#include <varno/types.h>
#include <varno/errno.h>
#include <asm/uaccess.h>

/* Compare-and-exchange: *uval gets the word's value, which equals oldval when newval went in. */
static __always_inline int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval,
							 u32 newval)
{
	int ret = 0;

	if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
		return -EFAULT;
	asm volatile(__ASM_STAC "\n"
		     "1:	lock cmpxchgl %[newval], %[mem]\n"
		     "2:\n" __ASM_CLAC "\n"
		     ".pushsection .text.unlikely, \"ax\"\n"
		     "3:	mov %[efault], %[ret]\n"
		     "	jmp 2b\n"
		     ".popsection\n"
		     _ASM_EXTABLE(1b, 3b)
		     : [ret] "+r"(ret), "+a"(oldval), [mem] "+m"(*(volatile u32 *)uaddr)
		     : [newval] "r"(newval), [efault] "i"(-EFAULT)
		     : "memory");
	*uval = oldval;
	return ret;
}

/* Exchange: *oval gets the old value. */
static __always_inline int futex_atomic_xchg_inatomic(u32 *oval, u32 __user *uaddr, u32 val)
{
	int ret = 0;

	if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
		return -EFAULT;
	asm volatile(__ASM_STAC "\n"
		     "1:	xchgl %[val], %[mem]\n"
		     "2:\n" __ASM_CLAC "\n"
		     ".pushsection .text.unlikely, \"ax\"\n"
		     "3:	mov %[efault], %[ret]\n"
		     "	jmp 2b\n"
		     ".popsection\n"
		     _ASM_EXTABLE(1b, 3b)
		     : [ret] "+r"(ret), [val] "+r"(val), [mem] "+m"(*(volatile u32 *)uaddr)
		     : [efault] "i"(-EFAULT)
		     : "memory");
	*oval = val;
	return ret;
}

/* Fetch-and-add: *oval gets the old value. */
static __always_inline int futex_atomic_add_inatomic(u32 *oval, u32 __user *uaddr, u32 val)
{
	int ret = 0;

	if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
		return -EFAULT;
	asm volatile(__ASM_STAC "\n"
		     "1:	lock xaddl %[val], %[mem]\n"
		     "2:\n" __ASM_CLAC "\n"
		     ".pushsection .text.unlikely, \"ax\"\n"
		     "3:	mov %[efault], %[ret]\n"
		     "	jmp 2b\n"
		     ".popsection\n"
		     _ASM_EXTABLE(1b, 3b)
		     : [ret] "+r"(ret), [val] "+r"(val), [mem] "+m"(*(volatile u32 *)uaddr)
		     : [efault] "i"(-EFAULT)
		     : "memory");
	*oval = val;
	return ret;
}

/* The operations of the wake-op command. */
enum {
	FUTEX_ARCH_OP_SET = 0,
	FUTEX_ARCH_OP_ADD = 1,
	FUTEX_ARCH_OP_OR = 2,
	FUTEX_ARCH_OP_ANDN = 3,
	FUTEX_ARCH_OP_XOR = 4,
};

/*
 * Applies op with oparg to the word atomically; *oval gets the old value.
 * OR, AND-NOT and XOR have no single locked instruction returning the old
 * value: they retry a compare-and-exchange until it sticks.
 */
static inline int arch_futex_atomic_op_inuser(int op, u32 oparg, u32 *oval, u32 __user *uaddr)
{
	u32 old, cur, val;
	int ret;

	switch (op) {
	case FUTEX_ARCH_OP_SET:
		return futex_atomic_xchg_inatomic(oval, uaddr, oparg);
	case FUTEX_ARCH_OP_ADD:
		return futex_atomic_add_inatomic(oval, uaddr, oparg);
	case FUTEX_ARCH_OP_OR:
	case FUTEX_ARCH_OP_ANDN:
	case FUTEX_ARCH_OP_XOR:
		break;
	default:
		return -ENOSYS;
	}

	if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
		return -EFAULT;
	ret = __uaccess_get_nocheck(&old, uaddr);
	if (ret)
		return ret;
	for (;;) {
		if (op == FUTEX_ARCH_OP_OR)
			val = old | oparg;
		else if (op == FUTEX_ARCH_OP_ANDN)
			val = old & ~oparg;
		else
			val = old ^ oparg;
		ret = futex_atomic_cmpxchg_inatomic(&cur, uaddr, old, val);
		if (ret)
			return ret;
		if (cur == old)
			break;
		old = cur;
	}
	*oval = old;
	return 0;
}
