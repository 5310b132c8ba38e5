/*
 * The compression libraries serve start-up only: their code and data go
 * into the init sections, released with the rest of start-up (ld -r with
 * this script, see cmake/decompress_libs.cmake).
 */
SECTIONS
{
	.init.text : { *(.text .text.*) }
	.init.rodata : { *(.rodata .rodata.*) }
	.init.data : { *(.data .data.* .bss .bss.* COMMON) }
}
