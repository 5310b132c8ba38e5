/*
 * A 32-bit program that dies of SIGILL with known register values, for the
 * core-dump suite's check of the 32-bit ELF core file.
 */
	.text
	.globl _start
_start:
	mov $0x0b0b0b0b, %ebx
	mov $0x51515151, %esi
	mov $0xd1d1d1d1, %edi
	mov $0xb9b9b9b9, %ebp
	ud2
