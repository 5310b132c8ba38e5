/*
 * The front-end bus: devices found in the store, bound to their driver by
 * type, taken through the handshake by their back end's state, and removed
 * when their node goes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "xen_sim.h"
#include "common/printk_host.h"
#include "common/manual_work_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/events.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include "../../../drivers/xen/xenbus/xenbus.h"
#include "host_unprefix.h"

using namespace xensim;

namespace {

int probes, removes;
std::vector<enum xenbus_state> peer_states;

int vbd_probe(struct xenbus_device *dev, const struct xenbus_device_id *id)
{
	probes++;
	int evtchn;
	int err = xenbus_alloc_evtchn(dev, &evtchn);
	if (err)
		return err;
	err = xenbus_printf(XBT_NIL, dev->nodename, "event-channel", "%d", evtchn);
	if (err)
		return err;
	return xenbus_switch_state(dev, XenbusStateInitialised);
}

void vbd_changed(struct xenbus_device *dev, enum xenbus_state state)
{
	peer_states.push_back(state);
	if (state == XenbusStateConnected)
		xenbus_switch_state(dev, XenbusStateConnected);
	else if (state == XenbusStateClosing)
		xenbus_frontend_closed(dev);
}

int vbd_remove(struct xenbus_device *dev)
{
	removes++;
	return 0;
}

const struct xenbus_device_id vbd_ids[] = { { "vbd" }, { "" } };

struct xenbus_driver vbd_driver = {
	.name = nullptr,
	.ids = vbd_ids,
	.probe = vbd_probe,
	.otherend_changed = vbd_changed,
	.remove = vbd_remove,
};

void add_frontend(const std::string &dir, const char *state, const std::string &backend)
{
	store.write(dir + "/backend", backend);
	store.write(dir + "/backend-id", "0");
	store.write(dir + "/state", state);
}

TEST(XenbusFrontendBus, DevicesFollowTheStoreAndTheirBackEnds)
{
	reset(true);
	host_log_reset();
	probes = removes = 0;
	peer_states.clear();
	store.write("backend/vbd/7/0/state", "2");
	add_frontend("device/vbd/0", "1", "backend/vbd/7/0");
	add_frontend("device/vbd/1", "4", "backend/vbd/7/1");	/* already connected: left alone */
	add_frontend("device/vbd/123456789012345678", "1", "backend/vbd/7/9");	/* id too long */

	/* The bus starts once, as at boot; the store answering later starts the probe. */
	if (frontend_bus_started)
		GTEST_SKIP() << "the front-end bus starts once per process";
	frontend_bus_started = true;
	xenstored_ready = 0;
	ASSERT_EQ(xenbus_probe_frontend_init(), 0);
	EXPECT_EQ(device_count(), 0u);
	xenbus_probe(nullptr);
	EXPECT_EQ(xenstored_ready, 1);
	ASSERT_TRUE(settle());
	ASSERT_NE(find_device("vbd-0"), nullptr);
	EXPECT_EQ(find_device("vbd-1"), nullptr);
	EXPECT_EQ(device_count(), 1u);
	EXPECT_EQ(host_log_texts()[0], "xenbus: xenbus_probe_frontend: bad frontend device/vbd/123456789012345678");

	/* Resumed with a store of this domain before any driver bound it: nothing is queued for it. */
	size_t pending = host_work_pending();
	xen_store_domain_type = XS_LOCAL;
	EXPECT_EQ(find_device("vbd-0")->bus->pm->resume(find_device("vbd-0")), 0);
	xen_store_domain_type = XS_PV;
	EXPECT_EQ(host_work_pending(), pending);
	host_forget_work(nullptr);

	/* The driver comes: it binds, publishes its channel and waits for its back end. */
	ASSERT_EQ(__xenbus_register_frontend(&vbd_driver, nullptr, "vbd"), 0);
	ASSERT_TRUE(settle());
	EXPECT_EQ(probes, 1);
	struct xenbus_device *dev = to_xenbus_device(find_device("vbd-0"));
	EXPECT_STREQ(dev->otherend, "backend/vbd/7/0");
	EXPECT_EQ(dev->otherend_id, 0);
	EXPECT_EQ(store.read("device/vbd/0/state"), "3");
	EXPECT_NE(store.read("device/vbd/0/event-channel"), "");

	store.write("backend/vbd/7/0/state", "4");
	ASSERT_TRUE(settle());
	EXPECT_EQ(dev->state, XenbusStateConnected);
	EXPECT_EQ(store.read("device/vbd/0/state"), "4");
	/* A sibling back end changing does not reach this device. */
	size_t seen = peer_states.size();
	store.write("backend/vbd/7/01/state", "6");
	ASSERT_TRUE(settle());
	EXPECT_EQ(peer_states.size(), seen);

	/* A node whose back end is missing: the probe fails, the reason goes to the store. */
	host_log_reset();
	add_frontend("device/vbd/2", "1", "backend/vbd/7/2");
	ASSERT_TRUE(settle());
	ASSERT_NE(find_device("vbd-2"), nullptr);
	EXPECT_EQ(probes, 1);
	EXPECT_EQ(store.read("error/device/vbd/2/error"),
		  "2 unable to read other end from device/vbd/2.  missing or inaccessible.");

	/* An event on the type directory itself names no device. */
	size_t before = device_count();
	store.write("device/vbd", "");
	ASSERT_TRUE(settle());
	EXPECT_EQ(device_count(), before);

	/*
	 * Shutting down: the device asks its back end to close and waits; the
	 * back end's Closing closes it through the bus, without the driver.
	 */
	bool be_closes = true;
	add_backend([&] {
		if (!be_closes || store.read("device/vbd/0/state") != "5")
			return false;
		be_closes = false;
		store.write("backend/vbd/7/0/state", "5");
		return true;
	});
	seen = peer_states.size();
	host_log_reset();
	system_state = SYSTEM_POWER_OFF;
	find_device("vbd-0")->bus->shutdown(find_device("vbd-0"));
	system_state = SYSTEM_RUNNING;
	EXPECT_EQ(store.read("device/vbd/0/state"), "6");
	EXPECT_EQ(peer_states.size(), seen);
	EXPECT_TRUE(host_log_texts().empty());
	find_device("vbd-2")->bus->shutdown(find_device("vbd-2"));
	EXPECT_EQ(host_log_texts().back(),
		  "xenbus: xenbus_dev_shutdown: device/vbd/2: Closing != Connected, skipping");
	xenbus_switch_state(dev, XenbusStateConnected);
	store.write("backend/vbd/7/0/state", "4");
	ASSERT_TRUE(settle());

	/*
	 * The back end closed once while running (the device closed, then both
	 * connected again): a later shutdown still waits for its own close, here
	 * to the time-out of a back end that no longer answers.
	 */
	store.write("backend/vbd/7/0/state", "5");
	ASSERT_TRUE(settle());
	ASSERT_EQ(dev->state, XenbusStateClosed);
	xenbus_switch_state(dev, XenbusStateConnected);
	store.write("backend/vbd/7/0/state", "4");
	ASSERT_TRUE(settle());
	host_log_reset();
	system_state = SYSTEM_POWER_OFF;
	find_device("vbd-0")->bus->shutdown(find_device("vbd-0"));
	system_state = SYSTEM_RUNNING;
	ASSERT_FALSE(host_log_texts().empty());
	EXPECT_EQ(host_log_texts().back(), "xenbus: xenbus_dev_shutdown: device/vbd/0 timeout closing device");
	xenbus_switch_state(dev, XenbusStateConnected);
	ASSERT_TRUE(settle());

	/* The back end closes; then the node goes and the device with it. */
	store.write("backend/vbd/7/0/state", "5");
	ASSERT_TRUE(settle());
	EXPECT_EQ(dev->state, XenbusStateClosed);
	store.remove("device/vbd/0");
	ASSERT_TRUE(settle());
	EXPECT_EQ(find_device("vbd-0"), nullptr);
	EXPECT_EQ(removes, 1);

	/* The device whose probe failed goes the same way. */
	store.remove("device/vbd/2");
	ASSERT_TRUE(settle());
	EXPECT_EQ(device_count(), 0u);
	store.remove("device/vbd");
	ASSERT_TRUE(settle());

	/*
	 * The back end's state cannot be watched (the store's watch quota is
	 * used up): the device is left without a driver, and the driver's probe
	 * is undone by its remove.
	 */
	store.write("backend/vbd/7/3/state", "2");
	store.max_watches = store.watches.size();
	int probed = probes, removed = removes;
	add_frontend("device/vbd/3", "1", "backend/vbd/7/3");
	ASSERT_TRUE(settle());
	store.max_watches = 1000;
	ASSERT_NE(find_device("vbd-3"), nullptr);
	EXPECT_EQ(find_device("vbd-3")->driver, nullptr);
	EXPECT_EQ(probes, probed + 1);
	EXPECT_EQ(removes, removed + 1);
	EXPECT_EQ(store.read("device/vbd/3/state"), "5");
	store.remove("device/vbd/3");
	store.remove("backend/vbd/7/3");
	store.remove("device/vbd");
	ASSERT_TRUE(settle());
	EXPECT_EQ(device_count(), 0u);
	EXPECT_EQ(removes, removed + 1);
	xenbus_unregister_driver(&vbd_driver);
	host_log_reset();
	EXPECT_TRUE(host_warnings().empty());
}

} // namespace

/* ---- the back-end bus: devices this domain serves for others ---- */

namespace {

int be_probes;
std::vector<std::string> be_seen;

int vif_be_probe(struct xenbus_device *dev, const struct xenbus_device_id *id)
{
	be_probes++;
	be_seen.push_back(std::string(dev->otherend) + "@" + std::to_string(dev->otherend_id));
	return 0;
}

int vif_be_uevent(struct xenbus_device *dev, struct kobj_uevent_env *env)
{
	return add_uevent_var(env, "script=%s", "vif-bridge");
}

const struct xenbus_device_id vif_be_ids[] = { { "vif" }, { "" } };

struct xenbus_driver vif_be_driver = {
	.name = nullptr,
	.ids = vif_be_ids,
	.probe = vif_be_probe,
	.otherend_changed = nullptr,
	.remove = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.uevent = vif_be_uevent,
};

void add_backend_node(const std::string &dir, const std::string &frontend_id, const std::string &frontend)
{
	store.write(dir + "/frontend-id", frontend_id);
	store.write(dir + "/frontend", frontend);
	store.write(dir + "/state", "1");
}

std::string attr_text(struct device *d, const char *name)
{
	for (const struct attribute_group *const *g = d->bus->dev_groups; *g; g++)
		for (struct attribute **a = (*g)->attrs; *a; a++)
			if (strcmp((*a)->name, name) == 0) {
				auto *da = container_of(*a, struct device_attribute, attr);
				char buf[128] = {};
				da->show(d, da, buf);
				return buf;
			}
	return "";
}

std::vector<std::string> uevent_of(struct device *d)
{
	static struct kobj_uevent_env env;
	memset(&env, 0, sizeof(env));
	EXPECT_EQ(d->bus->uevent(d, &env), 0);
	return std::vector<std::string>(env.envp, env.envp + env.envp_idx);
}

TEST(XenbusBackendBus, DevicesAreNamedByTypeFrontEndAndId)
{
	reset(true);
	host_log_reset();
	be_probes = 0;
	be_seen.clear();
	store.write("local/domain/3/device/vif/0/state", "1");
	store.write("local/domain/4/device/vif/1/state", "1");
	add_backend_node("backend/vif/3/0", "3", "local/domain/3/device/vif/0");
	add_backend_node("backend/vif/5/0", "5", "local/domain/5/device/vif/0");	/* no such front end */
	add_backend_node("backend/vif/6/0", "6", "");					/* none named */

	static bool started;
	if (started)
		GTEST_SKIP() << "the back-end bus starts once per process";
	started = true;
	ASSERT_EQ(xenbus_probe_backend_init(), 0);
	ASSERT_TRUE(settle());
	struct device *d = find_device("vif-3-0");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(find_device("vif-5-0"), nullptr) << "a front end that does not exist";
	EXPECT_EQ(find_device("vif-6-0"), nullptr) << "an empty front-end path";
	EXPECT_STREQ(d->bus->name, "xen-backend");

	EXPECT_EQ(attr_text(d, "nodename"), "backend/vif/3/0\n");
	EXPECT_EQ(attr_text(d, "devtype"), "vif\n");
	EXPECT_EQ(attr_text(d, "modalias"), "xen-backend:vif\n");

	/* A node that appears later is found by the root watch, named by the front end's id. */
	add_backend_node("backend/vif/9/1", "4", "local/domain/4/device/vif/1");
	ASSERT_TRUE(settle());
	ASSERT_NE(find_device("vif-4-1"), nullptr);

	/* The driver binds to every vif device and learns each front end. */
	ASSERT_EQ(__xenbus_register_backend(&vif_be_driver, nullptr, "vif"), 0);
	ASSERT_TRUE(settle());
	EXPECT_EQ(be_probes, 2);
	std::sort(be_seen.begin(), be_seen.end());
	EXPECT_EQ(be_seen, (std::vector<std::string>{ "local/domain/3/device/vif/0@3", "local/domain/4/device/vif/1@4" }));

	EXPECT_EQ(uevent_of(d), (std::vector<std::string>{ "MODALIAS=xen-backend:vif", "XENBUS_TYPE=vif",
							     "XENBUS_PATH=backend/vif/3/0", "XENBUS_BASE_PATH=backend",
							     "script=vif-bridge" }));
	EXPECT_EQ(d->bus->uevent(nullptr, nullptr), -ENODEV);

	/* The node goes: so does the device. */
	store.remove("backend/vif/3/0");
	ASSERT_TRUE(settle());
	EXPECT_EQ(find_device("vif-3-0"), nullptr);
	xenbus_unregister_driver(&vif_be_driver);
	store.remove("backend/vif/9/1");
	ASSERT_TRUE(settle());
}

} // namespace
