/*
 * The kernel log as the host tests see it. The record layout comes from the
 * kernel's own header; struct console and struct ratelimit_state are mirrored
 * here (the kernel side checks their sizes). printk and vprintk carry the
 * varno_ prefix (host_prefix.h); every other name is the kernel's.
 */
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "log_ring.h"

struct tty_driver;
struct console {
	char name[16];
	void (*write)(console *, const char *text, unsigned len);
	int (*read)(console *, char *, unsigned);
	tty_driver *(*device)(console *, int *index);
	void (*unblank)(void);
	int (*setup)(console *, char *options);
	int (*match)(console *, char *name, int idx, char *options);
	short flags;
	short index;
	int cflag;
	void *data;
	console *next;
};
static_assert(sizeof(console) == 88);

enum : short {
	CONSOLE_REPLAY = 1,
	CONSOLE_IS_DEVICE = 2,
	CONSOLE_ENABLED = 4,
	CONSOLE_BOOT = 8,
	CONSOLE_ANYTIME = 16,
	CONSOLE_BRAILLE = 32,
	CONSOLE_EXTENDED = 64,
};

struct ratelimit_state {
	struct { uint16_t owner, next; } lock;
	int interval;
	int burst;
	int printed;
	int missed;
	unsigned long begin;
	unsigned long flags;
};
static_assert(sizeof(ratelimit_state) == 40);

struct console_cmdline {
	char name[16];
	int index;
	char *options;
	char *brl_options;
};

struct task_struct;

extern "C" {
int varno_printk(const char *fmt, ...);
int varno_vprintk(const char *fmt, va_list args);
int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
		 va_list args);
int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...);
int printk_deferred(const char *fmt, ...);
void setup_log_buf(int early);
char *log_buf_addr_get(void);

void register_console(console *con);
int unregister_console(console *con);
void console_lock(void);
void console_unlock(void);
int console_trylock(void);
void suspend_console(void);
void resume_console(void);
void console_stop(console *con);
void console_start(console *con);
int add_preferred_console(char *name, int idx, char *options);
int printk_late_init(void);

int console_setup(char *str);
int keep_bootcon_setup(char *str);
int log_buf_len_setup(char *str);
int boot_delay_setup(char *str);
int ignore_loglevel_setup(char *str);

int ___ratelimit(ratelimit_state *rs, const char *func);
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);
int debug_locks_off(void);
void dump_stack(void);
void dump_stack_set_arch_desc(const char *fmt, ...);

extern int console_printk[4];
extern console *console_drivers;
extern console *early_console;
extern console_cmdline console_cmdline[8];
extern int selected_console;
extern int console_set_on_cmdline;
extern int nr_ext_console_drivers;
extern int console_suspended;
extern int keep_bootcon;
extern int debug_locks;
extern int oops_in_progress;
extern char __init_begin[];

/* The fake environment (host_env.cpp). */
extern volatile unsigned long jiffies;
extern unsigned int nr_cpu_ids;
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

#define KERN_SOH "\001"
