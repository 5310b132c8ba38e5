/*
 * The Intel pin controllers (the community core with its Broxton, APL and
 * Sunrisepoint front ends, Baytrail, Cherryview) on register windows of
 * our own: a stretch of the QEMU VGA card's frame buffer, which is plain
 * memory nothing draws on in these boots. The suite lays out pad registers
 * before a controller binds, asks for functions through mapping tables,
 * lines through the GPIO core, configuration words and interrupts through
 * the interrupt core, then reads back the registers the driver wrote.
 * Plain memory keeps what is written: a write-one-to-clear status register
 * reads back the bits written to it.
 */
#include "../../drivers/pinctrl/core.h"
#include "../../drivers/gpio/gpiolib.h"
#include <asm/io.h>
#include <varno/check_signature.h>
#include <varno/acpi_bus.h>
#include <varno/dmi.h>
#include "dmi_made_up.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gpio/consumer.h>
#include <varno/gpio/driver.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/pinctrl/pinconf-generic.h>
#include <varno/platform_device.h>
#include <varno/pm.h>
#include <varno/string.h>
#include "ktest_debugfs.h"

namespace {

/* Offsets of each controller's registers inside the borrowed stretch. */
constexpr size_t WIN_BXT = 0x0000;
constexpr size_t WIN_SPT = 0x1000; /* three communities of 0x1000 */
constexpr size_t WIN_BYT_SCORE = 0x4000;
constexpr size_t WIN_BYT_SUS = 0x5000;
constexpr size_t WIN_CHV_SW = 0x8000;
constexpr size_t WIN_CHV_N = 0x10000;
constexpr size_t WIN_PICK = 0x18000;
constexpr size_t WIN_SIZE = 0x20000;
constexpr size_t CHV_SIZE = 0x6000;

struct Window {
	resource_size_t phys;
	u8 __iomem *virt;
};

Window win;

/* The stretch 8 MiB into the frame buffer, mapped once for the suite. */
bool window(struct ktest *t)
{
	if (win.virt)
		return true;
	struct pci_dev *vga = pci_get_device(0x1234, 0x1111, nullptr);
	if (!vga)
		return false;
	resource_size_t start = pci_resource_start(vga, 0), len = pci_resource_len(vga, 0);
	pci_dev_put(vga);
	if (len < 0x800000 + WIN_SIZE)
		return false;
	win.phys = start + 0x800000;
	win.virt = static_cast<u8 __iomem *>(ioremap_nocache(win.phys, WIN_SIZE));
	KTEST_EXPECT(t, win.virt != nullptr);
	return win.virt != nullptr;
}

u32 rd(size_t off)
{
	return readl(win.virt + off);
}

void wr(size_t off, u32 v)
{
	writel(v, win.virt + off);
}

void clear(size_t off, size_t len)
{
	for (size_t i = 0; i < len; i += 4)
		wr(off + i, 0);
}

/* A parent interrupt line of our own: the test raises it by hand. */
void parent_noop(struct irq_data *) {}
constinit struct irq_chip parent_chip = {
	.name = "pinctrl-test-parent",
	.irq_mask = parent_noop,
	.irq_unmask = parent_noop,
};

int new_parent_irq()
{
	int irq = irq_alloc_desc(0);
	if (irq > 0)
		irq_set_chip_and_handler((unsigned)irq, &parent_chip, handle_simple_irq);
	return irq;
}

void raise(int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	generic_handle_irq((unsigned)irq);
	local_irq_restore(flags);
}

irqreturn_t count_irq(int, void *data)
{
	++*static_cast<int *>(data);
	return IRQ_HANDLED;
}

struct Dev {
	struct acpi_device adev;
	struct platform_device *pdev;
};

/* A platform device over windows at `offs` (each `size` long), an optional interrupt and companion. */
struct platform_device *new_pdev(const char *name, int id, struct acpi_device *adev, const size_t *offs,
				 unsigned nwin, size_t size, int irq)
{
	struct resource res[4] = {};
	unsigned n = 0;
	for (; n < nwin; n++) {
		res[n].start = win.phys + offs[n];
		res[n].end = win.phys + offs[n] + size - 1;
		res[n].flags = IORESOURCE_MEM;
	}
	if (irq > 0) {
		res[n].start = res[n].end = (resource_size_t)irq;
		res[n].flags = IORESOURCE_IRQ;
		n++;
	}
	struct platform_device_info info = {};
	info.name = name;
	info.id = id;
	info.fwnode = adev ? &adev->fwnode : nullptr;
	info.res = res;
	info.num_res = n;
	struct platform_device *pdev = platform_device_register_full(&info);
	return IS_ERR(pdev) ? nullptr : pdev;
}

void companion(struct acpi_device *adev, const char *hid, const char *uid)
{
	adev->fwnode.type = FWNODE_ACPI;
	adev->hid = hid;
	adev->uid = uid;
}

bool bound(struct platform_device *pdev)
{
	return pdev && pdev->dev.driver && platform_get_drvdata(pdev);
}

struct gpio_chip *chip_of(struct platform_device *pdev)
{
	return gpiochip_find((void *)dev_name(&pdev->dev), [](struct gpio_chip *c, void *name) {
		return c->label && !strcmp(c->label, static_cast<const char *>(name)) ? 1 : 0;
	});
}

struct pinctrl_dev *pctl_of(struct platform_device *pdev)
{
	return get_pinctrl_dev_from_devname(dev_name(&pdev->dev));
}

/* Selects `func` on `group` for a consumer of our own, as a board's mapping table would. */
int select_function(struct platform_device *ctl, const char *group, const char *func)
{
	static int seq;
	char name[32];
	snprintf(name, sizeof(name), "pctl-user.%d", seq++);
	struct device *user = root_device_register(name);
	if (IS_ERR(user))
		return (int)PTR_ERR(user);
	struct pinctrl_map map[1] = { PIN_MAP_MUX_GROUP(dev_name(user), "default", dev_name(&ctl->dev), group, func) };
	int ret = pinctrl_register_map(map, 1, false);
	if (!ret) {
		struct pinctrl *p = pinctrl_get(user);
		if (IS_ERR(p)) {
			ret = (int)PTR_ERR(p);
		} else {
			struct pinctrl_state *s = pinctrl_lookup_state(p, "default");
			ret = IS_ERR(s) ? (int)PTR_ERR(s) : pinctrl_select_state(p, s);
			pinctrl_put(p);
		}
		pinctrl_unregister_map(map);
	}
	root_device_unregister(user);
	return ret;
}

int config_set(struct pinctrl_dev *pctldev, unsigned pin, enum pin_config_param param, u32 arg)
{
	unsigned long cfg = pinconf_to_config_packed(param, arg);
	return pctldev->desc->confops->pin_config_set(pctldev, pin, &cfg, 1);
}

/* The argument read back, or the error. */
long config_get(struct pinctrl_dev *pctldev, unsigned pin, enum pin_config_param param)
{
	unsigned long cfg = pinconf_to_config_packed(param, 0);
	int ret = pin_config_get_for_pin(pctldev, pin, &cfg);
	return ret ? ret : (long)pinconf_to_config_argument(cfg);
}

struct gpio_desc *line(struct gpio_chip *c, unsigned offset)
{
	return gpio_to_desc((unsigned)c->base + offset);
}

const struct dev_pm_ops *pm_of(struct platform_device *pdev)
{
	return pdev->dev.driver->pm;
}

/* The chip's own mask and unmask (disabling an interrupt is lazy and leaves the chip alone). */
void chip_mask(int irq, bool mask)
{
	struct irq_data *d = irq_get_irq_data((unsigned)irq);
	if (mask)
		d->chip->irq_mask(d);
	else
		d->chip->irq_unmask(d);
}

bool contains(const char *path, const char *want)
{
	static char text[16384];
	if (ktest_debugfs::read_all(path, text, sizeof(text)) <= 0)
		return false;
	if (strstr(text, want))
		return true;
	pr_info("pinctrl_intel: %s lacks \"%s\"\n", path, want);
	return false;
}

/* ---- the Intel community core ---- */

/* Broxton/APL layout: pad registers at 0x400, ownership 0x20, locks 0x60, host 0x80, enables 0x110. */
constexpr size_t BXT_PAD = 0x400;
size_t bxt_cfg0(unsigned pin)
{
	return WIN_BXT + BXT_PAD + pin * 8;
}

void intel_broxton_north(struct ktest *t)
{
	if (!window(t))
		KTEST_SKIP(t, "no QEMU VGA card to lend a register window");
	clear(WIN_BXT, 0x1000);
	wr(WIN_BXT + 0x00c, BXT_PAD);
	wr(WIN_BXT + 0x06c, BIT(39 - 32));            /* pin 39 locked in its group's second lock register */
	wr(WIN_BXT + 0x020 + 16 + 8, 0x1U << 8);      /* pin 50 (group 1, pad 18) owned elsewhere */
	wr(WIN_BXT + 0x080, BIT(5));                  /* pin 5 host-owned; pin 6 in ACPI mode */
	wr(WIN_BXT + 0x088, BIT(70 - 64));            /* pin 70 host-owned */
	wr(bxt_cfg0(58), BIT(0) | (2U << 10));        /* mode 2 and an output level to keep */
	wr(bxt_cfg0(38), 5U << 10);
	wr(bxt_cfg0(10), (2U << 10) | (0xfU << 17) | BIT(9));

	int pirq = new_parent_irq();
	KTEST_ASSERT(t, pirq > 0);
	const size_t offs[] = { WIN_BXT };
	struct platform_device *pdev = new_pdev("broxton-pinctrl", 0, nullptr, offs, 1, 0x1000, pirq);
	KTEST_ASSERT(t, bound(pdev));
	struct gpio_chip *c = chip_of(pdev);
	struct pinctrl_dev *pctl = pctl_of(pdev);
	KTEST_ASSERT(t, c && pctl);
	KTEST_EXPECT_EQ(t, c->ngpio, 83);

	/* uart3 drives the pins of uart2b in mode 3; a group with one unusable pad is refused whole. */
	KTEST_EXPECT_EQ(t, select_function(pdev, "uart3_grp", "uart3"), 0);
	for (unsigned pin = 58; pin <= 61; pin++)
		KTEST_CASE_EQ(t, "uart3 mode", (rd(bxt_cfg0(pin)) >> 10) & 0xf, 3U);
	KTEST_EXPECT_EQ(t, rd(bxt_cfg0(58)) & BIT(0), BIT(0));
	KTEST_EXPECT_EQ(t, select_function(pdev, "uart0_grp", "uart0"), -EBUSY);
	KTEST_EXPECT_EQ(t, rd(bxt_cfg0(38)), 5U << 10);
	KTEST_EXPECT_EQ(t, select_function(pdev, "uart0b_grp", "uart0"), -EBUSY);
	KTEST_EXPECT_EQ(t, select_function(pdev, "pwm0_grp", "pwm0"), 0);
	KTEST_EXPECT_EQ(t, (rd(bxt_cfg0(34)) >> 10) & 0xf, 1U);

	/* A claimed line becomes a GPIO input; output and input follow. */
	struct gpio_desc *d = line(c, 10);
	KTEST_ASSERT(t, gpiod_request(d, "bxt-line") == 0);
	KTEST_EXPECT_EQ(t, rd(bxt_cfg0(10)), BIT(8));
	KTEST_EXPECT_EQ(t, gpiod_direction_output(d, 1), 0);
	KTEST_EXPECT_EQ(t, rd(bxt_cfg0(10)), BIT(9) | BIT(0));
	KTEST_EXPECT_EQ(t, gpiod_direction_input(d), 0);
	KTEST_EXPECT_EQ(t, rd(bxt_cfg0(10)) & (BIT(8) | BIT(9)), BIT(8));
	wr(bxt_cfg0(10), rd(bxt_cfg0(10)) | BIT(1));
	KTEST_EXPECT_EQ(t, gpiod_get_value(d), 1);
	KTEST_EXPECT(t, gpiod_request(line(c, 39), "locked") < 0);
	KTEST_EXPECT(t, gpiod_request(line(c, 50), "foreign") < 0);

	/* Termination words: written fields and what reads back. */
	struct Conf {
		enum pin_config_param param;
		u32 arg;
		int ret;
		u32 padcfg1; /* after the call */
		long readback;
	};
	static const Conf confs[] = {
		{ PIN_CONFIG_BIAS_PULL_UP, 2000, 0, (3U << 10) | BIT(13), 2000 },
		{ PIN_CONFIG_BIAS_PULL_DOWN, 1000, -EINVAL, (3U << 10) | BIT(13), 2000 },
		{ PIN_CONFIG_BIAS_PULL_UP, 1000, 0, (1U << 10) | BIT(13), 1000 },
		{ PIN_CONFIG_BIAS_PULL_UP, 5000, 0, (2U << 10) | BIT(13), 5000 },
		{ PIN_CONFIG_BIAS_PULL_UP, 20000, 0, (4U << 10) | BIT(13), 20000 },
		{ PIN_CONFIG_BIAS_PULL_DOWN, 20000, 0, 4U << 10, 20000 },
		{ PIN_CONFIG_BIAS_PULL_DOWN, 5000, 0, 2U << 10, 5000 },
		{ PIN_CONFIG_BIAS_DISABLE, 0, 0, 0, 0 },
		{ PIN_CONFIG_DRIVE_OPEN_DRAIN, 0, -ENOTSUPP, 0, 0 },
	};
	for (const Conf &k : confs) {
		KTEST_CASE_EQ(t, "set", config_set(pctl, 12, k.param, k.arg), k.ret);
		KTEST_CASE_EQ(t, "padcfg1", rd(bxt_cfg0(12) + 4), k.padcfg1);
		enum pin_config_param back = k.param == PIN_CONFIG_DRIVE_OPEN_DRAIN ? PIN_CONFIG_BIAS_DISABLE : k.param;
		if (k.ret == -EINVAL)
			back = PIN_CONFIG_BIAS_PULL_UP;
		KTEST_CASE_EQ(t, "get", config_get(pctl, 12, back), k.readback);
	}
	KTEST_EXPECT_EQ(t, config_get(pctl, 12, PIN_CONFIG_BIAS_PULL_UP), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, config_get(pctl, 12, PIN_CONFIG_DRIVE_STRENGTH), (long)-ENOTSUPP);
	KTEST_EXPECT_EQ(t, config_set(pctl, 39, PIN_CONFIG_BIAS_PULL_UP, 2000), -ENOTSUPP);
	wr(bxt_cfg0(39) + 4, 2U << 10);
	KTEST_EXPECT_EQ(t, config_get(pctl, 39, PIN_CONFIG_BIAS_PULL_DOWN), 5000L); /* locked, still readable */
	KTEST_EXPECT_EQ(t, config_get(pctl, 50, PIN_CONFIG_BIAS_DISABLE), (long)-ENOTSUPP);

	/* Interrupt types and enables of pin 5; ACPI-mode pads refuse to interrupt. */
	int irq5 = gpiod_to_irq(line(c, 5));
	int irq70 = gpiod_to_irq(line(c, 70));
	KTEST_ASSERT(t, irq5 > 0 && irq70 > 0);
	struct Type {
		unsigned type;
		u32 rxev; /* bits 23 and 25-26 */
	};
	static const Type types[] = {
		{ IRQ_TYPE_EDGE_RISING, 1U << 25 },
		{ IRQ_TYPE_EDGE_FALLING, (1U << 25) | BIT(23) },
		{ IRQ_TYPE_EDGE_BOTH, 3U << 25 },
		{ IRQ_TYPE_LEVEL_LOW, BIT(23) },
		{ IRQ_TYPE_LEVEL_HIGH, 0 },
	};
	wr(bxt_cfg0(5), (1U << 10) | BIT(17) | BIT(23));
	for (const Type &k : types) {
		KTEST_CASE_EQ(t, "set type", irq_set_irq_type((unsigned)irq5, k.type), 0);
		KTEST_CASE_EQ(t, "rx event", rd(bxt_cfg0(5)) & (BIT(23) | (3U << 25) | (0xfU << 10) | BIT(17)), k.rxev);
	}
	KTEST_EXPECT_EQ(t, irq_set_irq_type((unsigned)gpiod_to_irq(line(c, 6)), IRQ_TYPE_EDGE_RISING), -EPERM);

	int hits5 = 0, hits70 = 0;
	KTEST_ASSERT(t, request_irq((unsigned)irq5, count_irq, IRQ_REQ_NO_THREAD | IRQ_TYPE_EDGE_RISING, "bxt5",
				    &hits5) == 0);
	KTEST_ASSERT(t, request_irq((unsigned)irq70, count_irq, IRQ_REQ_NO_THREAD | IRQ_TYPE_LEVEL_HIGH, "bxt70",
				    &hits70) == 0);
	KTEST_EXPECT_EQ(t, rd(WIN_BXT + 0x110), BIT(5));
	KTEST_EXPECT_EQ(t, rd(WIN_BXT + 0x100), BIT(5)); /* a stale event was cleared first */
	KTEST_EXPECT_EQ(t, rd(WIN_BXT + 0x118), BIT(6));
	wr(WIN_BXT + 0x100, 0);
	wr(WIN_BXT + 0x108, 0);
	/* Pending only where status and enable are both set; the last group's pads past 82 do not exist. */
	wr(WIN_BXT + 0x100, BIT(5) | BIT(7));
	wr(WIN_BXT + 0x108, BIT(6) | BIT(19));
	wr(WIN_BXT + 0x118, BIT(6) | BIT(19));
	raise(pirq);
	KTEST_EXPECT_EQ(t, hits5, 1);
	KTEST_EXPECT_EQ(t, hits70, 1);
	wr(WIN_BXT + 0x100, 0);
	wr(WIN_BXT + 0x108, 0);
	wr(WIN_BXT + 0x118, BIT(6));
	chip_mask(irq5, true);
	KTEST_EXPECT_EQ(t, rd(WIN_BXT + 0x110), 0U);
	chip_mask(irq5, false);
	KTEST_EXPECT_EQ(t, rd(WIN_BXT + 0x110), BIT(5));

	/* The pins file: ownership, locks and ACPI mode. */
	char path[96];
	snprintf(path, sizeof(path), "pinctrl/%s/pins", dev_name(&pdev->dev));
	KTEST_EXPECT(t, contains(path, "pin 50 (ISH_UART0_RXD) not available\n"));
	KTEST_EXPECT(t, contains(path, "pin 39 (LPSS_UART0_TXD) GPIO 0x00000000 0x00000800 [LOCKED, ACPI]\n"));
	KTEST_EXPECT(t, contains(path, "pin 34 (PWM0) mode 1 0x00000400 0x00000000 [ACPI]\n"));

	/* Suspend keeps what this system set up; resume writes back only real differences. */
	int ie_saved = (int)rd(WIN_BXT + 0x110);
	KTEST_ASSERT(t, pm_of(pdev)->suspend_late(&pdev->dev) == 0);
	u32 cfg10 = rd(bxt_cfg0(10)) & ~BIT(1);
	u32 cfg5 = rd(bxt_cfg0(5));
	wr(bxt_cfg0(10), (7U << 10) | BIT(1));
	wr(bxt_cfg0(10) + 4, 0x1234);
	wr(bxt_cfg0(20), 0xabc); /* no owner: not saved, not restored */
	wr(bxt_cfg0(5), cfg5 | BIT(1)); /* only the input level differs: not written */
	wr(WIN_BXT + 0x110, 0);
	KTEST_ASSERT(t, pm_of(pdev)->resume_early(&pdev->dev) == 0);
	KTEST_EXPECT_EQ(t, rd(bxt_cfg0(10)), cfg10);
	KTEST_EXPECT_EQ(t, rd(bxt_cfg0(10) + 4), 0U);
	KTEST_EXPECT_EQ(t, rd(bxt_cfg0(20)), 0xabcU);
	KTEST_EXPECT_EQ(t, rd(bxt_cfg0(5)), cfg5 | BIT(1));
	KTEST_EXPECT_EQ(t, (int)rd(WIN_BXT + 0x110), ie_saved);
	KTEST_EXPECT_EQ(t, rd(WIN_BXT + 0x100), 0xffffU);

	free_irq((unsigned)irq5, &hits5);
	free_irq((unsigned)irq70, &hits70);
	gpiod_free(d);
	platform_device_unregister(pdev);
	KTEST_EXPECT(t, !get_pinctrl_dev_from_devname("broxton-pinctrl.0"));
	irq_free_descs((unsigned)pirq, 1);
}

/* Which table a device gets: by platform instance, or by ACPI ID and unique ID. */
void intel_table_selection(struct ktest *t)
{
	if (!window(t))
		KTEST_SKIP(t, "no QEMU VGA card to lend a register window");
	int pirq = new_parent_irq();
	KTEST_ASSERT(t, pirq > 0);
	static struct acpi_device adevs[4];
	struct Pick {
		const char *name;
		int id;
		const char *hid, *uid;
		int ngpio; /* 0: no binding */
	};
	static const Pick picks[] = {
		{ "apl-pinctrl", 3, nullptr, nullptr, 43 },
		{ "apl-pinctrl", 4, nullptr, nullptr, 0 },      /* the end entry */
		{ "broxton-pinctrl", 4, nullptr, nullptr, 20 }, /* south: pins, no groups */
		{ "bxt-acpi", 0, "INT34D1", "5", 20 },
		{ "apl-acpi", 0, "INT3452", "2", 77 },
		{ "apl-acpi", 1, "INT3452", "9", 0 },
	};
	unsigned i = 0;
	for (const Pick &k : picks) {
		clear(WIN_PICK, 0x1000);
		wr(WIN_PICK + 0x00c, 0x400);
		struct acpi_device *adev = nullptr;
		if (k.hid) {
			adev = &adevs[i++ % 4];
			companion(adev, k.hid, k.uid);
		}
		const size_t offs[] = { WIN_PICK };
		struct platform_device *pdev = new_pdev(k.name, k.id, adev, offs, 1, 0x1000, pirq);
		KTEST_ASSERT(t, pdev);
		KTEST_CASE_EQ(t, k.name, bound(pdev), k.ngpio != 0);
		if (k.ngpio) {
			struct gpio_chip *c = chip_of(pdev);
			KTEST_CASE_EQ(t, k.name, c ? (int)c->ngpio : -1, k.ngpio);
		}
		platform_device_unregister(pdev);
	}
	irq_free_descs((unsigned)pirq, 1);
}

/* Sunrisepoint H: three communities, the last starting at pin 181 (not a multiple of 24). */
void intel_sunrisepoint_communities(struct ktest *t)
{
	if (!window(t))
		KTEST_SKIP(t, "no QEMU VGA card to lend a register window");
	const size_t offs[] = { WIN_SPT, WIN_SPT + 0x1000, WIN_SPT + 0x2000 };
	for (size_t off : offs) {
		clear(off, 0x1000);
		wr(off + 0x00c, 0x400);
	}
	const size_t c3 = offs[2];
	wr(c3 + 0x0a0, BIT(186 - 181)); /* pad 5 of the third community locked */
	wr(c3 + 0x0d0, BIT(184 - 181));
	int pirq = new_parent_irq();
	KTEST_ASSERT(t, pirq > 0);
	static struct acpi_device adev;
	companion(&adev, "INT345D", nullptr);
	struct platform_device *pdev = new_pdev("spt-h", 0, &adev, offs, 3, 0x1000, pirq);
	KTEST_ASSERT(t, bound(pdev));
	struct gpio_chip *c = chip_of(pdev);
	struct pinctrl_dev *pctl = pctl_of(pdev);
	KTEST_ASSERT(t, c && pctl);
	KTEST_EXPECT_EQ(t, c->ngpio, 192);

	/* i2c2 spans the first two communities. */
	KTEST_EXPECT_EQ(t, select_function(pdev, "i2c2_grp", "i2c2"), 0);
	KTEST_EXPECT_EQ(t, (rd(offs[1] + 0x400 + (76 - 48) * 8) >> 10) & 0xf, 2U);
	KTEST_EXPECT_EQ(t, (rd(offs[1] + 0x400 + (95 - 48) * 8) >> 10) & 0xf, 2U);
	/* Locks of the last community are read at the pad's place in its group. */
	KTEST_EXPECT(t, gpiod_request(line(c, 186), "locked") < 0);
	struct gpio_desc *d = line(c, 185);
	KTEST_ASSERT(t, gpiod_request(d, "spt-line") == 0);
	KTEST_EXPECT_EQ(t, gpiod_direction_output(d, 1), 0);
	KTEST_EXPECT_EQ(t, rd(c3 + 0x400 + 4 * 8), BIT(9) | BIT(0));
	KTEST_EXPECT_EQ(t, config_set(pctl, 185, PIN_CONFIG_BIAS_PULL_DOWN, 5000), 0);
	KTEST_EXPECT_EQ(t, rd(c3 + 0x400 + 4 * 8 + 4), 2U << 10);
	gpiod_free(d);

	/* Line 184 (pad 3 of the third community) as an interrupt. */
	int irq = gpiod_to_irq(line(c, 184));
	int hits = 0;
	KTEST_ASSERT(t, irq > 0);
	KTEST_ASSERT(t, request_irq((unsigned)irq, count_irq, IRQ_REQ_NO_THREAD | IRQ_TYPE_EDGE_BOTH, "spt184",
				    &hits) == 0);
	KTEST_EXPECT_EQ(t, rd(c3 + 0x120), BIT(3));
	KTEST_EXPECT_EQ(t, (rd(c3 + 0x400 + 3 * 8) >> 25) & 3, 3U);
	wr(c3 + 0x100, BIT(3));
	raise(pirq);
	KTEST_EXPECT_EQ(t, hits, 1);
	free_irq((unsigned)irq, &hits);
	platform_device_unregister(pdev);
	irq_free_descs((unsigned)pirq, 1);
}

/* ---- Baytrail ---- */

/*
 * The driver has no removal: the suite undoes by hand what probe
 * registered, so the block's GPIO numbers are free for later suites.
 */
void byt_teardown(struct platform_device *pdev)
{
	struct gpio_chip *c = chip_of(pdev);
	struct pinctrl_dev *pctl = pctl_of(pdev);
	if (c)
		gpiochip_remove(c);
	if (pctl)
		pinctrl_unregister(pctl);
	platform_device_unregister(pdev);
}

size_t byt_conf0(size_t base, unsigned pad)
{
	return base + pad * 16;
}

constexpr u32 BYT_DIRECT_IRQ = BIT(27);
constexpr u32 BYT_TRIG = BIT(24) | BIT(25) | BIT(26);

struct platform_device *byt_score_dev;
int byt_score_irq;
u32 byt_status_after_probe;

/* The score block stays bound across the Baytrail cases. */
struct platform_device *byt_score(struct ktest *t)
{
	if (byt_score_dev)
		return byt_score_dev;
	clear(WIN_BYT_SCORE, 0x1000);
	wr(byt_conf0(WIN_BYT_SCORE, 5), 1);                           /* pin 92: a GPIO at mux 1 */
	wr(byt_conf0(WIN_BYT_SCORE, 3), 1);                           /* pin 93 */
	wr(byt_conf0(WIN_BYT_SCORE, 96), BIT(25));                    /* pin 3: an armed GPIO */
	wr(byt_conf0(WIN_BYT_SCORE, 99), BYT_DIRECT_IRQ | BIT(25));   /* pin 4: routed directly */
	/* Pin 70 is an input: an output cannot become an interrupt. */
	wr(byt_conf0(WIN_BYT_SCORE, 2) + 8, BIT(1));
	byt_score_irq = new_parent_irq();
	static struct acpi_device adev;
	companion(&adev, "INT33FC", "1");
	const size_t offs[] = { WIN_BYT_SCORE };
	byt_score_dev = new_pdev("byt-score", 0, &adev, offs, 1, 0x1000, byt_score_irq);
	KTEST_EXPECT(t, bound(byt_score_dev));
	/* Start-up cleared every status register; memory keeps the ones written. */
	byt_status_after_probe = rd(WIN_BYT_SCORE + 0x800);
	clear(WIN_BYT_SCORE + 0x800, 16);
	return byt_score_dev;
}

void baytrail_probe_and_mux(struct ktest *t)
{
	if (!window(t))
		KTEST_SKIP(t, "no QEMU VGA card to lend a register window");
	struct platform_device *pdev = byt_score(t);
	KTEST_ASSERT(t, bound(pdev));
	const size_t b = WIN_BYT_SCORE;
	/* Start-up quiets armed GPIO pads only. */
	KTEST_EXPECT_EQ(t, rd(byt_conf0(b, 96)), 0U);
	KTEST_EXPECT_EQ(t, rd(byt_conf0(b, 99)), BYT_DIRECT_IRQ | BIT(25));
	KTEST_EXPECT_EQ(t, byt_status_after_probe, 0xffffffffU);
	struct gpio_chip *c = chip_of(pdev);
	KTEST_ASSERT(t, c);
	KTEST_EXPECT_EQ(t, c->ngpio, 102);

	/* sdcard: one value per pin; ssp: one for the group; a function without an entry: 0. */
	static const unsigned sdcard_pads[] = { 101, 43, 46, 41, 45, 42, 58, 44, 95, 105 };
	static const unsigned ssp2_pads[] = { 13, 12, 15, 14 };
	static const unsigned uart1_pads[] = { 2, 1, 0, 4 };
	for (unsigned pad : uart1_pads)
		wr(byt_conf0(b, pad), 0x5 | BIT(20));
	KTEST_EXPECT_EQ(t, select_function(pdev, "sdcard_grp", "sdcard"), 0);
	for (unsigned i = 0; i < ARRAY_SIZE(sdcard_pads); i++)
		KTEST_CASE_EQ(t, "sdcard mux", rd(byt_conf0(b, sdcard_pads[i])) & 7, i == 0 ? 2U : 1U);
	KTEST_EXPECT_EQ(t, select_function(pdev, "ssp2_grp", "ssp"), 0);
	for (unsigned pad : ssp2_pads)
		KTEST_CASE_EQ(t, "ssp mux", rd(byt_conf0(b, pad)) & 7, 1U);
	KTEST_EXPECT_EQ(t, select_function(pdev, "uart1_grp", "gpio"), 0);
	for (unsigned pad : uart1_pads)
		KTEST_CASE_EQ(t, "gpio mux", rd(byt_conf0(b, pad)), (u32)BIT(20));

	/* The sus block: per-pin values for "gpio" on the ULPI group, a simple 0 for "usb". */
	clear(WIN_BYT_SUS, 0x1000);
	static struct acpi_device sus_adev;
	companion(&sus_adev, "INT33B2", "3");
	const size_t offs[] = { WIN_BYT_SUS };
	struct platform_device *sus = new_pdev("byt-sus", 0, &sus_adev, offs, 1, 0x1000, 0);
	KTEST_ASSERT(t, bound(sus));
	static const unsigned ulpi_pads[] = { 17, 51, 56, 54, 49, 55, 48, 57, 50, 58, 52, 53, 59, 40 };
	for (unsigned pad : ulpi_pads)
		wr(byt_conf0(WIN_BYT_SUS, pad), 3);
	KTEST_EXPECT_EQ(t, select_function(sus, "usb_ulpi_grp", "gpio"), 0);
	for (unsigned i = 0; i < ARRAY_SIZE(ulpi_pads); i++)
		KTEST_CASE_EQ(t, "ulpi gpio", rd(byt_conf0(WIN_BYT_SUS, ulpi_pads[i])), i == 0 ? 1U : 0U);
	wr(byt_conf0(WIN_BYT_SUS, 12), 1);
	KTEST_EXPECT_EQ(t, select_function(sus, "usb_oc_grp", "usb"), 0);
	KTEST_EXPECT_EQ(t, rd(byt_conf0(WIN_BYT_SUS, 12)), 0U);
	KTEST_EXPECT_EQ(t, chip_of(sus)->ngpio, 44);
	byt_teardown(sus);

	/* A companion of another ID or unique ID does not bind. */
	static struct acpi_device other;
	companion(&other, "INT33FC", "7");
	clear(WIN_PICK, 0x1000);
	const size_t poffs[] = { WIN_PICK };
	struct platform_device *odd = new_pdev("byt_gpio", 5, &other, poffs, 1, 0x1000, 0);
	KTEST_EXPECT(t, odd && !bound(odd));
	if (odd)
		platform_device_unregister(odd);
}

void baytrail_lines_config_irqs(struct ktest *t)
{
	if (!window(t))
		KTEST_SKIP(t, "no QEMU VGA card to lend a register window");
	struct platform_device *pdev = byt_score(t);
	KTEST_ASSERT(t, bound(pdev));
	const size_t b = WIN_BYT_SCORE;
	struct gpio_chip *c = chip_of(pdev);
	struct pinctrl_dev *pctl = pctl_of(pdev);
	KTEST_ASSERT(t, c && pctl);

	/* Pin 92 (pad 5) is a GPIO at mux 1: requesting it leaves the pad alone. */
	struct gpio_desc *d = line(c, 92);
	const size_t val92 = byt_conf0(b, 5) + 8;
	KTEST_ASSERT(t, gpiod_request(d, "byt-line") == 0);
	KTEST_EXPECT_EQ(t, rd(byt_conf0(b, 5)), 1U);
	KTEST_EXPECT_EQ(t, gpiod_direction_input(d), 0);
	KTEST_EXPECT_EQ(t, rd(val92), BIT(1));
	KTEST_EXPECT_EQ(t, gpiod_get_direction(d), 1);
	KTEST_EXPECT_EQ(t, gpiod_direction_output(d, 1), 0);
	KTEST_EXPECT_EQ(t, rd(val92), BIT(0));
	KTEST_EXPECT_EQ(t, gpiod_get_direction(d), 0);
	wr(val92, BIT(1) | BIT(2));
	KTEST_EXPECT_EQ(t, gpiod_get_direction(d), -EINVAL);
	wr(val92, BIT(2) | BIT(0));
	KTEST_EXPECT_EQ(t, gpiod_get_value(d), 1);

	char path[96];
	snprintf(path, sizeof(path), "gpio");
	KTEST_EXPECT(t, contains(path, " gpio-92  (byt-line            )    out hi pad-5   offset:0x050 mux:1"
				       "                           \n"));
	wr(val92, 0);

	/* Configuration words: one per row, on pin 10 (pad 36). */
	const size_t conf10 = byt_conf0(b, 36), val10 = conf10 + 8, db = b + 0x9d0;
	struct Conf {
		enum pin_config_param param;
		u32 arg;
		u32 conf0_before, val_before;
		int ret;
		u32 conf0, val, debounce;
	};
	static const Conf confs[] = {
		/* 1 means 2 kOhm; 30 kOhm is no strength at all, and conf0 stays. */
		{ PIN_CONFIG_BIAS_PULL_UP, 1, 0, 0, 0, 1U << 7, 0, 0 },
		{ PIN_CONFIG_BIAS_PULL_UP, 30000, 1U << 7, 0, -EINVAL, 1U << 7, 0, 0 },
		{ PIN_CONFIG_BIAS_PULL_DOWN, 40000, 0, 0, 0, (2U << 7) | (3U << 9), 0, 0 },
		/* A pull on a pad without input turns the input on even when the strength is bad. */
		{ PIN_CONFIG_BIAS_PULL_DOWN, 30000, 0, BIT(2), -EINVAL, 0, 0, 0 },
		{ PIN_CONFIG_BIAS_DISABLE, 0, (1U << 7) | (2U << 9), 0, 0, 2U << 9, 0, 0 },
		{ PIN_CONFIG_INPUT_DEBOUNCE, 1500, 0, 0, 0, BIT(20), 0, 3 },
		{ PIN_CONFIG_INPUT_DEBOUNCE, 0, BIT(20), 0, 0, 0, 0, 0 },
		{ PIN_CONFIG_INPUT_DEBOUNCE, 1000, 0, 0, -EINVAL, 0, 0, 0 },
		{ PIN_CONFIG_DRIVE_PUSH_PULL, 0, 0, 0, -ENOTSUPP, 0, 0, 0 },
	};
	for (const Conf &k : confs) {
		wr(conf10, k.conf0_before);
		wr(val10, k.val_before);
		wr(db, 0x7);
		KTEST_CASE_EQ(t, "set", config_set(pctl, 10, k.param, k.arg), k.ret);
		KTEST_CASE_EQ(t, "conf0", rd(conf10), k.conf0);
		KTEST_CASE_EQ(t, "val", rd(val10), k.val);
		KTEST_CASE_EQ(t, "debounce", rd(db), k.ret == 0 && k.param == PIN_CONFIG_INPUT_DEBOUNCE ? k.debounce : 7U);
	}
	struct Get {
		u32 conf0, val, debounce;
		enum pin_config_param param;
		long want;
	};
	static const Get gets[] = {
		{ 1U << 7, 0, 0, PIN_CONFIG_BIAS_PULL_UP, 2000 },
		{ (1U << 7) | (1U << 9), 0, 0, PIN_CONFIG_BIAS_PULL_UP, 10000 },
		{ (1U << 7) | (1U << 9), BIT(2), 0, PIN_CONFIG_BIAS_PULL_UP, -EINVAL },
		{ (2U << 7) | (3U << 9), 0, 0, PIN_CONFIG_BIAS_PULL_DOWN, 40000 },
		{ 1U << 7, 0, 0, PIN_CONFIG_BIAS_PULL_DOWN, -EINVAL },
		{ 1U << 7, 0, 0, PIN_CONFIG_BIAS_DISABLE, -EINVAL },
		{ 0, 0, 0, PIN_CONFIG_BIAS_DISABLE, 0 },
		{ BIT(20), 0, 7, PIN_CONFIG_INPUT_DEBOUNCE, 24000 },
		{ BIT(20), 0, 0, PIN_CONFIG_INPUT_DEBOUNCE, -EINVAL },
		{ 0, 0, 1, PIN_CONFIG_INPUT_DEBOUNCE, -EINVAL },
		{ 0, 0, 0, PIN_CONFIG_DRIVE_OPEN_DRAIN, -ENOTSUPP },
	};
	for (const Get &k : gets) {
		wr(conf10, k.conf0);
		wr(val10, k.val);
		wr(db, k.debounce);
		KTEST_CASE_EQ(t, "get", config_get(pctl, 10, k.param), k.want);
	}
	wr(conf10, 0);
	wr(val10, BIT(1)); /* an input: outputs cannot interrupt */

	/* Interrupts of pin 10: the type clears the triggers, unmask arms them, mask disarms. */
	int irq = gpiod_to_irq(line(c, 10));
	KTEST_ASSERT(t, irq > 0);
	int hits = 0;
	wr(conf10, BIT(26) | BIT(24) | BIT(25));
	KTEST_ASSERT(t, request_irq((unsigned)irq, count_irq, IRQ_REQ_NO_THREAD | IRQ_TYPE_LEVEL_LOW, "byt10",
				    &hits) == 0);
	KTEST_EXPECT_EQ(t, rd(conf10) & BYT_TRIG, BIT(24) | BIT(26));
	chip_mask(irq, true);
	KTEST_EXPECT_EQ(t, rd(conf10) & BYT_TRIG, 0U);
	chip_mask(irq, false);
	wr(b + 0x800, BIT(10));
	raise(byt_score_irq);
	KTEST_EXPECT_EQ(t, hits, 1);
	free_irq((unsigned)irq, &hits);
	KTEST_EXPECT_EQ(t, rd(conf10) & BYT_TRIG, 0U);
	KTEST_ASSERT(t, request_irq((unsigned)irq, count_irq, IRQ_REQ_NO_THREAD | IRQ_TYPE_EDGE_RISING, "byt10",
				    &hits) == 0);
	KTEST_EXPECT_EQ(t, rd(conf10) & BYT_TRIG, BIT(25));
	/* Pin 70 is in the third block of 32: its status register is the third. */
	int irq70 = gpiod_to_irq(line(c, 70));
	int hits70 = 0;
	KTEST_ASSERT(t, request_irq((unsigned)irq70, count_irq, IRQ_REQ_NO_THREAD | IRQ_TYPE_EDGE_BOTH, "byt70",
				    &hits70) == 0);
	KTEST_EXPECT_EQ(t, rd(byt_conf0(b, 2)) & BYT_TRIG, BIT(25) | BIT(26));
	wr(b + 0x800, 0);
	wr(b + 0x808, BIT(70 - 64));
	raise(byt_score_irq);
	KTEST_EXPECT_EQ(t, hits, 1);
	KTEST_EXPECT_EQ(t, hits70, 1);
	KTEST_EXPECT_EQ(t, rd(b + 0x808), BIT(70 - 64)); /* acknowledged by writing its bit */
	wr(b + 0x808, 0);

	/* Suspend and resume: the mux, trigger and direct-route bits, and the value. */
	KTEST_ASSERT(t, pm_of(pdev)->suspend_late(&pdev->dev) == 0);
	u32 saved = rd(conf10);
	wr(conf10, (saved & ~BYT_TRIG) | 0x3 | (1U << 7));
	wr(val92, BIT(0) | BIT(1));
	KTEST_ASSERT(t, pm_of(pdev)->resume_early(&pdev->dev) == 0);
	KTEST_EXPECT_EQ(t, rd(conf10), saved | (1U << 7)); /* the pull is not restored */
	KTEST_EXPECT_EQ(t, rd(val92), 0U);
	free_irq((unsigned)irq, &hits);
	free_irq((unsigned)irq70, &hits70);
	gpiod_free(d);
	byt_teardown(pdev);
	byt_score_dev = nullptr;
	irq_free_descs((unsigned)byt_score_irq, 1);
}

/* ---- Cherryview ---- */

size_t chv_ctrl0(size_t base, unsigned pin)
{
	return base + 0x4400 + (pin / 15) * 0x400 + (pin % 15) * 8;
}

constexpr u32 CHV_LOCK = BIT(31);
constexpr u32 CHV_GPIOEN = BIT(15);

struct platform_device *chv_sw_dev;
int chv_sw_irq;

struct platform_device *chv_southwest(struct ktest *t)
{
	if (chv_sw_dev)
		return chv_sw_dev;
	const size_t b = WIN_CHV_SW;
	clear(b, CHV_SIZE);
	wr(chv_ctrl0(b, 0), 8U << 28);                  /* line 8 of 8: firmware events only */
	wr(chv_ctrl0(b, 15), 3U << 28);                 /* offsets 8 and 9 share line 3 */
	wr(chv_ctrl0(b, 16), (3U << 28) | (3U << 8));   /* high impedance */
	wr(chv_ctrl0(b, 16) + 4, 0x77 | BIT(3));
	wr(chv_ctrl0(b, 17), CHV_GPIOEN);
	wr(chv_ctrl0(b, 17) + 4, CHV_LOCK);
	wr(chv_ctrl0(b, 18) + 4, CHV_LOCK);
	wr(chv_ctrl0(b, 19), 5U << 28);                 /* offset 12: line 5, level from firmware */
	wr(chv_ctrl0(b, 19) + 4, 4);
	chv_sw_irq = new_parent_irq();
	static struct acpi_device adev;
	companion(&adev, "INT33FF", "1");
	const size_t offs[] = { b };
	chv_sw_dev = new_pdev("chv-sw", 0, &adev, offs, 1, CHV_SIZE, chv_sw_irq);
	KTEST_EXPECT(t, bound(chv_sw_dev));
	return chv_sw_dev;
}

void cherryview_mux_and_config(struct ktest *t)
{
	if (!window(t))
		KTEST_SKIP(t, "no QEMU VGA card to lend a register window");
	struct platform_device *pdev = chv_southwest(t);
	KTEST_ASSERT(t, bound(pdev));
	const size_t b = WIN_CHV_SW;
	struct gpio_chip *c = chip_of(pdev);
	struct pinctrl_dev *pctl = pctl_of(pdev);
	KTEST_ASSERT(t, c && pctl);
	KTEST_EXPECT_EQ(t, c->ngpio, 56);

	/* lpe: mode 1, output enable inverted on its three overridden pins only. */
	wr(chv_ctrl0(b, 30), CHV_GPIOEN | (7U << 16));
	wr(chv_ctrl0(b, 31) + 4, 4U << 4);
	KTEST_EXPECT_EQ(t, select_function(pdev, "lpe_grp", "lpe"), 0);
	static const unsigned lpe[] = { 30, 31, 32, 33, 34, 35, 36, 37, 92, 94, 96, 97 };
	for (unsigned pin : lpe) {
		bool inverted = pin == 30 || pin == 34 || pin == 97;
		KTEST_CASE_EQ(t, "lpe ctrl0", rd(chv_ctrl0(b, pin)), 1U << 16);
		KTEST_CASE_EQ(t, "lpe ctrl1", rd(chv_ctrl0(b, pin) + 4), inverted ? 2U << 4 : 0U);
	}
	KTEST_EXPECT_EQ(t, select_function(pdev, "spi3_grp", "spi3"), 0);
	static const struct {
		unsigned pin, mode;
	} spi3[] = { { 76, 3 }, { 79, 2 }, { 80, 3 }, { 81, 2 }, { 82, 2 } };
	for (const auto &k : spi3)
		KTEST_CASE_EQ(t, "spi3 mode", (rd(chv_ctrl0(b, k.pin)) >> 16) & 0xf, k.mode);
	/* uart1 holds locked pin 18: refused, pin 15 untouched. */
	KTEST_EXPECT_EQ(t, select_function(pdev, "uart1_grp", "uart1"), -EBUSY);
	KTEST_EXPECT_EQ(t, rd(chv_ctrl0(b, 15)), 3U << 28);

	/* Line 9 is pin 16: a high-impedance pad becomes an input GPIO, its interrupt set-up goes. */
	struct gpio_desc *d = line(c, 9);
	KTEST_ASSERT(t, gpiod_request(d, "chv-line") == 0);
	KTEST_EXPECT_EQ(t, rd(chv_ctrl0(b, 16)), (3U << 28) | (2U << 8) | CHV_GPIOEN);
	KTEST_EXPECT_EQ(t, rd(chv_ctrl0(b, 16) + 4), BIT(3));
	KTEST_EXPECT_EQ(t, gpiod_direction_output(d, 1), 0);
	KTEST_EXPECT_EQ(t, (rd(chv_ctrl0(b, 16)) >> 8) & 7, 1U);
	KTEST_EXPECT_EQ(t, rd(chv_ctrl0(b, 16)) & BIT(1), BIT(1));
	KTEST_EXPECT_EQ(t, gpiod_get_value(d), 1); /* an output reads what it drives */
	KTEST_EXPECT_EQ(t, gpiod_get_direction(d), 0);
	KTEST_EXPECT_EQ(t, gpiod_direction_input(d), 0);
	KTEST_EXPECT_EQ(t, gpiod_get_value(d), 0);
	wr(chv_ctrl0(b, 16), rd(chv_ctrl0(b, 16)) | BIT(0));
	KTEST_EXPECT_EQ(t, gpiod_get_value(d), 1);
	gpiod_free(d);
	KTEST_EXPECT_EQ(t, rd(chv_ctrl0(b, 16)) & CHV_GPIOEN, 0U);
	/* Locked pads: usable as GPIO only when already one, and never written. */
	struct gpio_desc *locked = line(c, 10);
	KTEST_EXPECT_EQ(t, gpiod_request(locked, "locked-gpio"), 0);
	KTEST_EXPECT_EQ(t, rd(chv_ctrl0(b, 17)), CHV_GPIOEN);
	gpiod_free(locked);
	KTEST_EXPECT(t, gpiod_request(line(c, 11), "locked-func") < 0);

	struct Conf {
		enum pin_config_param param;
		u32 arg;
		int ret;
		u32 ctrl0, ctrl1;
	};
	static const Conf confs[] = {
		{ PIN_CONFIG_BIAS_PULL_UP, 1000, 0, (4U << 20) | BIT(23), 0 },
		{ PIN_CONFIG_BIAS_PULL_DOWN, 1000, -EINVAL, (4U << 20) | BIT(23), 0 },
		{ PIN_CONFIG_BIAS_PULL_DOWN, 5000, 0, 2U << 20, 0 },
		{ PIN_CONFIG_BIAS_PULL_UP, 20000, 0, (1U << 20) | BIT(23), 0 },
		{ PIN_CONFIG_BIAS_PULL_UP, 2000, -EINVAL, (1U << 20) | BIT(23), 0 },
		{ PIN_CONFIG_DRIVE_OPEN_DRAIN, 0, 0, (1U << 20) | BIT(23), BIT(3) },
		{ PIN_CONFIG_DRIVE_PUSH_PULL, 0, 0, (1U << 20) | BIT(23), 0 },
		{ PIN_CONFIG_BIAS_DISABLE, 0, 0, 0, 0 },
		{ PIN_CONFIG_INPUT_DEBOUNCE, 10, -ENOTSUPP, 0, 0 },
	};
	for (const Conf &k : confs) {
		KTEST_CASE_EQ(t, "set", config_set(pctl, 20, k.param, k.arg), k.ret);
		KTEST_CASE_EQ(t, "ctrl0", rd(chv_ctrl0(b, 20)), k.ctrl0);
		KTEST_CASE_EQ(t, "ctrl1", rd(chv_ctrl0(b, 20) + 4), k.ctrl1);
	}
	KTEST_EXPECT_EQ(t, config_set(pctl, 18, PIN_CONFIG_BIAS_DISABLE, 0), -EBUSY);
	struct Get {
		u32 ctrl0, ctrl1;
		enum pin_config_param param;
		long want;
	};
	static const Get gets[] = {
		{ (4U << 20) | BIT(23), 0, PIN_CONFIG_BIAS_PULL_UP, 1000 },
		{ (2U << 20) | BIT(23), 0, PIN_CONFIG_BIAS_PULL_DOWN, -EINVAL },
		{ 1U << 20, 0, PIN_CONFIG_BIAS_PULL_DOWN, 20000 },
		{ 1U << 20, 0, PIN_CONFIG_BIAS_DISABLE, -EINVAL },
		{ 0, 0, PIN_CONFIG_BIAS_PULL_DOWN, -EINVAL },
		{ 0, BIT(3), PIN_CONFIG_DRIVE_OPEN_DRAIN, 0 },
		{ 0, 0, PIN_CONFIG_DRIVE_OPEN_DRAIN, -EINVAL },
		{ 3U << 8, 0, PIN_CONFIG_BIAS_HIGH_IMPEDANCE, 0 },
		{ 2U << 8, 0, PIN_CONFIG_BIAS_HIGH_IMPEDANCE, -EINVAL },
	};
	for (const Get &k : gets) {
		wr(chv_ctrl0(b, 20), k.ctrl0);
		wr(chv_ctrl0(b, 20) + 4, k.ctrl1);
		KTEST_CASE_EQ(t, "get", config_get(pctl, 20, k.param), k.want);
	}
	wr(chv_ctrl0(b, 20), 0);
	wr(chv_ctrl0(b, 20) + 4, 0);
	/* Group words reach every pin of the group; a group's reading is its first pin's. */
	unsigned long cfg = pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_DOWN, 20000);
	int grp = pinctrl_get_group_selector(pctl, "i2c0_grp");
	KTEST_ASSERT(t, grp >= 0);
	KTEST_EXPECT_EQ(t, pctl->desc->confops->pin_config_group_set(pctl, (unsigned)grp, &cfg, 1), 0);
	KTEST_EXPECT_EQ(t, rd(chv_ctrl0(b, 61)), 1U << 20);
	KTEST_EXPECT_EQ(t, rd(chv_ctrl0(b, 65)), 1U << 20);
	cfg = pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_DOWN, 0);
	KTEST_EXPECT_EQ(t, pctl->desc->confops->pin_config_group_get(pctl, (unsigned)grp, &cfg), 0);
	KTEST_EXPECT_EQ(t, pinconf_to_config_argument(cfg), 20000U);

	char path[96];
	snprintf(path, sizeof(path), "pinctrl/%s/pins", dev_name(&pdev->dev));
	KTEST_EXPECT(t, contains(path, "pin 18 (UART1_CTS_B) mode 0 ctrl0 0x00000000 ctrl1 0x80000000 [LOCKED]\n"));
	KTEST_EXPECT(t, contains(path, "pin 17 (UART2_RXD) GPIO ctrl0 0x00008000 ctrl1 0x80000000 [LOCKED]\n"));
}

void cherryview_interrupt_lines(struct ktest *t)
{
	if (!window(t))
		KTEST_SKIP(t, "no QEMU VGA card to lend a register window");
	struct platform_device *pdev = chv_southwest(t);
	KTEST_ASSERT(t, bound(pdev));
	const size_t b = WIN_CHV_SW;
	struct gpio_chip *c = chip_of(pdev);
	KTEST_ASSERT(t, c);

	/* A pad wired past the community's lines cannot interrupt here. */
	KTEST_EXPECT(t, gpiod_to_irq(line(c, 0)) <= 0);
	int irq8 = gpiod_to_irq(line(c, 8)), irq9 = gpiod_to_irq(line(c, 9)), irq12 = gpiod_to_irq(line(c, 12));
	KTEST_ASSERT(t, irq8 > 0 && irq9 > 0 && irq12 > 0);
	int hits8 = 0, hits9 = 0, hits12 = 0;
	wr(b + 0x300, 0);
	KTEST_ASSERT(t, request_irq((unsigned)irq8, count_irq, IRQ_REQ_NO_THREAD | IRQ_TYPE_EDGE_RISING, "chv8",
				    &hits8) == 0);
	KTEST_EXPECT_EQ(t, rd(chv_ctrl0(b, 15) + 4), 2U);
	KTEST_ASSERT(t, request_irq((unsigned)irq9, count_irq, IRQ_REQ_NO_THREAD | IRQ_TYPE_LEVEL_LOW, "chv9",
				    &hits9) == 0);
	KTEST_EXPECT_EQ(t, rd(chv_ctrl0(b, 16) + 4), BIT(3) | 4U | (4U << 4)); /* open drain kept */
	KTEST_EXPECT_EQ(t, rd(b + 0x380) & BIT(3), BIT(3));
	/* The line's GPIO is the one typed last. */
	wr(b + 0x300, BIT(3));
	raise(chv_sw_irq);
	KTEST_EXPECT_EQ(t, hits8, 0);
	KTEST_EXPECT_EQ(t, hits9, 1);
	/* Masking either pad masks the shared line. */
	chip_mask(irq8, true);
	KTEST_EXPECT_EQ(t, rd(b + 0x380) & BIT(3), 0U);
	chip_mask(irq8, false);
	KTEST_EXPECT_EQ(t, rd(b + 0x380) & BIT(3), BIT(3));
	/* No type asked: firmware's level set-up is kept and its line taken. */
	KTEST_ASSERT(t, request_irq((unsigned)irq12, count_irq, IRQ_REQ_NO_THREAD, "chv12", &hits12) == 0);
	KTEST_EXPECT_EQ(t, rd(chv_ctrl0(b, 19) + 4), 4U);
	KTEST_EXPECT_EQ(t, rd(b + 0x380) & BIT(5), BIT(5));
	wr(b + 0x300, BIT(5) | BIT(9)); /* line 9 has no GPIO */
	raise(chv_sw_irq);
	KTEST_EXPECT_EQ(t, hits12, 1);
	KTEST_EXPECT_EQ(t, hits9, 1);

	/* Suspend and resume in the no-interrupt phase: unlocked pads and the mask come back. */
	wr(b + 0x300, 0);
	const struct dev_pm_ops *pm = pm_of(pdev);
	KTEST_ASSERT(t, pm->suspend_noirq(&pdev->dev) == 0);
	u32 mask = rd(b + 0x380);
	u32 ctrl1_16 = rd(chv_ctrl0(b, 16) + 4);
	wr(chv_ctrl0(b, 16) + 4, 0);
	wr(chv_ctrl0(b, 18), 0x55); /* locked: not saved, not restored */
	wr(b + 0x380, 0);
	KTEST_ASSERT(t, pm->resume_noirq(&pdev->dev) == 0);
	KTEST_EXPECT_EQ(t, rd(chv_ctrl0(b, 16) + 4), ctrl1_16);
	KTEST_EXPECT_EQ(t, rd(chv_ctrl0(b, 18)), 0x55U);
	KTEST_EXPECT_EQ(t, rd(b + 0x380), mask);
	KTEST_EXPECT_EQ(t, rd(b + 0x300), 0xffffU);
	wr(chv_ctrl0(b, 18), 0);
	free_irq((unsigned)irq8, &hits8);
	free_irq((unsigned)irq9, &hits9);
	free_irq((unsigned)irq12, &hits12);
	/* Everything probe set up is managed: unbinding the device undoes it. */
	platform_device_unregister(pdev);
	chv_sw_dev = nullptr;
	KTEST_EXPECT(t, !get_pinctrl_dev_from_devname("chv-sw.0"));
	irq_free_descs((unsigned)chv_sw_irq, 1);
}

/* North on a machine of the quirk list: every line masked, no pad refused; dense offsets. */
void cherryview_quirk_and_dense_lines(struct ktest *t)
{
	if (!window(t))
		KTEST_SKIP(t, "no QEMU VGA card to lend a register window");
	const size_t b = WIN_CHV_N;
	clear(b, CHV_SIZE);
	wr(chv_ctrl0(b, 0), 9U << 28);
	const char *fields[DMI_STRING_MAX] = {};
	fields[DMI_SYS_VENDOR] = "GOOGLE";
	fields[DMI_PRODUCT_NAME] = "Cyan";
	dmi_made_up_machine(fields);
	static struct acpi_device adev;
	companion(&adev, "INT33FF", "2");
	int pirq = new_parent_irq();
	KTEST_ASSERT(t, pirq > 0);
	const size_t offs[] = { b };
	struct platform_device *pdev = new_pdev("chv-n", 0, &adev, offs, 1, CHV_SIZE, pirq);
	dmi_made_up_restore();
	KTEST_ASSERT(t, bound(pdev));
	/* Lines 8 and up masked; the interrupt core masks each new line once, so pin 0's line 9 too. */
	KTEST_EXPECT_EQ(t, rd(b + 0x380), 0xffffff00U & ~BIT(9));
	struct gpio_chip *c = chip_of(pdev);
	KTEST_ASSERT(t, c);
	KTEST_EXPECT_EQ(t, c->ngpio, 59);
	KTEST_EXPECT(t, gpiod_to_irq(line(c, 0)) > 0);
	/* Line 9 is pin 15, the first of the second range. */
	struct gpio_desc *d = line(c, 9);
	KTEST_ASSERT(t, gpiod_request(d, "chv-north") == 0);
	KTEST_EXPECT_EQ(t, gpiod_direction_output(d, 1), 0);
	KTEST_EXPECT_EQ(t, rd(chv_ctrl0(b, 15)), CHV_GPIOEN | (1U << 8) | BIT(1));
	gpiod_free(d);
	platform_device_unregister(pdev);
	irq_free_descs((unsigned)pirq, 1);
}

} // namespace

KTEST_SUITE(pinctrl_intel, KTEST_CASE(intel_broxton_north), KTEST_CASE(intel_table_selection),
	    KTEST_CASE(intel_sunrisepoint_communities), KTEST_CASE(baytrail_probe_and_mux),
	    KTEST_CASE(baytrail_lines_config_irqs), KTEST_CASE(cherryview_mux_and_config),
	    KTEST_CASE(cherryview_interrupt_lines), KTEST_CASE(cherryview_quirk_and_dense_lines));
