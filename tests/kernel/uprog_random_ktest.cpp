/*
 * The random-number service from user programs: getrandom before the
 * generator is initialised (tests/user/random_early.c), then, once the
 * suite has fed it 64 bytes the way a hardware generator driver does,
 * getrandom and the files of /proc/sys/kernel/random
 * (tests/user/random_calls.c), and the devices /dev/random and
 * /dev/urandom (tests/user/random_devices.c).
 */
#include <varno/ktest.h>
#include <varno/random.h>
#include "ktest_uprog.h"
#include "../../drivers/char/random_internal.h"

namespace {

using ktest_uprog::check_run;

const char *const early_lines[] = {
	"random_early: getrandom waits for the generator",
	"random_early: passed",
	nullptr,
};
const char *const ready_lines[] = {
	"random_early: the generator was ready",
	"random_early: passed",
	nullptr,
};
const char *const ready_arg[] = { "ready", nullptr };

const char *const calls_lines[] = {
	"random_calls: getrandom flags, sizes and faults",
	"random_calls: poolsize, entropy_avail, boot_id and uuid",
	"random_calls: thresholds keep their ranges",
	"random_calls: passed",
	nullptr,
};

/* A quiet virtual machine has few threaded interrupts: the generator may still wait. */
void random_early(struct ktest *t)
{
	if (crng_init == 0)
		check_run(t, { "random_early", nullptr, early_lines });
	else
		check_run(t, { "random_early", ready_arg, ready_lines });
}

void fast_init_by_hw_generator(struct ktest *t)
{
	u8 seed[64];

	if (crng_init == 0) {
		get_random_bytes_arch(seed, sizeof(seed));
		add_hwgenerator_randomness((const char *)seed, sizeof(seed), 0);
	}
	KTEST_EXPECT(t, crng_init >= 1);
}

const char *const devices_lines[] = {
	"random_devices: urandom reads",
	"random_devices: writes credit nothing",
	"random_devices: the blocking pool and its ioctls",
	"random_devices: rights of an ordinary user",
	"random_devices: passed",
	nullptr,
};

void random_calls(struct ktest *t) { check_run(t, { "random_calls", nullptr, calls_lines }); }
void random_devices(struct ktest *t) { check_run(t, { "random_devices", nullptr, devices_lines }); }

} // namespace

KTEST_SUITE(uprog_random, KTEST_CASE(random_early), KTEST_CASE(fast_init_by_hw_generator),
	    KTEST_CASE(random_calls), KTEST_CASE(random_devices));
