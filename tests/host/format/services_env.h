/* Controls of the host services behind the pointer extensions (services_env.cpp). */
#pragma once

/* The host stand-in of a clock: what __clk_get_name and clk_get_rate report. */
struct clk {
	const char *name;
	unsigned long rate;
};

enum class TestContext { Task, HardIrq, Softirq, Nmi };

/* Makes `current` a task with these IDs, holding CAP_SYSLOG or not. */
void set_test_task(bool has_syslog, unsigned int uid, unsigned int euid, unsigned int gid,
		   unsigned int egid);
/* The context the formatter believes it runs in. */
void set_test_context(TestContext ctx);
