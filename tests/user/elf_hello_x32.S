/*
 * An x32 program without a C library (64-bit instructions, 32-bit
 * pointers, system calls numbered from 0x40000000): prints its one argument
 * and a newline, then checks what the loader gave it and exits with a bit
 * for each check that failed: 1 AT_ENTRY is not _start, 2 AT_PHENT is not
 * 32 (32-bit program headers), 4 AT_PLATFORM is not "i686" (the 32-bit
 * loader's platform, for x32 as for i386 programs), 8 the stack
 * pointer was not 16-byte aligned, 16 argc is not 2. The initial stack
 * holds 32-bit words: argc, the argv and envp pointers, the auxiliary
 * vector's pairs.
 */
	.text
	.globl _start
_start:
	mov %esp, %ebp
	xor %r12d, %r12d
	cmpl $2, (%rsp)
	je 1f
	or $16, %r12d
	jmp 3f
1:	mov 8(%rsp), %esi		/* argv[1] */
	xor %edx, %edx
2:	cmpb $0, (%esi,%edx)
	je 21f
	inc %edx
	jmp 2b
21:	mov $0x40000001, %eax		/* write(1, argv[1], len) */
	mov $1, %edi
	syscall
	mov $0x40000001, %eax
	mov $1, %edi
	lea newline(%rip), %esi
	mov $1, %edx
	syscall
3:	mov (%rsp), %ecx		/* envp = sp + 4 + 4 * (argc + 1) */
	lea 8(%rsp,%rcx,4), %rsi
4:	lodsl				/* past envp's zero: the auxiliary vector */
	test %eax, %eax
	jnz 4b
	or $7, %r12d			/* each entry found right clears its bit */
5:	lodsl
	mov %eax, %ebx
	lodsl
	test %ebx, %ebx
	jz 9f
	cmp $9, %ebx			/* AT_ENTRY */
	jne 6f
	lea _start(%rip), %edx
	cmp %edx, %eax
	jne 5b
	and $~1, %r12d
	jmp 5b
6:	cmp $4, %ebx			/* AT_PHENT */
	jne 7f
	cmp $32, %eax
	jne 5b
	and $~2, %r12d
	jmp 5b
7:	cmp $15, %ebx			/* AT_PLATFORM */
	jne 5b
	cmpl $0x36383669, (%eax)	/* "i686" */
	jne 5b
	cmpb $0, 4(%eax)
	jne 5b
	and $~4, %r12d
	jmp 5b
9:	test $15, %ebp
	jz 10f
	or $8, %r12d
10:	mov $0x4000003c, %eax		/* exit(failures) */
	mov %r12d, %edi
	syscall

	.data
newline:
	.byte 10

	.section .note.GNU-stack, "", @progbits
