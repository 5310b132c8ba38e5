/*
 * The host's register access, plus the kernel mappings the Xen code asks
 * for; the simulation (xen_sim.cpp) answers them with its guest RAM.
 */
#pragma once
#include_next <asm/io.h>

extern "C" {
void *ioremap_nocache(resource_size_t offset, unsigned long size);
void iounmap(volatile void *addr);
}
#define ioremap(offset, size) ioremap_nocache((offset), (size))
