/*
 * Host version of port and device-register access: port I/O goes to hooks that the test
 * provides (a model of the device under test); register access is plain memory.
 */
#pragma once

#include <varno/types.h>

extern "C" {
/* width is 1, 2 or 4 bytes. */
u32 host_port_in(u16 port, int width);
void host_port_out(u16 port, u32 value, int width);
}

static inline u8 inb(u16 port) { return (u8)host_port_in(port, 1); }
static inline u16 inw(u16 port) { return (u16)host_port_in(port, 2); }
static inline u32 inl(u16 port) { return host_port_in(port, 4); }
static inline void outb(u8 v, u16 port) { host_port_out(port, v, 1); }
static inline void outw(u16 v, u16 port) { host_port_out(port, v, 2); }
static inline void outl(u32 v, u16 port) { host_port_out(port, v, 4); }

static inline void native_io_delay(void) { host_port_out(0x80, 0, 1); }
static inline u8 inb_p(u16 port) { u8 v = inb(port); native_io_delay(); return v; }
static inline u16 inw_p(u16 port) { u16 v = inw(port); native_io_delay(); return v; }
static inline u32 inl_p(u16 port) { u32 v = inl(port); native_io_delay(); return v; }
static inline void outb_p(u8 v, u16 port) { outb(v, port); native_io_delay(); }
static inline void outw_p(u16 v, u16 port) { outw(v, port); native_io_delay(); }
static inline void outl_p(u32 v, u16 port) { outl(v, port); native_io_delay(); }

/*
 * A test whose device model must react to a register read (a counter that
 * moves while it is watched) defines host_mmio_read32; the others read memory.
 */
extern "C" u32 host_mmio_read32(const volatile void *addr) __attribute__((weak));
static inline u32 readl(const volatile void *addr)
{
	if (host_mmio_read32)
		return host_mmio_read32(addr);
	return *(const volatile u32 *)addr;
}
static inline void writel(u32 v, volatile void *addr) { *(volatile u32 *)addr = v; }
static inline u64 readq(const volatile void *addr) { return *(const volatile u64 *)addr; }
static inline void writeq(u64 v, volatile void *addr) { *(volatile u64 *)addr = v; }

/* Device memory mappings come from the test (a buffer standing for the registers). */
extern "C" {
void *ioremap_nocache(resource_size_t offset, unsigned long size);
void iounmap(volatile void *addr);
}
