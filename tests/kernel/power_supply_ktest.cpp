/*
 * The power-supply class with supplies of the test's own (a battery that
 * reports a temperature and a limitable charging current, a mains adapter
 * that feeds it): the thermal zone and cooling device the class adds, the
 * change events' environment with a property that has no data or fails,
 * a model name longer than its file's page, coalesced changes, lookups
 * and use counts, who feeds whom, and the property files and change
 * events from user space; a supply unregistered while its first change is
 * on its way.
 */
#include "../../drivers/power/supply/power_supply.h"
#include "ktest_threads.h"
#include "ktest_uprog.h"
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kobject.h>
#include <varno/ktest.h>
#include <varno/notifier.h>
#include <varno/sched/policy.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/thermal.h>

namespace {

struct Battery {
	int status, capacity, temp, limit, limit_max;
	int voltage_err; /* what reading voltage_now gives */
	int external_changes;
	const char *model;
};
Battery bat;

enum power_supply_property bat_props[] = {
	POWER_SUPPLY_PROP_STATUS,	       POWER_SUPPLY_PROP_PRESENT,
	POWER_SUPPLY_PROP_CAPACITY,	       POWER_SUPPLY_PROP_VOLTAGE_NOW,
	POWER_SUPPLY_PROP_TEMP,		       POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
	POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX, POWER_SUPPLY_PROP_MODEL_NAME,
};

int bat_get(struct power_supply *, enum power_supply_property psp, union power_supply_propval *val)
{
	switch (psp) {
	case POWER_SUPPLY_PROP_STATUS:
		val->intval = bat.status;
		return 0;
	case POWER_SUPPLY_PROP_PRESENT:
		val->intval = 1;
		return 0;
	case POWER_SUPPLY_PROP_CAPACITY:
		val->intval = bat.capacity;
		return 0;
	case POWER_SUPPLY_PROP_VOLTAGE_NOW:
		val->intval = 3700000;
		return bat.voltage_err;
	case POWER_SUPPLY_PROP_TEMP:
		val->intval = bat.temp;
		return 0;
	case POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT:
		val->intval = bat.limit;
		return 0;
	case POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX:
		val->intval = bat.limit_max;
		return 0;
	case POWER_SUPPLY_PROP_MODEL_NAME:
		val->strval = bat.model ? bat.model : "KT-1";
		return 0;
	default:
		return -EINVAL;
	}
}

int bat_set(struct power_supply *psy, enum power_supply_property psp, const union power_supply_propval *val)
{
	if (psp == POWER_SUPPLY_PROP_CAPACITY)
		bat.capacity = val->intval;
	else if (psp == POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT)
		bat.limit = val->intval;
	else
		return -EINVAL;
	power_supply_changed(psy);
	return 0;
}

int bat_writeable(struct power_supply *, enum power_supply_property psp)
{
	return psp == POWER_SUPPLY_PROP_CAPACITY;
}

void bat_external(struct power_supply *)
{
	bat.external_changes++;
}

const struct power_supply_desc bat_desc = {
	.name = "kt-bat",
	.type = POWER_SUPPLY_TYPE_BATTERY,
	.properties = bat_props,
	.num_properties = ARRAY_SIZE(bat_props),
	.get_property = bat_get,
	.set_property = bat_set,
	.property_is_writeable = bat_writeable,
	.external_power_changed = bat_external,
};

int ac_online;
enum power_supply_property ac_props[] = { POWER_SUPPLY_PROP_ONLINE };

int ac_get(struct power_supply *, enum power_supply_property psp, union power_supply_propval *val)
{
	if (psp != POWER_SUPPLY_PROP_ONLINE)
		return -EINVAL;
	val->intval = ac_online;
	return 0;
}

const struct power_supply_desc ac_desc = {
	.name = "kt-ac",
	.type = POWER_SUPPLY_TYPE_MAINS,
	.properties = ac_props,
	.num_properties = ARRAY_SIZE(ac_props),
	.get_property = ac_get,
};

int changes;

int count_changes(struct notifier_block *, unsigned long event, void *)
{
	if (event == PSY_EVENT_PROP_CHANGED)
		changes++;
	return NOTIFIER_RESULT_OK;
}

struct device *parent;
struct power_supply *battery;

bool env_has(const struct kobj_uevent_env *env, const char *var)
{
	for (int i = 0; i < env->envp_idx; i++)
		if (!strcmp(env->envp[i], var))
			return true;
	return false;
}

void battery_zone_and_cooler(struct ktest *t)
{
	bat = { .status = POWER_SUPPLY_STATUS_CHARGING, .capacity = 55, .temp = 315, .limit = 1, .limit_max = 3,
		.voltage_err = -ENODATA, .external_changes = 0, .model = nullptr };
	parent = root_device_register("kt-psy-parent");
	KTEST_ASSERT(t, !IS_ERR(parent));
	battery = power_supply_register(parent, &bat_desc, nullptr);
	KTEST_ASSERT(t, !IS_ERR(battery));
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(battery->tzd) && !IS_ERR_OR_NULL(battery->tcd));
	int temp;
	KTEST_EXPECT_EQ(t, thermal_zone_get_temp(battery->tzd, &temp), 0);
	KTEST_EXPECT_EQ(t, temp, 31500);
	KTEST_EXPECT_STREQ(t, battery->tzd->type, "kt-bat");
	unsigned long state;
	KTEST_EXPECT_EQ(t, battery->tcd->ops->get_max_state(battery->tcd, &state), 0);
	KTEST_EXPECT_EQ(t, state, 3UL);
	KTEST_EXPECT_EQ(t, battery->tcd->ops->set_cur_state(battery->tcd, 2), 0);
	KTEST_EXPECT_EQ(t, bat.limit, 2);

	/* Without a thermal zone, the cooler stays. */
	struct power_supply_desc quiet = bat_desc;
	quiet.name = "kt-quiet";
	quiet.no_thermal = true;
	struct power_supply *q = power_supply_register_no_ws(parent, &quiet, nullptr);
	KTEST_ASSERT(t, !IS_ERR(q));
	KTEST_EXPECT(t, !q->tzd && q->tcd);
	power_supply_unregister(q);
}

void change_events(struct ktest *t)
{
	KTEST_ASSERT(t, battery);
	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	KTEST_ASSERT(t, env);
	/* No data for a property: left out, the rest goes. */
	KTEST_EXPECT_EQ(t, power_supply_uevent(&battery->dev, env), 0);
	KTEST_EXPECT(t, env_has(env, "POWER_SUPPLY_NAME=kt-bat"));
	KTEST_EXPECT(t, env_has(env, "POWER_SUPPLY_STATUS=Charging"));
	KTEST_EXPECT(t, env_has(env, "POWER_SUPPLY_CAPACITY=55"));
	KTEST_EXPECT(t, env_has(env, "POWER_SUPPLY_MODEL_NAME=KT-1"));
	KTEST_EXPECT(t, env_has(env, "POWER_SUPPLY_TEMP=315"));
	for (int i = 0; i < env->envp_idx; i++)
		KTEST_EXPECT(t, strncmp(env->envp[i], "POWER_SUPPLY_VOLTAGE_NOW=", 25));
	/* A failing read ends the environment and the event. */
	memset(env, 0, sizeof(*env));
	bat.voltage_err = -EIO;
	KTEST_EXPECT_EQ(t, power_supply_uevent(&battery->dev, env), -EIO);
	KTEST_EXPECT(t, !env_has(env, "POWER_SUPPLY_TEMP=315"));
	bat.voltage_err = -ENODATA;
	kfree(env);

	/* A model name longer than a page: its file gets it cut at the page. */
	static char long_model[PAGE_SIZE + 904];
	memset(long_model, 'M', sizeof(long_model) - 1);
	struct device_attribute *model = nullptr;
	for (struct attribute *const *a = battery->dev.type->groups[0]->attrs; *a; a++)
		if (!strcmp((*a)->name, "model_name"))
			model = container_of(*a, struct device_attribute, attr);
	KTEST_ASSERT(t, model);
	auto *page = static_cast<char *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, page);
	memset(page, 0x5a, 2 * PAGE_SIZE);
	bat.model = long_model;
	const ssize_t shown = power_supply_show_property(&battery->dev, model, page);
	bat.model = nullptr;
	KTEST_EXPECT_EQ(t, shown, (ssize_t)PAGE_SIZE - 1);
	bool past = false;
	for (size_t i = PAGE_SIZE; i < 2 * PAGE_SIZE; i++)
		past |= page[i] != 0x5a;
	KTEST_EXPECT(t, !past);
	kfree(page);

	/* Two changes before the work runs are one event. */
	struct notifier_block nb = { .notifier_call = count_changes };
	KTEST_ASSERT(t, power_supply_reg_notifier(&nb) == 0);
	/* The registration's own change, 10 ms on, must not fall in the count. */
	flush_delayed_work(&battery->deferred_register_work);
	flush_work(&battery->changed_work);
	changes = 0;
	preempt_disable();
	power_supply_changed(battery);
	power_supply_changed(battery);
	preempt_enable();
	flush_work(&battery->changed_work);
	KTEST_EXPECT_EQ(t, changes, 1);
	power_supply_unreg_notifier(&nb);
}

void lookups_and_suppliers(struct ktest *t)
{
	KTEST_ASSERT(t, battery);
	struct power_supply *found = power_supply_get_by_name("kt-bat");
	KTEST_EXPECT(t, found == battery);
	KTEST_EXPECT_EQ(t, atomic_read(&battery->use_cnt), 2);
	power_supply_put(found);
	KTEST_EXPECT_EQ(t, atomic_read(&battery->use_cnt), 1);
	KTEST_EXPECT(t, !power_supply_get_by_name("kt-none"));

	/* Only the battery: nothing non-battery is online. */
	KTEST_EXPECT_EQ(t, power_supply_is_system_supplied(), 0);
	char *fed[] = { const_cast<char *>("kt-bat") };
	const struct power_supply_config cfg = { .of_node = nullptr, .drv_data = &ac_online, .supplied_to = fed,
						 .num_supplicants = 1 };
	ac_online = 0;
	struct power_supply *ac = power_supply_register(parent, &ac_desc, &cfg);
	KTEST_ASSERT(t, !IS_ERR(ac));
	KTEST_EXPECT(t, power_supply_get_drvdata(ac) == &ac_online);
	KTEST_EXPECT_EQ(t, power_supply_am_i_supplied(battery), 0);
	ac_online = 1;
	KTEST_EXPECT_EQ(t, power_supply_am_i_supplied(battery), 1);
	KTEST_EXPECT_EQ(t, power_supply_is_system_supplied(), 1);
	/* The adapter's change reaches what it feeds. */
	flush_delayed_work(&ac->deferred_register_work);
	flush_work(&ac->changed_work);
	const int before = bat.external_changes;
	power_supply_changed(ac);
	flush_work(&ac->changed_work);
	KTEST_EXPECT_EQ(t, bat.external_changes, before + 1);
	KTEST_EXPECT_EQ(t, power_supply_set_battery_charged(ac), -EINVAL);
	power_supply_unregister(ac);
}

/*
 * A supply unregistered while its first change waits for the parent's
 * device lock: the change it then queues is waited for, and nobody finds
 * the supply by name meanwhile. The sink it feeds holds that change in
 * its callback while the test says so.
 */
struct LateState {
	struct power_supply *late;
	int sink_block, sink_busy, sink_calls;
	int busy_at_return, calls_at_return;
	bool done;
};
LateState late_state;

void sink_external(struct power_supply *)
{
	WRITE_ONCE(late_state.sink_busy, 1);
	WRITE_ONCE(late_state.sink_calls, late_state.sink_calls + 1);
	while (READ_ONCE(late_state.sink_block))
		msleep(1);
	WRITE_ONCE(late_state.sink_busy, 0);
}

int unregister_late(void *)
{
	power_supply_unregister(late_state.late);
	late_state.busy_at_return = READ_ONCE(late_state.sink_busy);
	late_state.calls_at_return = READ_ONCE(late_state.sink_calls);
	ktest_threads::set_done(late_state.done);
	return ktest_threads::park_until_stopped();
}

void unregister_mid_change(struct ktest *t)
{
	KTEST_ASSERT(t, parent);
	late_state = {};
	struct power_supply_desc sink = ac_desc;
	sink.name = "kt-sink";
	sink.external_power_changed = sink_external;
	struct power_supply *s = power_supply_register_no_ws(parent, &sink, nullptr);
	KTEST_ASSERT(t, !IS_ERR(s));
	flush_delayed_work(&s->deferred_register_work);
	flush_work(&s->changed_work);

	struct device *late_parent = root_device_register("kt-psy-late");
	KTEST_ASSERT(t, !IS_ERR(late_parent));
	char *fed[] = { const_cast<char *>("kt-sink") };
	const struct power_supply_config cfg = { .of_node = nullptr, .drv_data = nullptr, .supplied_to = fed,
						 .num_supplicants = 1 };
	struct power_supply_desc late_desc = ac_desc;
	late_desc.name = "kt-late";
	device_lock(late_parent);
	struct power_supply *late = power_supply_register_no_ws(late_parent, &late_desc, &cfg);
	if (IS_ERR(late))
		device_unlock(late_parent);
	KTEST_ASSERT(t, !IS_ERR(late));
	late_state.late = late;
	/* Its first change has started and waits for the lock the test holds. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return !delayed_work_pending(&late->deferred_register_work); },
						   5000000000ULL));
	get_device(&late->dev); /* the memory stays for the checks below */
	/*
	 * Real-time: woken when the first change ends, the unregistration runs
	 * on before the worker takes the change that one queued.
	 */
	struct task_struct *th = kthread_create(unregister_late, nullptr, "kt-psy-unreg");
	if (IS_ERR(th))
		device_unlock(late_parent);
	KTEST_ASSERT(t, !IS_ERR(th));
	const struct sched_param rt = { .sched_priority = 10 };
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(th, SCHED_FIFO, &rt), 0);
	wake_up_process(th);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return atomic_read(&late->use_cnt) == 0; }, 5000000000ULL));
	/* Unregistering, still in the class: not handed out. */
	struct power_supply *found = power_supply_get_by_name("kt-late");
	KTEST_EXPECT(t, !found);
	if (found)
		power_supply_put(found);

	WRITE_ONCE(late_state.sink_block, 1);
	device_unlock(late_parent);
	ktest_threads::yield_until([&] { return ktest_threads::is_done(late_state.done); }, 200000000ULL);
	WRITE_ONCE(late_state.sink_block, 0);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(late_state.done); },
						   10000000000ULL));
	kthread_stop(th);
	flush_scheduled_work();
	/* No change of the supply ran on after its unregistration returned. */
	KTEST_EXPECT_EQ(t, late_state.busy_at_return, 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(late_state.sink_calls), late_state.calls_at_return);
	put_device(&late->dev);
	power_supply_unregister(s);
	root_device_unregister(late_parent);
}

void user_program_power_supply(struct ktest *t)
{
	KTEST_ASSERT(t, battery);
	const char *const args[] = { nullptr };
	static const char *const lines[] = { "power_supply: files", "power_supply: change event",
					     "power_supply: passed", nullptr };
	ktest_uprog::check_run(t, { "power_supply", args, lines });
	KTEST_EXPECT_EQ(t, bat.capacity, 60);
	power_supply_unregister(battery);
	battery = nullptr;
	/* Back to a machine without supplies: taken to be on mains. */
	KTEST_EXPECT_EQ(t, power_supply_is_system_supplied(), 1);
	root_device_unregister(parent);
}

} // namespace

KTEST_SUITE(power_supply, KTEST_CASE(battery_zone_and_cooler), KTEST_CASE(change_events),
	    KTEST_CASE(lookups_and_suppliers), KTEST_CASE(unregister_mid_change),
	    KTEST_CASE(user_program_power_supply));
