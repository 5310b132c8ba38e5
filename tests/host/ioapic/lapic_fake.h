/*
 * What the MADT pass reaches beyond the IO-APIC code (lapic_fake.cpp): the
 * processor registry and the local-APIC address are recorded, the boot
 * processor's features are set by the test, and resources inserted into the
 * memory tree are kept.
 */
#pragma once
#include <string>
#include <utility>
#include <vector>

struct LapicFake {
	std::vector<std::pair<int, int>> processors; /* (APIC ID, version) */
	std::vector<unsigned long> lapic_addresses;
	std::vector<std::pair<std::string, std::string>> oem_checks;
	std::vector<std::string> inserted; /* resource names */
	std::vector<std::string> released;
	int max_apic_id = 0xfe;            /* what apic_id_valid accepts */
};
LapicFake &lapic_fake();
/* Clears the record and the registry counters; the boot processor gets an APIC. */
void lapic_fake_reset();
