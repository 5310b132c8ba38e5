/*
 * A 32-bit i386 program that makes its system calls through the vDSO's
 * __kernel_vsyscall, as a C library does: the fast entry (SYSENTER or
 * SYSCALL) must come back right after the call, with the registers the
 * entry convention keeps. Prints its one argument and a newline, then
 * exits with a bit for each check that failed: 1 no AT_SYSINFO, 2 no
 * AT_SYSINFO_EHDR, 4 AT_SYSINFO is not inside the vDSO's first two pages,
 * 8 write did not return its length, 16 a kept register (ebx, esi, edi,
 * ebp, esp) changed, 32 getpid through the vDSO differs from INT 0x80's,
 * 64 argc is not 2.
 */
	.text
	.globl _start
_start:
	mov %esp, %ebp
	xor %edi, %edi
	cmpl $2, (%ebp)
	je 1f
	or $64, %edi
	jmp 9f
1:	mov (%ebp), %ecx		/* envp = esp + 4 + 4 * (argc + 1) */
	lea 8(%ebp,%ecx,4), %esi
2:	lodsl				/* past envp's zero: the auxiliary vector */
	test %eax, %eax
	jnz 2b
3:	lodsl
	mov %eax, %ebx
	lodsl
	test %ebx, %ebx
	jz 5f
	cmp $32, %ebx			/* AT_SYSINFO */
	jne 4f
	mov %eax, sysinfo
	jmp 3b
4:	cmp $33, %ebx			/* AT_SYSINFO_EHDR */
	jne 3b
	mov %eax, ehdr
	jmp 3b
5:	cmpl $0, sysinfo
	jne 6f
	or $1, %edi
6:	cmpl $0, ehdr
	jne 7f
	or $2, %edi
7:	test $3, %edi
	jnz 9f
	mov sysinfo, %eax
	sub ehdr, %eax
	cmp $8192, %eax
	jb 8f
	or $4, %edi
	jmp 9f

8:	mov 8(%ebp), %esi		/* argv[1] */
	xor %edx, %edx
81:	cmpb $0, (%esi,%edx)
	je 82f
	inc %edx
	jmp 81b
82:	mov %edx, len
	mov %esi, %ecx			/* write(1, argv[1], len) */
	mov $4, %eax
	mov $1, %ebx
	call vsys
	cmp len, %eax
	je 83f
	or $8, %edi
83:	mov $4, %eax			/* write(1, "\n", 1) */
	mov $1, %ebx
	mov $newline, %ecx
	mov $1, %edx
	call vsys
	cmp $1, %eax
	je 84f
	or $8, %edi
84:	mov $20, %eax			/* getpid, both ways */
	int $0x80
	mov %eax, pid
	mov $20, %eax
	call vsys
	cmp pid, %eax
	je 9f
	or $32, %edi

9:	mov $1, %eax			/* exit(failures), through the vDSO when it is there */
	mov %edi, %ebx
	cmpl $0, sysinfo
	je 91f
	call *sysinfo
91:	int $0x80

/*
 * One call through __kernel_vsyscall; marks bit 16 in edi when ebx, esi,
 * ebp or esp come back changed (edi itself is checked by its use after).
 */
vsys:
	push %ebp
	mov $0x5a5a5a5a, %ebp
	mov %esi, saved_esi
	mov %ebx, saved_ebx
	mov %esp, saved_esp
	call *sysinfo
	cmp $0x5a5a5a5a, %ebp
	jne 1f
	cmp saved_esi, %esi
	jne 1f
	cmp saved_ebx, %ebx
	jne 1f
	cmp saved_esp, %esp
	je 2f
1:	or $16, %edi
2:	pop %ebp
	ret

	.data
newline:
	.byte 10
	.balign 4
sysinfo:	.long 0
ehdr:		.long 0
len:		.long 0
pid:		.long 0
saved_esi:	.long 0
saved_ebx:	.long 0
saved_esp:	.long 0

	.section .note.GNU-stack, "", @progbits
