/*
 * The platform bus: device names and automatic numbers, resource claims and
 * conflicts, resource and interrupt look-up, the match rules, a probe that
 * fails leaving nothing managed behind, probe-once registration, and
 * devices registered with properties.
 */
#include <varno/ktest.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/irqdesc.h>
#include <varno/pinctrl/devinfo.h>
#include <varno/platform_device.h>
#include <varno/property.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

struct platform_device *add(const char *name, int id, const struct resource *res = nullptr,
			    unsigned int nres = 0)
{
	return platform_device_register_simple(name, id, res, nres);
}

void names_and_automatic_numbers(struct ktest *t)
{
	static const struct {
		int id;
		const char *name;
	} cases[] = {
		{ PLATFORM_DEVID_NONE, "pltest" },
		{ 3, "pltest.3" },
	};
	for (const auto &c : cases) {
		struct platform_device *pdev = add("pltest", c.id);

		KTEST_ASSERT(t, !IS_ERR(pdev));
		KTEST_EXPECT_STREQ(t, dev_name(&pdev->dev), c.name);
		KTEST_EXPECT(t, pdev->dev.parent == &platform_bus);
		platform_device_unregister(pdev);
	}

	/* Automatic numbers: the lowest free one, handed out again once returned. */
	struct platform_device *a = add("plauto", PLATFORM_DEVID_AUTO);
	struct platform_device *b = add("plauto", PLATFORM_DEVID_AUTO);

	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	KTEST_EXPECT(t, a->id_auto && b->id_auto);
	KTEST_EXPECT_EQ(t, b->id, a->id + 1);
	char want[32];

	snprintf(want, sizeof(want), "plauto.%d.auto", b->id);
	KTEST_EXPECT_STREQ(t, dev_name(&b->dev), want);
	const int first = a->id;

	platform_device_unregister(a);
	a = add("plauto", PLATFORM_DEVID_AUTO);
	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_EXPECT_EQ(t, a->id, first);
	platform_device_unregister(a);
	platform_device_unregister(b);

	/*
	 * Added again after deletion: a new number, and an unnamed resource
	 * named after the new name (the old one is freed by the renaming).
	 */
	const struct resource port = { .start = 0x27c, .end = 0x27f, .flags = IORESOURCE_IO };
	a = add("plauto", PLATFORM_DEVID_AUTO);
	struct platform_device *re = platform_device_alloc("plre", PLATFORM_DEVID_AUTO);
	KTEST_ASSERT(t, !IS_ERR(a) && re);
	KTEST_ASSERT(t, platform_device_add_resources(re, &port, 1) == 0);
	KTEST_ASSERT(t, platform_device_add(re) == 0);
	KTEST_EXPECT(t, re->resource[0].name == dev_name(&re->dev));
	platform_device_del(re);
	platform_device_unregister(a); /* frees the lower number */
	KTEST_ASSERT(t, platform_device_add(re) == 0);
	snprintf(want, sizeof(want), "plre.%d.auto", first);
	KTEST_EXPECT_STREQ(t, dev_name(&re->dev), want);
	KTEST_EXPECT(t, re->resource[0].name == dev_name(&re->dev));
	KTEST_EXPECT(t, re->resource[0].parent == &ioport_resource);
	platform_device_unregister(re);
}

/* Two I/O-port ranges no device of the machine uses (the second parallel port's). */
constexpr resource_size_t PORTS = 0x278;

void resources_claimed_and_looked_up(struct ktest *t)
{
	const struct resource res[] = {
		{ .start = PORTS, .end = PORTS + 3, .name = "ctl", .flags = IORESOURCE_IO },
		{ .start = 5, .end = 5, .name = "rx", .flags = IORESOURCE_IRQ },
		{ .start = PORTS + 4, .end = PORTS + 7, .name = nullptr, .flags = IORESOURCE_IO },
		{ .start = 7, .end = 7, .name = "tx", .flags = IORESOURCE_IRQ },
	};
	struct platform_device *pdev = add("plres", PLATFORM_DEVID_NONE, res, 4);

	KTEST_ASSERT(t, !IS_ERR(pdev));
	/* The second I/O range is the third resource: interrupts in between are skipped. */
	struct resource *r = platform_get_resource(pdev, IORESOURCE_IO, 1);

	KTEST_ASSERT(t, r);
	KTEST_EXPECT_EQ(t, r->start, PORTS + 4);
	/* Claimed, named after the device when unnamed. */
	KTEST_EXPECT(t, r->parent == &ioport_resource);
	KTEST_EXPECT_STREQ(t, r->name, "plres");
	KTEST_EXPECT(t, platform_get_resource(pdev, IORESOURCE_IO, 2) == nullptr);
	KTEST_EXPECT(t, platform_get_resource(pdev, IORESOURCE_MEM, 0) == nullptr);
	KTEST_EXPECT(t, platform_get_resource_byname(pdev, IORESOURCE_IO, "ctl") == &pdev->resource[0]);
	KTEST_EXPECT(t, platform_get_resource_byname(pdev, IORESOURCE_IRQ, "ctl") == nullptr);

	KTEST_EXPECT_EQ(t, platform_get_irq(pdev, 0), 5);
	KTEST_EXPECT_EQ(t, platform_get_irq(pdev, 1), 7);
	KTEST_EXPECT_EQ(t, platform_get_irq(pdev, 2), -ENXIO);
	KTEST_EXPECT_EQ(t, platform_irq_count(pdev), 2);
	KTEST_EXPECT_EQ(t, platform_get_irq_byname(pdev, "tx"), 7);
	KTEST_EXPECT_EQ(t, platform_get_irq_byname(pdev, "none"), -ENXIO);

	/* A second device over the same ports: busy, and nothing of it stays. */
	const struct resource clash[] = {
		{ .start = PORTS + 0x10, .end = PORTS + 0x13, .name = "free", .flags = IORESOURCE_IO },
		{ .start = PORTS + 2, .end = PORTS + 5, .name = "clash", .flags = IORESOURCE_IO },
	};
	struct platform_device *other = add("plclash", PLATFORM_DEVID_AUTO, clash, 2);

	KTEST_EXPECT_EQ(t, PTR_ERR(other), -EBUSY);
	struct resource *again = __request_region(&ioport_resource, PORTS + 0x10, 4, "again", 0);

	KTEST_EXPECT(t, again != nullptr);
	if (again)
		__release_region(&ioport_resource, PORTS + 0x10, 4);

	/* Deleting the device gives its claims back. */
	platform_device_unregister(pdev);
	again = __request_region(&ioport_resource, PORTS, 8, "again", 0);
	KTEST_EXPECT(t, again != nullptr);
	if (again)
		__release_region(&ioport_resource, PORTS, 8);
}

constinit int probes;

int count_probe(struct platform_device *)
{
	probes++;
	return 0;
}

void matching(struct ktest *t)
{
	static const struct platform_device_id ids[] = { { "pl-listed", 7 }, { "pl-other", 8 }, {} };
	static struct platform_driver by_table = {};
	static struct platform_driver by_name = {};

	by_table.probe = count_probe;
	by_table.driver.name = "pl-table";
	by_table.id_table = ids;
	by_name.probe = count_probe;
	by_name.driver.name = "pl-table2";
	KTEST_ASSERT(t, platform_driver_register(&by_table) == 0);
	KTEST_ASSERT(t, platform_driver_register(&by_name) == 0);

	probes = 0;
	struct platform_device *listed = add("pl-other", PLATFORM_DEVID_NONE);
	/* Named like the table driver but not in its table: no match. */
	struct platform_device *unlisted = add("pl-table", PLATFORM_DEVID_NONE);
	/* Named like the plain driver: matches it. */
	struct platform_device *plain = add("pl-table2", PLATFORM_DEVID_NONE);

	KTEST_ASSERT(t, !IS_ERR(listed) && !IS_ERR(unlisted) && !IS_ERR(plain));
	KTEST_EXPECT(t, listed->dev.driver == &by_table.driver);
	KTEST_EXPECT(t, listed->id_entry && listed->id_entry->driver_data == 8);
	KTEST_EXPECT(t, unlisted->dev.driver == nullptr);
	KTEST_EXPECT(t, plain->dev.driver == &by_name.driver);
	KTEST_EXPECT_EQ(t, probes, 2);

	/* An override names the one driver that may bind, whatever the table says. */
	struct platform_device *over = platform_device_alloc("pl-listed", PLATFORM_DEVID_NONE);

	KTEST_ASSERT(t, over);
	over->driver_override = kstrdup("pl-table2", GFP_KERNEL);
	KTEST_ASSERT(t, platform_device_add(over) == 0);
	KTEST_EXPECT(t, over->dev.driver == &by_name.driver);

	platform_device_unregister(over);
	platform_device_unregister(listed);
	platform_device_unregister(unlisted);
	platform_device_unregister(plain);
	platform_driver_unregister(&by_table);
	platform_driver_unregister(&by_name);
}

constexpr unsigned int SPARE_IRQ = 3;

irqreturn_t never_irq(int, void *)
{
	return IRQ_NONE;
}

constinit struct device *failed_dev;

/* Takes memory, an I/O range and an interrupt, then fails. */
int failing_probe(struct platform_device *pdev)
{
	failed_dev = &pdev->dev;
	if (!devm_kzalloc(&pdev->dev, 256, GFP_KERNEL))
		return -ENOMEM;
	if (!__devm_request_region(&pdev->dev, &ioport_resource, PORTS, 8, "pl-failing"))
		return -EBUSY;
	if (devm_request_irq(&pdev->dev, SPARE_IRQ, never_irq, IRQ_REQ_SHARED, "pl-failing", pdev))
		return -EBUSY;
	return -EIO;
}

void failed_probe_leaves_nothing_managed(struct ktest *t)
{
	static struct platform_driver drv = {};

	if (irq_has_action(SPARE_IRQ))
		KTEST_SKIP(t, "the spare interrupt line is in use");
	drv.probe = failing_probe;
	drv.driver.name = "pl-failing";
	KTEST_ASSERT(t, platform_driver_register(&drv) == 0);
	failed_dev = nullptr;
	struct platform_device *pdev = add("pl-failing", PLATFORM_DEVID_NONE);

	KTEST_ASSERT(t, !IS_ERR(pdev));
	KTEST_EXPECT(t, failed_dev == &pdev->dev);
	KTEST_EXPECT(t, pdev->dev.driver == nullptr);
	KTEST_EXPECT(t, list_empty(&pdev->dev.devres_head));
	KTEST_EXPECT(t, !irq_has_action(SPARE_IRQ));
	struct resource *r = __request_region(&ioport_resource, PORTS, 8, "after", 0);

	KTEST_EXPECT(t, r != nullptr);
	if (r)
		__release_region(&ioport_resource, PORTS, 8);
	platform_device_unregister(pdev);
	platform_driver_unregister(&drv);
}

void probe_once_registration(struct ktest *t)
{
	static struct platform_driver none = {};
	static struct platform_driver once = {};

	/* Nothing to bind: -19, and the driver is gone again. */
	none.driver.name = "pl-nothing";
	KTEST_EXPECT_EQ(t, __platform_driver_probe(&none, count_probe, nullptr), -ENODEV);
	KTEST_EXPECT(t, driver_find("pl-nothing", &platform_bus_type) == nullptr);

	struct platform_device *first = add("pl-once", 0);

	KTEST_ASSERT(t, !IS_ERR(first));
	once.driver.name = "pl-once";
	probes = 0;
	KTEST_EXPECT_EQ(t, __platform_driver_probe(&once, count_probe, nullptr), 0);
	KTEST_EXPECT_EQ(t, probes, 1);
	KTEST_EXPECT(t, first->dev.driver == &once.driver);
	/* Devices added later never bind. */
	struct platform_device *later = add("pl-once", 1);

	KTEST_ASSERT(t, !IS_ERR(later));
	KTEST_EXPECT(t, later->dev.driver == nullptr);
	KTEST_EXPECT_EQ(t, probes, 1);
	platform_device_unregister(later);
	platform_device_unregister(first);
	platform_driver_unregister(&once);
}

void registered_with_properties_and_data(struct ktest *t)
{
	static const struct property_entry props[] = {
		PROPERTY_ENTRY_U32("clock-frequency", 1193182),
		PROPERTY_ENTRY_STRING("label", "beeper"),
		{},
	};
	static const int pdata = 0x5a5a;
	struct platform_device_info info = {};

	info.name = "plprops";
	info.id = PLATFORM_DEVID_NONE;
	info.properties = props;
	info.data = &pdata;
	info.size_data = sizeof(pdata);
	info.dma_mask = 0xffffffffULL;
	struct platform_device *pdev = platform_device_register_full(&info);

	KTEST_ASSERT(t, !IS_ERR(pdev));
	u32 hz = 0;
	const char *label = nullptr;

	KTEST_EXPECT_EQ(t, device_property_read_u32(&pdev->dev, "clock-frequency", &hz), 0);
	KTEST_EXPECT_EQ(t, hz, 1193182U);
	KTEST_EXPECT_EQ(t, device_property_read_string(&pdev->dev, "label", &label), 0);
	KTEST_ASSERT(t, pdev->dev.platform_data && pdev->dev.platform_data != &pdata);
	KTEST_EXPECT_EQ(t, *static_cast<int *>(pdev->dev.platform_data), pdata);
	KTEST_ASSERT(t, pdev->dev.dma_mask);
	KTEST_EXPECT_EQ(t, *pdev->dev.dma_mask, 0xffffffffULL);
	KTEST_EXPECT_EQ(t, pdev->dev.coherent_dma_mask, 0xffffffffULL);
	platform_device_unregister(pdev);
}

/* Without pin control a device binds with no pin record and nothing managed left over. */
void no_pin_control_binds_plainly(struct ktest *t)
{
	struct platform_device *pdev = platform_device_alloc("pl-pins", PLATFORM_DEVID_NONE);

	KTEST_ASSERT(t, pdev);
	KTEST_EXPECT_EQ(t, pinctrl_bind_pins(&pdev->dev), 0);
	KTEST_EXPECT(t, pdev->dev.pins == nullptr);
	KTEST_EXPECT(t, list_empty(&pdev->dev.devres_head));
	KTEST_EXPECT_EQ(t, pinctrl_init_done(&pdev->dev), 0);
	platform_device_put(pdev);
}

/* The early boot option of an early driver: which instance, and the text after it. */
void early_driver_options(struct ktest *t)
{
	static const struct {
		const char *option;
		int requested_id;
		const char *kept;	/* the buffer afterwards ("-" when untouched) */
	} cases[] = {
		{ "pl-early", -1, "" },
		{ "pl-early,speed=9600", -1, "speed=9600" },
		{ "pl-early.3", 3, "" },
		{ "pl-early.12,speed=9600", 12, "speed=9600" },
		{ "pl-early.x", EARLY_PLATFORM_ID_ERROR, "pl-early.x" },
		{ "pl-earlyish", EARLY_PLATFORM_ID_ERROR, "pl-earlyish" },
		{ "another", EARLY_PLATFORM_ID_UNSET, "-" },
		/* Cut to the buffer, always terminated. */
		{ "pl-early.1,abcdefghijklmnopqrst", 1, "abcdefghijklmno" },
	};
	static struct platform_driver pdrv = {};
	static struct early_platform_driver epdrv = {};
	static char buffer[16];

	pdrv.driver.name = "pl-early";
	epdrv.class_str = "pl-early-class";
	epdrv.pdrv = &pdrv;
	epdrv.buffer = buffer;
	epdrv.bufsize = sizeof(buffer);
	for (const auto &c : cases) {
		char option[64];

		strscpy(option, c.option, sizeof(option));
		epdrv.requested_id = EARLY_PLATFORM_ID_UNSET;
		strscpy(buffer, "-", sizeof(buffer));
		KTEST_EXPECT_EQ(t, early_platform_driver_register(&epdrv, option), 0);
		KTEST_EXPECT_EQ(t, epdrv.requested_id, c.requested_id);
		KTEST_EXPECT_STREQ(t, buffer, c.kept);
	}
}

} // namespace

KTEST_SUITE(platform, KTEST_CASE(names_and_automatic_numbers),
	    KTEST_CASE(resources_claimed_and_looked_up), KTEST_CASE(matching),
	    KTEST_CASE(failed_probe_leaves_nothing_managed), KTEST_CASE(probe_once_registration),
	    KTEST_CASE(registered_with_properties_and_data), KTEST_CASE(no_pin_control_binds_plainly),
	    KTEST_CASE(early_driver_options));
