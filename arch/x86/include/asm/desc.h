/* Segment and gate descriptors, the GDT and the IDT. */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>

#define GDT_ENTRIES        16
#define GDT_ENTRY_KERNEL32_CS 1
#define GDT_ENTRY_KERNEL_CS   2
#define GDT_ENTRY_KERNEL_DS   3
#define GDT_ENTRY_DEFAULT_USER32_CS 4
#define GDT_ENTRY_DEFAULT_USER_DS   5
#define GDT_ENTRY_DEFAULT_USER_CS   6
#define __KERNEL32_CS (GDT_ENTRY_KERNEL32_CS * 8)
#define __KERNEL_CS   (GDT_ENTRY_KERNEL_CS * 8)
#define __KERNEL_DS   (GDT_ENTRY_KERNEL_DS * 8)
#define __USER32_CS   (GDT_ENTRY_DEFAULT_USER32_CS * 8 + 3)
#define __USER_DS     (GDT_ENTRY_DEFAULT_USER_DS * 8 + 3)
#define __USER_CS     (GDT_ENTRY_DEFAULT_USER_CS * 8 + 3)

#define NR_VECTORS 256
#define NUM_EXCEPTION_VECTORS 32
#define GATE_INTERRUPT 0xe

struct desc_struct {
	u64 raw;
};

struct gate_desc {
	u16 offset_low;
	u16 segment;
	u8 ist;
	u8 type_attr; /* type | dpl << 5 | present << 7 */
	u16 offset_middle;
	u32 offset_high;
	u32 zero;
} __packed;
static_assert(sizeof(struct gate_desc) == 16);

struct desc_ptr {
	u16 size;
	unsigned long address;
} __packed;

struct gdt_page {
	struct desc_struct gdt[GDT_ENTRIES];
} __aligned(4096);

extern "C" {
DECLARE_PER_CPU_PAGE_ALIGNED(struct gdt_page, gdt_page);
extern struct gate_desc idt_table[NR_VECTORS];
extern struct gate_desc trace_idt_table[NR_VECTORS];
extern struct desc_ptr idt_descr;
}

static inline struct gate_desc make_gate(unsigned long addr, u8 type, u8 dpl, u8 ist, u16 seg)
{
	struct gate_desc g = {};
	g.offset_low = (u16)addr;
	g.segment = seg;
	g.ist = ist;
	g.type_attr = (u8)(type | (dpl << 5) | 0x80);
	g.offset_middle = (u16)(addr >> 16);
	g.offset_high = (u32)(addr >> 32);
	return g;
}

static inline void load_idt(const struct desc_ptr *dtr)
{
	asm volatile("lidt %0" : : "m"(*dtr));
}
