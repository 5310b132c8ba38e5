/*
 * The power-capping class with a control type and zones of the test's
 * own: registration refusals, zone names and reused ids, which files a
 * zone gets for the operations it has, unregistration order, and the
 * files from user space.
 */
#include "ktest_threads.h"
#include "ktest_uprog.h"
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/powercap.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

// Every callback below ignores its zone argument and works on this one record, so all zones share
// its values. A case that checks them has to set them first, as user_program_powercap does.
struct Rapl {
	// Indexed by constraint id with no range check in the callbacks, so both arrays have to cover
	// each id a zone can register.
	u64 energy, limit[POWERCAP_CONSTRAINTS_MAX], window[POWERCAP_CONSTRAINTS_MAX];
	int resets;
	bool enabled;
	bool fail_limit;
};
Rapl rapl;

int z_energy(struct powercap_zone *, u64 *v)
{
	*v = rapl.energy;
	return 0;
}

// With z_energy this gives a zone its energy and range files; power_only_ops has neither callback
// and its zones lack both files.
int z_max_energy(struct powercap_zone *, u64 *v)
{
	*v = 262143328850ULL;
	return 0;
}

int z_reset(struct powercap_zone *)
{
	rapl.energy = 0;
	// Counted so that a test can tell one reset from none or from several, which the zeroed energy
	// alone would not show.
	rapl.resets++;
	return 0;
}

int z_power(struct powercap_zone *, u64 *v)
{
	*v = 15000000;
	return 0;
}

int z_set_enable(struct powercap_zone *, bool mode)
{
	rapl.enabled = mode;
	return 0;
}

int z_get_enable(struct powercap_zone *, bool *mode)
{
	*mode = rapl.enabled;
	return 0;
}

int c_set_limit(struct powercap_zone *, int id, u64 v)
{
	rapl.limit[id] = v;
	return 0;
}

int c_get_limit(struct powercap_zone *, int id, u64 *v)
{
	if (rapl.fail_limit)
		return -EIO;
	*v = rapl.limit[id];
	return 0;
}

int c_set_window(struct powercap_zone *, int id, u64 v)
{
	rapl.window[id] = v;
	return 0;
}

int c_get_window(struct powercap_zone *, int id, u64 *v)
{
	*v = rapl.window[id];
	return 0;
}

int c_max_power(struct powercap_zone *, int, u64 *v)
{
	*v = 35000000;
	return 0;
}

// Constraint 0 gets a short name and every other id one of 42 characters. Both are literals, so
// the pointer stays valid after the return.
const char *c_name(struct powercap_zone *, int id)
{
	return id == 0 ? "long_term" : "a_constraint_name_well_beyond_thirty_bytes";
}

// Energy, its range and power are all readable, so a zone with this table has four common files,
// its name included.
constinit const struct powercap_zone_ops full_ops = {
	.get_max_energy_range_uj = z_max_energy,
	.get_energy_uj = z_energy,
	.reset_energy_uj = z_reset,
	.get_power_uw = z_power,
	.set_enable = z_set_enable,
	.get_enable = z_get_enable,
};

// Power alone is enough of a reading for a zone to be accepted. Such a zone has two common files,
// name and power.
constinit const struct powercap_zone_ops power_only_ops = {
	.get_power_uw = z_power,
};

// With all six callbacks each constraint gets four files: limit, window, name and maximum power.
constinit const struct powercap_zone_constraint_ops const_ops = {
	.set_power_limit_uw = c_set_limit,
	.get_power_limit_uw = c_get_limit,
	.set_time_window_us = c_set_window,
	.get_time_window_us = c_get_window,
	.get_max_power_uw = c_max_power,
	.get_name = c_name,
};

// The name and maximum-power callbacks are left out, which takes a constraint from four files to
// two.
constinit const struct powercap_zone_constraint_ops minimal_const_ops = {
	.set_power_limit_uw = c_set_limit,
	.get_power_limit_uw = c_get_limit,
	.set_time_window_us = c_set_window,
	.get_time_window_us = c_get_window,
};

void zones_and_refusals(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, PTR_ERR(powercap_register_control_type(nullptr, nullptr, nullptr)), -EINVAL);
	// Storage brought by the caller is refused when no operations come with it; with nullptr in
	// its place, the same null operations are accepted and the class makes the type itself.
	struct powercap_control_type own = {};
	KTEST_EXPECT_EQ(t, PTR_ERR(powercap_register_control_type(&own, "kt-own", nullptr)), -EINVAL);
	struct powercap_control_type *ct = powercap_register_control_type(nullptr, "kt-cap", nullptr);
	KTEST_ASSERT(t, !IS_ERR(ct));

	const struct powercap_zone_ops no_reading = {};
	struct Row {
		const char *name;
		const struct powercap_zone_ops *ops;
		int nr;
		const struct powercap_zone_constraint_ops *cops;
	};
	// Each row spoils one argument of a call that is otherwise good. Eleven constraints fail where
	// z0 below passes with ten, and a null constraint table fails even for zero constraints, where
	// sub below passes with zero and a table.
	const Row rows[] = {
		{ "11 constraints", &full_ops, 11, &const_ops },
		{ "neither energy nor power", &no_reading, 1, &const_ops },
		{ "no constraint operations", &full_ops, 0, nullptr },
		{ "a negative number of constraints", &full_ops, -1, &const_ops },
	};
	for (const Row &r : rows)
		KTEST_CASE_EQ(t, r.name, PTR_ERR(powercap_register_zone(nullptr, ct, "z", nullptr, r.ops, r.nr, r.cops)),
			      -EINVAL);
	// The same rule for zones: full_ops is refused with the caller's own zone, yet accepted for
	// z0, which the class allocates.
	struct powercap_zone mine = {};
	KTEST_EXPECT_EQ(t, PTR_ERR(powercap_register_zone(&mine, ct, "z", nullptr, &full_ops, 1, &const_ops)),
			-EINVAL);

	// Ten constraints is the largest count tried that must pass. Getting id 0 also shows that the
	// refused registrations above hold no id.
	struct powercap_zone *z0 = powercap_register_zone(nullptr, ct, "package-0", nullptr, &full_ops, 10, &const_ops);
	KTEST_ASSERT(t, !IS_ERR(z0));
	struct powercap_zone *z1 = powercap_register_zone(nullptr, ct, "package-1", nullptr, &power_only_ops, 1,
							  &minimal_const_ops);
	KTEST_ASSERT(t, !IS_ERR(z1));
	// A child of z1 numbers from 0 in its parent's own space, and its name extends the parent's:
	// kt-cap:1 gives kt-cap:1:0.
	struct powercap_zone *sub = powercap_register_zone(nullptr, ct, "core", z1, &power_only_ops, 0,
							   &minimal_const_ops);
	KTEST_ASSERT(t, !IS_ERR(sub));
	KTEST_EXPECT_STREQ(t, dev_name(&z0->dev), "kt-cap:0");
	KTEST_EXPECT_STREQ(t, dev_name(&z1->dev), "kt-cap:1");
	KTEST_EXPECT_STREQ(t, dev_name(&sub->dev), "kt-cap:1:0");
	KTEST_EXPECT_EQ(t, z0->const_id_cnt, 10);
	/* Common files 4 (name, range, energy, power); per constraint limit, window, name and maximum power. */
	KTEST_EXPECT_EQ(t, z0->zone_attr_count, 4 + 10 * 4);
	// Name and power, then limit and window for the single constraint: 4 files, against 44 for z0.
	KTEST_EXPECT_EQ(t, z1->zone_attr_count, 2 + 2);

	/* Zones first: the type refuses while it has any. */
	KTEST_EXPECT_EQ(t, powercap_unregister_control_type(ct), -EINVAL);
	KTEST_EXPECT_EQ(t, powercap_unregister_zone(ct, sub), 0);
	// z0 stays registered and keeps id 0, so a new top-level zone can be named kt-cap:1 only if
	// z1's id was given back.
	KTEST_EXPECT_EQ(t, powercap_unregister_zone(ct, z1), 0);
	/* Ids come back: a new top-level zone is kt-cap:1 again. */
	struct powercap_zone *again = powercap_register_zone(nullptr, ct, "package-1", nullptr, &power_only_ops, 1,
							    &minimal_const_ops);
	KTEST_ASSERT(t, !IS_ERR(again));
	KTEST_EXPECT_STREQ(t, dev_name(&again->dev), "kt-cap:1");
	KTEST_EXPECT_EQ(t, powercap_unregister_zone(ct, again), 0);
	KTEST_EXPECT_EQ(t, powercap_unregister_zone(ct, z0), 0);
	KTEST_EXPECT_EQ(t, powercap_unregister_zone(ct, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, powercap_unregister_control_type(ct), 0);
}

void user_program_powercap(struct ktest *t)
{
	// Clears what earlier use left behind, above all the reset count, which has to start at 0 for
	// the final check of 1 to mean anything.
	rapl = {};
	rapl.energy = 123456;
	rapl.limit[0] = 25000000;
	rapl.window[0] = 976;
	rapl.enabled = true;
	struct powercap_control_type *ct = powercap_register_control_type(nullptr, "kt-rapl", nullptr);
	KTEST_ASSERT(t, !IS_ERR(ct));
	// Two constraints, so that the program meets both the short name and the long one from c_name.
	struct powercap_zone *z = powercap_register_zone(nullptr, ct, "package-0", nullptr, &full_ops, 2, &const_ops);
	KTEST_ASSERT(t, !IS_ERR(z));
	struct powercap_zone *p = powercap_register_zone(nullptr, ct, "dram", nullptr, &power_only_ops, 1,
							 &minimal_const_ops);
	KTEST_ASSERT(t, !IS_ERR(p));

	const char *const args[] = { nullptr };
	static const char *const lines[] = { "powercap: zone files", "powercap: constraints", "powercap: passed",
					     nullptr };
	ktest_uprog::check_run(t, { "powercap", args, lines });
	// The values below differ from the ones set above (window 0 went from 976 to 28000, limit 1
	// from 0 to 12000000), so each check shows that a write from user space got through to the
	// callbacks.
	KTEST_EXPECT_EQ(t, rapl.resets, 1);
	KTEST_EXPECT_EQ(t, rapl.limit[1], 12000000ULL);
	KTEST_EXPECT_EQ(t, rapl.window[0], 28000ULL);
	KTEST_EXPECT(t, !rapl.enabled);
	// Zones go before their type, which refuses to be unregistered while it has any.
	powercap_unregister_zone(ct, p);
	powercap_unregister_zone(ct, z);
	KTEST_EXPECT_EQ(t, powercap_unregister_control_type(ct), 0);
	KTEST_EXPECT_EQ(t, powercap_unregister_control_type(ct), -ENODEV);
}

// Shared between the test and its thread. It lives on the test's stack, so the thread has to be
// stopped before the test returns.
struct LastPut {
	struct powercap_zone *zone;
	bool done;
};

// Sets done only after put_device has returned, so a false done means the put has not finished. It
// then parks, which keeps the task valid for kthread_stop.
int last_put_fn(void *arg)
{
	auto *p = static_cast<LastPut *>(arg);
	put_device(&p->zone->dev);
	ktest_threads::set_done(p->done);
	return ktest_threads::park_until_stopped();
}

/*
 * A zone's last reference, dropped after its unregistration, returns its
 * id under the control type's lock: a registration of the same type,
 * which allocates from that id space under the lock, is not raced.
 */
void zone_released_under_type_lock(struct ktest *t)
{
	struct powercap_control_type *ct = powercap_register_control_type(nullptr, "kt-release", nullptr);
	KTEST_ASSERT(t, !IS_ERR(ct));
	struct powercap_zone *z = powercap_register_zone(nullptr, ct, "package-0", nullptr, &power_only_ops, 1,
							 &minimal_const_ops);
	KTEST_ASSERT(t, !IS_ERR(z));
	// Keeps the zone's memory past its unregistration, so that the thread's put is the last one
	// and runs the release.
	get_device(&z->dev);
	KTEST_EXPECT_EQ(t, powercap_unregister_zone(ct, z), 0);

	LastPut put = { z, false };
	// Taken before the thread starts; otherwise the put could finish first and the check that it
	// waits would fail.
	mutex_lock(&ct->lock);
	struct task_struct *k = kthread_run(last_put_fn, &put, "kt_powercap_put");
	// Unlock first: this put is now the last reference, and its release takes the same lock, so
	// the test would wait for itself.
	if (IS_ERR(k)) {
		mutex_unlock(&ct->lock);
		put_device(&z->dev);
		KTEST_ASSERT(t, false);
	}
	// Gives the thread time to reach the lock. One that has not run yet also counts as not done,
	// so a slow machine cannot fail the check.
	msleep(30);
	KTEST_EXPECT(t, !ktest_threads::is_done(put.done));
	mutex_unlock(&ct->lock);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(put.done); }));
	kthread_stop(k);
	/* The id is free again: the next zone is kt-release:0. */
	z = powercap_register_zone(nullptr, ct, "package-0", nullptr, &power_only_ops, 1, &minimal_const_ops);
	KTEST_ASSERT(t, !IS_ERR(z));
	KTEST_EXPECT_STREQ(t, dev_name(&z->dev), "kt-release:0");
	powercap_unregister_zone(ct, z);
	KTEST_EXPECT_EQ(t, powercap_unregister_control_type(ct), 0);
}

} // namespace

KTEST_SUITE(powercap, KTEST_CASE(zones_and_refusals), KTEST_CASE(user_program_powercap),
	    KTEST_CASE(zone_released_under_type_lock));
