/*
 * Block copies to and from user memory on 64-bit processors. The copy
 * routine is chosen once at boot by patching its call sites: the unrolled
 * loop by default, word string moves where they are fast ("rep_good"), byte
 * string moves where those are ("erms", which wins when both are present).
 * Every routine returns the count of bytes it could NOT copy.
 */
#pragma once
#include <varno/types.h>
#include <asm/alternative.h>
#include <asm/cpufeatures.h>

extern "C" {
unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned len);
unsigned long copy_user_generic_string(void *to, const void *from, unsigned len);
unsigned long copy_user_enhanced_fast_string(void *to, const void *from, unsigned len);
/* Non-temporal stores; zerorest is not used: the tail zeroes what a kernel buffer missed. */
unsigned long __copy_user_nocache(void *dst, const void __user *src, unsigned size, int zerorest);
/* Byte-wise completion after a fault in one of the copies above. */
unsigned long copy_user_handle_tail(char *to, char *from, unsigned len);

unsigned long _copy_to_user(void __user *to, const void *from, unsigned n);
unsigned long _copy_from_user(void *to, const void __user *from, unsigned n);
unsigned long copy_in_user(void __user *to, const void __user *from, unsigned len);
unsigned long __clear_user(void __user *mem, unsigned long len);
unsigned long clear_user(void __user *mem, unsigned long len);
/* Usable in any context, NMI included: faults fail at once, nothing sleeps. */
unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n);
}

static __always_inline unsigned long copy_user_generic(void *to, const void *from, unsigned len)
{
	unsigned ret;

	asm volatile(ALTERNATIVE_2("call copy_user_generic_unrolled",
				   "call copy_user_generic_string", X86_FEATURE_REP_GOOD,
				   "call copy_user_enhanced_fast_string", X86_FEATURE_ERMS)
		     : "=a"(ret), "+D"(to), "+S"(from), "+d"(len)
		     :
		     : "memory", "rcx", "r8", "r9", "r10", "r11");
	return ret;
}

static __always_inline unsigned long __copy_from_user(void *to, const void __user *from,
						      unsigned long n)
{
	return copy_user_generic(to, (const void *)from, (unsigned)n);
}
static __always_inline unsigned long __copy_to_user(void __user *to, const void *from,
						    unsigned long n)
{
	return copy_user_generic((void *)to, from, (unsigned)n);
}
static __always_inline unsigned long __copy_from_user_inatomic(void *to, const void __user *from,
							       unsigned long n)
{
	return copy_user_generic(to, (const void *)from, (unsigned)n);
}
static __always_inline unsigned long __copy_to_user_inatomic(void __user *to, const void *from,
							     unsigned long n)
{
	return copy_user_generic((void *)to, from, (unsigned)n);
}
