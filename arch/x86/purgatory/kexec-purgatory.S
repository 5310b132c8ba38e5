/* The purgatory object, carried by the kernel as read-only data. */
	.section .rodata, "a"
	.balign	64
	.globl	kexec_purgatory
kexec_purgatory:
	.incbin	PURGATORY_RO
kexec_purgatory_end:
	.balign	8
	.globl	kexec_purgatory_size
kexec_purgatory_size:
	.quad	kexec_purgatory_end - kexec_purgatory

	.section .note.GNU-stack, "", @progbits
