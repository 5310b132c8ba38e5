/*
 * A modelled PC for the calibration code: virtual time advances by a fixed
 * cost at every port access and TSC read; the TSC, PIT channel 2 (mode 0,
 * low/high byte access), the HPET main counter and the ACPI PM timer all
 * derive from that time.
 */
#pragma once
#include <cstdint>
#include <vector>

struct PitModel {
	/* Knobs. */
	double tsc_hz = 2.5e9;
	uint64_t port_cost_ns = 1000;    /* each inb/outb */
	uint64_t tsc_cost_ns = 20;       /* each TSC read */
	bool have_hpet = false;
	bool have_pm = true;
	uint64_t ref_read_cost_ns = 1000; /* one reference read (an SMI makes it long) */
	uint32_t hpet_period_fs = 69841279; /* 14.318 MHz */
	uint64_t hpet_base = 0xfffff000;    /* wraps soon after start */
	uint64_t pm_base = 0xfff000;
	/*
	 * A host that stops the machine once, for the given time: right after
	 * the PIT count is loaded, or inside the read of port 0x61 that is
	 * under way when channel 2's output rises.
	 */
	uint64_t stall_after_load_ns = 0;
	uint64_t stall_across_rise_ns = 0;

	/* State. */
	uint64_t now_ns = 1000000;
	bool pit_armed = false;
	uint64_t pit_load_ns = 0;
	uint32_t latch = 0;
	int write_phase = 0, read_phase = 0;
	uint8_t latch_low = 0;
	uint8_t port61 = 0;
	std::vector<uint32_t> latches;  /* every count loaded */

	static constexpr double PIT_HZ = 1193182.0;

	uint64_t pit_ticks() const { return (uint64_t)((double)(now_ns - pit_load_ns) * PIT_HZ / 1e9); }
	uint32_t pit_count() const
	{
		if (!pit_armed)
			return 0;
		uint64_t t = pit_ticks();
		/* Mode 0 counts down and wraps after reaching 0 (OUT stays high). */
		return (uint32_t)((latch - (t % 0x10000)) & 0xffff);
	}
	bool pit_out() const { return pit_armed && pit_ticks() >= latch; }

	uint8_t inb(uint16_t port)
	{
		now_ns += port_cost_ns;
		switch (port) {
		case 0x61:
			if (stall_across_rise_ns && pit_armed && !pit_out() &&
			    pit_load_ns + (uint64_t)((double)latch * 1e9 / PIT_HZ) < now_ns + stall_across_rise_ns) {
				now_ns += stall_across_rise_ns;
				stall_across_rise_ns = 0;
			}
			return (uint8_t)((port61 & 0x0f) | (pit_out() ? 0x20 : 0));
		case 0x42: {
			uint32_t c = pit_count();
			read_phase ^= 1;
			return read_phase ? (uint8_t)(c & 0xff) : (uint8_t)(c >> 8);
		}
		default:
			return 0xff;
		}
	}
	void outb(uint8_t v, uint16_t port)
	{
		now_ns += port_cost_ns;
		switch (port) {
		case 0x61:
			port61 = v;
			break;
		case 0x43:
			if (v == 0xb0) {
				write_phase = 0;
				read_phase = 0;
				pit_armed = false;
			}
			break;
		case 0x42:
			if (write_phase == 0) {
				latch_low = v;
				write_phase = 1;
			} else {
				latch = (uint32_t)latch_low | ((uint32_t)v << 8);
				latches.push_back(latch);
				write_phase = 0;
				pit_armed = (port61 & 1) != 0;
				pit_load_ns = now_ns;
				now_ns += stall_after_load_ns;
				stall_after_load_ns = 0;
			}
			break;
		}
	}
	uint64_t rdtsc()
	{
		now_ns += tsc_cost_ns;
		return (uint64_t)((double)now_ns * tsc_hz / 1e9);
	}
	bool hpet() { return have_hpet; }
	uint32_t hpet_counter()
	{
		now_ns += ref_read_cost_ns;
		return (uint32_t)(hpet_base + (uint64_t)((double)now_ns * 1e6 / (double)hpet_period_fs));
	}
	uint32_t hpet_period() { return hpet_period_fs; }
	uint32_t pm_timer()
	{
		now_ns += ref_read_cost_ns;
		if (!have_pm)
			return 0;
		return (uint32_t)((pm_base + (uint64_t)((double)now_ns * 3579545.0 / 1e9)) & 0xffffff);
	}
	unsigned long irq_save() { return 0; }
	void irq_restore(unsigned long) {}
};
