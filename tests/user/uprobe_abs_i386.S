/*
 * A 32-bit i386 program for the user-probe tests: its first instruction
 * loads a word through an absolute address (in 64-bit code the same bytes
 * would be relative to the instruction pointer). It exits with the word
 * loaded, 42.
 */
	.text
	.globl _start
_start:
	movl value, %ebx
	mov $1, %eax			/* exit(value) */
	int $0x80

	.data
value:
	.long 42
