/* The processor the PAT code sees in host tests, and the log it writes. */
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "../common/log_lines_host.h"

struct FakePatCpu {
	uint32_t vendor = 2, family = 0x19, model = 1;
	bool has_pat = true;
	uint64_t msr = 0x0007040600070406ULL;	/* power-on value */
	int writes = 0;
	int faults = 0;		/* register accesses a real processor would trap */
};
extern FakePatCpu fake_pat_cpu;
extern HostLogLines pat_log;
extern int pat_warnings;
