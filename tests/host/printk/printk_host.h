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
#include <asm/setup.h>
#include "../../../kernel/printk/internal.h"
#include "host_unprefix.h"

extern "C" {
/* The fake environment (host_env.cpp). */
extern uint64_t test_clock_ns;
extern task_struct *test_current;
extern int test_alloc_fail;
void printk_test_reset(void);
void test_set_nmi_message_lost(int n);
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
