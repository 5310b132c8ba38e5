/* The IO-APIC hardware model and the services the IO-APIC code calls. */
#include "ioapic_env.h"

#include <cstdlib>
#include <cstring>

#include "host_prefix.h"
#include <varno/ioport.h>
#include <varno/memblock.h>
#include <asm/fixmap.h>
#include <varno/errno.h>
#include <varno/irqdomain.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
/* The ELCR lines already switched: only the tests that link the ELCR code have it. */
extern "C" __attribute__((weak)) u16 elcr_irq_mask;
#include "host_unprefix.h"

namespace host_ioapic {
bool boot_memory_exhausted;
uint16_t elcr;

std::vector<int> &unmapped_irqs()
{
	static std::vector<int> v;
	return v;
}

std::vector<int> &mapped_pins()
{
	static std::vector<int> v;
	return v;
}

std::map<uint64_t, Chip> &chips()
{
	static std::map<uint64_t, Chip> c;
	return c;
}

std::map<int, uint64_t> &fixmap()
{
	static std::map<int, uint64_t> m;
	return m;
}

Chip &add(uint64_t phys, uint8_t hw_id, uint8_t version, int pins)
{
	Chip c;
	c.id_reg = (uint32_t)hw_id << 24;
	c.ver_reg = (uint32_t)version | ((uint32_t)(pins - 1) << 16);
	c.redir.assign(2 * (size_t)pins, 0);
	for (int p = 0; p < pins; p++)
		c.redir[2 * p] = 0x10000; /* masked at reset */
	chips()[phys] = c;
	return chips()[phys];
}

void reset()
{
	chips().clear();
	fixmap().clear();
	boot_memory_exhausted = false;
	elcr = 0;
	if (&elcr_irq_mask)
		elcr_irq_mask = 0;
	unmapped_irqs().clear();
	mapped_pins().clear();
	ioapic_host_reset();
}

static Chip *chip_of(int apic)
{
	auto m = fixmap().find(FIX_IO_APIC_BASE_0 + apic);
	if (m == fixmap().end())
		return nullptr;
	auto c = chips().find(m->second);
	return c == chips().end() ? nullptr : &c->second;
}
} // namespace host_ioapic

using namespace host_ioapic;

/* The preemption count and the direct-map bases the kernel headers reach. */
[[gnu::weak]] int __preempt_count;
[[gnu::weak]] unsigned long page_offset_base;
[[gnu::weak]] unsigned long phys_base;

extern "C" {
u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM];

void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	if (phys)
		fixmap()[idx] = phys;
	else
		fixmap().erase(idx);
}

u32 host_ioapic_reg_read(int apic, u32 reg)
{
	Chip *c = chip_of(apic);
	if (!c)
		return 0xFFFFFFFF;
	switch (reg) {
	case 0:
		return c->id_reg;
	case 1:
		return c->ver_reg;
	case 2:
		return c->arb_reg;
	default:
		if (reg >= 0x10 && reg - 0x10 < c->redir.size())
			return c->redir[reg - 0x10];
		return 0;
	}
}

void host_ioapic_reg_write(int apic, u32 reg, u32 value)
{
	Chip *c = chip_of(apic);
	if (!c)
		return;
	c->writes.push_back({ reg, value });
	if (reg == 0 && c->id_writable)
		c->id_reg = value & 0xff000000u;
	else if (reg >= 0x10 && reg - 0x10 < c->redir.size()) {
		/* Remote IRR is read-only: only an EOI ends it. */
		if (!(reg & 1))
			value = (value & ~0x4000u) | (c->redir[reg - 0x10] & 0x4000u);
		c->redir[reg - 0x10] = value;
	}
}

void host_ioapic_eoi(int apic, u32 vector)
{
	Chip *c = chip_of(apic);
	if (!c)
		return;
	c->eois.push_back(vector);
	if (c->sticky_irr)
		return;
	/* The EOI clears remote IRR of every pin with that vector. */
	for (size_t p = 0; p < c->redir.size(); p += 2) {
		if ((c->redir[p] & 0xff) == vector)
			c->redir[p] &= ~0x4000u;
	}
}

void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
					  phys_addr_t max_addr, int nid)
{
	if (host_ioapic::boot_memory_exhausted)
		return nullptr;
	return memblock_virt_alloc_try_nid(size, align, min_addr, max_addr, nid);
}

void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				  phys_addr_t max_addr, int nid)
{
	/*
	 * Boot memory is never given back: the list keeps every block reachable
	 * to the end of the process (it is never destroyed, so the leak check at
	 * exit still sees it), also when a later case overwrites the pointer the
	 * kernel code kept.
	 */
	static std::vector<void *> &kept = *new std::vector<void *>;
	void *p = calloc(1, size);
	kept.push_back(p);
	return p;
}
}

/*
 * The interrupt-domain side of the IO-APIC code is not linked here: no
 * IO-APIC gets a domain of its own, so nothing is in use or removed, and a
 * hot-added IO-APIC cannot get one. A case that plants a domain pointer sees
 * the pins that reach the mapping, each mapped to its GSI.
 */
int ioapic_map_pin(u32 gsi, int idx, int ioapic, int pin, unsigned int flags,
		   struct irq_alloc_info *info)
{
	host_ioapic::mapped_pins().push_back(pin);
	return (int)gsi;
}
bool ioapic_pin_in_use(int ioapic, int pin) { return false; }
void ioapic_remove_domain(int ioapic) {}

extern "C" {
const struct irq_domain_ops mp_ioapic_irqdomain_ops = {};
int mp_irqdomain_create(int ioapic) { return -ENOMEM; }
void native_disable_io_apic(void) {}
}

