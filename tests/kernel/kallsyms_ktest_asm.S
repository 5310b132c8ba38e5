/*
 * Functions of known layout for the symbol-table suite (kallsyms_ktest.cpp).
 *
 *   ktest_ksym_func    0x80 bytes, 64-byte aligned
 *   ktest_ksym_short   0x30 bytes of code, then padding up to 0x40
 *   ktest_ksym_alias   0x40 bytes, with the local alias ktest_ksym_alias_local
 *   ktest_ksym_last    0x40 bytes
 * and a 32-byte data object ktest_ksym_data, a 16-byte zeroed one ktest_ksym_bss.
 */
	.section .text.ktest_kallsyms, "ax"
	.p2align 6
	.globl ktest_ksym_func
	.type ktest_ksym_func, @function
ktest_ksym_func:
	ret
	.fill 0x7f, 1, 0xcc
	.size ktest_ksym_func, . - ktest_ksym_func

	.globl ktest_ksym_short
	.type ktest_ksym_short, @function
ktest_ksym_short:
	ret
	.fill 0x2f, 1, 0xcc
	.size ktest_ksym_short, . - ktest_ksym_short
	.p2align 6, 0xcc

	.globl ktest_ksym_alias
	.type ktest_ksym_alias, @function
	.type ktest_ksym_alias_local, @function
ktest_ksym_alias:
ktest_ksym_alias_local:
	ret
	.fill 0x3f, 1, 0xcc

	.globl ktest_ksym_last
	.type ktest_ksym_last, @function
ktest_ksym_last:
	ret
	.fill 0x3f, 1, 0xcc

	.section .data.ktest_kallsyms, "aw"
	.p2align 6
	.globl ktest_ksym_data
	.type ktest_ksym_data, @object
ktest_ksym_data:
	.fill 32, 1, 0
	.size ktest_ksym_data, 32

	.section .bss.ktest_kallsyms, "aw", @nobits
	.p2align 6
	.globl ktest_ksym_bss
	.type ktest_ksym_bss, @object
ktest_ksym_bss:
	.zero 16
	.size ktest_ksym_bss, 16

	.section .note.GNU-stack, "", @progbits
