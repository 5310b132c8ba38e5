/*
 * vCPU availability from the store: CPUs the toolstack marks offline at
 * start-up are taken down, later changes add or remove them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/cpumask.h>
#include "host_unprefix.h"

using namespace xensim;

namespace {

TEST(XenCpuHotplug, AvailabilityFollowsTheStore)
{
	static bool done;
	if (done)
		GTEST_SKIP() << "the availability watch is set up once per process";
	done = true;

	reset(true);
	host_log_reset();
	for (const char *cpu : { "0", "1", "3" })
		store.write(std::string("cpu/") + cpu + "/availability", "online");
	store.write("cpu/2/availability", "offline");
	/* CPU 1 asked offline too, but it refuses (as CPU 0 or the last CPU would). */
	store.write("cpu/1/availability", "offline");
	cpus_refusing_offline = 1UL << 1;
	xenstored_ready = 1;
	ASSERT_EQ(setup_vcpu_hotplug_event(), 0);
	ASSERT_TRUE(settle());
	/* Offline at start-up: taken down and no longer present; a refusing CPU runs on, present. */
	EXPECT_EQ(kernel_calls, (std::vector<std::string>{ "cpu_down 1", "cpu_down 2" }));
	EXPECT_FALSE(cpu_present(2));
	EXPECT_TRUE(cpu_present(1));
	EXPECT_TRUE(cpu_online(1));
	cpus_refusing_offline = 0;
	kernel_calls.clear();
	store.write("cpu/1/availability", "online");
	ASSERT_TRUE(settle());
	EXPECT_TRUE(kernel_calls.empty()) << kernel_calls[0];
	EXPECT_TRUE(host_log_texts().empty()) << host_log_texts()[0];

	const struct {
		const char *what;
		const char *node;
		const char *value;	/* null: the node is removed */
		std::vector<std::string> calls;
		const char *log;
		unsigned long present;	/* the present set afterwards */
	} table[] = {
		{ "an absent CPU comes online", "cpu/2/availability", "online", { "register 2" }, nullptr, 0xf },
		{ "online again: registered once", "cpu/2/availability", "online", {}, nullptr, 0xf },
		{ "an online CPU goes offline", "cpu/1/availability", "offline",
		  { "lock", "device_offline 1", "unlock", "unregister 1" }, nullptr, 0xd },
		{ "a CPU that is not possible", "cpu/7/availability", "online", {}, nullptr, 0xd },
		{ "a vCPU number past nr_cpu_ids", "cpu/600/availability", "online", {}, nullptr, 0xd },
		/* Not wrapped to CPU 1. */
		{ "a vCPU number past 32 bits", "cpu/4294967297/availability", "offline", {}, nullptr, 0xd },
		/* Refused: the running CPU keeps its device and stays present. */
		{ "CPU 0 refuses to go offline", "cpu/0/availability", "offline",
		  { "lock", "device_offline 0", "unlock" }, nullptr, 0xd },
		{ "truncated value", "cpu/3/availability", "onl", {}, "xen:cpu_hotplug: unknown state(onl) on CPU3", 0xd },
		{ "another case", "cpu/3/availability", "Online", {}, "xen:cpu_hotplug: unknown state(Online) on CPU3", 0xd },
		{ "unreadable", "cpu/3/availability", nullptr, {}, "xen:cpu_hotplug: Unable to read cpu state", 0xd },
	};
	for (const auto &row : table) {
		kernel_calls.clear();
		host_log_reset();
		cpus_refusing_offline = strstr(row.what, "refuses") ? 1UL : 0;
		if (row.value)
			store.write(row.node, row.value);
		else
			store.remove(row.node);
		ASSERT_TRUE(settle()) << row.what;
		EXPECT_EQ(kernel_calls, row.calls) << row.what;
		if (row.log)
			EXPECT_EQ(host_log_texts(), (std::vector<std::string>{ row.log })) << row.what;
		else
			EXPECT_TRUE(host_log_texts().empty()) << row.what << ": " << host_log_texts()[0];
		EXPECT_EQ(cpumask_bits(cpu_present_mask)[0] & 0xf, row.present) << row.what;
	}
	cpus_refusing_offline = 0;
}

} // namespace
