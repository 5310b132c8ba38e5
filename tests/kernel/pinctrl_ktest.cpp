/*
 * Pin control on a fake controller whose pins, groups and functions are
 * small tables and whose operations record what they were asked: the
 * registration checks, GPIO ranges and the GPIO core's claims, pin
 * ownership through states, configuration words and the generic dump,
 * mapping tables and handles, hogs, the device core's states and the
 * debugfs files; and real threads meeting at the core's mutexes: a last put
 * and a get, a GPIO request and its range's removal, readers of the files
 * and a release or an unregistration.
 */
#include "../../drivers/pinctrl/core.h"
#include "../../drivers/pinctrl/pinctrl-utils.h"
#include <varno/pinctrl/pinconf-generic.h>
#include <varno/pinctrl/devinfo.h>
#include <varno/gpio/consumer.h>
#include <varno/gpio/driver.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/kstrtox.h>
#include <varno/ktest.h>
#include <varno/platform_device.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <uapi/varno/sched.h>
#include "../../drivers/gpio/gpiolib.h"
#include "ktest_debugfs.h"
#include "ktest_log.h"
#include "ktest_threads.h"
#include "ktest_user_page.h"

namespace {

/* Pin numbers are not dense; pin 12 has no name. */
const struct pinctrl_pin_desc fake_pins[] = {
	PINCTRL_PIN(0, "A0"), PINCTRL_PIN(1, "A1"), PINCTRL_PIN(2, "A2"), PINCTRL_PIN(3, "A3"),
	PINCTRL_PIN(5, "A5"), PINCTRL_PIN(7, "A7"), PINCTRL_PIN(9, "A9"), PINCTRL_PIN(12, nullptr),
};

// A selector is an index into fake_groups, so table order matters: 0 is uart_grp, 1 i2c_grp, 2
// spi_grp, 3 gpio_grp and 4 wide_grp. Tests compare last_group and set fail_set_mux_group with
// these numbers.
struct FakeGroup {
	const char *name;
	const unsigned *pins;
	unsigned npins;
};

const unsigned uart_pins[] = { 0, 1 };
const unsigned i2c_pins[] = { 2, 3 };
// Pin 1 is also in uart_pins, which lets one device claim the same pin through two settings.
const unsigned spi_pins[] = { 1, 5 };
const unsigned gpio_pins[] = { 7, 3, 9 };
// The order is deliberate: pins 2 and 3 can be claimed before pin 0 is refused, so mux_ownership
// can check that the earlier claims are given back.
const unsigned wide_pins[] = { 2, 3, 0, 1 };
const FakeGroup fake_groups[] = {
	{ "uart_grp", uart_pins, 2 }, { "i2c_grp", i2c_pins, 2 }, { "spi_grp", spi_pins, 2 },
	{ "gpio_grp", gpio_pins, 3 }, { "wide_grp", wide_pins, 4 },
};

// The table index is the function selector. A nonzero groups_err is what f_function_groups returns
// in place of a group list.
struct FakeFunction {
	const char *name;
	const char *const *groups;
	unsigned ngroups;
	int groups_err;
};

const char *const uart_groups[] = { "uart_grp" };
// The first name counts: a map that gives the function "i2c" without a group ends up on i2c_grp,
// selector 1.
const char *const i2c_groups[] = { "i2c_grp", "spi_grp" };
const char *const spi_groups[] = { "spi_grp" };
const char *const wide_groups[] = { "wide_grp" };
// Selector 3 has an empty group list and selector 4 fails to deliver one, so the two error paths
// of map parsing can be told apart: -EINVAL for "nogroups" and -EIO for "broken".
const FakeFunction fake_functions[] = {
	{ "uart", uart_groups, 1, 0 },	   { "i2c", i2c_groups, 2, 0 },	    { "spi", spi_groups, 1, 0 },
	{ "nogroups", nullptr, 0, 0 },	   { "broken", nullptr, 0, -EIO },  { "wide", wide_groups, 1, 0 },
};

// Slots 0 to PIN_CONFIG_SLEW_RATE are indexed by the parameter itself; the last slot, NPARAMS - 1,
// holds CUSTOM_PARAM, whose own value is beyond the array.
constexpr unsigned NPARAMS = PIN_CONFIG_SLEW_RATE + 2; /* the generic ones and one custom */
constexpr enum pin_config_param CUSTOM_PARAM = (enum pin_config_param)(PIN_CONFIG_END + 1);

// The controller's device, descriptor and operation tables live in one allocation, so a test can
// change one controller's operations without touching another's. The descriptor points into the
// same object, which therefore has to outlive the registration; the device's last reference frees
// it.
struct FakePctl {
	struct device dev;
	struct pinctrl_desc desc;
	struct pinctrl_ops pctlops;
	struct pinmux_ops pmxops;
	struct pinconf_ops confops;
	struct pinctrl_dev *pctldev;
	/* What the operations were asked. */
	int set_mux_calls, last_func, last_group;
	int requests, frees, gpio_enables, gpio_disables;
	int last_dir_pin, last_dir_input;
	// The number is compared as an int, and -1 matches no pin. Both f_request and f_gpio_enable
	// look at it.
	int refuse_pin; /* request() of this pin fails */
	// Group selector for which f_set_mux answers -EIO; -1 for none.
	int fail_set_mux_group;
	// Pin for which f_conf_set answers -EIO before storing anything; -1 for none.
	int fail_conf_pin;
	/* Per pin: whether each parameter is in effect and its argument. */
	bool has[16][NPARAMS];
	// The first index is the pin number itself, not its position in fake_pins; 16 rows cover the
	// highest number, 12.
	u32 arg[16][NPARAMS];
	// The failure is limited to the PIN_CONFIG_BIAS_DISABLE query, so a dump of pin 0 meets one
	// read error and can go on to the other parameters.
	bool conf_get_error; /* pin_config_get fails with -EIO for pin 0 */
	// Counts calls of the group setter, not the pins it reaches: one call for i2c_grp adds 1
	// although two pins are written.
	int group_sets;
};

// Works because new_pctl_varied passes the fixture as the driver data of pinctrl_register.
FakePctl *fake_of(struct pinctrl_dev *pctldev)
{
	return static_cast<FakePctl *>(pinctrl_dev_get_drvdata(pctldev));
}

int f_groups_count(struct pinctrl_dev *)
{
	return ARRAY_SIZE(fake_groups);
}

const char *f_group_name(struct pinctrl_dev *, unsigned selector)
{
	return fake_groups[selector].name;
}

// Hands out the static table itself, so the caller has nothing to free.
int f_group_pins(struct pinctrl_dev *, unsigned selector, const unsigned **pins, unsigned *num_pins)
{
	*pins = fake_groups[selector].pins;
	*num_pins = fake_groups[selector].npins;
	return 0;
}

// Supplies the tail of a line in the "pins" file: pin 5 reads "pin 5 (A5) fake5".
void f_pin_dbg_show(struct pinctrl_dev *, struct seq_file *s, unsigned pin)
{
	seq_printf(s, "fake%u", pin);
}

// Gives registration_checks a non-null dt_node_to_map. The registration is expected to be refused
// because dt_free_map is missing, so the result here plays no part.
int f_dt_to_map(struct pinctrl_dev *, struct device_node *, struct pinctrl_map **, unsigned *)
{
	return -EINVAL;
}

// A refusal returns before the counter moves, so requests is the number of granted pins.
int f_request(struct pinctrl_dev *pctldev, unsigned pin)
{
	FakePctl *f = fake_of(pctldev);
	if ((int)pin == f->refuse_pin)
		return -EBUSY;
	f->requests++;
	return 0;
}

int f_free(struct pinctrl_dev *pctldev, unsigned)
{
	fake_of(pctldev)->frees++;
	return 0;
}

int f_functions_count(struct pinctrl_dev *)
{
	return ARRAY_SIZE(fake_functions);
}

const char *f_function_name(struct pinctrl_dev *, unsigned selector)
{
	return fake_functions[selector].name;
}

// Selector 2 loses its name while 0 and 1 keep theirs, so the error message has to name function 2
// and not just the first one.
const char *f_no_function_name(struct pinctrl_dev *, unsigned selector)
{
	return selector == 2 ? nullptr : fake_functions[selector].name;
}

// On an error the two outputs are left unwritten; a caller may use them only after a 0.
int f_function_groups(struct pinctrl_dev *, unsigned selector, const char *const **groups, unsigned *num_groups)
{
	if (fake_functions[selector].groups_err)
		return fake_functions[selector].groups_err;
	*groups = fake_functions[selector].groups;
	*num_groups = fake_functions[selector].ngroups;
	return 0;
}

// A refused group leaves the counter and the last selectors as they were. After a rollback,
// last_group therefore tells which group was really programmed last.
int f_set_mux(struct pinctrl_dev *pctldev, unsigned func, unsigned group)
{
	FakePctl *f = fake_of(pctldev);
	if ((int)group == f->fail_set_mux_group)
		return -EIO;
	f->set_mux_calls++;
	f->last_func = (int)func;
	f->last_group = (int)group;
	return 0;
}

// Shares refuse_pin with f_request, so one setting refuses a pin both to multiplexing and to GPIO
// use; refused calls are not counted.
int f_gpio_enable(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *, unsigned pin)
{
	FakePctl *f = fake_of(pctldev);
	if ((int)pin == f->refuse_pin)
		return -EBUSY;
	f->gpio_enables++;
	return 0;
}

void f_gpio_disable(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *, unsigned)
{
	fake_of(pctldev)->gpio_disables++;
}

// Records the pin that the core worked out from the range, which is what gpio_ranges checks: GPIO
// 402 must arrive here as pin 9.
int f_gpio_dir(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *, unsigned pin, bool input)
{
	FakePctl *f = fake_of(pctldev);
	f->last_dir_pin = (int)pin;
	f->last_dir_input = input;
	return 0;
}

// Parameters other than CUSTOM_PARAM keep their value, so the result can lie at or above NPARAMS.
// Callers compare it with NPARAMS before using it as an index.
unsigned param_slot(enum pin_config_param p)
{
	return p == CUSTOM_PARAM ? NPARAMS - 1 : (unsigned)p;
}

// The word is both question and answer: its parameter says what is asked, and on success its
// argument is replaced. -EINVAL means known but not in effect, -ENOTSUPP means no slot for the
// parameter or pin, and -EIO is the staged read error.
int f_conf_get(struct pinctrl_dev *pctldev, unsigned pin, unsigned long *config)
{
	FakePctl *f = fake_of(pctldev);
	enum pin_config_param p = pinconf_to_config_param(*config);
	unsigned slot = param_slot(p);

	// Tested before the has table, so the error appears even though the test never puts this
	// parameter into effect on pin 0.
	if (f->conf_get_error && pin == 0 && p == PIN_CONFIG_BIAS_DISABLE)
		return -EIO;
	if (pin >= 16 || slot >= NPARAMS)
		return -ENOTSUPP;
	if (!f->has[pin][slot])
		return -EINVAL;
	*config = pinconf_to_config_packed(p, f->arg[pin][slot]);
	return 0;
}

// Words are stored in order, and an unsupported one stops the loop with the earlier words already
// in effect. The pin is not range-checked here; it comes from the registered pins or a group
// table, which stay below 16.
int f_conf_set(struct pinctrl_dev *pctldev, unsigned pin, unsigned long *configs, unsigned n)
{
	FakePctl *f = fake_of(pctldev);

	if ((int)pin == f->fail_conf_pin)
		return -EIO;
	for (unsigned i = 0; i < n; i++) {
		unsigned slot = param_slot(pinconf_to_config_param(configs[i]));
		if (slot >= NPARAMS)
			return -ENOTSUPP;
		f->has[pin][slot] = true;
		f->arg[pin][slot] = pinconf_to_config_argument(configs[i]);
	}
	return 0;
}

// Calls f_conf_set directly and not through confops, so group configuration still works for a
// controller whose pin_config_set was cleared.
int f_conf_group_set(struct pinctrl_dev *pctldev, unsigned selector, unsigned long *configs, unsigned n)
{
	FakePctl *f = fake_of(pctldev);

	f->group_sets++;
	for (unsigned i = 0; i < fake_groups[selector].npins; i++)
		f_conf_set(pctldev, fake_groups[selector].pins[i], configs, n);
	return 0;
}

/* A group's parameter is in effect when it is on its first pin. */
int f_conf_group_get(struct pinctrl_dev *pctldev, unsigned selector, unsigned long *config)
{
	return f_conf_get(pctldev, fake_groups[selector].pins[0], config);
}

// Keeps the parameter and replaces the argument: "5" turns 00080009 into 00050009. Base 0 also
// accepts hexadecimal with a 0x prefix. Text that is no number leaves the word unchanged.
int f_parse_modify(struct pinctrl_dev *, const char *arg, unsigned long *config)
{
	unsigned long v;

	if (kstrtoul(arg, 0, &v))
		return -EINVAL;
	*config = pinconf_to_config_packed(pinconf_to_config_param(*config), (u32)v);
	return 0;
}

// The entry gives the display name, the unit and the fact that an argument is shown: argument 9
// reads "fake magic (9 units)" in a pin dump.
constinit const struct pin_config_item fake_custom_items[] = {
	PCONFDUMP(CUSTOM_PARAM, "fake magic", "units", true),
};

/* A controller named name on a device named devname; with hooks to vary the tables first. */
template <typename Vary> FakePctl *new_pctl_varied(const char *name, const char *devname, int *err, Vary vary)
{
	// The allocation is zeroed, so counters start at 0 and no parameter is in effect on any pin.
	auto *f = static_cast<FakePctl *>(kzalloc(sizeof(FakePctl), GFP_KERNEL));

	*err = -ENOMEM;
	if (!f)
		return nullptr;
	// The device is never added, and dev_name() returns init_name until then. This is the name
	// that map tables and the debugfs directory refer to.
	f->dev.init_name = devname;
	f->dev.release = [](struct device *dev) { kfree(container_of(dev, FakePctl, dev)); };
	// From here on the fixture belongs to the device's reference count: the error path below must
	// use put_device() and not kfree().
	device_initialize(&f->dev);
	// Zero would be a valid pin and a valid group, so "no failure" has to be set explicitly as -1.
	f->refuse_pin = f->fail_set_mux_group = f->fail_conf_pin = -1;
	// The defaults are complete tables that pass registration, so a caller's hook needs to change
	// just the one thing its case is about.
	f->pctlops = { .get_groups_count = f_groups_count,
		       .get_group_name = f_group_name,
		       .get_group_pins = f_group_pins,
		       .pin_dbg_show = f_pin_dbg_show,
		       .dt_node_to_map = nullptr,
		       .dt_free_map = nullptr };
	f->pmxops = { .request = f_request,
		      .free = f_free,
		      .get_functions_count = f_functions_count,
		      .get_function_name = f_function_name,
		      .get_function_groups = f_function_groups,
		      .set_mux = f_set_mux,
		      .gpio_request_enable = f_gpio_enable,
		      .gpio_disable_free = f_gpio_disable,
		      .gpio_set_direction = f_gpio_dir,
		      .strict = false };
	f->confops = { .is_generic = true,
		       .pin_config_get = f_conf_get,
		       .pin_config_set = f_conf_set,
		       .pin_config_group_get = f_conf_group_get,
		       .pin_config_group_set = f_conf_group_set,
		       .pin_config_dbg_parse_modify = f_parse_modify,
		       .pin_config_dbg_show = nullptr,
		       .pin_config_group_dbg_show = nullptr,
		       .pin_config_config_dbg_show = nullptr };
	// The descriptor holds pointers to the tables above rather than copies, so a test may change
	// an operation or the strict flag after registration too.
	f->desc = { .name = name,
		    .pins = fake_pins,
		    .npins = ARRAY_SIZE(fake_pins),
		    .pctlops = &f->pctlops,
		    .pmxops = &f->pmxops,
		    .confops = &f->confops,
		    .owner = nullptr,
		    .num_custom_params = 0,
		    .custom_params = nullptr,
		    .custom_conf_items = nullptr };
	// The hook has to run after the defaults, which would overwrite its changes, and before the
	// registration, which checks the tables.
	vary(f);
	// The third argument is the driver data that fake_of() returns. Hogs are applied during this
	// call, so the failure fields must already be set.
	f->pctldev = pinctrl_register(&f->desc, &f->dev, f);
	if (IS_ERR(f->pctldev)) {
		*err = (int)PTR_ERR(f->pctldev);
		// Drops the one reference and thereby frees f, which is why the error code is taken out of
		// f->pctldev first.
		put_device(&f->dev);
		return nullptr;
	}
	*err = 0;
	return f;
}

// Drops the error code; a failed registration shows up as a null pointer, which callers assert on.
FakePctl *new_pctl(const char *name, const char *devname)
{
	int err;
	return new_pctl_varied(name, devname, &err, [](FakePctl *) {});
}

/* The devices are never added: the last reference frees the fixture. */
void del_pctl(FakePctl *f)
{
	// Null is accepted because registration_checks also passes the result of a refused
	// registration.
	if (!f)
		return;
	// The order matters: the core uses the descriptor and operations inside f until the
	// unregistration is finished, and the put frees them.
	pinctrl_unregister(f->pctldev);
	put_device(&f->dev);
}

/* A consumer device with a name; devres works on it. */
struct Consumer {
	struct device dev;
};

// As with the controllers, the device is initialized but not added; its init_name is what the
// maps' device names are matched against.
Consumer *new_consumer(const char *name)
{
	auto *c = static_cast<Consumer *>(kzalloc(sizeof(Consumer), GFP_KERNEL));
	if (!c)
		return nullptr;
	c->dev.init_name = name;
	c->dev.release = [](struct device *dev) { kfree(container_of(dev, Consumer, dev)); };
	device_initialize(&c->dev);
	return c;
}

void del_consumer(Consumer *c)
{
	if (!c)
		return;
	// No driver is ever bound to this device, so nothing else would release its managed resources;
	// they have to go while the device still exists.
	devres_release_all(&c->dev);
	put_device(&c->dev);
}

// For numbers that are in the controller's pin table; callers use the descriptor without a null
// check.
struct pin_desc *pin_of(FakePctl *f, unsigned pin)
{
	return pin_desc_get(f->pctldev, pin);
}

// Take the sequence number before the action under test, so that an earlier identical message
// cannot satisfy the check. The buffers are static to keep more than 8 KB off the kernel stack, so
// two threads must not call this at once.
bool logged_since(u64 seq, const char *text)
{
	static char buf[8192];
	static char dict[256];
	ktest_log::since(seq, buf, sizeof(buf), dict, sizeof(dict));
	return strstr(buf, text) != nullptr;
}

// Compares addresses and never follows pctldev, so it may be asked about a controller that has
// already been freed.
bool listed(struct pinctrl_dev *pctldev)
{
	struct pinctrl_dev *p;
	MutexGuard guard(pinctrldev_list_mutex);
	list_for_each_entry(p, &pinctrldev_list, node)
		if (p == pctldev)
			return true;
	return false;
}

// Each case registers under the same name and device name, which works because the case before it
// has been unregistered or was refused. A refused registration must also leave nothing behind that
// a lookup by device name could find.
void registration_checks(struct ktest *t)
{
	struct Case {
		const char *what;
		// A plain function pointer, so the lambdas in the table cannot capture anything.
		void (*vary)(FakePctl *);
		// 0 also means that a fixture is returned and the controller can be looked up; a negative
		// value means neither.
		int err;
		const char *message;
	};
	static const Case cases[] = {
		{ "complete tables", [](FakePctl *) {}, 0, nullptr },
		{ "no name", [](FakePctl *f) { f->desc.name = nullptr; }, -EINVAL, nullptr },
		{ "no group count", [](FakePctl *f) { f->pctlops.get_groups_count = nullptr; }, -EINVAL,
		  "pinctrl ops lacks necessary functions" },
		{ "map building without its free", [](FakePctl *f) { f->pctlops.dt_node_to_map = f_dt_to_map; },
		  -EINVAL, "pinctrl ops lacks necessary functions" },
		{ "no group pins", [](FakePctl *f) { f->pctlops.get_group_pins = nullptr; }, 0, nullptr },
		{ "mux without set_mux", [](FakePctl *f) { f->pmxops.set_mux = nullptr; }, -EINVAL,
		  "pinmux ops lacks necessary functions" },
		{ "a function without a name", [](FakePctl *f) { f->pmxops.get_function_name = f_no_function_name; },
		  -EINVAL, "pinmux ops has no name for function2" },
		{ "configuration without a setter",
		  [](FakePctl *f) {
			  // Both setters have to go: the next case shows that the group setter alone is enough
			  // to register.
			  f->confops.pin_config_set = nullptr;
			  f->confops.pin_config_group_set = nullptr;
		  },
		  -EINVAL, "pinconf has to be able to set a pins config" },
		{ "only the group setter", [](FakePctl *f) { f->confops.pin_config_set = nullptr; }, 0, nullptr },
		{ "a pin number twice",
		  [](FakePctl *f) {
			  // Static because the descriptor keeps the pointer after the hook returns. The
			  // duplicate is the third entry, so the registration fails after pins 4 and 6 were
			  // already accepted.
			  static const struct pinctrl_pin_desc twice[] = { PINCTRL_PIN(4, "X"), PINCTRL_PIN(6, nullptr),
									   PINCTRL_PIN(4, "Y") };
			  f->desc.pins = twice;
			  f->desc.npins = 3;
		  },
		  -EINVAL, "pin 4 already registered" },
	};
	for (const Case &c : cases) {
		// Neither 0 nor a negative error, so a result that was not written would fail the
		// comparison.
		int err = 1;
		u64 seq = ktest_log::seq_now();
		FakePctl *f = new_pctl_varied("reg", "reg-pctl", &err, c.vary);

		KTEST_CASE_EQ(t, c.what, err, c.err);
		KTEST_CASE_EQ(t, c.what, f != nullptr, c.err == 0);
		KTEST_CASE_EQ(t, c.what, get_pinctrl_dev_from_devname("reg-pctl") != nullptr, c.err == 0);
		if (c.message)
			KTEST_CASE_EQ(t, c.what, logged_since(seq, c.message), true);
		del_pctl(f);
	}

	FakePctl *f = new_pctl("named", "named-pctl");
	KTEST_ASSERT(t, f);
	KTEST_EXPECT(t, listed(f->pctldev));
	KTEST_EXPECT_STREQ(t, pin_get_name(f->pctldev, 12), "PIN12");
	// The generated name works in both directions: pin 12 has none in the table, is shown as
	// "PIN12" and is found again by it.
	KTEST_EXPECT_EQ(t, pin_get_from_name(f->pctldev, "PIN12"), 12);
	KTEST_EXPECT_EQ(t, pin_get_from_name(f->pctldev, "A5"), 5);
	KTEST_EXPECT_EQ(t, pin_get_from_name(f->pctldev, "nope"), -EINVAL);
	KTEST_EXPECT(t, pin_is_valid(f->pctldev, 9));
	// Number 4 is a gap inside the table, so validity is a matter of being registered and not of
	// lying between the lowest and highest number.
	KTEST_EXPECT(t, !pin_is_valid(f->pctldev, 4));
	KTEST_EXPECT(t, !pin_is_valid(f->pctldev, -1));
	KTEST_EXPECT_STREQ(t, pinctrl_dev_get_name(f->pctldev), "named");
	KTEST_EXPECT_STREQ(t, pinctrl_dev_get_devname(f->pctldev), "named-pctl");
	// The selector is the index in fake_groups.
	KTEST_EXPECT_EQ(t, pinctrl_get_group_selector(f->pctldev, "spi_grp"), 2);
	const unsigned *pins;
	unsigned npins;
	KTEST_EXPECT_EQ(t, pinctrl_get_group_pins(f->pctldev, "gpio_grp", &pins, &npins), 0);
	KTEST_EXPECT_EQ(t, npins, 3U);
	KTEST_EXPECT_EQ(t, pinctrl_get_group_pins(f->pctldev, "nope_grp", &pins, &npins), -EINVAL);
	// f is gone after del_pctl(), so the address is kept for the list check, which does not follow
	// it.
	struct pinctrl_dev *pctldev = f->pctldev;
	del_pctl(f);
	KTEST_EXPECT(t, !listed(pctldev));
	KTEST_EXPECT(t, get_pinctrl_dev_from_devname("named-pctl") == nullptr);
}

/* GPIO numbers through ranges, straight from the GPIO core's entry points. */
void gpio_ranges(struct ktest *t)
{
	FakePctl *f = new_pctl("rng", "rng-pctl");
	KTEST_ASSERT(t, f);
	// The position gives the GPIO: 400 is pin 7, 401 is pin 3 and 402 is pin 9. The order is not
	// sorted, so base plus offset cannot pass for a table lookup.
	static const unsigned arr[] = { 7, 3, 9 };
	struct pinctrl_gpio_range with_pins = {};
	with_pins.name = "arr";
	with_pins.base = 400;
	with_pins.pins = arr;
	with_pins.npins = 3;
	// GPIOs 410 to 413 are pins 0 to 3. Pin 3 is thus reachable through both ranges, as GPIO 401
	// and as 413.
	struct pinctrl_gpio_range linear = {};
	linear.name = "lin";
	linear.base = 410;
	linear.pin_base = 0;
	linear.npins = 4;

	/* Before the controller exists, nothing is added. */
	struct pinctrl_gpio_range early = {};
	KTEST_EXPECT_EQ(t, PTR_ERR(pinctrl_find_and_add_gpio_range("later-pctl", &early)), -EPROBE_DEFER);
	KTEST_EXPECT(t, pinctrl_find_and_add_gpio_range("rng-pctl", &with_pins) == f->pctldev);
	pinctrl_add_gpio_range(f->pctldev, &linear);

	struct Case {
		unsigned gpio;
		int pin;
		// The expected "range name:GPIO number" string; null means that the request must be
		// refused.
		const char *owner;
	};
	static const Case cases[] = {
		{ 400, 7, "arr:400" }, { 402, 9, "arr:402" }, { 401, 3, "arr:401" }, { 410, 0, "lin:410" },
		{ 413, 3, nullptr }, /* pin 3 is the GPIO arr:401 already */
	};
	// The rows depend on their order: 413 is refused because 401, claimed just before, holds pin
	// 3. The four successful claims stay in place for the checks that follow the loop.
	for (const Case &c : cases) {
		char what[32];
		snprintf(what, sizeof(what), "gpio %u", c.gpio);
		int ret = pinctrl_request_gpio(c.gpio);
		KTEST_CASE_EQ(t, what, ret, c.owner ? 0 : -EINVAL);
		if (c.owner)
			KTEST_CASE_EQ(t, what, strcmp(pin_of(f, (unsigned)c.pin)->gpio_owner ?: "", c.owner), 0);
	}
	// The refusal of 413 was decided before the hardware was asked, so four enables and not five.
	KTEST_EXPECT_EQ(t, f->gpio_enables, 4);
	/* A second claim of a held GPIO always fails. */
	KTEST_EXPECT_EQ(t, pinctrl_request_gpio(402), -EINVAL);
	KTEST_EXPECT_EQ(t, pinctrl_gpio_direction_output(402), 0);
	// 402 - 400 = 2, and arr[2] is 9.
	KTEST_EXPECT_EQ(t, f->last_dir_pin, 9);
	KTEST_EXPECT_EQ(t, f->last_dir_input, 0);
	// GPIO 411 was not requested; setting a direction needs the range but no claim. It is pin 0 +
	// (411 - 410) = 1.
	KTEST_EXPECT_EQ(t, pinctrl_gpio_direction_input(411), 0);
	KTEST_EXPECT_EQ(t, f->last_dir_pin, 1);
	KTEST_EXPECT_EQ(t, f->last_dir_input, 1);

	/* A refused hardware request leaves the pin free. */
	f->refuse_pin = 2;
	// GPIO 412 is pin 2 of the linear range, the pin that f_gpio_enable now refuses.
	KTEST_EXPECT_EQ(t, pinctrl_request_gpio(412), -EBUSY);
	KTEST_EXPECT(t, pin_of(f, 2)->gpio_owner == nullptr);
	f->refuse_pin = -1;

	static const unsigned held[] = { 400, 401, 402, 410 };
	for (unsigned g : held)
		pinctrl_free_gpio(g);
	KTEST_EXPECT_EQ(t, f->gpio_disables, 4);
	KTEST_EXPECT(t, pin_of(f, 9)->gpio_owner == nullptr);
	/* A second free, or one of a GPIO never claimed, ends no claim: the hardware is left alone. */
	u64 seq = ktest_log::seq_now();
	// Both GPIOs still have a range, so these calls do reach a pin: 402 was freed in the loop
	// above, and 411 had just its direction set.
	pinctrl_free_gpio(402);
	pinctrl_free_gpio(411);
	KTEST_EXPECT_EQ(t, f->gpio_disables, 4);
	KTEST_EXPECT(t, logged_since(seq, "pin 9 (A9) is not claimed as a GPIO, not freeing it"));
	// The same request failed in the table; it succeeds now that freeing 401 released pin 3.
	KTEST_EXPECT_EQ(t, pinctrl_request_gpio(413), 0);
	pinctrl_free_gpio(413);

	/* Pin to range: the array's members, the linear window's span. */
	KTEST_EXPECT(t, pinctrl_find_gpio_range_from_pin(f->pctldev, 9) == &with_pins);
	// Pin 3 is in both ranges; the one added first is returned.
	KTEST_EXPECT(t, pinctrl_find_gpio_range_from_pin(f->pctldev, 3) == &with_pins);
	KTEST_EXPECT(t, pinctrl_find_gpio_range_from_pin(f->pctldev, 2) == &linear);
	KTEST_EXPECT(t, pinctrl_find_gpio_range_from_pin(f->pctldev, 12) == nullptr);
	pinctrl_remove_gpio_range(f->pctldev, &with_pins);
	KTEST_EXPECT(t, pinctrl_find_gpio_range_from_pin(f->pctldev, 9) == nullptr);
	// With its range gone, GPIO 400 looks like one whose controller has not come yet, hence the
	// deferral code.
	KTEST_EXPECT_EQ(t, pinctrl_gpio_direction_input(400), -EPROBE_DEFER);
	del_pctl(f);
}

/* A GPIO chip whose lines are pins: requests reach pin control through the chip's ranges. */
struct PinGpio {
	struct gpio_chip chip;
	int dir_calls;
};

int pg_input(struct gpio_chip *c, unsigned off)
{
	container_of(c, PinGpio, chip)->dir_calls++;
	return pinctrl_gpio_direction_input((unsigned)c->base + off);
}

int pg_get(struct gpio_chip *, unsigned)
{
	return 0;
}

PinGpio *new_pin_gpio(const char *label, int base, u16 ngpio)
{
	auto *g = static_cast<PinGpio *>(kzalloc(sizeof(PinGpio), GFP_KERNEL));
	if (!g)
		return nullptr;
	g->chip.label = label;
	g->chip.base = base;
	g->chip.ngpio = ngpio;
	// These two generic callbacks are what turns a request or free of a line into a pin claim or
	// release; without them the chip would not reach pin control.
	g->chip.request = gpiochip_generic_request;
	g->chip.free = gpiochip_generic_free;
	g->chip.direction_input = pg_input;
	g->chip.get = pg_get;
	// On failure the chip was not taken over, so the record can be freed directly.
	if (gpiochip_add_data(&g->chip, g)) {
		kfree(g);
		return nullptr;
	}
	return g;
}

void gpio_chips_claim_pins(struct ktest *t)
{
	FakePctl *f = new_pctl("gc", "gc-pctl");
	KTEST_ASSERT(t, f);
	PinGpio *g = new_pin_gpio("pin-gpio", 440, 4);
	PinGpio *bare = new_pin_gpio("bare-gpio", 450, 2);
	KTEST_ASSERT(t, g && bare);

	// The failed call must leave the chip usable, as the two range additions below go to the same
	// chip.
	KTEST_EXPECT_EQ(t, gpiochip_add_pin_range(&g->chip, "missing-pctl", 0, 0, 2), -EPROBE_DEFER);
	/* Lines 1..2 are pins 5..6 (pin 6 does not exist; nobody asks for it). */
	KTEST_ASSERT(t, gpiochip_add_pin_range(&g->chip, "gc-pctl", 1, 5, 2) == 0);
	KTEST_ASSERT(t, gpiochip_add_pingroup_range(&g->chip, f->pctldev, 3, "i2c_grp") == 0);

	struct gpio_desc *d1 = gpio_to_desc(441);
	KTEST_ASSERT(t, gpiod_request(d1, "one") == 0);
	KTEST_EXPECT_STREQ(t, pin_of(f, 5)->gpio_owner ?: "", "pin-gpio:441");
	KTEST_EXPECT_EQ(t, gpiod_direction_input(d1), 0);
	KTEST_EXPECT_EQ(t, f->last_dir_pin, 5);
	/* The group range: line 3 is the group's first pin. */
	struct gpio_desc *d3 = gpio_to_desc(443);
	KTEST_ASSERT(t, gpiod_request(d3, "three") == 0);
	KTEST_EXPECT_STREQ(t, pin_of(f, 2)->gpio_owner ?: "", "pin-gpio:443");
	/* Line 0 has no pin, but its chip is served by pin control. */
	struct gpio_desc *d0 = gpio_to_desc(440);
	// The request succeeds without claiming a pin, because other lines of this chip do have
	// ranges. The chip without any, tested next, gets the deferral instead.
	KTEST_EXPECT_EQ(t, gpiod_request(d0, "zero"), 0);
	gpiod_free(d0);
	/* A chip without any range waits for its controller. */
	KTEST_EXPECT_EQ(t, gpiod_request(gpio_to_desc(450), "bare"), -EPROBE_DEFER);

	gpiod_free(d1);
	KTEST_EXPECT(t, pin_of(f, 5)->gpio_owner == nullptr);
	gpiod_free(d3);
	KTEST_EXPECT(t, pin_of(f, 2)->gpio_owner == nullptr);

	/* Removing the chip takes its ranges off the controller. */
	gpiochip_remove(&g->chip);
	KTEST_EXPECT(t, pinctrl_find_gpio_range_from_pin(f->pctldev, 5) == nullptr);
	// Covers the group range as well, not just the one looked up by pin 5.
	KTEST_EXPECT(t, list_empty(&f->pctldev->gpio_ranges));
	gpiochip_remove(&bare->chip);
	// The gpio_chip is embedded in g, so the memory may go only after gpiochip_remove().
	kfree(g);
	kfree(bare);
	del_pctl(f);
}

/*
 * Ranges at the edges: an empty range at GPIO 0 overlaps no chip (a chip
 * without ranges still waits for its controller), and a chip's range that
 * outlives its controller is found unlinked, so that removing the chip
 * later does not reach into the freed controller.
 */
void ranges_outlive_their_controller(struct ktest *t)
{
	FakePctl *f = new_pctl("edge", "edge-pctl");
	FakePctl *gone = new_pctl("gone", "gone-pctl");
	PinGpio *bare = new_pin_gpio("edge-bare", 470, 2);
	PinGpio *g = new_pin_gpio("edge-gpio", 480, 2);
	KTEST_ASSERT(t, f && gone && bare && g);

	// All zero: base 0 and no pins. The range spans no GPIO, so it must not count as serving the
	// chip at 470.
	struct pinctrl_gpio_range empty = {};
	empty.name = "empty";
	pinctrl_add_gpio_range(f->pctldev, &empty);
	KTEST_EXPECT_EQ(t, gpiod_request(gpio_to_desc(470), "bare"), -EPROBE_DEFER);
	pinctrl_remove_gpio_range(f->pctldev, &empty);
	/* A second removal of the same range changes nothing. */
	pinctrl_remove_gpio_range(f->pctldev, &empty);
	KTEST_EXPECT(t, list_empty(&f->pctldev->gpio_ranges));

	KTEST_ASSERT(t, gpiochip_add_pin_range(&g->chip, "gone-pctl", 0, 5, 2) == 0);
	// The record belongs to the chip's side and survives the controller, so it can still be
	// examined after the next line.
	struct gpio_pin_range *pr = list_first_entry(&g->chip.gpiodev->pin_ranges, struct gpio_pin_range, node);
	// Goes first on purpose: the chip and its range record are still there when the controller
	// disappears.
	del_pctl(gone);
	/* Fatal: without it the removal below would write into the freed controller. */
	KTEST_ASSERT(t, list_empty(&pr->range.node));
	gpiochip_remove(&g->chip);
	gpiochip_remove(&bare->chip);
	kfree(g);
	kfree(bare);
	del_pctl(f);
}

/* Registers maps (copied) and returns 0, or the error. */
int add_maps(const struct pinctrl_map *maps, unsigned n)
{
	return pinctrl_register_mappings(maps, n);
}

/* Unregisters the copy registered last for that table (the copy's pointer is not ours). */
void drop_last_maps()
{
	// Pairs with add_maps() and needs that table to be the newest in the list. A registration in
	// between would make it drop, and free, a different table.
	struct pinctrl_maps *last;
	{
		MutexGuard guard(pinctrl_maps_mutex);
		last = list_last_entry(&pinctrl_maps, struct pinctrl_maps, node);
	}
	// Fetched before the unregistration, which takes the list record away. The guard above has
	// ended by now, since pinctrl_unregister_map() works on the same list.
	const struct pinctrl_map *maps = last->maps;
	pinctrl_unregister_map(maps);
	kfree(maps);
}

// Each case lacks one thing and the error code is -EINVAL throughout, so the logged message is
// what proves that the intended check refused the entry.
void map_registration_checks(struct ktest *t)
{
	static unsigned long cfg[] = { 1 };
	struct Case {
		const char *what;
		struct pinctrl_map map;
		const char *message;
	};
	static const Case cases[] = {
		{ "no device", { nullptr, "default", PIN_MAP_TYPE_MUX_GROUP, "p", { .mux = { nullptr, "f" } } },
		  "no device given" },
		{ "no state", { "d", nullptr, PIN_MAP_TYPE_MUX_GROUP, "p", { .mux = { nullptr, "f" } } },
		  "no map name given" },
		{ "no controller", { "d", "default", PIN_MAP_TYPE_MUX_GROUP, nullptr, { .mux = { nullptr, "f" } } },
		  "no pin control device given" },
		{ "no function", { "d", "default", PIN_MAP_TYPE_MUX_GROUP, "p", { .mux = { "g", nullptr } } },
		  "pinmux core: failed to register map default (0): no function given" },
		{ "no pin", { "d", "default", PIN_MAP_TYPE_CONFIGS_PIN, "p", { .configs = { nullptr, cfg, 1 } } },
		  "no group/pin given" },
		{ "no words", { "d", "default", PIN_MAP_TYPE_CONFIGS_GROUP, "p", { .configs = { "g", cfg, 0 } } },
		  "pinconfig core: failed to register map default (0): no configs given" },
		{ "invalid type", { "d", "default", PIN_MAP_TYPE_INVALID, "p", {} }, "invalid type given" },
	};
	for (const Case &c : cases) {
		u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.what, add_maps(&c.map, 1), -EINVAL);
		KTEST_CASE_EQ(t, c.what, logged_since(seq, c.message), true);
	}
	/* A dummy state needs no controller. */
	static const struct pinctrl_map dummy[] = { PIN_MAP_DUMMY_STATE("dummy-dev", "idle") };
	// With false the core uses the caller's table and makes no copy, so the table must stay in
	// place until pinctrl_unregister_map() is called with the same pointer.
	KTEST_EXPECT_EQ(t, pinctrl_register_map(dummy, 1, false), 0);
	Consumer *c = new_consumer("dummy-dev");
	KTEST_ASSERT(t, c);
	struct pinctrl *p = pinctrl_get(&c->dev);
	KTEST_ASSERT(t, !IS_ERR(p));
	struct pinctrl_state *idle = pinctrl_lookup_state(p, "idle");
	// The state exists although nothing is to be done for it: a dummy entry creates the name and
	// no setting.
	KTEST_EXPECT(t, !IS_ERR(idle) && list_empty(&idle->settings));
	KTEST_EXPECT_EQ(t, pinctrl_select_state(p, idle), 0);
	pinctrl_put(p);
	pinctrl_unregister_map(dummy);
	del_consumer(c);
}

// The checks build on each other: which pins dev-a holds decides what dev-b and the GPIO side are
// refused, so the selections cannot be reordered.
void mux_ownership(struct ktest *t)
{
	FakePctl *f = new_pctl("mux", "mux-pctl");
	KTEST_ASSERT(t, f);
	static const struct pinctrl_map maps[] = {
		PIN_MAP_MUX_GROUP("dev-a", "default", "mux-pctl", "uart_grp", "uart"),
		PIN_MAP_MUX_GROUP("dev-a", "default", "mux-pctl", "spi_grp", "spi"), /* shares pin 1 */
		PIN_MAP_MUX_GROUP("dev-a", "alt", "mux-pctl", nullptr, "i2c"),      /* its first group */
		PIN_MAP_MUX_GROUP("dev-b", "default", "mux-pctl", "wide_grp", "wide"),
		PIN_MAP_MUX_GROUP("dev-b", "other", "mux-pctl", "i2c_grp", "i2c"),
	};
	// This table is registered as a copy, which is why the end of the test uses drop_last_maps().
	KTEST_ASSERT(t, add_maps(maps, ARRAY_SIZE(maps)) == 0);
	Consumer *a = new_consumer("dev-a");
	Consumer *b = new_consumer("dev-b");
	KTEST_ASSERT(t, a && b);
	// Getting a handle parses the maps into settings but claims no pin; that happens on selection.
	struct pinctrl *pa = pinctrl_get(&a->dev);
	struct pinctrl *pb = pinctrl_get(&b->dev);
	KTEST_ASSERT(t, !IS_ERR(pa) && !IS_ERR(pb));

	/* Two settings of one device share pin 1: it is claimed twice. */
	KTEST_ASSERT(t, pinctrl_select_state(pa, pinctrl_lookup_state(pa, "default")) == 0);
	KTEST_EXPECT_EQ(t, pin_of(f, 1)->mux_usecount, 2U);
	KTEST_EXPECT_STREQ(t, pin_of(f, 1)->mux_owner, "dev-a");
	// One call per setting, although the two share pin 1.
	KTEST_EXPECT_EQ(t, f->set_mux_calls, 2);
	/* request() runs only for a pin's first claim. */
	KTEST_EXPECT_EQ(t, f->requests, 3);

	/* A second device cannot take pin 0; pins 2 and 3, claimed before it, are given back. */
	u64 seq = ktest_log::seq_now();
	// wide_grp is claimed in the order 2, 3, 0, 1: the first two succeed and pin 0 belongs to
	// dev-a.
	KTEST_EXPECT_EQ(t, pinctrl_select_state(pb, pinctrl_lookup_state(pb, "default")), -EINVAL);
	KTEST_EXPECT(t, logged_since(seq, "pin A0 already requested by dev-a; cannot claim for dev-b"));
	KTEST_EXPECT(t, logged_since(seq, "could not request pin 0 (A0) from group wide_grp  on device mux"));
	// dev-b had no earlier state to return to, so the failure leaves it without a current one.
	KTEST_EXPECT(t, pb->state == nullptr);
	KTEST_EXPECT_EQ(t, pin_of(f, 0)->mux_usecount, 1U);
	KTEST_EXPECT_EQ(t, pin_of(f, 2)->mux_usecount, 0U);
	KTEST_EXPECT(t, pin_of(f, 3)->mux_owner == nullptr);
	// A group's pins are all claimed before set_mux runs, so a refused claim does not reach the
	// hardware.
	KTEST_EXPECT_EQ(t, f->set_mux_calls, 2);

	/* Leaving "default": pin 1's setting is spi's, so uart's release leaves it held (with a warning). */
	seq = ktest_log::seq_now();
	KTEST_ASSERT(t, pinctrl_select_state(pa, pinctrl_lookup_state(pa, "alt")) == 0);
	KTEST_EXPECT(t, logged_since(seq, "not freeing pin 1 (A1) as part of deactivating group uart_grp"));
	KTEST_EXPECT_EQ(t, pin_of(f, 0)->mux_usecount, 0U);
	KTEST_EXPECT(t, pin_of(f, 0)->mux_owner == nullptr);
	KTEST_EXPECT_EQ(t, pin_of(f, 5)->mux_usecount, 0U);
	// Two claims minus the one that spi's release gave back; uart's release did not touch pin 1.
	KTEST_EXPECT_EQ(t, pin_of(f, 1)->mux_usecount, 1U);
	KTEST_EXPECT(t, pin_of(f, 1)->mux_setting == nullptr);
	/* "i2c" without a group went to its first group. */
	KTEST_EXPECT_EQ(t, f->last_group, 1);
	// Selector 1 is "i2c" in fake_functions, as is group 1, i2c_grp, in fake_groups.
	KTEST_EXPECT_EQ(t, f->last_func, 1);
	KTEST_EXPECT_STREQ(t, pin_of(f, 2)->mux_owner, "dev-a");

	/* Not strict: a multiplexed pin can still become a GPIO. */
	static const unsigned two[] = { 2 };
	struct pinctrl_gpio_range r = {};
	r.name = "mx";
	r.base = 460;
	// One GPIO, 460, on pin 2, which dev-a holds through "alt" at this point.
	r.pins = two;
	r.npins = 1;
	pinctrl_add_gpio_range(f->pctldev, &r);
	// The pin now has a multiplexing owner and a GPIO owner at the same time.
	KTEST_EXPECT_EQ(t, pinctrl_request_gpio(460), 0);
	KTEST_EXPECT_STREQ(t, pin_of(f, 2)->gpio_owner, "mx:460");
	/* Strict: the same claim is refused, and a GPIO pin cannot be multiplexed. */
	pinctrl_free_gpio(460);
	// The flag is read on each claim, so changing it on a registered controller takes effect at
	// once.
	f->pmxops.strict = true;
	KTEST_EXPECT_EQ(t, pinctrl_request_gpio(460), -EINVAL);
	// Moves dev-a to pins 0, 1 and 5, which frees pin 2 for the GPIO claim that follows.
	KTEST_ASSERT(t, pinctrl_select_state(pa, pinctrl_lookup_state(pa, "default")) == 0);
	KTEST_EXPECT_EQ(t, pinctrl_request_gpio(460), 0);
	// "other" needs pins 2 and 3, and pin 2 is now a GPIO: strictness works in this direction too.
	KTEST_EXPECT_EQ(t, pinctrl_select_state(pb, pinctrl_lookup_state(pb, "other")), -EINVAL);
	pinctrl_free_gpio(460);
	f->pmxops.strict = false;
	pinctrl_remove_gpio_range(f->pctldev, &r);

	/* A failing set_mux gives the group's pins back. */
	f->fail_set_mux_group = 1;
	// Both pins are claimed successfully here and the failure comes afterwards from f_set_mux,
	// unlike the refused claims above.
	KTEST_EXPECT_EQ(t, pinctrl_select_state(pb, pinctrl_lookup_state(pb, "other")), -EIO);
	KTEST_EXPECT_EQ(t, pin_of(f, 2)->mux_usecount, 0U);
	KTEST_EXPECT_EQ(t, pin_of(f, 3)->mux_usecount, 0U);
	f->fail_set_mux_group = -1;

	/* The last reference releases the multiplexing of the current state. */
	pinctrl_put(pa);
	pinctrl_put(pb);
	KTEST_EXPECT_EQ(t, pin_of(f, 0)->mux_usecount, 0U);
	KTEST_EXPECT_EQ(t, pin_of(f, 5)->mux_usecount, 0U);
	// Comes after both handles are put, so no setting made from these maps is left.
	drop_last_maps();
	del_consumer(a);
	del_consumer(b);
	del_pctl(f);
}

/* Map entries to settings: errors drop an entry; only the last entry's verdict counts. */
void handles_from_maps(struct ktest *t)
{
	FakePctl *f = new_pctl("hdl", "hdl-pctl");
	KTEST_ASSERT(t, f);
	struct Case {
		const char *what;
		// Two entries per case, so that a good and a bad one can be put in either order and the
		// effect of the last one seen.
		struct pinctrl_map maps[2];
		int err;
		// Number of settings in "default"; checked when a handle was obtained.
		unsigned settings;
		const char *message;
	};
	static unsigned long one_word[] = { 1 };
	// A bad entry in first place is skipped and leaves one setting, while the same kind of entry
	// in last place fails the whole handle. A missing controller defers the probe, except when the
	// map names the device itself as its controller: waiting for itself could not end, so that is
	// -ENODEV.
	static const Case cases[] = {
		{ "bad function first",
		  { PIN_MAP_MUX_GROUP("h-dev", "default", "hdl-pctl", "uart_grp", "nosuch"),
		    PIN_MAP_MUX_GROUP("h-dev", "default", "hdl-pctl", "uart_grp", "uart") },
		  0, 1, "invalid function nosuch in map table" },
		{ "bad function last",
		  { PIN_MAP_MUX_GROUP("h-dev", "default", "hdl-pctl", "uart_grp", "uart"),
		    PIN_MAP_MUX_GROUP("h-dev", "default", "hdl-pctl", "uart_grp", "nosuch") },
		  -EINVAL, 0, "function 'nosuch' not supported" },
		{ "group not of the function",
		  { PIN_MAP_MUX_GROUP("h-dev", "default", "hdl-pctl", "uart_grp", "uart"),
		    PIN_MAP_MUX_GROUP("h-dev", "default", "hdl-pctl", "uart_grp", "spi") },
		  -EINVAL, 0, "invalid group \"uart_grp\" for function \"spi\"" },
		{ "function without groups",
		  { PIN_MAP_MUX_GROUP("h-dev", "default", "hdl-pctl", "uart_grp", "uart"),
		    PIN_MAP_MUX_GROUP("h-dev", "default", "hdl-pctl", nullptr, "nogroups") },
		  -EINVAL, 0, "function nogroups can't be selected on any group" },
		{ "groups unreadable",
		  { PIN_MAP_MUX_GROUP("h-dev", "default", "hdl-pctl", "uart_grp", "uart"),
		    PIN_MAP_MUX_GROUP("h-dev", "default", "hdl-pctl", nullptr, "broken") },
		  -EIO, 0, "can't query groups for function broken" },
		{ "unknown controller",
		  { PIN_MAP_MUX_GROUP("h-dev", "default", "hdl-pctl", "uart_grp", "uart"),
		    PIN_MAP_MUX_GROUP("h-dev", "sleep", "gone-pctl", "uart_grp", "uart") },
		  -EPROBE_DEFER, 0, "unknown pinctrl device gone-pctl in map entry, deferring probe" },
		{ "unknown controller of its own",
		  { PIN_MAP_MUX_GROUP("h-dev", "default", "hdl-pctl", "uart_grp", "uart"),
		    PIN_MAP_MUX_GROUP("h-dev", "sleep", "h-dev", "uart_grp", "uart") },
		  -ENODEV, 0, nullptr },
		{ "unknown pin",
		  { PIN_MAP_MUX_GROUP("h-dev", "default", "hdl-pctl", "uart_grp", "uart"),
		    { "h-dev", "default", PIN_MAP_TYPE_CONFIGS_PIN, "hdl-pctl",
		      { .configs = { "Z9", one_word, 1 } } } },
		  -EINVAL, 0, "could not map pin config for \"Z9\"" },
	};
	Consumer *c = new_consumer("h-dev");
	KTEST_ASSERT(t, c);
	for (const Case &k : cases) {
		u64 seq = ktest_log::seq_now();
		KTEST_ASSERT(t, pinctrl_register_map(k.maps, 2, false) == 0);
		struct pinctrl *p = pinctrl_get(&c->dev);
		KTEST_CASE_EQ(t, k.what, IS_ERR(p) ? PTR_ERR(p) : 0, k.err);
		if (!IS_ERR(p)) {
			struct pinctrl_state *s = pinctrl_lookup_state(p, "default");
			// Counts the list by hand; with the bad function first, only the "uart" entry remains
			// and the result is 1.
			unsigned n = 0;
			struct pinctrl_setting *setting;
			KTEST_ASSERT(t, !IS_ERR(s));
			list_for_each_entry(setting, &s->settings, node)
				n++;
			KTEST_CASE_EQ(t, k.what, n, k.settings);
			pinctrl_put(p);
		}
		if (k.message)
			KTEST_CASE_EQ(t, k.what, logged_since(seq, k.message), true);
		// The next case reuses the device name, so its maps must not be mixed with these.
		pinctrl_unregister_map(k.maps);
	}

	/* One handle per device, shared by counting. */
	static const struct pinctrl_map one[] = {
		PIN_MAP_MUX_GROUP("h-dev", "default", "hdl-pctl", "uart_grp", "uart"),
		PIN_MAP_MUX_GROUP("h2-dev", "default", "hdl-pctl", "i2c_grp", "i2c"),
	};
	KTEST_ASSERT(t, pinctrl_register_map(one, 2, false) == 0);
	Consumer *c2 = new_consumer("h2-dev");
	KTEST_ASSERT(t, c2);
	struct pinctrl *p1 = pinctrl_get(&c->dev);
	struct pinctrl *p2 = pinctrl_get(&c->dev);
	struct pinctrl *q = pinctrl_get(&c2->dev);
	KTEST_ASSERT(t, !IS_ERR(p1) && !IS_ERR(q));
	// p2 had no error check of its own; being equal to p1, which was checked, covers it.
	KTEST_EXPECT(t, p1 == p2);
	KTEST_EXPECT_EQ(t, p1->users, 2);
	/* The same state name of two devices: two states, one per handle. */
	KTEST_EXPECT(t, pinctrl_lookup_state(p1, "default") != pinctrl_lookup_state(q, "default"));
	// The device has maps but none for "sleep", and dummies are off, so the lookup fails.
	KTEST_EXPECT_EQ(t, PTR_ERR(pinctrl_lookup_state(p1, "sleep")), -ENODEV);
	struct pinctrl_state *def = pinctrl_lookup_state(p1, "default");
	KTEST_EXPECT_EQ(t, pinctrl_select_state(p1, def), 0);
	int calls = f->set_mux_calls;
	KTEST_EXPECT_EQ(t, pinctrl_select_state(p1, def), 0); /* already current */
	// Selecting the current state again is a success that does not program the hardware.
	KTEST_EXPECT_EQ(t, f->set_mux_calls, calls);
	// Drops one of two references: the handle, its state and the pins stay.
	pinctrl_put(p2);
	KTEST_EXPECT_EQ(t, pin_of(f, 0)->mux_usecount, 1U);
	pinctrl_put(p1);
	KTEST_EXPECT_EQ(t, pin_of(f, 0)->mux_usecount, 0U);
	pinctrl_put(q);

	/* Managed: the reference goes with the device's resources. */
	p1 = devm_pinctrl_get(&c->dev);
	KTEST_ASSERT(t, !IS_ERR(p1));
	KTEST_EXPECT_EQ(t, pinctrl_select_state(p1, pinctrl_lookup_state(p1, "default")), 0);
	// The managed reference was the last one, so the release also gives the pins back.
	devres_release_all(&c->dev);
	KTEST_EXPECT_EQ(t, pin_of(f, 0)->mux_usecount, 0U);

	/* Dummies: a state no map defines is an empty one. */
	KTEST_EXPECT(t, !pinctrl_dummy_state);
	p1 = pinctrl_get(&c->dev);
	// Switches on a global flag; the lookup below would otherwise give -ENODEV, as it did for this
	// name above.
	pinctrl_provide_dummies();
	struct pinctrl_state *sl = pinctrl_lookup_state(p1, "sleep");
	KTEST_EXPECT(t, !IS_ERR(sl) && list_empty(&sl->settings));
	KTEST_EXPECT_EQ(t, pinctrl_select_state(p1, sl), 0);
	// The flag is global and has no counterpart call here; left set, later tests that expect a
	// missing state to fail would get an empty one.
	pinctrl_dummy_state = false;
	pinctrl_put(p1);

	pinctrl_unregister_map(one);
	del_consumer(c);
	del_consumer(c2);
	del_pctl(f);
}

/* A failing third setting: what the first two claimed goes back, the old state returns. */
void failed_selection_rolls_back(struct ktest *t)
{
	FakePctl *f = new_pctl("rb", "rb-pctl");
	KTEST_ASSERT(t, f);
	static unsigned long pull[] = { pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_UP, 20000) };
	// "default" takes pins 1 and 5. "fast" takes 0 and 1, then 2 and 3, and configures pin 9 last,
	// so the staged failure comes when two groups are already multiplexed.
	static const struct pinctrl_map maps[] = {
		PIN_MAP_MUX_GROUP("rb-dev", "default", "rb-pctl", "spi_grp", "spi"),
		PIN_MAP_MUX_GROUP("rb-dev", "fast", "rb-pctl", "uart_grp", "uart"),
		PIN_MAP_MUX_GROUP("rb-dev", "fast", "rb-pctl", "i2c_grp", "i2c"),
		PIN_MAP_CONFIGS_PIN("rb-dev", "fast", "rb-pctl", "A9", pull),
	};
	KTEST_ASSERT(t, pinctrl_register_map(maps, ARRAY_SIZE(maps), false) == 0);
	Consumer *c = new_consumer("rb-dev");
	KTEST_ASSERT(t, c);
	struct pinctrl *p = pinctrl_get(&c->dev);
	KTEST_ASSERT(t, !IS_ERR(p));
	struct pinctrl_state *def = pinctrl_lookup_state(p, "default");
	KTEST_ASSERT(t, pinctrl_select_state(p, def) == 0);

	// The third setting of "fast" is the one that touches pin 9, so the first two will have been
	// applied.
	f->fail_conf_pin = 9;
	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, pinctrl_select_state(p, pinctrl_lookup_state(p, "fast")), -EIO);
	KTEST_EXPECT(t, logged_since(seq, "pin_config_set op failed for pin 9"));
	KTEST_EXPECT(t, logged_since(seq, "Error applying setting, reverse things back"));
	KTEST_EXPECT(t, p->state == def);
	// Pin 1 is missing from the list because the old state owns it too and claims it again.
	static const unsigned released[] = { 0, 2, 3 };
	for (unsigned pin : released)
		KTEST_CASE_EQ(t, "claimed by the failed state", pin_of(f, pin)->mux_usecount, 0U);
	/* The old state's pins are its own again, and it was programmed anew. */
	KTEST_EXPECT_STREQ(t, pin_of(f, 5)->mux_owner ?: "", "rb-dev");
	KTEST_EXPECT_EQ(t, pin_of(f, 1)->mux_usecount, 1U);
	// Selector 2 is spi_grp. The failed state had programmed groups 0 and 1 in the meantime, so
	// this shows that the old state was really applied again.
	KTEST_EXPECT_EQ(t, f->last_group, 2);

	/* Without the failure the words reach the pin. */
	f->fail_conf_pin = -1;
	KTEST_EXPECT_EQ(t, pinctrl_select_state(p, pinctrl_lookup_state(p, "fast")), 0);
	KTEST_EXPECT(t, f->has[9][PIN_CONFIG_BIAS_PULL_UP]);
	KTEST_EXPECT_EQ(t, f->arg[9][PIN_CONFIG_BIAS_PULL_UP], 20000U);
	pinctrl_put(p);
	pinctrl_unregister_map(maps);
	del_consumer(c);
	del_pctl(f);
}

void configuration_words(struct ktest *t)
{
	struct Pack {
		enum pin_config_param param;
		u32 arg, want_arg;
	};
	// A word has the argument in the 16 bits above the 16-bit parameter, so 0x12345 loses its top
	// digit and comes back as 0x2345. The other arguments fit and are unchanged.
	static const Pack packs[] = {
		{ PIN_CONFIG_BIAS_PULL_UP, 0, 0 },	   { PIN_CONFIG_DRIVE_STRENGTH, 12, 12 },
		{ PIN_CONFIG_INPUT_DEBOUNCE, 0xffff, 0xffff }, { PIN_CONFIG_SLEW_RATE, 0x12345, 0x2345 },
		{ PIN_CONFIG_END, 7, 7 },		   { CUSTOM_PARAM, 1, 1 },
	};
	for (const Pack &k : packs) {
		unsigned long w = pinconf_to_config_packed(k.param, k.arg);
		KTEST_CASE_EQ(t, "param", pinconf_to_config_param(w), k.param);
		KTEST_CASE_EQ(t, "argument", pinconf_to_config_argument(w), k.want_arg);
		// A packed word occupies the low 32 bits of the unsigned long.
		KTEST_CASE_EQ(t, "high bits", w >> 32, 0UL);
	}

	/* A controller that can only set groups: pin entries fail when applied. */
	int err;
	// Registration accepts this because the group setter is still there.
	FakePctl *f = new_pctl_varied("grp", "grp-pctl", &err, [](FakePctl *f) { f->confops.pin_config_set = nullptr; });
	KTEST_ASSERT(t, f);
	static unsigned long words[] = { pinconf_to_config_packed(PIN_CONFIG_DRIVE_STRENGTH, 8),
					 pinconf_to_config_packed(PIN_CONFIG_INPUT_ENABLE, 0) };
	static const struct pinctrl_map maps[] = {
		PIN_MAP_CONFIGS_GROUP("cf-dev", "default", "grp-pctl", "i2c_grp", words),
		PIN_MAP_CONFIGS_PIN("cf-dev", "sleep", "grp-pctl", "A0", words),
	};
	KTEST_ASSERT(t, pinctrl_register_map(maps, 2, false) == 0);
	Consumer *c = new_consumer("cf-dev");
	KTEST_ASSERT(t, c);
	struct pinctrl *p = pinctrl_get(&c->dev);
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_EXPECT_EQ(t, pinctrl_select_state(p, pinctrl_lookup_state(p, "default")), 0);
	// One call carried both words for the whole group.
	KTEST_EXPECT_EQ(t, f->group_sets, 1);
	// Pin 3 is the group's second pin, so the words went beyond the first.
	KTEST_EXPECT_EQ(t, f->arg[3][PIN_CONFIG_DRIVE_STRENGTH], 8U);
	u64 seq = ktest_log::seq_now();
	// The map was accepted at registration and parsed by pinctrl_get(); the missing setter is
	// noticed when the state is applied.
	KTEST_EXPECT_EQ(t, pinctrl_select_state(p, pinctrl_lookup_state(p, "sleep")), -EINVAL);
	KTEST_EXPECT(t, logged_since(seq, "missing pin_config_set op"));
	/* Configuration is not undone when a state is left. */
	KTEST_EXPECT(t, f->has[2][PIN_CONFIG_INPUT_ENABLE]);

	/* Reading back: per pin, per group by the controller's device name. */
	unsigned long cfg = pinconf_to_config_packed(PIN_CONFIG_DRIVE_STRENGTH, 0);
	KTEST_EXPECT_EQ(t, pin_config_get_for_pin(f->pctldev, 2, &cfg), 0);
	KTEST_EXPECT_EQ(t, pinconf_to_config_argument(cfg), 8U);
	// The word is overwritten by each read, so the question has to be packed anew.
	cfg = pinconf_to_config_packed(PIN_CONFIG_DRIVE_STRENGTH, 0);
	KTEST_EXPECT_EQ(t, pin_config_group_get("grp-pctl", "i2c_grp", &cfg), 0);
	KTEST_EXPECT_EQ(t, pinconf_to_config_argument(cfg), 8U);
	// An unknown group and an unknown controller give the same error.
	KTEST_EXPECT_EQ(t, pin_config_group_get("grp-pctl", "nope_grp", &cfg), -EINVAL);
	KTEST_EXPECT_EQ(t, pin_config_group_get("nobody-pctl", "i2c_grp", &cfg), -EINVAL);
	cfg = pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_DOWN, 0);
	// Here -EINVAL comes from f_conf_get and means that the parameter is supported but not in
	// effect on the pin.
	KTEST_EXPECT_EQ(t, pin_config_get_for_pin(f->pctldev, 2, &cfg), -EINVAL);
	// Cleared on the live controller to show the third answer, -ENOTSUPP, when there is no way to
	// read at all.
	f->confops.pin_config_get = nullptr;
	f->confops.pin_config_group_get = nullptr;
	KTEST_EXPECT_EQ(t, pin_config_get_for_pin(f->pctldev, 2, &cfg), -ENOTSUPP);
	KTEST_EXPECT_EQ(t, pin_config_group_get("grp-pctl", "i2c_grp", &cfg), -ENOTSUPP);
	pinctrl_put(p);
	pinctrl_unregister_map(maps);
	del_consumer(c);
	del_pctl(f);
}

/* Collects seq_file output into a buffer without a file. */
struct SeqBuf {
	// The seq_file points into this array, so a SeqBuf must not be copied or moved.
	char text[1024];
	struct seq_file s;
	SeqBuf()
	{
		// Zeroing makes count 0, so output starts at the front of text.
		memset(&s, 0, sizeof(s));
		s.buf = text;
		s.size = sizeof(text);
		text[0] = '\0';
	}
	const char *str()
	{
		// seq_file output carries no terminator. A full buffer has count 1024, and the last byte,
		// index 1023, is given up for the zero.
		text[s.count < sizeof(text) ? s.count : sizeof(text) - 1] = '\0';
		return text;
	}
};

// The parameters are put into the has and arg tables directly, so the dump is tested apart from
// the setters.
void generic_dump(struct ktest *t)
{
	FakePctl *f = new_pctl("gd", "gd-pctl");
	KTEST_ASSERT(t, f);
	f->has[1][PIN_CONFIG_BIAS_PULL_UP] = true;
	// Stored but not printed: this item is shown as a plain flag, while drive strength and slew
	// rate show their argument.
	f->arg[1][PIN_CONFIG_BIAS_PULL_UP] = 20000;
	f->has[1][PIN_CONFIG_DRIVE_PUSH_PULL] = true;
	f->has[1][PIN_CONFIG_DRIVE_STRENGTH] = true;
	f->arg[1][PIN_CONFIG_DRIVE_STRENGTH] = 4;
	f->has[1][PIN_CONFIG_SLEW_RATE] = true;
	f->arg[1][PIN_CONFIG_SLEW_RATE] = 2;
	// The slot of CUSTOM_PARAM, which stays invisible until a case supplies the custom items.
	f->has[1][NPARAMS - 1] = true;
	f->arg[1][NPARAMS - 1] = 9;
	// Pin 0 is also the first pin of uart_grp, so the group case reads this same setting through
	// f_conf_group_get.
	f->has[0][PIN_CONFIG_INPUT_ENABLE] = true;

	struct Case {
		const char *what;
		unsigned pin;
		// Null dumps the pin; a name dumps that group.
		const char *group;
		bool custom, error, generic;
		const char *want;
	};
	// Items are joined with commas in the order of the dump table, custom ones after the generic.
	// A failed read is reported in place and the dump goes on, so "input enabled" still follows
	// the error.
	static const Case cases[] = {
		{ "nothing in effect", 5, nullptr, false, false, true, "" },
		{ "flags and arguments", 1, nullptr, false, false, true,
		  "input bias pull up, output drive push pull, output drive strength (4 mA), slew rate (2)" },
		{ "custom after generic", 1, nullptr, true, false, true,
		  "input bias pull up, output drive push pull, output drive strength (4 mA), slew rate (2), "
		  "fake magic (9 units)" },
		{ "a read error", 0, nullptr, false, true, true, "ERROR READING CONFIG SETTING 1 input enabled" },
		{ "a group through its controller", 0, "uart_grp", false, false, true, "input enabled" },
		{ "not generic", 1, nullptr, false, false, false, "" },
	};
	for (const Case &k : cases) {
		SeqBuf b;
		// These fields are set for each case, so nothing carries over from the one before. The
		// core reads them at dump time, which is why a registered controller can be changed.
		f->desc.num_custom_params = k.custom ? 1 : 0;
		f->desc.custom_conf_items = k.custom ? fake_custom_items : nullptr;
		f->conf_get_error = k.error;
		f->confops.is_generic = k.generic;
		pinconf_generic_dump_pins(f->pctldev, &b.s, k.group, k.pin);
		KTEST_CASE_EQ(t, k.what, strcmp(b.str(), k.want), 0);
		if (strcmp(b.str(), k.want))
			pr_info("pinctrl: got \"%s\"\n", b.str());
	}
	// The last case left the controller marked as not generic.
	f->confops.is_generic = true;
	f->conf_get_error = false;

	struct Word {
		unsigned long config;
		bool custom;
		const char *want;
	};
	// A single word is printed with its argument in hexadecimal. The same custom word is printed
	// with the custom items present and ignored without them, and an unknown parameter prints
	// nothing.
	static const Word words[] = {
		{ pinconf_to_config_packed(PIN_CONFIG_INPUT_DEBOUNCE, 0x40), false, "input debounce: 0x40" },
		{ pinconf_to_config_packed(CUSTOM_PARAM, 3), true, "fake magic: 0x3" },
		{ pinconf_to_config_packed(CUSTOM_PARAM, 3), false, "" },
		{ pinconf_to_config_packed((enum pin_config_param)100, 3), true, "" },
	};
	for (const Word &w : words) {
		SeqBuf b;
		f->desc.num_custom_params = w.custom ? 1 : 0;
		f->desc.custom_conf_items = w.custom ? fake_custom_items : nullptr;
		pinconf_generic_dump_config(f->pctldev, &b.s, w.config);
		KTEST_CASE_EQ(t, w.want, strcmp(b.str(), w.want), 0);
	}
	del_pctl(f);
}

/* The controller's own maps are applied at registration and switched by force. */
void hogs(struct ktest *t)
{
	static unsigned long sleepy[] = { pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_DOWN, 1) };
	// An entry is a hog when device and controller are the same name. "sleep" has configuration
	// but no multiplexing, so switching to it must leave pins 2 and 3 unclaimed.
	static const struct pinctrl_map maps[] = {
		PIN_MAP_MUX_GROUP("hog-pctl", "default", "hog-pctl", "i2c_grp", "i2c"),
		PIN_MAP_CONFIGS_PIN("hog-pctl", "sleep", "hog-pctl", "A7", sleepy),
		PIN_MAP_MUX_GROUP("badhog-pctl", "default", "badhog-pctl", "i2c_grp", "i2c"),
	};
	// Has to precede the controllers: hogs are looked up and applied while a controller registers.
	KTEST_ASSERT(t, pinctrl_register_map(maps, ARRAY_SIZE(maps), false) == 0);
	FakePctl *f = new_pctl("hog", "hog-pctl");
	KTEST_ASSERT(t, f);
	KTEST_EXPECT(t, !IS_ERR(f->pctldev->p));
	KTEST_EXPECT(t, f->pctldev->p->state == f->pctldev->hog_default);
	KTEST_EXPECT_STREQ(t, pin_of(f, 2)->mux_owner ?: "", "hog-pctl");
	/* The pins show as the controller's hogs. */
	static char text[2048];
	KTEST_EXPECT(t, ktest_debugfs::read_all("pinctrl/hog-pctl/pinmux-pins", text, sizeof(text)) > 0);
	KTEST_EXPECT(t, strstr(text, "pin 2 (A2): hog-pctl (GPIO UNCLAIMED) (HOG) function i2c group i2c_grp\n") != nullptr);
	KTEST_EXPECT(t, strstr(text, "pin 0 (A0): (MUX UNCLAIMED) (GPIO UNCLAIMED)\n") != nullptr);
	KTEST_EXPECT_EQ(t, pinctrl_force_sleep(f->pctldev), 0);
	// "sleep" claims no pins, and leaving "default" gave pin 2 back.
	KTEST_EXPECT(t, pin_of(f, 2)->mux_owner == nullptr);
	KTEST_EXPECT(t, f->has[7][PIN_CONFIG_BIAS_PULL_DOWN]);
	KTEST_EXPECT_EQ(t, pinctrl_force_default(f->pctldev), 0);
	KTEST_EXPECT_EQ(t, pin_of(f, 3)->mux_usecount, 1U);

	/* A hog that cannot be applied leaves the controller registered. */
	int err;
	u64 seq = ktest_log::seq_now();
	// Group 1 is i2c_grp, the group of this controller's own "default" state.
	FakePctl *bad = new_pctl_varied("badhog", "badhog-pctl", &err, [](FakePctl *b) { b->fail_set_mux_group = 1; });
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_ASSERT(t, bad);
	KTEST_EXPECT(t, logged_since(seq, "failed to select default state"));
	// The handle exists, but no state was reached.
	KTEST_EXPECT(t, bad->pctldev->p->state == nullptr);
	// No "sleep" map exists for this controller, so the stored state is an error pointer; forcing
	// sleep then has nothing to do and succeeds.
	KTEST_EXPECT(t, IS_ERR(bad->pctldev->hog_sleep));
	KTEST_EXPECT_EQ(t, pinctrl_force_sleep(bad->pctldev), 0);

	/* Unregistering releases the hogs' pins through the handle. */
	del_pctl(f);
	del_pctl(bad);
	// Both controllers, whose handles were built from this table, are gone by now.
	pinctrl_unregister_map(maps);
}

/* The device core: "init" before the probe, "default" after it; power management's states. */
struct DevCoreSeen {
	// Null as long as devcore_probe has not run; "none" when it ran without a current state. Tests
	// use the difference to prove that a probe did or did not happen.
	const char *state_at_probe;
};
DevCoreSeen devcore_seen;

int devcore_probe(struct platform_device *pdev)
{
	struct dev_pin_info *pins = pdev->dev.pins;
	// Runs inside the probe, the one moment at which "init" is still current; the device core
	// moves on to "default" afterwards.
	devcore_seen.state_at_probe = pins && pins->p->state ? pins->p->state->name : "none";
	return 0;
}

int devcore_remove(struct platform_device *)
{
	return 0;
}

// Fails after the device core has already selected the pins' state, so the cleanup on the error
// path can be observed.
int devcore_failing_probe(struct platform_device *)
{
	return -ENXIO;
}

void device_core_states(struct ktest *t)
{
	FakePctl *f = new_pctl("dc", "dc-pctl");
	KTEST_ASSERT(t, f);
	// Each of the client's three states uses a different group, so the owner of one pin tells the
	// current state: pin 0 for "init", pin 2 or 3 for "default". Pin 5 would show "sleep".
	static const struct pinctrl_map maps[] = {
		PIN_MAP_MUX_GROUP("pctl-client", "init", "dc-pctl", "uart_grp", "uart"),
		PIN_MAP_MUX_GROUP("pctl-client", "default", "dc-pctl", "i2c_grp", "i2c"),
		PIN_MAP_MUX_GROUP("pctl-client", "sleep", "dc-pctl", "spi_grp", "spi"),
		PIN_MAP_MUX_GROUP("pctl-waiter", "default", "later-pctl", "spi_grp", "spi"),
		PIN_MAP_MUX_GROUP("pctl-failer", "default", "dc-pctl", "uart_grp", "uart"),
	};
	KTEST_ASSERT(t, pinctrl_register_map(maps, ARRAY_SIZE(maps), false) == 0);
	static struct platform_driver drv = {};
	drv.probe = devcore_probe;
	drv.remove = devcore_remove;
	drv.driver.name = "pctl-client";
	KTEST_ASSERT(t, platform_driver_register(&drv) == 0);
	// Without an id the device's name is the plain "pctl-client", as in the maps. The driver is
	// already registered, so the probe has finished when this returns.
	struct platform_device *pdev = platform_device_register_simple("pctl-client", PLATFORM_DEVID_NONE, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(pdev));
	KTEST_EXPECT_STREQ(t, devcore_seen.state_at_probe ?: "unprobed", "init");
	struct dev_pin_info *pins = pdev->dev.pins;
	KTEST_ASSERT(t, pins);
	KTEST_EXPECT(t, pins->p->state == pins->default_state);
	KTEST_EXPECT_STREQ(t, pin_of(f, 2)->mux_owner ?: "", "pctl-client");
	// Pin 0 belonged to "init" and was released by the change to "default".
	KTEST_EXPECT(t, pin_of(f, 0)->mux_owner == nullptr);
	KTEST_EXPECT_EQ(t, pinctrl_pm_select_sleep_state(&pdev->dev), 0);
	KTEST_EXPECT(t, pins->p->state == pins->sleep_state);
	// The maps define no "idle" state.
	KTEST_EXPECT_EQ(t, pinctrl_pm_select_idle_state(&pdev->dev), 0); /* none: nothing to do */
	KTEST_EXPECT(t, pins->p->state == pins->sleep_state);
	KTEST_EXPECT_EQ(t, pinctrl_pm_select_default_state(&pdev->dev), 0);
	KTEST_EXPECT_STREQ(t, pin_of(f, 3)->mux_owner ?: "", "pctl-client");
	/* Unbinding frees the managed record: the device no longer points at it. */
	device_release_driver(&pdev->dev);
	KTEST_EXPECT(t, pdev->dev.pins == nullptr);
	KTEST_EXPECT(t, pin_of(f, 3)->mux_owner == nullptr);
	// Without a record there is no state to select, which counts as success.
	KTEST_EXPECT_EQ(t, pinctrl_pm_select_sleep_state(&pdev->dev), 0);
	platform_device_unregister(pdev);
	KTEST_EXPECT(t, pin_of(f, 2)->mux_owner == nullptr);

	/* A probe that fails after the pins were set leaves no record behind either. */
	static struct platform_driver failing = {};
	failing.probe = devcore_failing_probe;
	failing.remove = devcore_remove;
	failing.driver.name = "pctl-failer";
	KTEST_ASSERT(t, platform_driver_register(&failing) == 0);
	// A failing probe does not fail the registration: the device exists, unbound, and has to be
	// unregistered.
	pdev = platform_device_register_simple("pctl-failer", PLATFORM_DEVID_NONE, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(pdev));
	KTEST_EXPECT(t, pdev->dev.driver == nullptr);
	KTEST_EXPECT(t, pdev->dev.pins == nullptr);
	KTEST_EXPECT(t, pin_of(f, 0)->mux_owner == nullptr);
	KTEST_EXPECT_EQ(t, pinctrl_pm_select_default_state(&pdev->dev), 0);
	platform_device_unregister(pdev);
	platform_driver_unregister(&failing);

	/* A device whose map names a controller yet to come is not probed. */
	devcore_seen.state_at_probe = nullptr;
	static struct platform_driver drv2 = {};
	drv2.probe = devcore_probe;
	drv2.remove = devcore_remove;
	drv2.driver.name = "pctl-waiter";
	KTEST_ASSERT(t, platform_driver_register(&drv2) == 0);
	pdev = platform_device_register_simple("pctl-waiter", PLATFORM_DEVID_NONE, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(pdev));
	// The driver matches by name, so it is the missing controller that kept the probe from being
	// called.
	KTEST_EXPECT(t, devcore_seen.state_at_probe == nullptr);
	KTEST_EXPECT(t, pdev->dev.driver == nullptr);
	platform_device_unregister(pdev);
	platform_driver_unregister(&drv2);
	platform_driver_unregister(&drv);
	pinctrl_unregister_map(maps);
	del_pctl(f);
}

/* The text of a controller's debugfs files and of the global ones. */
void debugfs_files(struct ktest *t)
{
	FakePctl *f = new_pctl("dbg", "dbg-pctl");
	KTEST_ASSERT(t, f);
	// GPIO 10 is pin 3 and GPIO 11 is pin 5. An array range is shown as {3, 5}, a linear one as [7
	// - 9].
	static const unsigned arr[] = { 3, 5 };
	struct pinctrl_gpio_range r = {};
	r.name = "dbgr";
	r.id = 0;
	r.base = 10;
	r.pins = arr;
	r.npins = 2;
	struct pinctrl_gpio_range lin = {};
	lin.name = "dbgl";
	lin.id = 4;
	lin.base = 20;
	lin.pin_base = 7;
	lin.npins = 3;
	pinctrl_add_gpio_range(f->pctldev, &r);
	pinctrl_add_gpio_range(f->pctldev, &lin);
	static unsigned long words[] = { pinconf_to_config_packed(PIN_CONFIG_DRIVE_STRENGTH, 8) };
	// The missing group shows differently by file: the map reads "group (default)", while the
	// handle already names uart_grp, the group that was chosen.
	static const struct pinctrl_map maps[] = {
		PIN_MAP_MUX_GROUP("dbg-dev", "default", "dbg-pctl", nullptr, "uart"),
		PIN_MAP_CONFIGS_PIN("dbg-dev", "default", "dbg-pctl", "A9", words),
	};
	KTEST_ASSERT(t, pinctrl_register_map(maps, 2, false) == 0);
	Consumer *c = new_consumer("dbg-dev");
	KTEST_ASSERT(t, c);
	struct pinctrl *p = pinctrl_get(&c->dev);
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_ASSERT(t, pinctrl_select_state(p, pinctrl_lookup_state(p, "default")) == 0);
	// GPIO 11 is pin 5, so "pinmux-pins" must show "dbgr:11" there.
	KTEST_ASSERT(t, pinctrl_request_gpio(11) == 0);

	struct File {
		const char *path;
		const char *want;
		bool whole; /* else: contained */
	};
	// The global files can hold entries of other controllers, devices and maps, so just a part of
	// them is compared. Configuration words read as argument then parameter: drive strength 8 is
	// 00080009.
	static const File files[] = {
		{ "pinctrl/dbg-pctl/pins",
		  "registered pins: 8\npin 0 (A0) fake0\npin 1 (A1) fake1\npin 2 (A2) fake2\npin 3 (A3) fake3\n"
		  "pin 5 (A5) fake5\npin 7 (A7) fake7\npin 9 (A9) fake9\npin 12 (PIN12) fake12\n",
		  true },
		{ "pinctrl/dbg-pctl/gpio-ranges",
		  "GPIO ranges handled:\n0: dbgr GPIOS [10 - 11] PINS {3, 5}\n4: dbgl GPIOS [20 - 22] PINS [7 - 9]\n", true },
		{ "pinctrl/dbg-pctl/pingroups",
		  "registered pin groups:\ngroup: uart_grp\npin 0 (A0)\npin 1 (A1)\n\ngroup: i2c_grp\npin 2 (A2)\npin 3 (A3)\n\n",
		  false },
		{ "pinctrl/dbg-pctl/pinmux-functions",
		  "function: uart, groups = [ uart_grp ]\nfunction: i2c, groups = [ i2c_grp spi_grp ]\n"
		  "function: spi, groups = [ spi_grp ]\nfunction: nogroups, groups = [ ]\n"
		  "function broken: COULD NOT GET GROUPS\nfunction: wide, groups = [ wide_grp ]\n",
		  true },
		{ "pinctrl/dbg-pctl/pinmux-pins",
		  "Pinmux settings per pin\nFormat: pin (name): mux_owner gpio_owner hog?\n"
		  "pin 0 (A0): dbg-dev (GPIO UNCLAIMED) function uart group uart_grp\n"
		  "pin 1 (A1): dbg-dev (GPIO UNCLAIMED) function uart group uart_grp\n"
		  "pin 2 (A2): (MUX UNCLAIMED) (GPIO UNCLAIMED)\n"
		  "pin 3 (A3): (MUX UNCLAIMED) (GPIO UNCLAIMED)\n"
		  "pin 5 (A5): (MUX UNCLAIMED) dbgr:11\n",
		  false },
		{ "pinctrl/dbg-pctl/pinconf-pins",
		  "Pin config settings per pin\nFormat: pin (name): configs\npin 0 (A0): \npin 1 (A1): \n", false },
		{ "pinctrl/dbg-pctl/pinconf-pins", "pin 9 (A9): output drive strength (8 mA)\n", false },
		{ "pinctrl/dbg-pctl/pinconf-groups",
		  "Pin config settings per pin group\nFormat: group (name): configs\n0 (uart_grp): \n", false },
		{ "pinctrl/pinctrl-devices", "dbg yes yes\n", false },
		{ "pinctrl/pinctrl-devices", "name [pinmux] [pinconf]\n", false },
		{ "pinctrl/pinctrl-maps",
		  "device dbg-dev\nstate default\ntype MUX_GROUP (2)\ncontrolling device dbg-pctl\n"
		  "group (default)\nfunction uart\n\n"
		  "device dbg-dev\nstate default\ntype CONFIGS_PIN (3)\ncontrolling device dbg-pctl\n"
		  "pin A9\nconfig 00080009\n\n",
		  false },
		{ "pinctrl/pinctrl-handles",
		  "device: dbg-dev current state: default\n  state: default\n"
		  "    type: MUX_GROUP controller dbg group: uart_grp (0) function: uart (0)\n"
		  "    type: CONFIGS_PIN controller dbg pin A9 (9)config 00080009\n",
		  false },
	};
	static char text[4096];
	for (const File &k : files) {
		long n = ktest_debugfs::read_all(k.path, text, sizeof(text));
		KTEST_CASE_EQ(t, k.path, n > 0, true);
		bool ok = k.whole ? !strcmp(text, k.want) : strstr(text, k.want) != nullptr;
		KTEST_CASE_EQ(t, k.path, ok, true);
		if (!ok)
			pr_info("pinctrl: %s reads \"%s\"\n", k.path, text);
	}

	/* The configuration-only case of "pinctrl-devices". */
	int err;
	// Without pinmux operations the controller must get no multiplexing files and a "no" in the
	// global list, while its configuration files are there.
	FakePctl *conf_only = new_pctl_varied("confonly", "confonly-pctl", &err, [](FakePctl *g) { g->desc.pmxops = nullptr; });
	KTEST_ASSERT(t, conf_only);
	KTEST_EXPECT(t, ktest_debugfs::read_all("pinctrl/pinctrl-devices", text, sizeof(text)) > 0);
	KTEST_EXPECT(t, strstr(text, "confonly no yes\n") != nullptr);
	KTEST_EXPECT(t, !ktest_debugfs::exists("pinctrl/confonly-pctl/pinmux-pins"));
	KTEST_EXPECT(t, ktest_debugfs::exists("pinctrl/confonly-pctl/pinconf-config"));
	del_pctl(conf_only);
	KTEST_EXPECT(t, !ktest_debugfs::exists("pinctrl/confonly-pctl"));

	// Must come before the ranges are removed, because the GPIO is translated to its pin through
	// them.
	pinctrl_free_gpio(11);
	pinctrl_put(p);
	pinctrl_unregister_map(maps);
	pinctrl_remove_gpio_range(f->pctldev, &r);
	pinctrl_remove_gpio_range(f->pctldev, &lin);
	del_consumer(c);
	del_pctl(f);
}

// Returns the number of bytes taken or a negative error, from the open as well as from the write.
ssize_t write_config(const char *cmd, size_t len)
{
	struct file *file = ktest_debugfs::open("pinctrl/cmd-pctl/pinconf-config", O_RDWR);
	ssize_t ret;

	if (IS_ERR(file))
		return PTR_ERR(file);
	{
		// The write operation expects a user pointer while cmd is in kernel memory; the guard
		// covers just this call and ends before the file is closed.
		ktest_user::KernelAccess ka;
		ret = file->f_op->write(file, cmd, len, &file->f_pos);
	}
	filp_close(file, nullptr);
	return ret;
}

/* "pinconf-config": commands that edit a registered map's words in place. */
void pinconf_config_commands(struct ktest *t)
{
	FakePctl *f = new_pctl("cmd", "cmd-pctl");
	KTEST_ASSERT(t, f);
	// Two words on one pin show that a command replaces the argument of each of them: value 5
	// gives 00050009 and 00050011.
	static unsigned long words[] = { pinconf_to_config_packed(PIN_CONFIG_DRIVE_STRENGTH, 8),
					 pinconf_to_config_packed(PIN_CONFIG_SLEW_RATE, 1) };
	static unsigned long gwords[] = { pinconf_to_config_packed(PIN_CONFIG_INPUT_DEBOUNCE, 100) };
	static const struct pinctrl_map maps[] = {
		PIN_MAP_CONFIGS_PIN("cmd-dev", "default", "cmd-pctl", "A3", words),
		PIN_MAP_CONFIGS_GROUP("cmd-dev", "default", "cmd-pctl", "i2c_grp", gwords),
	};
	// Registered without a copy, so the commands edit the two arrays above.
	KTEST_ASSERT(t, pinctrl_register_map(maps, 2, false) == 0);

	static char text[1024];
	// A marker, not a length: the accepted commands are far longer than one byte, so it cannot be
	// mistaken for a real result.
	constexpr ssize_t ALL = 1; /* the whole length written */
	struct Case {
		const char *cmd;
		ssize_t ret;
		const char *read; /* contained in what the file reads afterwards */
	};
	// One byte more than is filled; the static array is zeroed, so the text stays terminated.
	static char longcmd[201];
	memset(longcmd, 'x', 200);
	// Exactly the 39 characters up to the last space, without the terminator, so the x's follow
	// directly. The value 7 must be taken and the rest of the 200 bytes accepted.
	memcpy(longcmd, "modify config_pin cmd-dev default A3 7 ", 39);
	// The rows depend on their order, because the file shows what was last searched. A 15-letter
	// device name is refused before it is stored, so the file still names nobody-dev; a 14-letter
	// one is stored. An incomplete command can also leave its device name behind, as with zz-dev.
	static const Case cases[] = {
		{ "modify config_pin cmd-dev default A3 5", ALL, "Dev cmd-dev has config of A3 in state default:\n"
								"config 00050009\nconfig 00050011\n" },
		{ "modify config_group cmd-dev default i2c_grp 42", ALL, "config 002a000a\n" },
		{ "modify config_pin", -EINVAL, nullptr },
		{ "change config_pin cmd-dev default A3 5", -EINVAL, nullptr },
		{ "modify config_pin zz-dev default", -EINVAL, "Searched dev:zz-dev\n" },
		{ "modify config_pin nobody-dev default A3 5", -EINVAL,
		  "No config found for dev/state/pin, expected:\nSearched dev:nobody-dev\nSearched state:default\n"
		  "Searched pin:A3\nUse: modify config_pin <devname> <state> <pinname> <value>\n" },
		{ "modify config_pin abcdefghijklmno default A3 5", -EINVAL, "Searched dev:nobody-dev\n" },
		{ "modify config_pin abcdefghijklmn default A3 5", -EINVAL, "Searched dev:abcdefghijklmn\n" },
		{ longcmd, 200, "config 00070009\n" },
	};
	for (const Case &k : cases) {
		size_t len = strlen(k.cmd);
		ssize_t ret = write_config(k.cmd, len);
		KTEST_CASE_EQ(t, k.cmd, ret, k.ret == ALL ? (ssize_t)len : k.ret);
		// Rows without a text check the return value alone.
		if (!k.read)
			continue;
		KTEST_CASE_EQ(t, k.cmd, ktest_debugfs::read_all("pinctrl/cmd-pctl/pinconf-config", text, sizeof(text)) > 0,
			      true);
		KTEST_CASE_EQ(t, k.cmd, strstr(text, k.read) != nullptr, true);
		if (!strstr(text, k.read))
			pr_info("pinctrl: pinconf-config reads \"%s\"\n", text);
	}
	/* The words belong to the registered table. */
	KTEST_EXPECT_EQ(t, pinconf_to_config_argument(words[1]), 7U);
	// 42 is the 002a in the text expected above.
	KTEST_EXPECT_EQ(t, pinconf_to_config_argument(gwords[0]), 42U);
	pinctrl_unregister_map(maps);
	del_pctl(f);
}

void map_building_helpers(struct ktest *t)
{
	FakePctl *f = new_pctl("util", "util-pctl");
	KTEST_ASSERT(t, f);
	struct pinctrl_map *map = nullptr;
	unsigned reserved = 0, num = 0;
	// The last argument is the number of additional entries wanted; starting from a null map, it
	// allocates room for two.
	KTEST_ASSERT(t, pinctrl_utils_reserve_map(f->pctldev, &map, &reserved, &num, 2) == 0);
	KTEST_EXPECT_EQ(t, reserved, 2U);
	// Each helper that adds an entry fills the next reserved one and raises num, so room has to be
	// reserved first.
	KTEST_EXPECT_EQ(t, pinctrl_utils_add_map_mux(f->pctldev, &map, &reserved, &num, "uart_grp", "uart"), 0);
	unsigned long *configs = nullptr;
	unsigned nconfigs = 0;
	// Grows the array by one word per call and updates both pointer and count, so the pointer must
	// not be kept across calls.
	KTEST_EXPECT_EQ(t, pinctrl_utils_add_config(f->pctldev, &configs, &nconfigs, 11), 0);
	KTEST_EXPECT_EQ(t, pinctrl_utils_add_config(f->pctldev, &configs, &nconfigs, 22), 0);
	KTEST_EXPECT_EQ(t, nconfigs, 2U);
	KTEST_EXPECT_EQ(t, pinctrl_utils_add_map_configs(f->pctldev, &map, &reserved, &num, "A1", configs, nconfigs,
							  PIN_MAP_TYPE_CONFIGS_PIN),
			0);
	KTEST_EXPECT_EQ(t, num, 2U);
	/* The entry holds its own copy of the words. */
	configs[1] = 99;
	KTEST_EXPECT_EQ(t, map[1].data.configs.configs[1], 22UL);
	/* Enough room already: nothing changes; more asked: exactly that many. */
	KTEST_EXPECT_EQ(t, pinctrl_utils_reserve_map(f->pctldev, &map, &reserved, &num, 0), 0);
	KTEST_EXPECT_EQ(t, reserved, 2U);
	// Two entries are in use and two reserved, so three more make five.
	KTEST_EXPECT_EQ(t, pinctrl_utils_reserve_map(f->pctldev, &map, &reserved, &num, 3), 0);
	KTEST_EXPECT_EQ(t, reserved, 5U);
	// The entries already filled survive the growth.
	KTEST_EXPECT_STREQ(t, map[0].data.mux.function, "uart");
	// Entries that were reserved but not filled are zero, which is the invalid type.
	KTEST_EXPECT_EQ(t, map[4].type, PIN_MAP_TYPE_INVALID);
	// This array stays with the caller, because the map entry took its own copy.
	kfree(configs);
	pinctrl_utils_free_map(f->pctldev, map, num);
	del_pctl(f);
}

/* Sleeps until cond holds; false after about two seconds. */
template <typename Cond> bool sleep_until(Cond cond)
{
	// 200 rounds of 10 ms. The condition is evaluated many times, so it must have no side effects.
	for (int i = 0; i < 200; i++) {
		if (cond())
			return true;
		msleep(10);
	}
	// One last look, for a condition that became true during the final sleep.
	return cond();
}

// Compares addresses without following p, so it can be asked about a handle that may already be
// freed.
bool handle_listed(const struct pinctrl *p)
{
	const struct pinctrl *q;
	MutexGuard guard(pinctrl_list_mutex);
	list_for_each_entry(q, &pinctrl_list, node)
		if (q == p)
			return true;
	return false;
}

/* The last put of a handle and a get for its device, racing for the list mutex. */
struct PutRace {
	struct pinctrl *p;
	struct device *dev;
	struct pinctrl *got;
	// Written by the threads and polled by the test, through set_done() and is_done().
	bool put_done, get_done;
};
PutRace put_race;

int put_racer(void *)
{
	pinctrl_put(put_race.p);
	ktest_threads::set_done(put_race.put_done);
	// The thread must not exit on its own: the test still holds its task pointer and calls
	// kthread_stop() on it.
	return ktest_threads::park_until_stopped();
}

int get_racer(void *)
{
	put_race.got = pinctrl_get(put_race.dev);
	ktest_threads::set_done(put_race.get_done);
	return ktest_threads::park_until_stopped();
}

// Returns a thread that has not run yet, so the caller decides when it starts. CPU and policy are
// set before the first wake-up.
struct task_struct *fifo_thread(int (*fn)(void *), const char *name, int prio)
{
	struct task_struct *k = kthread_create(fn, nullptr, "%s", name);
	struct sched_param param = { .sched_priority = prio };

	if (IS_ERR(k))
		return nullptr;
	ktest_threads::OnBootCpu::pin(k);
	// Equal priorities make two waiters queue in the order of arrival, which the race tests rely
	// on.
	sched_setscheduler_nocheck(k, SCHED_FIFO, &param);
	return k;
}

/*
 * Two threads of one real-time priority wait for the list mutex, the last
 * put first. When the put lets the mutex go between dropping the count and
 * freeing, the get (the top waiter then) takes the dying handle.
 */
void last_put_races_a_get(struct ktest *t)
{
	ktest_threads::OnBootCpu on_boot_cpu;
	Consumer *c = new_consumer("race-dev");
	KTEST_ASSERT(t, c);
	put_race = {};
	put_race.dev = &c->dev;
	// The only reference, so the putter's put is the last one.
	put_race.p = pinctrl_get(&c->dev);
	KTEST_ASSERT(t, !IS_ERR(put_race.p));
	struct task_struct *putter = fifo_thread(put_racer, "pinctrl_put", 10);
	struct task_struct *getter = fifo_thread(get_racer, "pinctrl_get", 10);
	KTEST_ASSERT(t, putter && getter);

	// Holding the mutex makes both threads queue up behind it, which turns the race into a fixed
	// order.
	mutex_lock(&pinctrl_list_mutex);
	wake_up_process(putter);
	// The getter is woken only when the putter is already waiting; otherwise their places in the
	// queue would be left to chance.
	KTEST_EXPECT(t, sleep_until([&] { return ktest_threads::is_asleep(putter); }));
	wake_up_process(getter);
	KTEST_EXPECT(t, sleep_until([&] { return ktest_threads::is_asleep(getter); }));
	mutex_unlock(&pinctrl_list_mutex);
	KTEST_EXPECT(t, sleep_until([&] {
		return ktest_threads::is_done(put_race.put_done) && ktest_threads::is_done(put_race.get_done);
	}));

	/* The get's handle is a live one: listed, with its one reference. */
	struct pinctrl *got = put_race.got;
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(got));
	// Looked up before anything is read through the pointer: a handle that is not listed may be
	// freed memory, so the count and the put below depend on this result.
	bool live = handle_listed(got);
	KTEST_EXPECT(t, live);
	if (live) {
		KTEST_EXPECT_EQ(t, got->users, 1);
		pinctrl_put(got);
	}
	// Both threads are parked by now and hold no lock.
	kthread_stop(putter);
	kthread_stop(getter);
	del_consumer(c);
}

/* A GPIO request and the removal of the GPIO's range, both waiting for the controller mutex. */
struct RangeRace {
	struct pinctrl_dev *pctldev;
	struct pinctrl_gpio_range *range;
	int ret;
	bool requested, removed;
};
RangeRace range_race;

int range_requester(void *)
{
	// Passes just the GPIO number; the core has to find the range by itself, which is the step
	// that meets the removal.
	range_race.ret = pinctrl_request_gpio(range_race.range->base);
	ktest_threads::set_done(range_race.requested);
	return ktest_threads::park_until_stopped();
}

/* Removes the range, then changes it as its owner may once it is off the controller. */
int range_remover(void *)
{
	pinctrl_remove_gpio_range(range_race.pctldev, range_race.range);
	// A claim that reads the range too late would be recorded as "gone:470" and not "rr:470",
	// which makes the late use visible.
	range_race.range->name = "gone";
	ktest_threads::set_done(range_race.removed);
	return ktest_threads::park_until_stopped();
}

/*
 * A request and a range removal of one real-time priority wait for the
 * controller mutex, the request first. It finds the range; when it lets the
 * mutex go before claiming the pin, the removal (the top waiter then) takes
 * the range away and the claim goes through the removed record.
 */
void gpio_request_races_range_removal(struct ktest *t)
{
	ktest_threads::OnBootCpu on_boot_cpu;
	FakePctl *f = new_pctl("rr", "rr-pctl");
	KTEST_ASSERT(t, f);
	static const unsigned seven[] = { 7 };
	struct pinctrl_gpio_range r = {};
	r.name = "rr";
	r.base = 470;
	r.pins = seven;
	r.npins = 1;
	pinctrl_add_gpio_range(f->pctldev, &r);
	range_race = {};
	range_race.pctldev = f->pctldev;
	range_race.range = &r;
	struct task_struct *requester = fifo_thread(range_requester, "pinctrl_req", 10);
	struct task_struct *remover = fifo_thread(range_remover, "pinctrl_rm", 10);
	KTEST_ASSERT(t, requester && remover);

	// Both the lookup of the range and its removal need this mutex, so the two threads line up
	// behind it.
	mutex_lock(&f->pctldev->mutex);
	wake_up_process(requester);
	// Fixes the order in the queue: the request first, the removal second.
	KTEST_EXPECT(t, sleep_until([&] { return ktest_threads::is_asleep(requester); }));
	wake_up_process(remover);
	KTEST_EXPECT(t, sleep_until([&] { return ktest_threads::is_asleep(remover); }));
	mutex_unlock(&f->pctldev->mutex);
	KTEST_EXPECT(t, sleep_until([&] {
		return ktest_threads::is_done(range_race.requested) && ktest_threads::is_done(range_race.removed);
	}));

	/* The claim was made while the range was still there, and named after it. */
	KTEST_EXPECT_EQ(t, range_race.ret, 0);
	KTEST_EXPECT_STREQ(t, pin_of(f, 7)->gpio_owner ?: "", "rr:470");
	// The removal did take place; it merely had to wait until the claim was complete.
	KTEST_EXPECT(t, list_empty(&f->pctldev->gpio_ranges));
	kthread_stop(requester);
	kthread_stop(remover);
	// The remover changed the name and unlinked the range. It is put back because freeing GPIO 470
	// needs a range to find pin 7.
	r.name = "rr";
	pinctrl_add_gpio_range(f->pctldev, &r);
	pinctrl_free_gpio(470);
	KTEST_EXPECT(t, pin_of(f, 7)->gpio_owner == nullptr);
	pinctrl_remove_gpio_range(f->pctldev, &r);
	del_pctl(f);
}

/* A "pinmux-pins" reader held inside its read while the owner of the pins it shows lets them go. */
struct MuxReader {
	// Makes the hook stop one caller once; set by the test after all set-up calls.
	bool armed;
	// The reader signals inside from within the file's read; the test signals go to let it
	// continue.
	struct completion inside, go;
	struct pinctrl *p;
	bool read_done, put_done;
};
MuxReader mux_reader;

// Replaces the function name operation, which the core calls while it prints a pin's setting, so
// the test can stop a reader at that very point.
const char *held_function_name(struct pinctrl_dev *pctldev, unsigned selector)
{
	if (READ_ONCE(mux_reader.armed)) {
		// Cleared before waiting, so later name lookups, by the same read or another caller, pass
		// straight through.
		WRITE_ONCE(mux_reader.armed, false);
		complete(&mux_reader.inside);
		wait_for_completion(&mux_reader.go);
	}
	return f_function_name(pctldev, selector);
}

int mux_pins_reader(void *)
{
	// Static to keep 2 KB off the kernel stack; just one reader thread runs at a time.
	static char text[2048];
	ktest_debugfs::read_all("pinctrl/mr-pctl/pinmux-pins", text, sizeof(text));
	ktest_threads::set_done(mux_reader.read_done);
	return ktest_threads::park_until_stopped();
}

int mux_putter(void *)
{
	pinctrl_put(mux_reader.p);
	ktest_threads::set_done(mux_reader.put_done);
	return ktest_threads::park_until_stopped();
}

/*
 * The reader shows a pin's setting under the controller mutex; the last put
 * of the owning handle releases that setting and frees it, so it must wait
 * for the mutex too.
 */
void mux_release_waits_for_a_pins_reader(struct ktest *t)
{
	int err;
	// Registration itself asks for the function names, which passes because the hook is not armed
	// yet.
	FakePctl *f = new_pctl_varied("mr", "mr-pctl", &err,
				      [](FakePctl *g) { g->pmxops.get_function_name = held_function_name; });
	KTEST_ASSERT(t, f);
	static const struct pinctrl_map maps[] = {
		PIN_MAP_MUX_GROUP("mr-dev", "default", "mr-pctl", "uart_grp", "uart"),
	};
	KTEST_ASSERT(t, pinctrl_register_map(maps, 1, false) == 0);
	Consumer *c = new_consumer("mr-dev");
	KTEST_ASSERT(t, c);
	// Zeroed before the completions are initialized, as the assignment would wipe them.
	mux_reader = {};
	init_completion(&mux_reader.inside);
	init_completion(&mux_reader.go);
	mux_reader.p = pinctrl_get(&c->dev);
	KTEST_ASSERT(t, !IS_ERR(mux_reader.p));
	// Gives pins 0 and 1 a setting, without which the reader would not ask for a function name.
	KTEST_ASSERT(t, pinctrl_select_state(mux_reader.p, pinctrl_lookup_state(mux_reader.p, "default")) == 0);

	// Armed last, since getting the handle and selecting the state also go through the function
	// names and would block here with nobody to let them go.
	WRITE_ONCE(mux_reader.armed, true);
	struct task_struct *reader = kthread_run(mux_pins_reader, nullptr, "pinmux_reader");
	KTEST_ASSERT(t, !IS_ERR(reader));
	// From here on the reader is known to be in the middle of showing a pin.
	KTEST_ASSERT(t, wait_for_completion_timeout(&mux_reader.inside, msecs_to_jiffies(2000)));
	struct task_struct *putter = kthread_run(mux_putter, nullptr, "pinmux_putter");
	KTEST_ASSERT(t, !IS_ERR(putter));
	// Also ends when the put has finished, so a put that did not wait is caught by the check below
	// without using up the two seconds.
	KTEST_EXPECT(t, sleep_until([&] {
		return ktest_threads::is_asleep(putter) || ktest_threads::is_done(mux_reader.put_done);
	}));
	// Gives a put that is not really blocked the time to finish and be noticed.
	msleep(50);
	/* Pin 0, being shown, keeps its owner and setting until the read is over. */
	KTEST_EXPECT(t, !ktest_threads::is_done(mux_reader.put_done));
	KTEST_EXPECT(t, pin_of(f, 0)->mux_setting != nullptr);
	// Has to come before the final checks in any case: the reader, and the putter behind it, wait
	// for this.
	complete(&mux_reader.go);
	KTEST_EXPECT(t, sleep_until([&] {
		return ktest_threads::is_done(mux_reader.read_done) && ktest_threads::is_done(mux_reader.put_done);
	}));
	KTEST_EXPECT_EQ(t, pin_of(f, 0)->mux_usecount, 0U);
	KTEST_EXPECT(t, pin_of(f, 1)->mux_owner == nullptr);
	kthread_stop(reader);
	kthread_stop(putter);
	pinctrl_unregister_map(maps);
	del_consumer(c);
	del_pctl(f);
}

/* A "pinconf-groups" reader held inside its read until the controller's unregistration has begun. */
struct ReaderHold {
	// One-shot switch for held_group_name, as in the multiplexing test.
	bool armed;
	struct completion inside, go;
	bool read_done, unregistered;
	struct pinctrl_dev *pctldev;
};
ReaderHold reader_hold;

// The group dump asks for the name before it takes the controller mutex, so a reader stopped here
// is inside the read but does not hold that mutex.
const char *held_group_name(struct pinctrl_dev *pctldev, unsigned selector)
{
	if (READ_ONCE(reader_hold.armed)) {
		WRITE_ONCE(reader_hold.armed, false);
		complete(&reader_hold.inside);
		wait_for_completion(&reader_hold.go);
	}
	return f_group_name(pctldev, selector);
}

int held_reader(void *)
{
	static char text[2048];
	ktest_debugfs::read_all("pinctrl/held-pctl/pinconf-groups", text, sizeof(text));
	ktest_threads::set_done(reader_hold.read_done);
	return ktest_threads::park_until_stopped();
}

int unregisterer(void *)
{
	pinctrl_unregister(reader_hold.pctldev);
	ktest_threads::set_done(reader_hold.unregistered);
	return ktest_threads::park_until_stopped();
}

/*
 * The group dump takes the controller mutex in the middle of a read, and
 * the removal of the controller's files waits for reads in progress: the
 * unregistration must not hold the mutex while it removes them.
 */
void unregister_waits_for_a_reader(struct ktest *t)
{
	int err;
	FakePctl *f = new_pctl_varied("held", "held-pctl", &err,
				      [](FakePctl *g) { g->pctlops.get_group_name = held_group_name; });
	KTEST_ASSERT(t, f);
	// Clears the result of an earlier run; the completions are set up afterwards.
	reader_hold = {};
	init_completion(&reader_hold.inside);
	init_completion(&reader_hold.go);
	reader_hold.pctldev = f->pctldev;
	// Armed after the registration, so the hook stops the reader's name lookup and none made
	// before it.
	WRITE_ONCE(reader_hold.armed, true);
	struct task_struct *reader = kthread_run(held_reader, nullptr, "pinctrl_reader");
	KTEST_ASSERT(t, !IS_ERR(reader));
	// The unregistration must start while the read is in progress, so the reader's arrival is
	// awaited first.
	KTEST_ASSERT(t, wait_for_completion_timeout(&reader_hold.inside, msecs_to_jiffies(2000)));
	struct task_struct *unreg = kthread_run(unregisterer, nullptr, "pinctrl_unreg");
	KTEST_ASSERT(t, !IS_ERR(unreg));
	/* It waits for the reader to leave its read. */
	KTEST_EXPECT(t, sleep_until([&] { return ktest_threads::is_asleep(unreg); }));
	// Extra time in which an unregistration that did not wait for the reader would finish and set
	// its flag.
	msleep(50);
	KTEST_EXPECT(t, !ktest_threads::is_done(reader_hold.unregistered));
	// The reader now goes on to take the controller mutex, which succeeds only if the waiting
	// unregistration does not hold it.
	complete(&reader_hold.go);
	bool finished = sleep_until([&] {
		return ktest_threads::is_done(reader_hold.read_done) && ktest_threads::is_done(reader_hold.unregistered);
	});
	KTEST_EXPECT(t, finished);
	// kthread_stop() waits for a thread to exit, so cleaning up after stuck threads would hang the
	// test as well.
	if (!finished)
		return; /* both threads are stuck for good */
	KTEST_EXPECT(t, !ktest_debugfs::exists("pinctrl/held-pctl"));
	kthread_stop(reader);
	kthread_stop(unreg);
	// Only the device reference is left to drop; del_pctl() would unregister the controller a
	// second time.
	put_device(&f->dev);
}

} // namespace

// A new case has to be added here as well. The cases share global lists and GPIO numbers, 470
// being used by two of them, so each must take its maps, ranges and chips away again.
KTEST_SUITE(pinctrl, KTEST_CASE(registration_checks), KTEST_CASE(gpio_ranges), KTEST_CASE(gpio_chips_claim_pins),
	    KTEST_CASE(ranges_outlive_their_controller),
	    KTEST_CASE(map_registration_checks), KTEST_CASE(mux_ownership), KTEST_CASE(handles_from_maps),
	    KTEST_CASE(failed_selection_rolls_back), KTEST_CASE(configuration_words), KTEST_CASE(generic_dump),
	    KTEST_CASE(hogs), KTEST_CASE(device_core_states), KTEST_CASE(debugfs_files),
	    KTEST_CASE(pinconf_config_commands), KTEST_CASE(map_building_helpers), KTEST_CASE(last_put_races_a_get),
	    KTEST_CASE(gpio_request_races_range_removal), KTEST_CASE(mux_release_waits_for_a_pins_reader),
	    KTEST_CASE(unregister_waits_for_a_reader));
