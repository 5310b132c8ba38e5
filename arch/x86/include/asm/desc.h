/* Segment and gate descriptors, the GDT and the interrupt descriptor tables. */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>
#include <asm/segment.h>
#include <asm/irq_vectors.h>

#define NUM_EXCEPTION_VECTORS 32
#define GATE_INTERRUPT 0xe
#define GATE_TRAP      0xf

/* Interrupt-stack-table slots (1-based in a gate). */
#define DOUBLEFAULT_STACK 1
#define NMI_STACK         2
#define DEBUG_STACK       3
#define MCE_STACK         4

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
extern struct gate_desc debug_idt_table[NR_VECTORS];
extern struct desc_ptr idt_descr;
extern struct desc_ptr trace_idt_descr;
extern struct desc_ptr debug_idt_descr;
/* Non-zero while the trace table is in use (vector tracing on). */
extern int trace_idt_ctr;

/* Gate writers: _set_gate writes the normal and the trace table. */
void _set_gate(int gate, unsigned type, const void *addr, unsigned dpl, unsigned ist, unsigned seg);
void _trace_set_gate(int gate, unsigned type, const void *addr, unsigned dpl, unsigned ist, unsigned seg);
void set_nmi_gate(int gate, const void *addr);
/* Loads the table this CPU must use now (argument ignored). */
void switch_idt(void *arg);
void load_current_idt(void);
void trace_irq_vector_regfunc(void);
void trace_irq_vector_unregfunc(void);
void load_debug_idt(void);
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

static inline unsigned long gate_offset(const struct gate_desc *g)
{
	return g->offset_low | ((unsigned long)g->offset_middle << 16) |
	       ((unsigned long)g->offset_high << 32);
}

static inline void native_write_idt_entry(struct gate_desc *idt, int entry, const struct gate_desc *gate)
{
	__builtin_memcpy(&idt[entry], gate, sizeof(*gate));
}

static inline void load_idt(const struct desc_ptr *dtr)
{
	asm volatile("lidt %0" : : "m"(*dtr));
}

static inline void store_idt(struct desc_ptr *dtr)
{
	asm volatile("sidt %0" : "=m"(*dtr));
}

/* Privilege-0 interrupt gate, no interrupt stack. */
static inline void set_intr_gate(unsigned int n, const void *addr)
{
	_set_gate((int)n, GATE_INTERRUPT, addr, 0, 0, __KERNEL_CS);
}
/* The same, reachable from user mode with INT n. */
static inline void set_system_intr_gate(unsigned int n, const void *addr)
{
	_set_gate((int)n, GATE_INTERRUPT, addr, 0x3, 0, __KERNEL_CS);
}
static inline void set_intr_gate_ist(int n, const void *addr, unsigned ist)
{
	_set_gate(n, GATE_INTERRUPT, addr, 0, ist, __KERNEL_CS);
}
static inline void set_system_intr_gate_ist(int n, const void *addr, unsigned ist)
{
	_set_gate(n, GATE_INTERRUPT, addr, 0x3, ist, __KERNEL_CS);
}
/* Trace table only: the tracing twin of a gate. */
static inline void set_trace_intr_gate(unsigned int n, const void *addr)
{
	_trace_set_gate((int)n, GATE_INTERRUPT, addr, 0, 0, __KERNEL_CS);
}
