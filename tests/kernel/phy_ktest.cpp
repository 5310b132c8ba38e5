/*
 * The PHY framework with a PHY of the test's own: counted init and power
 * calls shared by two consumers, failures that leave the counts, lookups
 * by device and connection name, global ids, runtime power management
 * following the provider, and the device-tree lookups that find nothing.
 */
#include <varno/phy/phy.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/pm_runtime.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

struct Calls {
	int init, exit, on, off, mode, reset;
	int fail_on;
	enum phy_mode last_mode;
};
Calls calls;

int p_init(struct phy *)
{
	calls.init++;
	return 0;
}

int p_exit(struct phy *)
{
	calls.exit++;
	return 0;
}

int p_on(struct phy *)
{
	calls.on++;
	return calls.fail_on ? -EIO : 0;
}

int p_off(struct phy *)
{
	calls.off++;
	return 0;
}

int p_mode(struct phy *, enum phy_mode m)
{
	calls.mode++;
	calls.last_mode = m;
	return 0;
}

const struct phy_ops OPS = { p_init, p_exit, p_on, p_off, p_mode, nullptr, nullptr };

void counted_calls_and_lookups(struct ktest *t)
{
	calls = {};
	struct device *provider = root_device_register("phy-provider");
	struct device *consumer = root_device_register("phy-consumer");
	KTEST_ASSERT(t, !IS_ERR(provider) && !IS_ERR(consumer));
	struct phy *first = phy_create(provider, nullptr, &OPS);
	struct phy *second = phy_create(provider, nullptr, &OPS);
	KTEST_ASSERT(t, !IS_ERR(first) && !IS_ERR(second));
	/* Ids are global: the second PHY of one provider is named after its id. */
	char want[32];
	snprintf(want, sizeof(want), "phy-phy-provider.%d", second->id);
	KTEST_EXPECT_STREQ(t, dev_name(&second->dev), want);
	KTEST_EXPECT_EQ(t, second->id, first->id + 1);

	KTEST_EXPECT_EQ(t, phy_create_lookup(first, "usb", "phy-consumer"), 0);
	KTEST_EXPECT_EQ(t, phy_create_lookup(first, nullptr, "phy-consumer"), -EINVAL);
	struct phy *a = phy_get(consumer, "usb");
	struct phy *b = phy_get(consumer, "usb");
	KTEST_ASSERT(t, a == first && b == first);
	KTEST_EXPECT_EQ(t, PTR_ERR(phy_get(consumer, "sata")), -ENODEV);
	KTEST_EXPECT_EQ(t, phy_optional_get(consumer, "sata"), nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(phy_get(provider, "usb")), -ENODEV);

	/* Two users: the driver sees the first on and the last off only. */
	KTEST_EXPECT_EQ(t, phy_init(a), 0);
	KTEST_EXPECT_EQ(t, phy_init(b), 0);
	KTEST_EXPECT_EQ(t, calls.init, 1);
	KTEST_EXPECT_EQ(t, phy_power_on(a), 0);
	KTEST_EXPECT_EQ(t, phy_power_on(b), 0);
	KTEST_EXPECT_EQ(t, calls.on, 1);
	KTEST_EXPECT_EQ(t, first->power_count, 2);
	KTEST_EXPECT_EQ(t, phy_power_off(a), 0);
	KTEST_EXPECT_EQ(t, calls.off, 0);
	KTEST_EXPECT_EQ(t, phy_power_off(b), 0);
	KTEST_EXPECT_EQ(t, calls.off, 1);
	KTEST_EXPECT_EQ(t, phy_exit(a), 0);
	KTEST_EXPECT_EQ(t, calls.exit, 0);
	KTEST_EXPECT_EQ(t, phy_exit(b), 0);
	KTEST_EXPECT_EQ(t, calls.exit, 1);

	/* A failing power-on counts nothing. */
	calls.fail_on = 1;
	KTEST_EXPECT_EQ(t, phy_power_on(a), -EIO);
	KTEST_EXPECT_EQ(t, first->power_count, 0);
	calls.fail_on = 0;

	KTEST_EXPECT_EQ(t, phy_set_mode(a, PHY_MODE_USB_OTG), 0);
	KTEST_EXPECT_EQ(t, calls.last_mode, PHY_MODE_USB_OTG);
	KTEST_EXPECT_EQ(t, phy_reset(a), 0);
	/* An absent optional PHY: every call is a success that does nothing. */
	KTEST_EXPECT_EQ(t, phy_init(nullptr), 0);
	KTEST_EXPECT_EQ(t, phy_power_on(nullptr), 0);
	phy_put(nullptr);

	/* The provider has no runtime power management: neither has the PHY. */
	KTEST_EXPECT(t, !pm_runtime_enabled(provider));
	KTEST_EXPECT_EQ(t, phy_pm_runtime_get(a), -ENOTSUPP);
	KTEST_EXPECT_EQ(t, phy_pm_runtime_put_sync(a), -ENOTSUPP);

	KTEST_EXPECT_EQ(t, PTR_ERR(of_phy_get(nullptr, "usb")), -ENODEV);
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_of_phy_get(consumer, nullptr, "usb")), -ENODEV);

	phy_put(a);
	phy_put(b);
	phy_remove_lookup(first, "usb", "phy-consumer");
	KTEST_EXPECT_EQ(t, PTR_ERR(phy_get(consumer, "usb")), -ENODEV);
	int first_id = first->id;
	phy_destroy(first);
	/* Its id is free for the next PHY. */
	struct phy *third = phy_create(provider, nullptr, &OPS);
	KTEST_ASSERT(t, !IS_ERR(third));
	KTEST_EXPECT_EQ(t, third->id, first_id);
	phy_destroy(third);
	phy_destroy(second);
	root_device_unregister(consumer);
	root_device_unregister(provider);
}

void managed_phys(struct ktest *t)
{
	calls = {};
	struct device *provider = root_device_register("phy-managed");
	KTEST_ASSERT(t, !IS_ERR(provider));
	struct phy *phy = devm_phy_create(provider, nullptr, &OPS);
	KTEST_ASSERT(t, !IS_ERR(phy));
	KTEST_EXPECT_EQ(t, phy_create_lookup(phy, "pcie", "phy-managed"), 0);
	struct phy *got = devm_phy_get(provider, "pcie");
	KTEST_ASSERT(t, got == phy);
	KTEST_EXPECT_EQ(t, devm_phy_optional_get(provider, "none"), nullptr);
	phy_remove_lookup(phy, "pcie", "phy-managed");
	/* The device's resources put and destroy it, newest first. */
	root_device_unregister(provider);
	KTEST_EXPECT_EQ(t, calls.init, 0);
}

unsigned phy_refs(struct phy *phy)
{
	return kref_read(&phy->dev.kobj.kref);
}

/*
 * Giving up a managed PHY early does now what the device's release would
 * have done: the put drops the consumer's reference, the destroy
 * unregisters the PHY and frees its id.
 */
void managed_early_release(struct ktest *t)
{
	calls = {};
	struct device *provider = root_device_register("phy-early");
	struct device *consumer = root_device_register("phy-early-user");
	KTEST_ASSERT(t, !IS_ERR(provider) && !IS_ERR(consumer));
	struct phy *phy = phy_create(provider, nullptr, &OPS);
	KTEST_ASSERT(t, !IS_ERR(phy));
	KTEST_EXPECT_EQ(t, phy_create_lookup(phy, "usb", "phy-early-user"), 0);
	unsigned idle_refs = phy_refs(phy);
	struct phy *got = devm_phy_get(consumer, "usb");
	KTEST_ASSERT(t, got == phy);
	KTEST_EXPECT_EQ(t, phy_refs(phy), idle_refs + 1);
	devm_phy_put(consumer, got);
	KTEST_EXPECT_EQ(t, phy_refs(phy), idle_refs);
	/* The record is gone with its reference: the consumer's release puts nothing more. */
	root_device_unregister(consumer);
	KTEST_EXPECT_EQ(t, phy_refs(phy), idle_refs);
	phy_remove_lookup(phy, "usb", "phy-early-user");

	struct phy *managed = devm_phy_create(provider, nullptr, &OPS);
	KTEST_ASSERT(t, !IS_ERR(managed));
	int managed_id = managed->id;
	devm_phy_destroy(provider, managed);
	/* Unregistered and released: the next PHY takes its id. */
	struct phy *next = phy_create(provider, nullptr, &OPS);
	KTEST_ASSERT(t, !IS_ERR(next));
	KTEST_EXPECT_EQ(t, next->id, managed_id);
	phy_destroy(next);
	phy_destroy(phy);
	root_device_unregister(provider);
}

} // namespace

KTEST_SUITE(phy, KTEST_CASE(counted_calls_and_lookups), KTEST_CASE(managed_phys),
	    KTEST_CASE(managed_early_release));
