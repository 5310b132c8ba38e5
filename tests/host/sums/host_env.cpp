/*
 * Host stand-ins for the services the code under test calls: the tick
 * counter (tests move it by hand), the random-number driver and the timer
 * wheel, both recording their calls.
 */
#include "sums_api.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>


#include "host_prefix.h"
#include <varno/preempt.h>
#include "host_unprefix.h"

extern "C" {
volatile unsigned long jiffies = 0;
DEFINE_PER_CPU(int, __preempt_count);
}

namespace sums_fake {
int random_bytes_calls;
unsigned char random_fill;
struct timer_list *last_timer;
int add_timer_calls;
} // namespace sums_fake

extern "C" void get_random_bytes(void *buf, int nbytes)
{
	sums_fake::random_bytes_calls++;
	std::memset(buf, sums_fake::random_fill, size_t(nbytes));
}

extern "C" void add_timer(struct timer_list *timer)
{
	sums_fake::add_timer_calls++;
	sums_fake::last_timer = timer;
}

namespace sums_fake {
std::vector<std::string> requested_modules;
void (*on_request_module)(const char *name);
} // namespace sums_fake

extern "C" int __request_module(bool wait, const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	sums_fake::requested_modules.push_back(name);
	if (sums_fake::on_request_module)
		sums_fake::on_request_module(name);
	return 0;
}

/* No processor comes or goes in these tests. */
extern "C" int register_cpu_notifier(struct notifier_block *nb)
{
	return 0;
}

/* A warning from the code under test (list corruption, ...) is a failure. */
extern "C" void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	ADD_FAILURE() << "kernel warning at " << file << ":" << line << ": " << fmt;
}

namespace sums_fake {
void (*softirq_handler[NR_SOFTIRQS])(struct softirq_action *);
int softirq_raised[NR_SOFTIRQS];
int msleep_calls;
void (*on_msleep)(void);
const char *cpuhp_name;
int (*cpuhp_teardown)(unsigned int);
int (*cpuhp_startup)(unsigned int);
} // namespace sums_fake

extern "C" void open_softirq(int nr, void (*action)(struct softirq_action *))
{
	sums_fake::softirq_handler[nr] = action;
}

extern "C" void __raise_softirq_irqoff(unsigned int nr)
{
	sums_fake::softirq_raised[nr]++;
}

extern "C" void msleep(unsigned int msecs)
{
	sums_fake::msleep_calls++;
	if (sums_fake::on_msleep)
		sums_fake::on_msleep();
}

extern "C" int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu),
				   int (*teardown)(unsigned int cpu), bool multi_instance)
{
	EXPECT_FALSE(invoke);
	EXPECT_FALSE(multi_instance);
	sums_fake::cpuhp_name = name;
	sums_fake::cpuhp_startup = startup;
	sums_fake::cpuhp_teardown = teardown;
	return 0;
}

namespace sums_fake {
std::string printk_log;
} // namespace sums_fake

extern "C" int varno_printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	sums_fake::printk_log += buf;
	return n;
}

/*
 * The crypto API with no algorithm registered: the T10 DIF checksum takes
 * its table-driven routine (the registry itself is tested in tests/host/crypto).
 */
struct crypto_shash;
struct crypto_tfm;
struct shash_desc;
struct shash_alg;
extern "C" {
struct crypto_shash *crypto_alloc_shash(const char *, unsigned int, unsigned int)
{
	return reinterpret_cast<struct crypto_shash *>(-2L); /* -ENOENT */
}
int crypto_shash_update(struct shash_desc *, const unsigned char *, unsigned int)
{
	ADD_FAILURE() << "no transform exists to update";
	return -1;
}
void crypto_destroy_tfm(void *, struct crypto_tfm *) {}
int crypto_register_shash(struct shash_alg *) { return 0; }
}
