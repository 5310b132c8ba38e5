/*
 * I/O cookies: one pointer type for port and memory-mapped registers.
 *
 * A cookie of 0x40000 and above is a memory-mapped address; one above
 * 0x10000 and below 0x40000 is an I/O port (its low 16 bits); anything
 * lower is invalid and reported. lib/iomap.cpp; the managed mappings are in
 * lib/devm_iomap.cpp.
 */
#pragma once
#include <varno/types.h>

struct device;
struct resource;

extern "C" {
unsigned int ioread8(const void *addr);
unsigned int ioread16(const void *addr);
unsigned int ioread16be(const void *addr);
unsigned int ioread32(const void *addr);
unsigned int ioread32be(const void *addr);
void iowrite8(u8 val, void *addr);
void iowrite16(u16 val, void *addr);
void iowrite16be(u16 val, void *addr);
void iowrite32(u32 val, void *addr);
void iowrite32be(u32 val, void *addr);
void ioread8_rep(const void *addr, void *dst, unsigned long count);
void ioread16_rep(const void *addr, void *dst, unsigned long count);
void ioread32_rep(const void *addr, void *dst, unsigned long count);
void iowrite8_rep(void *addr, const void *src, unsigned long count);
void iowrite16_rep(void *addr, const void *src, unsigned long count);
void iowrite32_rep(void *addr, const void *src, unsigned long count);

void *ioport_map(unsigned long port, unsigned int nr);
/* Reports an access through an invalid cookie (the first ten only). */
void bad_io_access(unsigned long port, const char *access);
void ioport_unmap(void *addr);

/* Word copies without barriers: 32-bit reads from, 64-bit writes to, device memory. */
void __ioread32_copy(void *to, const void *from, size_t count);
void __iowrite64_copy(void *to, const void *from, size_t count);

/* Managed mappings, undone when the driver lets go of the device. */
void *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size);
void *devm_ioremap_nocache(struct device *dev, resource_size_t offset, resource_size_t size);
void *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size);
void devm_iounmap(struct device *dev, void *addr);
/* The mapped range of a memory resource, claimed for the device; an error pointer on failure. */
void *devm_ioremap_resource(struct device *dev, struct resource *res);
void *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void *addr);
}
