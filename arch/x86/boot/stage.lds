/*
 * The boot stage as one flat, position-independent piece: stage.S's code
 * first (startup_32 at 0, startup_64 at 0x200), then handover.cpp's, and the
 * kernel proper last, on a page boundary. Only .text is kept in the image:
 * the linker's tables for run-time relocation must stay empty (the code is
 * position independent without them), and any other section is an error.
 */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(startup_32)
SECTIONS
{
	. = 0;
	.text : {
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.data .data.*)
		*(.bss .bss.*)
		. = ALIGN(4096);
		*(.payload)
	}
	.got : { *(.got) *(.got.plt) *(.igot.plt) }
	.plt : { *(.plt) *(.plt.*) *(.iplt) }
	.rela : { *(.rela.*) }
	/DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) }
}
ASSERT(SIZEOF(.got) == 0 && SIZEOF(.plt) == 0 && SIZEOF(.rela) == 0,
       "the boot stage needs run-time relocation")
