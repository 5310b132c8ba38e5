/*
 * A simulated processor for the x86 models without architectural
 * monitoring (NetBurst, P6, Knights Corner): an MSR file, CPUID leaf 1,
 * the thread layout, and recorders for the x86 core's calls the models
 * make. The models run against it through the driver's hardware access.
 */
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <vector>

struct perf_event;

struct LegacyEnv {
	std::map<uint32_t, uint64_t> msrs; /* registers that exist, with their values */
	std::set<uint32_t> faulting;       /* registers whose access faults */
	std::vector<std::pair<uint32_t, uint64_t>> writes;
	uint32_t signature = 0;            /* CPUID leaf 1 EAX */
	uint32_t lvtpc = 0;
	int lvtpc_writes = 0;
	bool admin = true;                 /* what capable(CAP_SYS_ADMIN) answers */
	int siblings = 1;                  /* threads per core */
	int overflows = 0;                 /* perf_event_overflow calls */
	int stops = 0;                     /* x86_pmu_stop calls */
	int restarts = 0;                  /* intel_pmu_save_and_restart calls */
	int debug_dumps = 0;
	bool status_ack_clears = true;     /* Knights Corner's acknowledgement register works */
	uint64_t last_written(uint32_t msr) const;
};

LegacyEnv &legacy_env();
/* A fresh processor: every register the models use exists and reads 0; this processor is cpu. */
void legacy_reset(int cpu = 0, int siblings = 1);
/* Makes cpu the running processor (thread 1 of its core when odd and the core has two threads). */
void legacy_set_cpu(int cpu);
/* Family 15, 6 or 11 signatures. */
constexpr uint32_t cpu_signature(unsigned int family, unsigned int model, unsigned int stepping)
{
	uint32_t f = family > 15 ? 15 : family;
	return ((family > 15 ? family - 15 : 0) << 20) | ((model >> 4) << 16) | (f << 8) | ((model & 0xf) << 4) |
	       stepping;
}
/* An event with the attributes a test sets, not yet on a counter. */
perf_event *legacy_event(uint32_t type, uint64_t config);
/* Puts an event on counter idx of the running processor (the x86 core's bookkeeping). */
void legacy_place(perf_event *event, int idx);
void legacy_free_events();
