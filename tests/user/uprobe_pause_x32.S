/*
 * An x32 program for the user-probe tests: its first instruction is one
 * that a probe steps out of line; then it spins until killed.
 */
	.text
	.globl _start
_start:
	mov $1, %eax
1:	jmp 1b
