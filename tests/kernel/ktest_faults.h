/*
 * Faults the in-kernel suites raise on purpose, each recovered through the
 * exception table: the fix-up records the vector in the result register.
 */
#ifndef VARNO_TESTS_KERNEL_KTEST_FAULTS_H
#define VARNO_TESTS_KERNEL_KTEST_FAULTS_H

#include <asm/extable.h>

namespace ktest_faults {

/* Divides by zero; returns the vector the fix-up recorded, or -1 if nothing faulted. */
inline long raise_divide_error()
{
	long ret;
	unsigned long zero = 0;
	asm volatile("xor %%edx, %%edx\n\t"
		     "mov $1, %%eax\n"
		     "1:\tdivq %[z]\n\t"
		     "mov $-1, %%rax\n"
		     "2:\n" _ASM_EXTABLE_HANDLE(1b, 2b, ex_handler_fault)
		     : "=&a"(ret) : [z] "r"(zero) : "rdx", "cc");
	return ret;
}

} // namespace ktest_faults

#endif
