/* The kernel's version code, for loaders that check which kernel made the image. */
	.pushsection .note.Varno, "a", @note
	.balign 4
	.long 2f - 1f		/* name size */
	.long 4f - 3f		/* descriptor size */
	.long 0			/* type */
1:	.asciz "Varno"
2:	.balign 4
3:	.long VARNO_VERSION_CODE
4:	.balign 4
	.popsection

	.section .note.GNU-stack, "", @progbits
