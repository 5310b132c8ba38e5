/* Port I/O. The plain forms issue one instruction; the _p forms add the classic ISA settle delay. */
#pragma once

#include <varno/types.h>

static __always_inline u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
	return v;
}

static __always_inline u16 inw(u16 port)
{
	u16 v;
	asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
	return v;
}

static __always_inline u32 inl(u16 port)
{
	u32 v;
	asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

static __always_inline void outb(u8 v, u16 port)
{
	asm volatile("outb %b0, %w1" : : "a"(v), "Nd"(port));
}

static __always_inline void outw(u16 v, u16 port)
{
	asm volatile("outw %w0, %w1" : : "a"(v), "Nd"(port));
}

static __always_inline void outl(u32 v, u16 port)
{
	asm volatile("outl %0, %w1" : : "a"(v), "Nd"(port));
}

/*
 * The delay after a legacy port access (platform pieces, PC: io_delay.cpp):
 * by default a write to the unused POST diagnostic port, which takes about a
 * microsecond on ISA-era chipsets; "io_delay=" or a machine quirk may choose
 * another way.
 */
#define IO_DELAY_TYPE_0X80   0
#define IO_DELAY_TYPE_0XED   1
#define IO_DELAY_TYPE_UDELAY 2
#define IO_DELAY_TYPE_NONE   3
extern "C" {
extern int io_delay_type;
void native_io_delay(void);
void io_delay_init(void);
int io_delay_param(char *s);
}

static __always_inline u8 inb_p(u16 port)
{
	u8 v = inb(port);
	native_io_delay();
	return v;
}

static __always_inline u16 inw_p(u16 port)
{
	u16 v = inw(port);
	native_io_delay();
	return v;
}

static __always_inline u32 inl_p(u16 port)
{
	u32 v = inl(port);
	native_io_delay();
	return v;
}

static __always_inline void outb_p(u8 v, u16 port)
{
	outb(v, port);
	native_io_delay();
}

static __always_inline void outw_p(u16 v, u16 port)
{
	outw(v, port);
	native_io_delay();
}

static __always_inline void outl_p(u32 v, u16 port)
{
	outl(v, port);
	native_io_delay();
}

/* Memory-mapped device registers: one untorn access the compiler may neither merge nor drop. */
static __always_inline u8 readb(const volatile void *addr)
{
	return *(const volatile u8 *)addr;
}

static __always_inline void writeb(u8 v, volatile void *addr)
{
	*(volatile u8 *)addr = v;
}

static __always_inline u16 readw(const volatile void *addr)
{
	return *(const volatile u16 *)addr;
}

static __always_inline void writew(u16 v, volatile void *addr)
{
	*(volatile u16 *)addr = v;
}

static __always_inline u32 readl(const volatile void *addr)
{
	return *(const volatile u32 *)addr;
}

static __always_inline void writel(u32 v, volatile void *addr)
{
	*(volatile u32 *)addr = v;
}

static __always_inline u64 readq(const volatile void *addr)
{
	return *(const volatile u64 *)addr;
}

static __always_inline void writeq(u64 v, volatile void *addr)
{
	*(volatile u64 *)addr = v;
}

/* Mapping device memory with a chosen cache mode (arch/x86/mm/ioremap.cpp). */
#include <asm/pgtable_types.h>

extern "C" {
void *ioremap_nocache(resource_size_t offset, unsigned long size);
void *ioremap_uc(resource_size_t offset, unsigned long size);
void *ioremap_wc(resource_size_t offset, unsigned long size);
void *ioremap_wt(resource_size_t offset, unsigned long size);
void *ioremap_cache(resource_size_t offset, unsigned long size);
void *ioremap_prot(resource_size_t offset, unsigned long size, unsigned long prot_val);
void iounmap(volatile void *addr);
int ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode pcm);
void *xlate_dev_mem_ptr(phys_addr_t phys);
void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr);
int arch_ioremap_pud_supported(void);
int arch_ioremap_pmd_supported(void);
}
#define ioremap(offset, size) ioremap_nocache((offset), (size))
