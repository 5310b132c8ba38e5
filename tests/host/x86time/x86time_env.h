/*
 * A model of the PC's time ports for the host tests: the CMOS clock behind
 * ports 0x70/0x71, the PM timer's counter behind its port, and a record of
 * every other port write; recorders for the registrations the drivers make.
 */
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

struct MktimeCall {
	unsigned int year, mon, day, hour, min, sec;
};

struct X86TimeEnv {
	uint8_t cmos[128] = {};
	uint8_t cmos_index = 0;
	/* Reads of status A that still show an update in progress. */
	int uip_reads = 0;
	int status_a_reads = 0;

	uint16_t pm_port = 0x608;
	/* Counter values the PM timer returns in turn; the last one repeats. */
	std::deque<uint32_t> pm_values;
	uint32_t pm_last = 0;
	long pm_reads = 0;

	/* Writes to ports other than the CMOS pair and the I/O-delay port, in order. */
	std::vector<std::pair<uint16_t, uint8_t>> outs;

	std::vector<MktimeCall> mktime_calls;

	struct Registered {
		std::string name;
		uint32_t freq;
		int rating;
	};
	std::vector<Registered> clocksources;
	std::vector<Registered> clockevents;
	unsigned long ce_min_delta = 0, ce_max_delta = 0;

	/* The HPET's MSI channels: the domain asked for, the channels given an interrupt, hotplug states. */
	int hpet_domains_created = 0;
	bool hpet_domain_fails = false;
	std::vector<unsigned int> hpet_msi_channels;
	/* What the HPET device was handed: the reserved channels and each channel's interrupt. */
	int hpet_allocs = 0;
	unsigned int hpet_alloc_state = 0;
	std::vector<unsigned int> hpet_alloc_irqs;
	std::vector<std::string> cpuhp_states;
	/* Processors the system could have (the weight of the possible mask). */
	unsigned int possible_cpus = 1;
	bool arat = false;
};

X86TimeEnv &x86time_env();
void x86time_env_reset();

/* The HPET's register block: 1024 bytes; a thread can keep the counter moving. */
struct HpetModel {
	alignas(8) uint32_t regs[256] = {};
	bool mapped = false;
	uint32_t &reg(unsigned int off) { return regs[off / 4]; }
};
HpetModel &hpet_model();
/* Starts or stops a thread that advances the main counter. */
void hpet_model_run(bool on);
