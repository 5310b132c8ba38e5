/*
 * Layout shared by the vDSO images: one loadable segment from offset 0
 * holding the headers, the dynamic-linking tables, data, notes, unwind tables
 * and then the text; the two vvar pages lie directly below the first byte.
 */
#define PAGE_SIZE 4096

SECTIONS
{
	vvar_start = . - 2 * PAGE_SIZE;
	vvar_page = vvar_start;
	pvclock_page = vvar_start + PAGE_SIZE;

	. = SIZEOF_HEADERS;

	.hash		: { *(.hash) }			:text
	.gnu.hash	: { *(.gnu.hash) }
	.dynsym		: { *(.dynsym) }
	.dynstr		: { *(.dynstr) }
	.gnu.version	: { *(.gnu.version) }
	.gnu.version_d	: { *(.gnu.version_d) }
	.gnu.version_r	: { *(.gnu.version_r) }

	.dynamic	: { *(.dynamic) }		:text	:dynamic

	.rodata		: {
		*(.rodata*)
		*(.data*)
		*(.sdata*)
		*(.got.plt) *(.got)
		*(.gnu.linkonce.d.*)
		*(.bss*)
		*(.dynbss*)
		*(.gnu.linkonce.b.*)
	}						:text

#ifdef VDSO_NOTE_AT
	/* The hardware-capability note's mask word has a fixed offset. */
	. = VDSO_NOTE_AT;
#endif
	.note		: { *(.note.hwcap) *(.note.*) }	:text	:note

	.eh_frame_hdr	: { *(.eh_frame_hdr) }		:text	:eh_frame_hdr
	.eh_frame	: { KEEP (*(.eh_frame)) }	:text

#ifdef VDSO_TEXT_AT
	/* The 32-bit entry points have fixed offsets: they come first, here. */
	. = VDSO_TEXT_AT;
#else
	. = ALIGN(0x100);
#endif
	.text		: { *(.text.vdso32_entry) *(.text*) }	:text	=0x90909090

	.altinstructions	: { *(.altinstructions) }	:text
	.altinstr_replacement	: { *(.altinstr_replacement) }	:text

	/DISCARD/ : {
		*(.discard)
		*(.discard.*)
		*(__bug_table)
		*(.smp_locks)
		*(.comment)
	}
}

PHDRS
{
	text		PT_LOAD		FLAGS(5) FILEHDR PHDRS; /* PF_R|PF_X */
	dynamic		PT_DYNAMIC	FLAGS(4);		/* PF_R */
	note		PT_NOTE		FLAGS(4);		/* PF_R */
	eh_frame_hdr	PT_GNU_EH_FRAME;
}
