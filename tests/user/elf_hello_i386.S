/*
 * A 32-bit i386 program without a C library: prints its one argument and a
 * newline with the int 0x80 write call, then checks what the loader gave it
 * and exits with a bit for each check that failed: 1 AT_ENTRY is not
 * _start, 2 AT_PHENT is not 32, 4 AT_PLATFORM is not "i686", 8 the stack
 * pointer was not 16-byte aligned, 16 argc is not 2.
 */
	.text
	.globl _start
_start:
	mov %esp, %ebp
	xor %edi, %edi
	cmpl $2, (%ebp)
	je 1f
	or $16, %edi
	jmp 3f
1:	mov 8(%ebp), %esi		/* argv[1] */
	xor %edx, %edx
2:	cmpb $0, (%esi,%edx)
	je 21f
	inc %edx
	jmp 2b
21:	mov $4, %eax			/* write(1, argv[1], len) */
	mov $1, %ebx
	mov %esi, %ecx
	int $0x80
	mov $4, %eax
	mov $1, %ebx
	mov $newline, %ecx
	mov $1, %edx
	int $0x80
3:	mov (%ebp), %ecx		/* envp = esp + 4 + 4 * (argc + 1) */
	lea 8(%ebp,%ecx,4), %esi
4:	lodsl				/* past envp's zero: the auxiliary vector */
	test %eax, %eax
	jnz 4b
	or $7, %edi			/* each entry found right clears its bit */
5:	lodsl
	mov %eax, %ebx
	lodsl
	test %ebx, %ebx
	jz 9f
	cmp $9, %ebx			/* AT_ENTRY */
	jne 6f
	cmp $_start, %eax
	jne 5b
	and $~1, %edi
	jmp 5b
6:	cmp $4, %ebx			/* AT_PHENT */
	jne 7f
	cmp $32, %eax
	jne 5b
	and $~2, %edi
	jmp 5b
7:	cmp $15, %ebx			/* AT_PLATFORM */
	jne 5b
	cmpl $0x36383669, (%eax)	/* "i686" */
	jne 5b
	cmpb $0, 4(%eax)
	jne 5b
	and $~4, %edi
	jmp 5b
9:	test $15, %ebp
	jz 10f
	or $8, %edi
10:	mov $1, %eax			/* exit(failures) */
	mov %edi, %ebx
	int $0x80

	.data
newline:
	.byte 10

	.section .note.GNU-stack, "", @progbits
