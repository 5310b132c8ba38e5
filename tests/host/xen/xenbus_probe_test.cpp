/*
 * The front-end bus: devices found in the store, bound to their driver by
 * type, taken through the handshake by their back end's state, and removed
 * when their node goes.
 */
#include <gtest/gtest.h>

#include <string>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/events.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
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
	xenbus_unregister_driver(&vbd_driver);
	host_log_reset();
	EXPECT_TRUE(host_warnings().empty());
}

} // namespace
