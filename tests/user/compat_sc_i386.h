/*
 * The i386 system-call entry by number for the 32-bit C-library test
 * programs (*_m32.c), without the C library's kernel-header-based errno and
 * call numbers: "int $0x80" with up to six arguments (the sixth in ebp);
 * the result is -errno on failure.
 */
#ifndef TESTS_USER_COMPAT_SC_I386_H
#define TESTS_USER_COMPAT_SC_I386_H

/* int $0x80 with up to six arguments (the sixth in ebp); the result is -errno on failure. */
long compat_sc(long nr, long a, long b, long c, long d, long e, long f);
__asm__(".text\n"
	".globl compat_sc\n"
	"compat_sc:\n"
	"\tpushl %ebp\n\tpushl %edi\n\tpushl %esi\n\tpushl %ebx\n"
	"\tmovl 20(%esp), %eax\n\tmovl 24(%esp), %ebx\n\tmovl 28(%esp), %ecx\n"
	"\tmovl 32(%esp), %edx\n\tmovl 36(%esp), %esi\n\tmovl 40(%esp), %edi\n"
	"\tmovl 44(%esp), %ebp\n"
	"\tint $0x80\n"
	"\tpopl %ebx\n\tpopl %esi\n\tpopl %edi\n\tpopl %ebp\n"
	"\tret\n");

#endif
