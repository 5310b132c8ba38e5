/*
 * A model of IO-APIC hardware behind the fixed mappings (ioapic_env.cpp):
 * chips sit at physical addresses, a window maps to whatever address the
 * code under test put in its fixmap slot, and an unmapped or empty address
 * reads all ones as a missing device does.
 */
#pragma once
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace host_ioapic {
struct Chip {
	uint32_t id_reg = 0;
	uint32_t ver_reg = 0;
	uint32_t arb_reg = 0;
	std::vector<uint32_t> redir; /* two words per pin */
	std::vector<std::pair<uint32_t, uint32_t>> writes; /* (register, value) in order */
	std::vector<uint32_t> eois;
	bool sticky_irr = false; /* remote IRR survives an EOI */
	bool id_writable = true;
};

std::map<uint64_t, Chip> &chips();
/* A chip with this hardware ID, version and pin count at phys. */
Chip &add(uint64_t phys, uint8_t hw_id, uint8_t version, int pins);
/* The physical address in each fixmap slot (absent: unmapped). */
std::map<int, uint64_t> &fixmap();
/* The no-panic boot-memory allocation fails while set. */
extern bool boot_memory_exhausted;
/* The 8259's edge/level control registers (ports 0x4d0, 0x4d1) as one word. */
extern uint16_t elcr;
/* Interrupts handed back with mp_unmap_irq, in order. */
std::vector<int> &unmapped_irqs();
/* Pins that reached the (stubbed) domain mapping, in order. */
std::vector<int> &mapped_pins();
/* Forgets chips, mappings, the ELCR and the IO-APIC registry of the code under test. */
void reset();
} // namespace host_ioapic

extern "C" void ioapic_host_reset(void);
