/*
 * The interrupt descriptor tables and the boot processor's template GDT.
 * The early handlers fill the first 32 gates; the trap set-up replaces them.
 */
#include <asm/desc.h>

extern "C" {

[[gnu::aligned(4096)]] struct gate_desc idt_table[NR_VECTORS];
[[gnu::aligned(4096)]] struct gate_desc trace_idt_table[NR_VECTORS];
struct desc_ptr idt_descr = { NR_VECTORS * 16 - 1, (unsigned long)idt_table };

/* Flat 64-bit segments; the per-CPU copy of each processor is loaded later. */
DEFINE_PER_CPU_PAGE_ALIGNED(struct gdt_page, gdt_page) = { {
	{ 0 },
	{ 0x00cf9b000000ffffULL },	/* kernel 32-bit code */
	{ 0x00af9b000000ffffULL },	/* kernel 64-bit code */
	{ 0x00cf93000000ffffULL },	/* kernel data */
	{ 0x00cffb000000ffffULL },	/* user 32-bit code */
	{ 0x00cff3000000ffffULL },	/* user data */
	{ 0x00affb000000ffffULL },	/* user 64-bit code */
} };

}
