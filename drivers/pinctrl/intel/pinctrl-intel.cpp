/*
 * Intel community GPIO and pin multiplexing: one pin controller, one GPIO
 * chip (line offset = pin number) and one interrupt chip per controller,
 * over one or more register windows ("communities") of pads.
 */
#include "pinctrl-intel.h"
#include "../core.h"
#include <asm/io.h>
#include <varno/bitops.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gpio/driver.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/iomap.h>
#include <varno/pinctrl/pinconf-generic.h>
#include <varno/pinctrl/pinconf.h>
#include <varno/pinctrl/pinmux.h>
#include <varno/platform_device.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

/* Offset of the pad configuration registers, read from the community. */
constexpr unsigned PADBAR = 0x00c;
// Unlike the enable registers, whose offset comes from each community, the status registers sit at
// this one offset in all of them, with one 32-bit word per pad group.
constexpr unsigned GPI_IS = 0x100;

// Each pad has a four-bit owner field, so one 32-bit register covers eight pads. A field of zero
// means the host owns the pad.
constexpr unsigned PADOWN_BITS = 4;
// Two-bit trigger field in bits 25 and 26. It holds one of the four RXEVCFG values below, which
// must be shifted into place before use.
constexpr unsigned PADCFG0_RXEVCFG_SHIFT = 25;
constexpr u32 PADCFG0_RXEVCFG_MASK = 3U << PADCFG0_RXEVCFG_SHIFT;
constexpr u32 PADCFG0_RXEVCFG_LEVEL = 0;
constexpr u32 PADCFG0_RXEVCFG_EDGE = 1;
constexpr u32 PADCFG0_RXEVCFG_DISABLED = 2;
constexpr u32 PADCFG0_RXEVCFG_EDGE_BOTH = 3;
// Inverts the received signal ahead of the trigger logic. This is how the single-edge and level
// settings also serve falling edges and low levels.
constexpr u32 PADCFG0_RXINV = 1U << 23;
constexpr u32 PADCFG0_GPIROUTIOXAPIC = 1U << 20;
constexpr u32 PADCFG0_GPIROUTSCI = 1U << 19;
constexpr u32 PADCFG0_GPIROUTSMI = 1U << 18;
constexpr u32 PADCFG0_GPIROUTNMI = 1U << 17;
// Pad mode field, bits 10 to 13. Mode 0 is plain GPIO; other values select a native function, as
// given by a pin group.
constexpr unsigned PADCFG0_PMODE_SHIFT = 10;
constexpr u32 PADCFG0_PMODE_MASK = 0xfU << PADCFG0_PMODE_SHIFT;
// Both buffer bits are disables: setting one turns the buffer off, clearing it turns the buffer
// on.
constexpr u32 PADCFG0_GPIORXDIS = 1U << 9;
constexpr u32 PADCFG0_GPIOTXDIS = 1U << 8;
// Input level as seen by the pad. It changes on its own, so suspend and resume strip it before
// storing or comparing PADCFG0.
constexpr u32 PADCFG0_GPIORXSTATE = 1U << 1;
constexpr u32 PADCFG0_GPIOTXSTATE = 1U << 0;
/* The routing bits a pad must lose when it becomes a plain GPIO. */
constexpr u32 PADCFG0_GPIROUT_MASK = PADCFG0_GPIROUTIOXAPIC | PADCFG0_GPIROUTSCI | PADCFG0_GPIROUTSMI |
				     PADCFG0_GPIROUTNMI;

// Direction of the pull: set is up, clear is down. It has meaning only while the strength field
// below is non-zero, as zero there means no pull at all.
constexpr unsigned PADCFG1_TERM_UP = 1U << 13;
constexpr unsigned PADCFG1_TERM_SHIFT = 10;
constexpr u32 PADCFG1_TERM_MASK = 7U << PADCFG1_TERM_SHIFT;
// The codes don't follow the order of the resistances: 2 is 5K while 3 is 2K. Translate them case
// by case and never compare them by size.
constexpr u32 PADCFG1_TERM_20K = 4;
constexpr u32 PADCFG1_TERM_2K = 3;
constexpr u32 PADCFG1_TERM_5K = 2;
constexpr u32 PADCFG1_TERM_1K = 1;

// Saved configuration of one pad. The array is indexed by position in the SoC's pin table, not by
// pin number.
struct intel_pad_context {
	u32 padcfg0;
	u32 padcfg1;
};

// Saved interrupt enables of one community, one word per pad group (`ngpps` entries).
struct intel_community_context {
	u32 *intmask;
};

// Storage for suspend, allocated in full at probe so that suspending needs no memory and can't
// fail for lack of it.
struct intel_pinctrl_context {
	struct intel_pad_context *pads;
	struct intel_community_context *communities;
};

} // namespace

// State of one controller. The same pointer serves as driver data for the pin controller, the GPIO
// chip and the platform device, and as the cookie of the parent interrupt, so every callback gets
// back to it.
struct intel_pinctrl {
	struct device *dev;
	// Guards the read-modify-write cycles on pad and interrupt registers. It is a raw lock because
	// it is also taken from hard interrupt context, where an ordinary spinlock could sleep on a
	// real-time kernel.
	raw_spinlock_t lock;
	struct pinctrl_desc pctldesc;
	struct pinctrl_dev *pctldev;
	struct gpio_chip chip;
	/* A copy per controller: the GPIO core fills its resource hooks. */
	struct irq_chip irqchip;
	const struct intel_pinctrl_soc_data *soc;
	// Private, writable copy of the SoC's community table. Probe fills in the mapped addresses and
	// the group counts here, leaving the shared description untouched.
	struct intel_community *communities;
	size_t ncommunities;
	struct intel_pinctrl_context context;
	// Parent interrupt shared by all pads. It is kept for wake control and for releasing the
	// handler on removal.
	int irq;
};

namespace {

// Adds a byte offset to a register base; the cast is needed since arithmetic on a void pointer is
// not valid C++.
inline void __iomem *at(void __iomem *base, size_t offset)
{
	return static_cast<u8 __iomem *>(base) + offset;
}

// Linear search for the community whose range holds the pin. The upper bound is exclusive: base 40
// with 20 pins covers 40 to 59. A pin in no range gives a warning and null, which callers must
// handle before touching registers.
struct intel_community *intel_get_community(struct intel_pinctrl *pctrl, unsigned pin)
{
	for (size_t i = 0; i < pctrl->ncommunities; i++) {
		struct intel_community *c = &pctrl->communities[i];
		if (pin >= c->pin_base && pin < c->pin_base + c->npins)
			return c;
	}
	dev_warn(pctrl->dev, "failed to find community for pin %u\n", pin);
	return nullptr;
}

// Each pad has two consecutive 32-bit registers, so pads are 8 bytes apart and `reg` is 0 for
// PADCFG0 or 4 for PADCFG1. With a base of 40, pin 43 and reg 4 give byte offset 3 * 8 + 4 = 28.
// Returns null for a pin outside every community.
void __iomem *intel_get_padcfg(struct intel_pinctrl *pctrl, unsigned pin, unsigned reg)
{
	struct intel_community *c = intel_get_community(pctrl, pin);
	if (!c)
		return nullptr;
	return at(c->pad_regs, (pin - c->pin_base) * 8 + reg);
}

// Tells whether the host may touch the pad. A pin in no community counts as not owned, so a true
// result also guarantees that intel_get_padcfg() finds an address for it.
bool intel_pad_owned_by_host(struct intel_pinctrl *pctrl, unsigned pin)
{
	struct intel_community *c = intel_get_community(pctrl, pin);
	if (!c)
		return false;
	// A zero offset means the community has no ownership registers, and its pads then count as the
	// host's.
	if (!c->padown_offset)
		return true;
	unsigned padno = pin - c->pin_base;
	unsigned gpp = padno / c->gpp_size;
	unsigned bit = padno % c->gpp_size;
	// Each group has 16 bytes of owner registers, four words of eight pads. With groups of 24, pad
	// 35 is bit 11 of group 1: byte offset 16 + 4 = 20, and field 35 % 8 = 3 gives mask 0xf000.
	size_t offset = c->padown_offset + gpp * 16 + (bit / 8) * 4;
	u32 mask = ((1U << PADOWN_BITS) - 1) << (PADOWN_BITS * (padno % 8));
	return !(readl(at(c->regs, offset)) & mask);
}

// A clear ownership bit means ACPI mode, a set one means the GPIO driver has the pad. An unknown
// pin reports true, the restrictive answer, while a community without these registers reports
// false.
bool intel_pad_acpi_mode(struct intel_pinctrl *pctrl, unsigned pin)
{
	struct intel_community *c = intel_get_community(pctrl, pin);
	if (!c)
		return true;
	if (!c->hostown_offset)
		return false;
	unsigned padno = pin - c->pin_base;
	unsigned gpp = padno / c->gpp_size;
	size_t offset = c->hostown_offset + gpp * 4;
	return !(readl(at(c->regs, offset)) & BIT(padno % c->gpp_size));
}

// Tells whether the pad's configuration is frozen. An unknown pin counts as locked, so callers
// refuse it; a community without lock registers has no locked pads.
bool intel_pad_locked(struct intel_pinctrl *pctrl, unsigned pin)
{
	struct intel_community *c = intel_get_community(pctrl, pin);
	if (!c)
		return true;
	if (!c->padcfglock_offset)
		return false;
	unsigned padno = pin - c->pin_base;
	unsigned gpp = padno / c->gpp_size;
	u32 bit = BIT(padno % c->gpp_size);
	/* Either of the two lock registers freezes the pad. */
	size_t offset = c->padcfglock_offset + gpp * 8;
	// The lock registers come in pairs, 8 bytes per group. With groups of 24, pad 35 is bit 11 of
	// the words at 8 and 12 past the lock offset.
	if (readl(at(c->regs, offset)) & bit)
		return true;
	return readl(at(c->regs, offset + 4)) & bit;
}

// The gate for changing a pad: the host must own it and it must not be locked. Reading needs
// ownership only, so the read paths check that alone.
bool intel_pad_usable(struct intel_pinctrl *pctrl, unsigned pin)
{
	return intel_pad_owned_by_host(pctrl, pin) && !intel_pad_locked(pctrl, pin);
}

struct intel_pinctrl *to_pctrl(struct pinctrl_dev *pctldev)
{
	return static_cast<struct intel_pinctrl *>(pinctrl_dev_get_drvdata(pctldev));
}

int intel_get_groups_count(struct pinctrl_dev *pctldev)
{
	return (int)to_pctrl(pctldev)->soc->ngroups;
}

const char *intel_get_group_name(struct pinctrl_dev *pctldev, unsigned group)
{
	return to_pctrl(pctldev)->soc->groups[group].name;
}

int intel_get_group_pins(struct pinctrl_dev *pctldev, unsigned group, const unsigned **pins, unsigned *npins)
{
	const struct intel_pingroup *g = &to_pctrl(pctldev)->soc->groups[group];
	*pins = g->pins;
	*npins = (unsigned)g->npins;
	return 0;
}

// Prints mode, raw registers and state flags of one pad for debugfs. For example, a PADCFG0 of
// 0x00000800 shows as mode 2, since the field starts at bit 10.
void intel_pin_dbg_show(struct pinctrl_dev *pctldev, struct seq_file *s, unsigned pin)
{
	struct intel_pinctrl *pctrl = to_pctrl(pctldev);
	if (!intel_pad_owned_by_host(pctrl, pin)) {
		seq_puts(s, "not available");
		return;
	}
	// The ownership test above has already ruled out pins without a community, so neither address
	// can be null here.
	u32 cfg0 = readl(intel_get_padcfg(pctrl, pin, 0));
	u32 cfg1 = readl(intel_get_padcfg(pctrl, pin, 4));
	u32 mode = (cfg0 & PADCFG0_PMODE_MASK) >> PADCFG0_PMODE_SHIFT;
	if (!mode)
		seq_puts(s, "GPIO ");
	else
		seq_printf(s, "mode %d ", (int)mode);
	seq_printf(s, "0x%08x 0x%08x", cfg0, cfg1);
	bool locked = intel_pad_locked(pctrl, pin);
	bool acpi = intel_pad_acpi_mode(pctrl, pin);
	if (locked || acpi) {
		seq_puts(s, " [");
		if (locked)
			seq_puts(s, "LOCKED");
		if (locked && acpi)
			seq_puts(s, ", ");
		if (acpi)
			seq_puts(s, "ACPI");
		seq_puts(s, "]");
	}
}

constinit const struct pinctrl_ops intel_pinctrl_ops = {
	.get_groups_count = intel_get_groups_count,
	.get_group_name = intel_get_group_name,
	.get_group_pins = intel_get_group_pins,
	.pin_dbg_show = intel_pin_dbg_show,
};

int intel_get_functions_count(struct pinctrl_dev *pctldev)
{
	return (int)to_pctrl(pctldev)->soc->nfunctions;
}

const char *intel_get_function_name(struct pinctrl_dev *pctldev, unsigned function)
{
	return to_pctrl(pctldev)->soc->functions[function].name;
}

int intel_get_function_groups(struct pinctrl_dev *pctldev, unsigned function, const char *const **groups,
			      unsigned *ngroups)
{
	const struct intel_function *f = &to_pctrl(pctldev)->soc->functions[function];
	*groups = f->groups;
	*ngroups = (unsigned)f->ngroups;
	return 0;
}

/* The group alone names the pad mode; the function selector adds nothing. */
int intel_pinmux_set_mux(struct pinctrl_dev *pctldev, unsigned, unsigned group)
{
	struct intel_pinctrl *pctrl = to_pctrl(pctldev);
	// The mode is stored per group, so every pin of the group gets the same value.
	const struct intel_pingroup *grp = &pctrl->soc->groups[group];
	unsigned long flags;

	// The lock is held across both the check and the update, so no other pad change made under it
	// can come between them.
	raw_spin_lock_irqsave(&pctrl->lock, flags);
	/* All or nothing: a single unusable pad leaves the whole group as it was. */
	for (size_t i = 0; i < grp->npins; i++) {
		if (!intel_pad_usable(pctrl, grp->pins[i])) {
			raw_spin_unlock_irqrestore(&pctrl->lock, flags);
			return -EBUSY;
		}
	}
	for (size_t i = 0; i < grp->npins; i++) {
		void __iomem *padcfg0 = intel_get_padcfg(pctrl, grp->pins[i], 0);
		u32 value = readl(padcfg0);
		// Only the mode field is replaced; buffer, routing and trigger bits stay as they were. The
		// old field must be cleared first, or the two modes would be ORed together.
		value &= ~PADCFG0_PMODE_MASK;
		value |= (u32)grp->mode << PADCFG0_PMODE_SHIFT;
		writel(value, padcfg0);
	}
	raw_spin_unlock_irqrestore(&pctrl->lock, flags);
	return 0;
}

// Turns a pad into a plain GPIO when a line is claimed. It gives -EBUSY, with nothing written, if
// the pad belongs to someone else or is locked.
int intel_gpio_request_enable(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *, unsigned pin)
{
	struct intel_pinctrl *pctrl = to_pctrl(pctldev);
	unsigned long flags;

	raw_spin_lock_irqsave(&pctrl->lock, flags);
	if (!intel_pad_usable(pctrl, pin)) {
		raw_spin_unlock_irqrestore(&pctrl->lock, flags);
		return -EBUSY;
	}
	void __iomem *padcfg0 = intel_get_padcfg(pctrl, pin, 0);
	// Clearing the mode field selects GPIO, as its code is 0. The routing bits go in the same
	// write, so the pad stops raising SCI, SMI, NMI or IOxAPIC events of its own.
	u32 value = readl(padcfg0) & ~(PADCFG0_PMODE_MASK | PADCFG0_GPIROUT_MASK);
	writel(value, padcfg0);
	/* A freshly claimed line starts as an input. */
	value = readl(padcfg0);
	value &= ~PADCFG0_GPIORXDIS;
	value |= PADCFG0_GPIOTXDIS;
	writel(value, padcfg0);
	raw_spin_unlock_irqrestore(&pctrl->lock, flags);
	return 0;
}

// Enables one buffer and disables the other in a single write. The read-modify-write must be
// locked because the same register also holds the output level, the mode and the trigger settings.
int intel_gpio_set_direction(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *, unsigned pin, bool input)
{
	struct intel_pinctrl *pctrl = to_pctrl(pctldev);
	unsigned long flags;

	raw_spin_lock_irqsave(&pctrl->lock, flags);
	void __iomem *padcfg0 = intel_get_padcfg(pctrl, pin, 0);
	u32 value = readl(padcfg0);
	if (input) {
		value &= ~PADCFG0_GPIORXDIS;
		value |= PADCFG0_GPIOTXDIS;
	} else {
		value &= ~PADCFG0_GPIOTXDIS;
		value |= PADCFG0_GPIORXDIS;
	}
	writel(value, padcfg0);
	raw_spin_unlock_irqrestore(&pctrl->lock, flags);
	return 0;
}

constinit const struct pinmux_ops intel_pinmux_ops = {
	.get_functions_count = intel_get_functions_count,
	.get_function_name = intel_get_function_name,
	.get_function_groups = intel_get_function_groups,
	.set_mux = intel_pinmux_set_mux,
	.gpio_request_enable = intel_gpio_request_enable,
	.gpio_set_direction = intel_gpio_set_direction,
};

// Reports the pull of a pad. `config` carries the parameter asked for on entry and the packed
// answer on success. -EINVAL means the pad isn't in that state, -ENOTSUPP that the parameter or
// pad can't be queried.
int intel_config_get(struct pinctrl_dev *pctldev, unsigned pin, unsigned long *config)
{
	struct intel_pinctrl *pctrl = to_pctrl(pctldev);
	enum pin_config_param param = pinconf_to_config_param(*config);
	u32 arg = 0;

	/* A locked pad may still be read. */
	if (!intel_pad_owned_by_host(pctrl, pin))
		return -ENOTSUPP;
	u32 value = readl(intel_get_padcfg(pctrl, pin, 4));
	u32 term = (value & PADCFG1_TERM_MASK) >> PADCFG1_TERM_SHIFT;

	switch (param) {
	case PIN_CONFIG_BIAS_DISABLE:
		if (term)
			return -EINVAL;
		break;
	case PIN_CONFIG_BIAS_PULL_UP:
		// Direction and strength are both needed: the up bit alone, with a strength of 0, is no
		// pull.
		if (!term || !(value & PADCFG1_TERM_UP))
			return -EINVAL;
		switch (term) {
		case PADCFG1_TERM_1K: arg = 1000; break;
		case PADCFG1_TERM_2K: arg = 2000; break;
		case PADCFG1_TERM_5K: arg = 5000; break;
		case PADCFG1_TERM_20K: arg = 20000; break;
		// A strength code not listed is still reported as a pull-up, with an argument of 0.
		default: break;
		}
		break;
	case PIN_CONFIG_BIAS_PULL_DOWN:
		if (!term || (value & PADCFG1_TERM_UP))
			return -EINVAL;
		switch (term) {
		case PADCFG1_TERM_5K: arg = 5000; break;
		case PADCFG1_TERM_20K: arg = 20000; break;
		default: break;
		}
		break;
	default:
		return -ENOTSUPP;
	}
	*config = pinconf_to_config_packed(param, arg);
	return 0;
}

// Encodes one bias setting into PADCFG1. The caller must have checked the pad with
// intel_pad_usable(), which also ensures the register address is valid. A 5000 ohm pull-up becomes
// 2 << 10 plus the up bit, 0x2800; intel_config_get() decodes that back to 5000.
int intel_config_set_pull(struct intel_pinctrl *pctrl, unsigned pin, unsigned long config)
{
	u32 param = pinconf_to_config_param(config);
	u32 arg = pinconf_to_config_argument(config);
	void __iomem *padcfg1 = intel_get_padcfg(pctrl, pin, 4);
	unsigned long flags;
	int ret = 0;

	raw_spin_lock_irqsave(&pctrl->lock, flags);
	u32 value = readl(padcfg1);
	switch (param) {
	case PIN_CONFIG_BIAS_DISABLE:
		value &= ~(PADCFG1_TERM_MASK | PADCFG1_TERM_UP);
		break;
	case PIN_CONFIG_BIAS_PULL_UP:
		value &= ~PADCFG1_TERM_MASK;
		value |= PADCFG1_TERM_UP;
		switch (arg) {
		case 20000: value |= PADCFG1_TERM_20K << PADCFG1_TERM_SHIFT; break;
		case 5000: value |= PADCFG1_TERM_5K << PADCFG1_TERM_SHIFT; break;
		case 2000: value |= PADCFG1_TERM_2K << PADCFG1_TERM_SHIFT; break;
		case 1000: value |= PADCFG1_TERM_1K << PADCFG1_TERM_SHIFT; break;
		// The strength must match exactly, with no rounding to a near value; an argument of 0 is
		// refused too.
		default: ret = -EINVAL; break;
		}
		break;
	case PIN_CONFIG_BIAS_PULL_DOWN:
		value &= ~(PADCFG1_TERM_UP | PADCFG1_TERM_MASK);
		// Pull-down takes fewer strengths than pull-up: 20000 and 5000 only.
		switch (arg) {
		case 20000: value |= PADCFG1_TERM_20K << PADCFG1_TERM_SHIFT; break;
		case 5000: value |= PADCFG1_TERM_5K << PADCFG1_TERM_SHIFT; break;
		default: ret = -EINVAL; break;
		}
		break;
	default:
		break;
	}
	// `value` has already lost its old strength by the time a bad argument is noticed, so it must
	// not reach the register in that case.
	if (!ret)
		writel(value, padcfg1);
	raw_spin_unlock_irqrestore(&pctrl->lock, flags);
	return ret;
}

// Applies the settings in order and stops at the first failure. Those before it stay in effect, as
// nothing is rolled back.
int intel_config_set(struct pinctrl_dev *pctldev, unsigned pin, unsigned long *configs, unsigned nconfigs)
{
	struct intel_pinctrl *pctrl = to_pctrl(pctldev);

	if (!intel_pad_usable(pctrl, pin))
		return -ENOTSUPP;
	for (unsigned i = 0; i < nconfigs; i++) {
		switch (pinconf_to_config_param(configs[i])) {
		case PIN_CONFIG_BIAS_DISABLE:
		case PIN_CONFIG_BIAS_PULL_UP:
		case PIN_CONFIG_BIAS_PULL_DOWN: {
			int ret = intel_config_set_pull(pctrl, pin, configs[i]);
			if (ret)
				return ret;
			break;
		}
		default:
			return -ENOTSUPP;
		}
	}
	return 0;
}

// With `is_generic` set, settings arrive in the packed generic form that pinconf_to_config_param()
// and pinconf_to_config_argument() take apart.
constinit const struct pinconf_ops intel_pinconf_ops = {
	.is_generic = true,
	.pin_config_get = intel_config_get,
	.pin_config_set = intel_config_set,
};

struct intel_pinctrl *chip_pctrl(struct gpio_chip *chip)
{
	return static_cast<struct intel_pinctrl *>(gpiochip_get_data(chip));
}

// A line's offset is its pin number, so it goes to the pad lookup unchanged. A single read needs
// no lock; the double negation reduces the masked bit to 0 or 1.
int intel_gpio_get(struct gpio_chip *chip, unsigned offset)
{
	void __iomem *reg = intel_get_padcfg(chip_pctrl(chip), offset, 0);
	if (!reg)
		return -EINVAL;
	return !!(readl(reg) & PADCFG0_GPIORXSTATE);
}

// Sets the output level bit only, leaving the direction alone. It returns nothing, so an offset
// with no pad is silently ignored.
void intel_gpio_set(struct gpio_chip *chip, unsigned offset, int value)
{
	struct intel_pinctrl *pctrl = chip_pctrl(chip);
	void __iomem *reg = intel_get_padcfg(pctrl, offset, 0);
	unsigned long flags;

	if (!reg)
		return;
	raw_spin_lock_irqsave(&pctrl->lock, flags);
	u32 padcfg0 = readl(reg);
	if (value)
		padcfg0 |= PADCFG0_GPIOTXSTATE;
	else
		padcfg0 &= ~PADCFG0_GPIOTXSTATE;
	writel(padcfg0, reg);
	raw_spin_unlock_irqrestore(&pctrl->lock, flags);
}

// Goes through the pin control core, which maps the global GPIO number back to a pin and ends up
// in intel_gpio_set_direction().
int intel_gpio_direction_input(struct gpio_chip *chip, unsigned offset)
{
	return pinctrl_gpio_direction_input((unsigned)chip->base + offset);
}

int intel_gpio_direction_output(struct gpio_chip *chip, unsigned offset, int value)
{
	// The level must be in the register before the output buffer is turned on, or the pad would
	// briefly drive the previous level.
	intel_gpio_set(chip, offset, value);
	return pinctrl_gpio_direction_output((unsigned)chip->base + offset);
}

// The chip data of each interrupt is the GPIO chip, whose own data is the controller.
struct intel_pinctrl *irq_pctrl(struct irq_data *d)
{
	return chip_pctrl(static_cast<struct gpio_chip *>(irq_data_get_irq_chip_data(d)));
}

/* The register of pad group `gpp` at `offset` and the pad's bit in it. */
void __iomem *intel_gpp_reg(struct intel_community *c, unsigned pin, unsigned offset, u32 *bit)
{
	unsigned padno = pin - c->pin_base;
	unsigned gpp = padno / c->gpp_size;
	*bit = BIT(padno % c->gpp_size);
	// One 32-bit word per group. With groups of 24, pad 35 is bit 11 of the second word, 4 bytes
	// past `offset`.
	return at(c->regs, offset + gpp * 4);
}

// Clears the latched event of one pad. The interrupt core calls this with interrupts already off,
// so the plain lock is enough.
void intel_gpio_irq_ack(struct irq_data *d)
{
	struct intel_pinctrl *pctrl = irq_pctrl(d);
	unsigned pin = (unsigned)irqd_to_hwirq(d);
	struct intel_community *c = intel_get_community(pctrl, pin);
	if (!c)
		return;
	u32 bit;
	void __iomem *is = intel_gpp_reg(c, pin, GPI_IS, &bit);
	raw_spin_lock(&pctrl->lock);
	// Status bits are cleared by writing 1, so only this pad's bit is written. Writing back what
	// was read would also drop events pending on its neighbours.
	writel(bit, is);
	raw_spin_unlock(&pctrl->lock);
}

// First enabling of a line. It differs from unmasking in that it discards any old status before
// setting the enable bit; the order matters, as the reverse could deliver the stale event.
void intel_gpio_irq_enable(struct irq_data *d)
{
	struct intel_pinctrl *pctrl = irq_pctrl(d);
	unsigned pin = (unsigned)irqd_to_hwirq(d);
	struct intel_community *c = intel_get_community(pctrl, pin);
	unsigned long flags;
	if (!c)
		return;
	u32 bit;
	void __iomem *is = intel_gpp_reg(c, pin, GPI_IS, &bit);
	// Both calls work out the same bit, since it depends on the pin and the group size and not on
	// the register offset.
	void __iomem *ie = intel_gpp_reg(c, pin, c->ie_offset, &bit);
	raw_spin_lock_irqsave(&pctrl->lock, flags);
	/* An event latched before the line was wanted is not delivered. */
	writel(bit, is);
	writel(readl(ie) | bit, ie);
	raw_spin_unlock_irqrestore(&pctrl->lock, flags);
}

// Changes the enable bit only. Status is left alone, so an event latched while the line was masked
// is delivered after unmasking.
void intel_gpio_irq_mask_unmask(struct irq_data *d, bool mask)
{
	struct intel_pinctrl *pctrl = irq_pctrl(d);
	unsigned pin = (unsigned)irqd_to_hwirq(d);
	struct intel_community *c = intel_get_community(pctrl, pin);
	unsigned long flags;
	if (!c)
		return;
	u32 bit;
	void __iomem *ie = intel_gpp_reg(c, pin, c->ie_offset, &bit);
	raw_spin_lock_irqsave(&pctrl->lock, flags);
	u32 value = readl(ie);
	if (mask)
		value &= ~bit;
	else
		value |= bit;
	writel(value, ie);
	raw_spin_unlock_irqrestore(&pctrl->lock, flags);
}

void intel_gpio_irq_mask(struct irq_data *d)
{
	intel_gpio_irq_mask_unmask(d, true);
}

void intel_gpio_irq_unmask(struct irq_data *d)
{
	intel_gpio_irq_mask_unmask(d, false);
}

// Switches the pad to GPIO mode, programs its trigger and picks the matching flow handler. Falling
// edge, for example, is EDGE plus inversion: 1 << 25 with bit 23, or 0x02800000.
int intel_gpio_irq_type(struct irq_data *d, unsigned type)
{
	struct intel_pinctrl *pctrl = irq_pctrl(d);
	unsigned pin = (unsigned)irqd_to_hwirq(d);
	unsigned long flags;

	void __iomem *reg = intel_get_padcfg(pctrl, pin, 0);
	if (!reg)
		return -EINVAL;
	/* Firmware keeps pads in ACPI mode for itself: they raise no interrupt here. */
	if (intel_pad_acpi_mode(pctrl, pin)) {
		dev_warn(pctrl->dev, "pin %u cannot be used as IRQ\n", pin);
		return -EPERM;
	}

	raw_spin_lock_irqsave(&pctrl->lock, flags);
	u32 value = readl(reg) & ~(PADCFG0_PMODE_MASK | PADCFG0_GPIROUT_MASK);
	// The pad becomes a GPIO with its routing off in this first write; the new trigger follows in
	// a second one.
	writel(value, reg);
	value &= ~(PADCFG0_RXEVCFG_MASK | PADCFG0_RXINV);
	// Both edges must be tested first: such a type also contains the falling bit and would
	// otherwise be caught by the next branch.
	if ((type & IRQ_TYPE_EDGE_BOTH) == IRQ_TYPE_EDGE_BOTH) {
		value |= PADCFG0_RXEVCFG_EDGE_BOTH << PADCFG0_RXEVCFG_SHIFT;
	} else if (type & IRQ_TYPE_EDGE_FALLING) {
		value |= PADCFG0_RXEVCFG_EDGE << PADCFG0_RXEVCFG_SHIFT;
		value |= PADCFG0_RXINV;
	} else if (type & IRQ_TYPE_EDGE_RISING) {
		value |= PADCFG0_RXEVCFG_EDGE << PADCFG0_RXEVCFG_SHIFT;
	} else if (type & IRQ_TYPE_LEVEL_MASK) {
		// LEVEL is 0, so this adds no bits; the setting relies on the field having been cleared
		// above.
		value |= PADCFG0_RXEVCFG_LEVEL << PADCFG0_RXEVCFG_SHIFT;
		if (type & IRQ_TYPE_LEVEL_LOW)
			value |= PADCFG0_RXINV;
	} else {
		// No trigger requested: event detection is turned off, and the flow handler below stays as
		// it was.
		value |= PADCFG0_RXEVCFG_DISABLED << PADCFG0_RXEVCFG_SHIFT;
	}
	writel(value, reg);
	// The handler must agree with the trigger: edge interrupts are acknowledged before they are
	// handled, level ones are masked meanwhile. The _locked variant is used because the core
	// already holds the descriptor lock here.
	if (type & IRQ_TYPE_EDGE_BOTH)
		irq_set_handler_locked(d, handle_edge_irq);
	else if (type & IRQ_TYPE_LEVEL_MASK)
		irq_set_handler_locked(d, handle_level_irq);
	raw_spin_unlock_irqrestore(&pctrl->lock, flags);
	return 0;
}

// Pads have no wake control of their own here, so the request is passed to the parent interrupt.
// The core counts enables, so the parent stays armed until each wake request has been undone.
int intel_gpio_irq_wake(struct irq_data *d, unsigned on)
{
	struct intel_pinctrl *pctrl = irq_pctrl(d);
	unsigned pin = (unsigned)irqd_to_hwirq(d);

	if (on)
		enable_irq_wake((unsigned)pctrl->irq);
	else
		disable_irq_wake((unsigned)pctrl->irq);
	dev_dbg(pctrl->dev, "%sable wake for pin %u\n", on ? "en" : "dis", pin);
	return 0;
}

// Dispatches the pending events of one community. It reports IRQ_HANDLED only if some line was
// really served, which the core needs to tell the sharers of the parent interrupt apart.
irqreturn_t intel_gpio_community_irq_handler(struct intel_pinctrl *pctrl, struct intel_community *c)
{
	irqreturn_t ret = IRQ_NONE;

	for (size_t gpp = 0; gpp < c->ngpps; gpp++) {
		unsigned long pending = readl(at(c->regs, GPI_IS + gpp * 4));
		// Status may also be latched for pads that are masked, so only events that are enabled
		// count as pending.
		pending &= readl(at(c->regs, c->ie_offset + gpp * 4));
		for (unsigned bit = 0; bit < c->gpp_size; bit++) {
			if (!(pending & BIT(bit)))
				continue;
			// For 50 pads in groups of 24, the third group holds pads 48 and 49 only; its bit 2
			// would be pad 50 and ends the loop.
			size_t padno = gpp * c->gpp_size + bit;
			/* The rest of a partly populated last group has no pads. */
			if (padno >= c->npins)
				break;
			// Interrupts are mapped by pin number, so the community's base must be added to the
			// pad number. A pad that no one has mapped gives 0 and is skipped.
			unsigned irq = irq_find_mapping(pctrl->chip.irqdomain, c->pin_base + padno);
			if (!irq)
				continue;
			generic_handle_irq(irq);
			ret = IRQ_HANDLED;
		}
	}
	return ret;
}

// Handler of the shared parent interrupt. The status registers don't say which community raised
// it, so all are scanned.
irqreturn_t intel_gpio_irq(int, void *data)
{
	auto *pctrl = static_cast<struct intel_pinctrl *>(data);
	irqreturn_t ret = IRQ_NONE;

	/*
	 * A probe that fails after requesting this handler removes the chip
	 * before the handler is released: there are no lines to serve then.
	 */
	if (!READ_ONCE(pctrl->chip.irqdomain))
		return IRQ_NONE;
	// IRQ_NONE is 0, so ORing keeps IRQ_HANDLED once any community has returned it.
	for (size_t i = 0; i < pctrl->ncommunities; i++)
		ret = (irqreturn_t)(ret | intel_gpio_community_irq_handler(pctrl, &pctrl->communities[i]));
	return ret;
}

constinit const struct irq_chip intel_gpio_irqchip_template = {
	.name = "intel-gpio",
	.irq_enable = intel_gpio_irq_enable,
	.irq_ack = intel_gpio_irq_ack,
	.irq_mask = intel_gpio_irq_mask,
	.irq_unmask = intel_gpio_irq_unmask,
	.irq_set_type = intel_gpio_irq_type,
	.irq_set_wake = intel_gpio_irq_wake,
};

// Registers the GPIO chip, then its pin range, the parent handler and the interrupt chip. The pin
// controller must already be registered, because the range refers to it by device name.
int intel_gpio_probe(struct intel_pinctrl *pctrl, int irq)
{
	struct gpio_chip *chip = &pctrl->chip;
	int ret;

	chip->label = dev_name(pctrl->dev);
	chip->parent = pctrl->dev;
	// A negative base asks the GPIO core to choose a free number range.
	chip->base = -1;
	chip->ngpio = (u16)pctrl->soc->npins;
	chip->request = gpiochip_generic_request;
	chip->free = gpiochip_generic_free;
	chip->direction_input = intel_gpio_direction_input;
	chip->direction_output = intel_gpio_direction_output;
	chip->get = intel_gpio_get;
	chip->set = intel_gpio_set;
	pctrl->irq = irq;

	ret = gpiochip_add_data(chip, pctrl);
	if (ret) {
		dev_err(pctrl->dev, "failed to register gpiochip\n");
		return ret;
	}
	// Ties lines to pins one to one, starting at 0 on both sides. Requests and direction changes
	// reach the pin controller through this range.
	ret = gpiochip_add_pin_range(chip, dev_name(pctrl->dev), 0, 0, (unsigned)pctrl->soc->npins);
	if (ret) {
		dev_err(pctrl->dev, "failed to add GPIO pin range\n");
		goto fail;
	}
	/* The demultiplexer must run in hard interrupt context, also on this real-time build. */
	ret = devm_request_irq(pctrl->dev, (unsigned)irq, intel_gpio_irq, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD,
			       dev_name(pctrl->dev), pctrl);
	if (ret) {
		dev_err(pctrl->dev, "failed to request interrupt\n");
		goto fail;
	}
	// The copy must be complete before it is registered, as the core works with this instance and
	// not with the template.
	pctrl->irqchip = intel_gpio_irqchip_template;
	// Lines start with no trigger type and a simple handler; intel_gpio_irq_type() installs the
	// edge or level handler once a type is set.
	ret = gpiochip_irqchip_add(chip, &pctrl->irqchip, 0, handle_simple_irq, IRQ_TYPE_NONE);
	if (ret) {
		dev_err(pctrl->dev, "failed to add irqchip\n");
		goto fail;
	}
	/* The handler above is the parent's; only the parent's number is recorded. */
	gpiochip_set_chained_irqchip(chip, &pctrl->irqchip, irq, nullptr);
	return 0;

fail:
	gpiochip_remove(chip);
	return ret;
}

// Allocates the suspend storage. It needs `ngpps` of each community, so it must come after the
// communities have been mapped. All of it is device-managed, so the early returns have nothing to
// free.
int intel_pinctrl_pm_init(struct intel_pinctrl *pctrl)
{
	const struct intel_pinctrl_soc_data *soc = pctrl->soc;
	struct device *dev = pctrl->dev;

	auto *pads = static_cast<struct intel_pad_context *>(
		devm_kcalloc(dev, soc->npins, sizeof(struct intel_pad_context), GFP_KERNEL));
	if (!pads)
		return -ENOMEM;
	auto *communities = static_cast<struct intel_community_context *>(
		devm_kcalloc(dev, pctrl->ncommunities, sizeof(struct intel_community_context), GFP_KERNEL));
	if (!communities)
		return -ENOMEM;
	for (size_t i = 0; i < pctrl->ncommunities; i++) {
		communities[i].intmask = static_cast<u32 *>(
			devm_kcalloc(dev, pctrl->communities[i].ngpps, sizeof(u32), GFP_KERNEL));
		if (!communities[i].intmask)
			return -ENOMEM;
	}
	// Published only once every allocation has succeeded, so the context is never half filled.
	pctrl->context.pads = pads;
	pctrl->context.communities = communities;
	return 0;
}

// Decides whether suspend stores a pad and resume restores it. In use means claimed by a mux or
// GPIO owner, or serving as an interrupt; pads not owned by the host or locked are left out.
bool intel_pinctrl_should_save(struct intel_pinctrl *pctrl, unsigned pin)
{
	const struct pin_desc *pd = pin_desc_get(pctrl->pctldev, pin);
	if (!pd || !intel_pad_usable(pctrl, pin))
		return false;
	/* Only pads this system set up are put back; the rest stay firmware's. */
	if (pd->mux_owner || pd->gpio_owner || gpiochip_line_is_irq(&pctrl->chip, pin))
		return true;
	return false;
}

} // namespace

extern "C" {

// Entry point for the SoC drivers, which supply the pin, group, function and community tables.
// Registers are mapped first, then suspend storage, pin controller and GPIO chip are set up, each
// step using the results of the one before.
int intel_pinctrl_probe(struct platform_device *pdev, const struct intel_pinctrl_soc_data *soc_data)
{
	struct device *dev = &pdev->dev;

	if (!soc_data)
		return -EINVAL;
	auto *pctrl = static_cast<struct intel_pinctrl *>(devm_kzalloc(dev, sizeof(struct intel_pinctrl), GFP_KERNEL));
	if (!pctrl)
		return -ENOMEM;
	pctrl->dev = dev;
	pctrl->soc = soc_data;
	raw_spin_lock_init(&pctrl->lock);

	pctrl->ncommunities = soc_data->ncommunities;
	pctrl->communities = static_cast<struct intel_community *>(
		devm_kmemdup(dev, soc_data->communities, soc_data->ncommunities * sizeof(struct intel_community),
			     GFP_KERNEL));
	if (!pctrl->communities)
		return -ENOMEM;
	for (size_t i = 0; i < pctrl->ncommunities; i++) {
		struct intel_community *c = &pctrl->communities[i];
		struct resource *res = platform_get_resource(pdev, IORESOURCE_MEM, c->barno);
		void __iomem *regs = devm_ioremap_resource(dev, res);
		// A missing memory resource needs no check of its own, as devm_ioremap_resource() turns it
		// into an error pointer.
		if (IS_ERR(regs))
			return (int)PTR_ERR(regs);
		// The pad registers don't start at a fixed place; the hardware gives their offset within
		// the same window.
		u32 padbar = readl(at(regs, PADBAR));
		c->regs = regs;
		c->pad_regs = at(regs, padbar);
		// Rounded up so that a partly filled last group is counted: 50 pads in groups of 24 make 3
		// groups.
		c->ngpps = DIV_ROUND_UP(c->npins, c->gpp_size);
	}

	// Fetched before anything is registered, so a missing or deferred interrupt ends the probe
	// with little to undo.
	int irq = platform_get_irq(pdev, 0);
	if (irq < 0) {
		dev_err(dev, "failed to get interrupt number\n");
		return irq;
	}
	int ret = intel_pinctrl_pm_init(pctrl);
	if (ret)
		return ret;

	pctrl->pctldesc.name = dev_name(dev);
	pctrl->pctldesc.pins = soc_data->pins;
	pctrl->pctldesc.npins = (unsigned)soc_data->npins;
	pctrl->pctldesc.pctlops = &intel_pinctrl_ops;
	pctrl->pctldesc.pmxops = &intel_pinmux_ops;
	pctrl->pctldesc.confops = &intel_pinconf_ops;
	pctrl->pctldev = devm_pinctrl_register(dev, &pctrl->pctldesc, pctrl);
	if (IS_ERR(pctrl->pctldev)) {
		dev_err(dev, "failed to register pinctrl driver\n");
		return (int)PTR_ERR(pctrl->pctldev);
	}
	ret = intel_gpio_probe(pctrl, irq);
	if (ret)
		return ret;
	// Set last, once all has succeeded; removal, suspend and resume get the controller from here.
	platform_set_drvdata(pdev, pctrl);
	return 0;
}
EXPORT_SYMBOL_GPL(intel_pinctrl_probe);

// Undoes by hand only what is not device-managed or has to go in a fixed order. The pin
// controller, mappings and memory are released by the device core afterwards.
int intel_pinctrl_remove(struct platform_device *pdev)
{
	auto *pctrl = static_cast<struct intel_pinctrl *>(platform_get_drvdata(pdev));

	/*
	 * The demultiplexer goes first, waiting for a run on another processor
	 * to end: it reads the chip's interrupt domain without a lock, and the
	 * chip's removal frees that domain.
	 */
	devm_free_irq(pctrl->dev, (unsigned)pctrl->irq, pctrl);
	gpiochip_remove(&pctrl->chip);
	return 0;
}
EXPORT_SYMBOL_GPL(intel_pinctrl_remove);

// Stores the pads in use and the interrupt enables of every group. The hardware is only read, so
// the pads keep working as they are.
int intel_pinctrl_suspend(struct device *dev)
{
	auto *pctrl = static_cast<struct intel_pinctrl *>(dev_get_drvdata(dev));
	struct intel_pad_context *pads = pctrl->context.pads;

	for (size_t i = 0; i < pctrl->soc->npins; i++) {
		// `i` indexes the saved array while `pin` addresses the hardware; the two need not be
		// equal, as pin numbers come from the table.
		unsigned pin = pctrl->soc->pins[i].number;
		if (!intel_pinctrl_should_save(pctrl, pin))
			continue;
		/* The input level is the outside world's, not configuration. */
		pads[i].padcfg0 = readl(intel_get_padcfg(pctrl, pin, 0)) & ~PADCFG0_GPIORXSTATE;
		pads[i].padcfg1 = readl(intel_get_padcfg(pctrl, pin, 4));
	}
	for (size_t i = 0; i < pctrl->ncommunities; i++) {
		struct intel_community *c = &pctrl->communities[i];
		for (size_t gpp = 0; gpp < c->ngpps; gpp++)
			pctrl->context.communities[i].intmask[gpp] = readl(at(c->regs, c->ie_offset + gpp * 4));
	}
	return 0;
}
EXPORT_SYMBOL_GPL(intel_pinctrl_suspend);

// Restores state in three steps: interrupts off, pads back, interrupts on. The enables must come
// last, since changing a pad's mode or trigger could otherwise raise an event from a half-restored
// pad.
int intel_pinctrl_resume(struct device *dev)
{
	auto *pctrl = static_cast<struct intel_pinctrl *>(dev_get_drvdata(dev));
	const struct intel_pad_context *pads = pctrl->context.pads;

	/* Nothing fires while pads are put back. */
	for (size_t i = 0; i < pctrl->ncommunities; i++) {
		struct intel_community *c = &pctrl->communities[i];
		for (size_t gpp = 0; gpp < c->ngpps; gpp++) {
			writel(0, at(c->regs, c->ie_offset + gpp * 4));
			writel(0xffff, at(c->regs, GPI_IS + gpp * 4));
		}
	}
	for (size_t i = 0; i < pctrl->soc->npins; i++) {
		unsigned pin = pctrl->soc->pins[i].number;
		// Uses the same test as suspend, so a pad in use at both times gets its stored values
		// back.
		if (!intel_pinctrl_should_save(pctrl, pin))
			continue;
		void __iomem *padcfg = intel_get_padcfg(pctrl, pin, 0);
		// The stored value has no input level bit, so it must be removed here too, or a pad that
		// reads high would always look changed.
		u32 val = readl(padcfg) & ~PADCFG0_GPIORXSTATE;
		// Written only if the contents were lost or altered, so a pad that kept its settings is
		// not disturbed.
		if (val != pads[i].padcfg0) {
			writel(pads[i].padcfg0, padcfg);
			dev_dbg(dev, "restored pin %u padcfg0 %#08x\n", pin, readl(padcfg));
		}
		padcfg = intel_get_padcfg(pctrl, pin, 4);
		val = readl(padcfg);
		if (val != pads[i].padcfg1) {
			writel(pads[i].padcfg1, padcfg);
			dev_dbg(dev, "restored pin %u padcfg1 %#08x\n", pin, readl(padcfg));
		}
	}
	for (size_t i = 0; i < pctrl->ncommunities; i++) {
		struct intel_community *c = &pctrl->communities[i];
		for (size_t gpp = 0; gpp < c->ngpps; gpp++) {
			// The whole saved word goes back, so lines that were masked at suspend stay masked.
			u32 mask = pctrl->context.communities[i].intmask[gpp];
			writel(mask, at(c->regs, c->ie_offset + gpp * 4));
			dev_dbg(dev, "restored mask %d/%u %#08x\n", (int)i, (unsigned)gpp, mask);
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(intel_pinctrl_resume);

} // extern "C"
