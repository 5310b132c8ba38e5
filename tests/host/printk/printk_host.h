/*
 * The kernel log as the host tests see it: the kernel's own headers (the
 * log's internal ones included), with the names the host C library also has
 * renamed (host_prefix.h): printk and vprintk are varno_printk and
 * varno_vprintk here, every other name is the kernel's.
 */
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host_prefix.h"
#include <varno/printk.h>
#include <varno/console.h>
#include <varno/debug_locks.h>
#include <varno/jiffies.h>
#include <varno/ratelimit.h>
#include <varno/smp.h>
#include <varno/cpumask.h>
#include <varno/wait.h>
#include <asm/setup.h>
#include "../../../kernel/printk/internal.h"
#include "host_unprefix.h"

extern "C" {
/* The fake environment (host_env.cpp). */
extern uint64_t test_clock_ns;
/* The running task (the boot task, process 0 "swapper", after a reset). */
extern task_struct *current_task;
extern int test_alloc_fail;
void printk_test_reset(void);
void test_set_nmi_message_lost(int n);
/* Depth of migrate_disable() sections entered and not yet left. */
extern int test_migrate_disable_depth;
/* Calls of irq_work_queue() for items with this function since the reset. */
int test_irq_work_queued(void (*func)(struct irq_work *));
/* Runs the queued interrupt work, in queueing order. */
void test_run_irq_work(void);
/* Wake-ups of wait queues since the reset, with the last one's queue, mode and count. */
extern int test_wakeups;
extern wait_queue_head_t *test_wakeup_queue;
extern unsigned int test_wakeup_mode;
extern int test_wakeup_nr;
/* Warning reports (warn_slowpath_*) since the reset. */
extern int test_warnings;
}

/* One stored record, copied out of the ring. */
struct Record {
	uint64_t seq;
	uint32_t idx;
	printk_log hdr;
	std::string text;
	std::string dict;
};

/* Every record from the oldest held to the newest, walking the ring as readers do. */
std::vector<Record> records();
/* The newest record. */
Record last_record();

/* Output captured by a test console. */
struct TestConsole {
	console con{};
	std::string out;
	int writes = 0;

	TestConsole(const char *name, short index, short flags);
	static void write_cb(console *con, const char *text, unsigned len);
	static tty_driver *device_cb(console *con, int *index);
	/* Give it a device, so it can become the device console. */
	TestConsole &with_device();
};

/* Every test starts from a freshly booted log. */
class LogTest : public ::testing::Test {
protected:
	void SetUp() override { printk_test_reset(); }
	void TearDown() override { printk_test_reset(); }
};
