/*
 * The vsyscall page: three entries 1024 bytes apart, each a system call
 * and a return; every other byte is INT3, so a call to anything but an
 * entry traps.
 */
	.section .data..page_aligned, "aw"
	.balign 4096
	.globl __vsyscall_page
__vsyscall_page:
	mov	$96, %rax		/* gettimeofday */
	syscall
	ret

	.balign 1024, 0xcc
	mov	$201, %rax		/* time */
	syscall
	ret

	.balign 1024, 0xcc
	mov	$309, %rax		/* getcpu */
	syscall
	ret

	.balign 4096, 0xcc
	.size __vsyscall_page, 4096

	.section .note.GNU-stack, "", @progbits
