/*
 * Early ioremap: start-up code maps firmware tables through eight fixed
 * slots of the fixmap's boot window, one slot per live mapping.
 */
#include <varno/early_ioremap.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <asm/fixmap.h>

static int early_ioremap_debug __initdata;
static int after_paging_init __initdata;
static void *prev_map[FIX_BTMAPS_SLOTS] __initdata;
static unsigned long prev_size[FIX_BTMAPS_SLOTS] __initdata;
static unsigned long slot_virt[FIX_BTMAPS_SLOTS] __initdata;

extern "C" int __init early_ioremap_debug_setup(char *str)
{
	early_ioremap_debug = 1;
	return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

extern "C" void __init early_ioremap_shutdown(void) {}

/* Paging is fully set up: from now on go through the regular fixmap setter. */
extern "C" void __init early_ioremap_reset(void)
{
	early_ioremap_shutdown();
	after_paging_init = 1;
}

extern "C" void __init early_ioremap_setup(void)
{
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		if (WARN_ON(prev_map[i]))
			break;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		slot_virt[i] = __fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * i);
}

extern "C" int __init check_early_ioremap_leak(void)
{
	int count = 0;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		if (prev_map[i])
			count++;
	if (WARN(count, KERN_WARNING "Debug warning: early ioremap leak of %d areas detected.\n"
			"please boot with early_ioremap_debug and report the dmesg.\n", count))
		return 1;
	return 0;
}
late_initcall(check_early_ioremap_leak);

static void __init set_window_entry(enum fixed_addresses idx, phys_addr_t phys, pgprot_t prot)
{
	if (after_paging_init)
		__set_fixmap(idx, phys, prot);
	else
		__early_set_fixmap(idx, phys, prot);
}

static void *__init __early_ioremap(resource_size_t phys_addr, unsigned long size, pgprot_t prot)
{
	WARN_ON(system_state != SYSTEM_BOOTING);

	int slot = -1;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (!prev_map[i]) {
			slot = i;
			break;
		}
	}
	if (WARN(slot < 0, "%s(%08llx, %08lx) not found slot\n", "__early_ioremap",
		 (unsigned long long)phys_addr, size))
		return nullptr;

	resource_size_t last_addr = phys_addr + size - 1;
	if (WARN_ON(!size || last_addr < phys_addr))
		return nullptr;

	prev_size[slot] = size;
	unsigned long offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	size = PAGE_ALIGN(last_addr + 1) - phys_addr;

	unsigned int nrpages = size >> PAGE_SHIFT;
	if (WARN_ON(nrpages > NR_FIX_BTMAPS))
		return nullptr;

	unsigned int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
	for (unsigned int k = 0; k < nrpages; k++)
		set_window_entry((enum fixed_addresses)(idx - k), phys_addr + k * PAGE_SIZE, prot);

	WARN(early_ioremap_debug, "%s(%08llx, %08lx) [%d] => %08lx + %08lx\n", "__early_ioremap",
	     (unsigned long long)phys_addr, size, slot, offset, slot_virt[slot]);

	prev_map[slot] = (void *)(offset + slot_virt[slot]);
	return prev_map[slot];
}

extern "C" void __init early_iounmap(void *addr, unsigned long size)
{
	int slot = -1;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (prev_map[i] == addr) {
			slot = i;
			break;
		}
	}
	if (WARN(slot < 0, "early_iounmap(%p, %08lx) not found slot\n", addr, size))
		return;
	if (WARN(prev_size[slot] != size, "early_iounmap(%p, %08lx) [%d] size not consistent %08lx\n",
		 addr, size, slot, prev_size[slot]))
		return;
	WARN(early_ioremap_debug, "early_iounmap(%p, %08lx) [%d]\n", addr, size, slot);

	unsigned long virt_addr = (unsigned long)addr;
	if (WARN_ON(virt_addr < fix_to_virt(FIX_BTMAP_BEGIN)))
		return;

	unsigned long offset = virt_addr & ~PAGE_MASK;
	unsigned int nrpages = PAGE_ALIGN(offset + size) >> PAGE_SHIFT;
	unsigned int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
	for (unsigned int k = 0; k < nrpages; k++)
		set_window_entry((enum fixed_addresses)(idx - k), 0, FIXMAP_PAGE_CLEAR);
	prev_map[slot] = nullptr;
}

extern "C" void *__init early_ioremap(resource_size_t phys_addr, unsigned long size)
{
	return __early_ioremap(phys_addr, size, FIXMAP_PAGE_NORMAL);
}

extern "C" void *__init early_memremap(resource_size_t phys_addr, unsigned long size)
{
	return __early_ioremap(phys_addr, size, FIXMAP_PAGE_NORMAL);
}

extern "C" void *__init early_memremap_ro(resource_size_t phys_addr, unsigned long size)
{
	return __early_ioremap(phys_addr, size, FIXMAP_PAGE_RO);
}

extern "C" void __init early_memunmap(void *addr, unsigned long size)
{
	early_iounmap(addr, size);
}

#define MAX_MAP_CHUNK (NR_FIX_BTMAPS << PAGE_SHIFT)

extern "C" void __init copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size)
{
	char *d = (char *)dest;

	while (size) {
		unsigned long slop = src & ~PAGE_MASK;
		unsigned long clen = min(size, MAX_MAP_CHUNK - slop);
		char *p = (char *)early_memremap(src & PAGE_MASK, clen + slop);
		/* No window left is a start-up bug: every caller unmaps before the next map. */
		BUG_ON(!p);
		memcpy(d, p + slop, clen);
		early_memunmap(p, clen + slop);
		d += clen;
		src += clen;
		size -= clen;
	}
}
