/*
 * Boot waiting for the front ends to connect: 30 seconds for keyboards and
 * frame buffers, 270 in all for anything else, then a report of what did
 * not connect. Simulated time passes only in the wait's own sleeps.
 */
#include <gtest/gtest.h>

#include <string>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/jiffies.h>
#include "../../../drivers/xen/xenbus/xenbus.h"
#include "host_unprefix.h"

using namespace xensim;

namespace {

/* A front end that binds and publishes nothing: its back end never sees it connect. */
int stuck_probe(struct xenbus_device *dev, const struct xenbus_device_id *id) { return 0; }
void stuck_changed(struct xenbus_device *dev, enum xenbus_state state) {}
const struct xenbus_device_id stuck_ids[] = { { "vkbd" }, { "vif" }, { "" } };
struct xenbus_driver stuck_driver = {
	.name = nullptr,
	.ids = stuck_ids,
	.probe = stuck_probe,
	.otherend_changed = stuck_changed,
};

std::string joined_log()
{
	std::string all;
	for (const std::string &t : host_log_texts())
		all += t + "|";
	return all;
}

TEST(XenBootWait, FrontEndsThatNeverConnect)
{
	static bool done;
	if (done)
		GTEST_SKIP() << "the boot wait runs once per process";
	done = true;

	reset(true);
	host_log_reset();
	if (!frontend_bus_started) {
		xenstored_ready = 0;
		ASSERT_EQ(xenbus_probe_frontend_init(), 0);
		xenbus_probe(nullptr);
		frontend_bus_started = true;
	}
	store.write("backend/vkbd/7/0/state", "2");
	store.write("device/vkbd/0/backend", "backend/vkbd/7/0");
	store.write("device/vkbd/0/backend-id", "0");
	store.write("device/vkbd/0/state", "1");
	ASSERT_TRUE(settle());
	ASSERT_EQ(__xenbus_register_frontend(&stuck_driver, nullptr, "stuck"), 0);
	ASSERT_TRUE(settle());

	/* Only a keyboard is missing: 30 seconds, then its time-out. */
	host_log_reset();
	unsigned long start = jiffies;
	ASSERT_EQ(boot_wait_for_devices(), 0);
	EXPECT_GE(jiffies - start, 30UL * HZ);
	EXPECT_LT(jiffies - start, 31UL * HZ);
	std::string log = joined_log();
	EXPECT_NE(log.find("xenbus: xenbus_probe_frontend: Waiting for devices to initialise: "), std::string::npos) << log;
	EXPECT_NE(log.find("25s...20s...15s...10s...5s...0s..."), std::string::npos) << log;
	EXPECT_NE(log.find("xenbus: xenbus_probe_frontend: Timeout connecting to device: device/vkbd/0 (local state 1, remote state 2)"),
		  std::string::npos) << log;

	/* A network device that never connects holds boot for 270 seconds in all. */
	store.write("backend/vif/7/0/state", "2");
	store.write("device/vif/0/backend", "backend/vif/7/0");
	store.write("device/vif/0/backend-id", "0");
	store.write("device/vif/0/state", "1");
	/* And a device no driver claims is reported as such. */
	store.write("backend/vbd/7/5/state", "2");
	store.write("device/vbd/5/backend", "backend/vbd/7/5");
	store.write("device/vbd/5/backend-id", "0");
	store.write("device/vbd/5/state", "1");
	ASSERT_TRUE(settle());
	host_log_reset();
	start = jiffies;
	ASSERT_EQ(boot_wait_for_devices(), 0);
	EXPECT_GE(jiffies - start, 270UL * HZ);
	EXPECT_LT(jiffies - start, 271UL * HZ);
	log = joined_log();
	EXPECT_NE(log.find("25s...20s...15s...10s...5s...0s..."), std::string::npos) << log;
	EXPECT_NE(log.find("235s...230s..."), std::string::npos) << log;
	EXPECT_NE(log.find("Timeout connecting to device: device/vif/0 (local state 1, remote state 2)"), std::string::npos) << log;
	EXPECT_NE(log.find("xenbus: xenbus_probe_frontend: Device with no driver: device/vbd/5"), std::string::npos) << log;

	/* Connected devices need no wait at all. */
	store.remove("device/vif/0");
	store.remove("device/vkbd/0");
	store.remove("device/vbd/5");
	ASSERT_TRUE(settle());
	start = jiffies;
	ASSERT_EQ(boot_wait_for_devices(), 0);
	EXPECT_LT(jiffies - start, 1UL * HZ);

	/* An HVM guest whose emulated devices stayed plugged uses none of these. */
	xen_domain_type = XEN_HVM_DOMAIN;
	EXPECT_EQ(boot_wait_for_devices(), -ENODEV);
	xen_domain_type = XEN_PV_DOMAIN;
	xenbus_unregister_driver(&stuck_driver);
}

TEST(XenBootWait, FrontEndsLeftConnectedAreWalkedBack)
{
	reset(true);
	host_log_reset();
	/* A back end that follows its front end's reset; another one that never answers. */
	const struct { const char *fe, *be, *fe_state, *be_state; } nodes[] = {
		{ "device/vbd/1", "backend/vbd/7/1", "4", "4" },
		{ "device/vif/2", "backend/vif/7/2", "6", "6" },
		{ "device/vkbd/0", "backend/vkbd/7/0", "1", "2" },
	};
	for (const auto &n : nodes) {
		store.write(std::string(n.fe) + "/backend", n.be);
		store.write(std::string(n.fe) + "/state", n.fe_state);
		store.write(std::string(n.be) + "/state", n.be_state);
	}
	ASSERT_TRUE(settle());
	std::vector<std::string> seen;
	add_backend([&seen] {
		std::string fe = store.read("device/vbd/1/state"), be = store.read("backend/vbd/7/1/state");
		const char *want = fe == "5" ? "5" : fe == "6" ? "6" : fe == "1" ? "2" : nullptr;
		if (!want || be == want)
			return false;
		seen.push_back(fe);
		store.write("backend/vbd/7/1/state", want);
		return true;
	});

	/*
	 * The simulation runs no watch callback while the guest sleeps, so each
	 * wait for the back end ends by its 5-second time-out here; the walk
	 * itself, step by step, is what the back end sees.
	 */
	xen_domain_type = XEN_HVM_DOMAIN;
	xenbus_reset_state();
	xen_domain_type = XEN_PV_DOMAIN;

	/* Connected: through Closing and Closed back to Initialising, the back end at InitWait. */
	EXPECT_EQ(seen, (std::vector<std::string>{ "5", "6", "1" }));
	EXPECT_EQ(store.read("device/vbd/1/state"), "1");
	EXPECT_EQ(store.read("backend/vbd/7/1/state"), "2");
	/* Closed, with a back end that never answers: asked to start again, the wait times out. */
	EXPECT_EQ(store.read("device/vif/2/state"), "1");
	/* Initialising: left alone. */
	EXPECT_EQ(store.read("device/vkbd/0/state"), "1");
	std::string log = joined_log();
	EXPECT_NE(log.find("xenbus: xenbus_probe_frontend: triggering reconnect on backend/vbd/7/1|"), std::string::npos) << log;
	EXPECT_NE(log.find("xenbus: xenbus_probe_frontend: reconnect done on backend/vbd/7/1|"), std::string::npos) << log;
	EXPECT_NE(log.find("xenbus: xenbus_probe_frontend: backend backend/vif/7/2 timed out|"), std::string::npos) << log;
	EXPECT_EQ(log.find("vkbd"), std::string::npos) << log;
	for (const auto &n : nodes) {
		store.remove(n.fe);
		store.remove(n.be);
	}
	ASSERT_TRUE(settle());
}

/* A store that refuses the back end's watch (its quota is used up): that front end is left as it is. */
TEST(XenBootWait, FrontEndWhoseBackEndCannotBeWatchedIsLeftAlone)
{
	reset(true);
	store.write("device/vbd/3/backend", "backend/vbd/7/3");
	store.write("device/vbd/3/state", "4");
	store.write("backend/vbd/7/3/state", "4");
	ASSERT_TRUE(settle());
	host_log_reset();
	store.max_watches = store.watches.size();
	size_t before = store.requests.size();

	xen_domain_type = XEN_HVM_DOMAIN;
	xenbus_reset_state();
	xen_domain_type = XEN_PV_DOMAIN;

	EXPECT_EQ(store.read("device/vbd/3/state"), "4");
	for (size_t i = before; i < store.requests.size(); i++) {
		EXPECT_NE(store.requests[i].type, (uint32_t)XS_UNWATCH);
		EXPECT_NE(store.requests[i].type, (uint32_t)XS_WRITE);
	}
	std::string log = joined_log();
	EXPECT_NE(log.find("xenbus: xenbus_probe_frontend: cannot watch backend/vbd/7/3/state: -28, not reset|"),
		  std::string::npos) << log;
	EXPECT_EQ(log.find("triggering reconnect"), std::string::npos) << log;
	store.max_watches = 1000;
	store.remove("device/vbd/3");
	store.remove("backend/vbd/7/3");
	ASSERT_TRUE(settle());
	host_log_reset();
}

} // namespace
