/*
 * The GPIO core on fake chips whose lines are a table of levels and
 * directions: the number space, requests, raw and logical values, the
 * emulated open-drain and open-source lines, arrays split by chip, a chip
 * removed under its holders (and under the debugfs listing), chips lacking
 * operations or wider than the number space, the chip's own lines, releases
 * that overlap, the number-based requests and the debugfs listing.
 */
#include <varno/gpio.h>
#include <varno/gpio/driver.h>
#include <varno/gpio/machine.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/seq_file.h>
#include "../../drivers/gpio/gpiolib.h"
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/kdev_t.h>
#include "ktest_debugfs.h"
#include <varno/trace_events_gpio.h>
#include "ktest_uprog.h"
#include "ktest_sysfs_files.h"
#include "ktest_threads.h"

namespace {

struct FakeGpio {
	struct gpio_chip chip;
	int level[64];
	bool out[64];
	int outputs_set, inputs_set, sets, multiples;
	bool single_ended_ok;
	int last_mode;
};

FakeGpio *fake_of(struct gpio_chip *c)
{
	return container_of(c, FakeGpio, chip);
}

int f_get_direction(struct gpio_chip *c, unsigned off)
{
	/* Registration asks every line; a wide chip's lines past the table are inputs. */
	FakeGpio *f = fake_of(c);
	return off < ARRAY_SIZE(f->out) && f->out[off] ? 0 : 1;
}

int f_input(struct gpio_chip *c, unsigned off)
{
	fake_of(c)->out[off] = false;
	fake_of(c)->inputs_set++;
	return 0;
}

int f_output(struct gpio_chip *c, unsigned off, int value)
{
	FakeGpio *f = fake_of(c);
	f->out[off] = true;
	f->level[off] = value;
	f->outputs_set++;
	return 0;
}

int f_get(struct gpio_chip *c, unsigned off)
{
	return fake_of(c)->level[off] ? 7 : 0; /* any positive value is high */
}

void f_set(struct gpio_chip *c, unsigned off, int value)
{
	fake_of(c)->level[off] = value;
	fake_of(c)->sets++;
}

void f_set_multiple(struct gpio_chip *c, unsigned long *mask, unsigned long *bits)
{
	FakeGpio *f = fake_of(c);
	f->multiples++;
	for (unsigned i = 0; i < c->ngpio; i++)
		if (test_bit(i, mask))
			f->level[i] = test_bit(i, bits);
}

int f_single_ended(struct gpio_chip *c, unsigned, enum single_ended_mode mode)
{
	FakeGpio *f = fake_of(c);
	f->last_mode = mode;
	return f->single_ended_ok || mode == LINE_MODE_PUSH_PULL ? 0 : -ENOTSUPP;
}

int f_to_irq(struct gpio_chip *, unsigned)
{
	return 0;
}

/* Enough names for the largest named chip below. */
const char *const NAMES[8] = { "alpha", nullptr, "gamma", nullptr };

FakeGpio *new_chip(const char *label, u16 ngpio, int base, bool multiple = false, bool names = false)
{
	auto *f = static_cast<FakeGpio *>(kzalloc(sizeof(FakeGpio), GFP_KERNEL));
	if (!f)
		return nullptr;
	f->chip.label = label;
	f->chip.base = base;
	f->chip.ngpio = ngpio;
	f->chip.get_direction = f_get_direction;
	f->chip.direction_input = f_input;
	f->chip.direction_output = f_output;
	f->chip.get = f_get;
	f->chip.set = f_set;
	f->chip.set_single_ended = f_single_ended;
	f->chip.to_irq = f_to_irq;
	if (multiple)
		f->chip.set_multiple = f_set_multiple;
	if (names)
		f->chip.names = NAMES;
	f->out[1] = true; /* line 1 starts as an output */
	if (gpiochip_add_data(&f->chip, f)) {
		kfree(f);
		return nullptr;
	}
	return f;
}

void del_chip(FakeGpio *f)
{
	gpiochip_remove(&f->chip);
	kfree(f);
}

int match_any(struct gpio_chip *, void *)
{
	return 1;
}

/* ---- the number space ---- */

void chips_share_the_number_space(struct ktest *t)
{
	KTEST_ASSERT(t, gpiochip_find(nullptr, match_any) == nullptr); /* this suite's chips alone */
	FakeGpio *a = new_chip("fake-a", 32, -1);
	FakeGpio *b = new_chip("fake-b", 16, -1);
	KTEST_ASSERT(t, a && b);
	/* Dynamic bases fill the space from the top down. */
	KTEST_EXPECT_EQ(t, a->chip.base, 480);
	KTEST_EXPECT_EQ(t, b->chip.base, 464);
	KTEST_EXPECT_EQ(t, gpiochip_get_data(&a->chip), a);
	KTEST_EXPECT_EQ(t, desc_to_gpio(gpio_to_desc(470)), 470);
	KTEST_EXPECT_EQ(t, gpiod_to_chip(gpio_to_desc(470)), &b->chip);
	KTEST_EXPECT_EQ(t, gpio_to_desc(100), nullptr);

	/* Fixed bases: an overlap is refused, an exact fit between two chips taken. */
	FakeGpio *low = new_chip("fake-low", 8, 100);
	KTEST_ASSERT(t, low);
	KTEST_EXPECT_EQ(t, new_chip("overlap", 8, 470), nullptr);
	FakeGpio *fit = new_chip("fake-fit", 356, 108);
	KTEST_ASSERT(t, fit);
	KTEST_EXPECT_EQ(t, gpiod_to_chip(gpio_to_desc(463)), &fit->chip);
	FakeGpio *high = new_chip("fake-high", 4, 600);
	KTEST_ASSERT(t, high);
	KTEST_EXPECT_EQ(t, gpiod_to_chip(gpio_to_desc(601)), &high->chip);
	KTEST_EXPECT_EQ(t, new_chip("empty", 0, -1), nullptr);
	/* No room left for 200 lines. */
	KTEST_EXPECT_EQ(t, new_chip("too-big", 200, -1), nullptr);
	del_chip(high);
	del_chip(fit);
	del_chip(low);
	del_chip(b);
	del_chip(a);
}

/* Dynamic bases next to fixed chips: a chip above the space does not push the window up. */
void dynamic_bases_beside_fixed_chips(struct ktest *t)
{
	static const struct {
		const char *what;
		int fixed_base[2];
		u16 fixed_ngpio[2];
		int want;
	} cases[] = {
		{ "one chip past 511", { 600, -1 }, { 4, 0 }, 480 },
		{ "a chip past 511 and one in the window", { 530, 490 }, { 16, 4 }, 458 },
		{ "a chip ending at 511", { 500, -1 }, { 12, 0 }, 468 },
	};
	for (const auto &c : cases) {
		FakeGpio *fixed[2] = {};
		for (int i = 0; i < 2; i++)
			if (c.fixed_base[i] >= 0) {
				fixed[i] = new_chip("fake-fixed", c.fixed_ngpio[i], c.fixed_base[i]);
				KTEST_CASE_EQ(t, c.what, fixed[i] != nullptr, true);
			}
		FakeGpio *dyn = new_chip("fake-dyn", 32, -1);
		KTEST_CASE_EQ(t, c.what, dyn != nullptr, true);
		if (dyn) {
			KTEST_CASE_EQ(t, c.what, dyn->chip.base, c.want);
			del_chip(dyn);
		}
		for (FakeGpio *f : fixed)
			if (f)
				del_chip(f);
	}
}

/* ---- requests and values ---- */

/* Level reads and writes and direction changes, as the trace probes see them. */
struct TraceSeen {
	char text[256];
	size_t len;
};

void seen_value(void *data, unsigned gpio, int get, int value)
{
	auto *s = static_cast<TraceSeen *>(data);
	s->len += (size_t)snprintf(s->text + s->len, sizeof(s->text) - s->len, "%u %s %d;", gpio, get ? "get" : "set",
				   value);
}

void seen_direction(void *data, unsigned gpio, int in, int err)
{
	auto *s = static_cast<TraceSeen *>(data);
	s->len += (size_t)snprintf(s->text + s->len, sizeof(s->text) - s->len, "%u %s (%d);", gpio, in ? "in" : "out",
				   err);
}

void lines_are_traced(struct ktest *t)
{
	FakeGpio *f = new_chip("fake-trace", 4, 140);
	KTEST_ASSERT(t, f);
	struct gpio_desc *d = gpio_to_desc(141);
	struct gpio_desc *od = gpio_to_desc(142);
	KTEST_ASSERT(t, gpiod_request(d, "traced") == 0 && gpiod_request(od, "drain") == 0);
	set_bit(DESC_OPEN_DRAIN, &od->flags);
	static TraceSeen seen;
	memset(&seen, 0, sizeof(seen));
	KTEST_ASSERT(t, register_trace_gpio_value(seen_value, &seen) == 0);
	KTEST_ASSERT(t, register_trace_gpio_direction(seen_direction, &seen) == 0);
	KTEST_EXPECT_EQ(t, gpiod_direction_output(d, 1), 0);
	gpiod_set_value_cansleep(d, 0);
	KTEST_EXPECT_EQ(t, gpiod_direction_input(d), 0);
	f->level[1] = 1;
	KTEST_EXPECT_EQ(t, gpiod_get_value_cansleep(d), 1);
	/* An emulated open-drain line: its levels are direction changes. */
	gpiod_set_value_cansleep(od, 0);
	gpiod_set_value_cansleep(od, 1);
	unregister_trace_gpio_direction(seen_direction, &seen);
	unregister_trace_gpio_value(seen_value, &seen);
	gpiod_set_value_cansleep(d, 1); /* not seen any more */
	KTEST_EXPECT_STREQ(t, seen.text,
			   "141 set 1;141 out (0);141 set 0;141 in (0);141 get 1;142 set 0;142 out (0);142 set 1;142 in (0);");
	gpiod_free(d);
	gpiod_free(od);
	del_chip(f);
}

void requests_and_values(struct ktest *t)
{
	FakeGpio *f = new_chip("fake-v", 8, -1, false, true);
	KTEST_ASSERT(t, f);
	struct gpio_desc *d0 = gpio_to_desc((unsigned)f->chip.base);
	struct gpio_desc *d1 = gpio_to_desc((unsigned)f->chip.base + 1);
	KTEST_EXPECT_EQ(t, gpiod_request(nullptr, "x"), 0);
	KTEST_ASSERT(t, gpiod_request(d0, nullptr) == 0);
	KTEST_EXPECT_STREQ(t, gpiochip_is_requested(&f->chip, 0), "?");
	KTEST_EXPECT_EQ(t, gpiod_request(d0, "again"), -EBUSY);
	KTEST_EXPECT_EQ(t, gpiochip_is_requested(&f->chip, 2), nullptr);
	KTEST_ASSERT(t, gpiod_request(d1, "out-line") == 0);
	/* The direction came from the chip. */
	KTEST_EXPECT_EQ(t, gpiod_get_direction(d1), 0);
	KTEST_EXPECT_EQ(t, gpiod_get_direction(d0), 1);

	/* Active low: logical values inverted, raw ones not. */
	set_bit(DESC_ACTIVE_LOW, &d0->flags);
	KTEST_EXPECT_EQ(t, gpiod_direction_output(d0, 1), 0);
	KTEST_EXPECT_EQ(t, f->level[0], 0);
	gpiod_set_value(d0, 5);
	KTEST_EXPECT_EQ(t, f->level[0], 0);
	KTEST_EXPECT_EQ(t, gpiod_get_value(d0), 1);
	KTEST_EXPECT_EQ(t, gpiod_get_raw_value(d0), 0);
	gpiod_set_raw_value_cansleep(d0, 9);
	KTEST_EXPECT_EQ(t, f->level[0], 1);
	KTEST_EXPECT_EQ(t, gpiod_get_value_cansleep(d0), 0);
	KTEST_EXPECT_EQ(t, gpiod_is_active_low(d0), 1);
	KTEST_EXPECT_EQ(t, gpiod_direction_input(d0), 0);
	KTEST_EXPECT(t, !test_bit(DESC_IS_OUT, &d0->flags));

	/* A line locked as an interrupt source is no output. */
	set_bit(DESC_USED_AS_IRQ, &d1->flags);
	KTEST_EXPECT_EQ(t, gpiod_direction_output(d1, 0), -EIO);
	clear_bit(DESC_USED_AS_IRQ, &d1->flags);

	KTEST_EXPECT_EQ(t, gpiod_to_irq(d1), -ENXIO);
	KTEST_EXPECT_EQ(t, gpiod_to_irq(nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, gpiod_set_debounce(d1, 10), -ENOTSUPP);
	f->chip.get = nullptr;
	KTEST_EXPECT_EQ(t, gpiod_get_raw_value(d1), -EIO);
	KTEST_EXPECT_EQ(t, gpiod_direction_input(d1), -EIO);
	f->chip.get = f_get;

	gpiod_put(d0);
	/* Freeing clears the line modes with the request. */
	KTEST_EXPECT(t, !test_bit(DESC_ACTIVE_LOW, &d0->flags));
	KTEST_EXPECT_EQ(t, gpiochip_is_requested(&f->chip, 0), nullptr);
	gpiod_put(d1);

	/* Names come from the chip. */
	KTEST_EXPECT_STREQ(t, d0->name, "alpha");
	KTEST_EXPECT_EQ(t, gpio_to_desc((unsigned)f->chip.base + 1)->name, nullptr);
	del_chip(f);
}

void single_ended_lines(struct ktest *t)
{
	FakeGpio *f = new_chip("fake-se", 4, -1);
	KTEST_ASSERT(t, f);
	struct gpio_desc *od = gpio_to_desc((unsigned)f->chip.base);
	struct gpio_desc *os = gpio_to_desc((unsigned)f->chip.base + 2);
	KTEST_ASSERT(t, gpiod_request(od, "od") == 0 && gpiod_request(os, "os") == 0);
	set_bit(DESC_OPEN_DRAIN, &od->flags);
	set_bit(DESC_OPEN_SOURCE, &os->flags);

	/* Emulated: an open-drain line is let go (an input) for high and driven for low. */
	static const struct {
		const char *what;
		int value;
		bool open_drain, out, level0;
	} cases[] = {
		{ "drain high", 1, true, false, false },
		{ "drain low", 0, true, true, false },
		{ "source low", 0, false, false, false },
		{ "source high", 1, false, true, true },
	};
	for (const auto &c : cases) {
		struct gpio_desc *d = c.open_drain ? od : os;
		unsigned off = c.open_drain ? 0 : 2;
		gpiod_set_value_cansleep(d, c.value);
		KTEST_CASE_EQ(t, c.what, f->out[off], c.out);
		KTEST_CASE_EQ(t, c.what, test_bit(DESC_IS_OUT, &d->flags), c.out);
		if (c.out)
			KTEST_CASE_EQ(t, c.what, f->level[off] != 0, c.level0);
	}
	KTEST_EXPECT_EQ(t, f->sets, 0);
	/* Asking for a high open-drain output makes an input. */
	int inputs = f->inputs_set;
	KTEST_EXPECT_EQ(t, gpiod_direction_output(od, 1), 0);
	KTEST_EXPECT_EQ(t, f->inputs_set, inputs + 1);
	KTEST_EXPECT(t, !f->out[0]);

	/* A chip that can drive the mode gets a real output for both levels. */
	f->single_ended_ok = true;
	KTEST_EXPECT_EQ(t, gpiod_direction_output(od, 1), 0);
	KTEST_EXPECT_EQ(t, f->last_mode, LINE_MODE_OPEN_DRAIN);
	KTEST_EXPECT(t, f->out[0]);
	KTEST_EXPECT_EQ(t, f->level[0], 1);
	gpiod_put(od);
	gpiod_put(os);
	del_chip(f);
}

/* Writes to a chip that lacks the operation they need fail softly instead of calling through NULL. */
void writes_to_chips_missing_operations(struct ktest *t)
{
	static const struct {
		const char *what;
		bool no_set, no_output, no_input;
		int mode_bit; /* DESC_OPEN_DRAIN, DESC_OPEN_SOURCE or -1 */
		int value;
		bool out_after;
	} cases[] = {
		{ "input-only chip, plain line", true, true, false, -1, 1, false },
		{ "input-only chip, open drain driven low", true, true, false, DESC_OPEN_DRAIN, 0, false },
		{ "input-only chip, open source driven high", true, true, false, DESC_OPEN_SOURCE, 1, false },
		{ "output-only chip, open drain let go", false, false, true, DESC_OPEN_DRAIN, 1, true },
		{ "output-only chip, open source let go", false, false, true, DESC_OPEN_SOURCE, 0, true },
	};
	for (const auto &c : cases) {
		FakeGpio *f = new_chip("fake-missing", 2, -1);
		KTEST_CASE_EQ(t, c.what, f != nullptr, true);
		if (!f)
			continue;
		struct gpio_desc *d = gpio_to_desc((unsigned)f->chip.base);
		KTEST_CASE_EQ(t, c.what, gpiod_request(d, "missing"), 0);
		if (c.out_after)
			KTEST_CASE_EQ(t, c.what, gpiod_direction_output(d, 0), 0);
		if (c.no_set)
			f->chip.set = nullptr;
		if (c.no_output)
			f->chip.direction_output = nullptr;
		if (c.no_input)
			f->chip.direction_input = nullptr;
		if (c.mode_bit >= 0)
			set_bit(c.mode_bit, &d->flags);
		gpiod_set_value_cansleep(d, c.value);
		int values[1] = { c.value };
		gpiod_set_array_value_cansleep(1, &d, values);
		KTEST_CASE_EQ(t, c.what, test_bit(DESC_IS_OUT, &d->flags), c.out_after);
		KTEST_CASE_EQ(t, c.what, f->out[0], c.out_after);
		gpiod_put(d);
		del_chip(f);
	}
}

void arrays_go_per_chip(struct ktest *t)
{
	FakeGpio *a = new_chip("fake-arr-a", 8, -1, true);
	FakeGpio *b = new_chip("fake-arr-b", 8, -1, false);
	KTEST_ASSERT(t, a && b);
	struct gpio_desc *descs[4] = { gpio_to_desc((unsigned)a->chip.base), gpio_to_desc((unsigned)a->chip.base + 3),
				       gpio_to_desc((unsigned)b->chip.base + 1), gpio_to_desc((unsigned)a->chip.base + 5) };
	set_bit(DESC_ACTIVE_LOW, &descs[1]->flags);
	int values[4] = { 1, 1, 1, 0 };
	gpiod_set_array_value_cansleep(4, descs, values);
	/* A A B A: chip A twice, in one call each; chip B line by line. */
	KTEST_EXPECT_EQ(t, a->multiples, 2);
	KTEST_EXPECT_EQ(t, b->sets, 1);
	KTEST_EXPECT_EQ(t, a->level[0], 1);
	KTEST_EXPECT_EQ(t, a->level[3], 0);
	KTEST_EXPECT_EQ(t, b->level[1], 1);
	KTEST_EXPECT_EQ(t, a->level[5], 0);
	gpiod_set_raw_array_value_cansleep(4, descs, values);
	KTEST_EXPECT_EQ(t, a->level[3], 1);
	gpiod_set_raw_array_value_cansleep(4, nullptr, values);
	clear_bit(DESC_ACTIVE_LOW, &descs[1]->flags);
	del_chip(b);
	del_chip(a);
}

/* A chip of more lines than the number space, its last line set through an array. */
struct WideGpio {
	struct gpio_chip chip;
	int sets;
	unsigned last_off;
	int last_value;
};

void wide_set(struct gpio_chip *c, unsigned off, int value)
{
	WideGpio *w = container_of(c, WideGpio, chip);
	w->sets++;
	w->last_off = off;
	w->last_value = value;
}

int wide_input(struct gpio_chip *, unsigned)
{
	return 0;
}

/* Arrays of lines whose chip is gone, or whose chip is wider than the stack maps. */
void arrays_of_odd_chips(struct ktest *t)
{
	/* A removed chip: the holder's array set does nothing (and does not crash). */
	FakeGpio *f = new_chip("fake-arr-gone", 4, 220);
	KTEST_ASSERT(t, f);
	struct gpio_desc *held[2] = { gpio_to_desc(220), gpio_to_desc(221) };
	KTEST_ASSERT(t, gpiod_request(held[0], "held") == 0 && gpiod_request(held[1], "held") == 0);
	gpiochip_remove(&f->chip);
	int values[2] = { 1, 1 };
	gpiod_set_array_value_cansleep(2, held, values);
	KTEST_EXPECT_EQ(t, f->sets + f->outputs_set + f->multiples, 0);
	gpiod_put(held[0]);
	gpiod_put(held[1]);
	kfree(f);

	/* 1000 lines at a fixed base past the space: line 900 is set, and only it. */
	auto *w = static_cast<WideGpio *>(kzalloc(sizeof(WideGpio), GFP_KERNEL));
	KTEST_ASSERT(t, w);
	w->chip.label = "fake-wide";
	w->chip.base = 2000;
	w->chip.ngpio = 1000;
	w->chip.direction_input = wide_input;
	w->chip.set = wide_set;
	KTEST_ASSERT(t, gpiochip_add_data(&w->chip, w) == 0);
	struct gpio_desc *d = gpio_to_desc(2900);
	KTEST_ASSERT(t, d && gpiod_request(d, "wide") == 0);
	int one = 1;
	gpiod_set_raw_array_value_cansleep(1, &d, &one);
	KTEST_EXPECT_EQ(t, w->sets, 1);
	KTEST_EXPECT_EQ(t, w->last_off, 900u);
	KTEST_EXPECT_EQ(t, w->last_value, 1);
	gpiod_put(d);
	gpiochip_remove(&w->chip);
	kfree(w);
}

void removal_under_holders(struct ktest *t)
{
	/* Line names in the driver's memory, freed with the driver after the removal. */
	auto *names = static_cast<char *>(kzalloc(4 * sizeof(char *) + 8, GFP_KERNEL));
	KTEST_ASSERT(t, names);
	const char **name_of = reinterpret_cast<const char **>(names);
	strscpy(names + 4 * sizeof(char *), "rm-one", 8);
	name_of[1] = names + 4 * sizeof(char *);
	FakeGpio *f = static_cast<FakeGpio *>(kzalloc(sizeof(FakeGpio), GFP_KERNEL));
	KTEST_ASSERT(t, f);
	f->chip = { .label = "fake-rm", .direction_input = f_input, .direction_output = f_output, .get = f_get,
		    .set = f_set, .base = 200, .ngpio = 4, .names = name_of };
	KTEST_ASSERT(t, gpiochip_add_data(&f->chip, f) == 0);
	struct gpio_desc *d = gpio_to_desc(201);
	KTEST_ASSERT(t, gpiod_request(d, "holder") == 0);
	KTEST_EXPECT_STREQ(t, d->name, "rm-one");
	gpiochip_remove(&f->chip);
	kfree(names);
	/* The device stays listed, but keeps no pointer into the driver's names. */
	KTEST_EXPECT_EQ(t, d->name, nullptr);
	/* The holder's operations do nothing now; the numbers stay taken. */
	KTEST_EXPECT_EQ(t, gpiod_direction_output(d, 1), 0);
	KTEST_EXPECT_EQ(t, gpiod_get_value_cansleep(d), 0);
	KTEST_EXPECT_EQ(t, f->outputs_set, 0);
	KTEST_EXPECT_EQ(t, gpiod_to_chip(d), nullptr);
	FakeGpio *over = new_chip("fake-over", 4, 200);
	KTEST_EXPECT_EQ(t, over, nullptr);
	gpiod_put(d);
	/* The last reference gone, the numbers are free again. */
	over = new_chip("fake-over", 4, 200);
	KTEST_EXPECT(t, over != nullptr);
	if (over)
		del_chip(over);
	kfree(f);
}

void lines_by_number(struct ktest *t)
{
	FakeGpio *f = new_chip("fake-legacy", 8, 300);
	KTEST_ASSERT(t, f);
	KTEST_EXPECT_EQ(t, gpio_request(150, "nobody"), -EPROBE_DEFER);
	KTEST_EXPECT_EQ(t, gpio_request_one(302, GPIOF_OUT_INIT_HIGH | GPIOF_ACTIVE_LOW, "hi"), 0);
	/* The initial level is raw: active low does not change it. */
	KTEST_EXPECT_EQ(t, f->level[2], 1);
	KTEST_EXPECT(t, f->out[2]);
	KTEST_EXPECT_EQ(t, gpio_get_value_cansleep(302), 1);
	KTEST_EXPECT_EQ(t, gpiod_get_value_cansleep(gpio_to_desc(302)), 0);
	gpio_free(302);

	/* An array stops at the first refusal and gives back what it took. */
	KTEST_ASSERT(t, gpio_request(305, "taken") == 0);
	static const struct gpio arr[] = { { 303, GPIOF_IN, "a" }, { 304, GPIOF_OUT_INIT_LOW, "b" },
					   { 305, GPIOF_IN, "c" } };
	KTEST_EXPECT_EQ(t, gpio_request_array(arr, 3), -EBUSY);
	KTEST_EXPECT_EQ(t, gpiochip_is_requested(&f->chip, 3), nullptr);
	KTEST_EXPECT_EQ(t, gpiochip_is_requested(&f->chip, 4), nullptr);
	gpio_free(305);
	KTEST_EXPECT_EQ(t, gpio_request_array(arr, 3), 0);
	KTEST_EXPECT(t, !f->out[3] && f->out[4]);
	gpio_free_array(arr, 3);
	KTEST_EXPECT_EQ(t, gpiochip_is_requested(&f->chip, 5), nullptr);
	del_chip(f);
}

void debugfs_listing(struct ktest *t)
{
	FakeGpio *f = new_chip("fake-dbg", 4, 400, false, true);
	KTEST_ASSERT(t, f);
	struct gpio_desc *d = gpio_to_desc(402);
	KTEST_ASSERT(t, gpiod_request(d, "listed") == 0);
	KTEST_EXPECT_EQ(t, gpiod_direction_output(d, 1), 0);
	static char text[2048];
	KTEST_ASSERT(t, ktest_debugfs::read_all("gpio", text, sizeof(text)) > 0);
	char want[128];
	snprintf(want, sizeof(want), "%s: GPIOs 400-403, fake-dbg:\n", dev_name(&f->chip.gpiodev->dev));
	KTEST_EXPECT(t, strstr(text, want) != nullptr);
	KTEST_EXPECT(t, strstr(text, " gpio-400 (alpha               )\n") != nullptr);
	KTEST_EXPECT(t, strstr(text, " gpio-402 (gamma               |listed              ) out hi    \n") != nullptr);
	/* An unnamed free line is not listed. */
	KTEST_EXPECT(t, strstr(text, "gpio-401") == nullptr);
	gpiod_put(d);
	del_chip(f);
}

/*
 * A chip whose operations stand in for a holder acting meanwhile: its free
 * frees the line once more, its direction read frees it and scribbles over
 * the label, as a second thread might while the core has the lock dropped.
 */
struct HookGpio {
	struct gpio_chip chip;
	int frees;
	struct gpio_desc *free_again;
	struct gpio_desc *free_on_direction;
	char label[24];
};

void hook_free(struct gpio_chip *c, unsigned)
{
	HookGpio *h = container_of(c, HookGpio, chip);
	h->frees++;
	struct gpio_desc *d = h->free_again;
	h->free_again = nullptr;
	gpiod_free(d);
}

int hook_get_direction(struct gpio_chip *c, unsigned)
{
	HookGpio *h = container_of(c, HookGpio, chip);
	struct gpio_desc *d = h->free_on_direction;
	h->free_on_direction = nullptr;
	if (d) {
		gpiod_free(d);
		strscpy(h->label, "POISONED", sizeof(h->label));
	}
	return 1;
}

int hook_input(struct gpio_chip *, unsigned)
{
	return 0;
}

int hook_get(struct gpio_chip *, unsigned)
{
	return 0;
}

/* A line freed twice at once is released once; the listing shows the label as it was when read. */
void frees_that_overlap(struct ktest *t)
{
	auto *h = static_cast<HookGpio *>(kzalloc(sizeof(HookGpio), GFP_KERNEL));
	KTEST_ASSERT(t, h);
	h->chip.label = "fake-hook";
	h->chip.base = 260;
	h->chip.ngpio = 2;
	h->chip.free = hook_free;
	h->chip.get_direction = hook_get_direction;
	h->chip.direction_input = hook_input;
	h->chip.get = hook_get;
	KTEST_ASSERT(t, gpiochip_add_data(&h->chip, h) == 0);
	struct kref *refs = &h->chip.gpiodev->dev.kobj.kref;
	unsigned int before = kref_read(refs);

	struct gpio_desc *d = gpio_to_desc(260);
	KTEST_ASSERT(t, gpiod_request(d, "twice") == 0);
	h->free_again = d;
	gpiod_free(d);
	KTEST_EXPECT_EQ(t, h->frees, 1);
	KTEST_EXPECT_EQ(t, kref_read(refs), before);
	KTEST_EXPECT_EQ(t, gpiochip_is_requested(&h->chip, 0), nullptr);

	strscpy(h->label, "listed-line", sizeof(h->label));
	KTEST_ASSERT(t, gpiod_request(d, h->label) == 0);
	h->free_on_direction = d;
	static char text[2048];
	KTEST_ASSERT(t, ktest_debugfs::read_all("gpio", text, sizeof(text)) > 0);
	KTEST_EXPECT(t, strstr(text, "|listed-line         ) in ") != nullptr);
	KTEST_EXPECT(t, strstr(text, "POISONED") == nullptr);
	KTEST_EXPECT_EQ(t, gpiochip_is_requested(&h->chip, 0), nullptr);
	KTEST_EXPECT_EQ(t, kref_read(refs), before);
	gpiochip_remove(&h->chip);
	kfree(h);
}

/* A chip that removes itself while the debugfs listing shows it, as an unbind might meanwhile. */
void remove_while_listed(struct seq_file *s, struct gpio_chip *c)
{
	seq_printf(s, " (going)\n");
	gpiochip_remove(c);
}

/* The listing goes on past a chip removed (and released) under it. */
void debugfs_listing_outlives_removal(struct ktest *t)
{
	auto *going = static_cast<FakeGpio *>(kzalloc(sizeof(FakeGpio), GFP_KERNEL));
	KTEST_ASSERT(t, going);
	going->chip = { .label = "fake-going", .direction_input = f_input, .get = f_get, .dbg_show = remove_while_listed,
			.base = 410, .ngpio = 2 };
	KTEST_ASSERT(t, gpiochip_add_data(&going->chip, going) == 0);
	FakeGpio *after = new_chip("fake-after", 2, 420);
	KTEST_ASSERT(t, after);
	static char text[2048];
	KTEST_ASSERT(t, ktest_debugfs::read_all("gpio", text, sizeof(text)) > 0);
	KTEST_EXPECT(t, strstr(text, "GPIOs 410-411, fake-going:\n (going)\n") != nullptr);
	KTEST_EXPECT(t, strstr(text, "GPIOs 420-421, fake-after:\n") != nullptr);
	/* The listing's hold is gone with it: the numbers are free again. */
	FakeGpio *again = new_chip("fake-again", 2, 410);
	KTEST_EXPECT(t, again != nullptr);
	if (again)
		del_chip(again);
	del_chip(after);
	kfree(going);
}

/* ---- the character device ---- */

/* Line 0 drives line 1, whose edges raise a software interrupt. */
struct Looped {
	FakeGpio f;
	int irq;
	unsigned int trigger; /* what the interrupt was last set to */
};
Looped *looped;

int looped_set_type(struct irq_data *, unsigned int type)
{
	looped->trigger = type;
	return 0;
}

void looped_noop(struct irq_data *) {}

constinit struct irq_chip looped_irq_chip = {
	.name = "gpio-test",
	.irq_mask = looped_noop,
	.irq_unmask = looped_noop,
	.irq_set_type = looped_set_type,
};

void looped_set(struct gpio_chip *c, unsigned off, int value)
{
	FakeGpio *f = fake_of(c);
	f->level[off] = value;
	if (off == 0 && f->level[1] != value) {
		f->level[1] = value;
		unsigned long flags;
		local_irq_save(flags);
		generic_handle_irq((unsigned int)looped->irq);
		local_irq_restore(flags);
	}
}

int looped_to_irq(struct gpio_chip *, unsigned off)
{
	return off == 1 ? looped->irq : 0;
}

void user_program_gpio_cdev(struct ktest *t)
{
	auto *l = static_cast<Looped *>(kzalloc(sizeof(Looped), GFP_KERNEL));
	KTEST_ASSERT(t, l);
	l->irq = irq_alloc_desc(0);
	KTEST_ASSERT(t, l->irq > 0);
	irq_set_chip_and_handler((unsigned int)l->irq, &looped_irq_chip, handle_simple_irq);
	looped = l;
	struct gpio_chip *c = &l->f.chip;
	c->label = "fake-cdev";
	c->base = -1;
	c->ngpio = 8;
	c->names = NAMES;
	c->get_direction = f_get_direction;
	c->direction_input = f_input;
	c->direction_output = f_output;
	c->get = f_get;
	c->set = looped_set;
	c->to_irq = looped_to_irq;
	KTEST_ASSERT(t, gpiochip_add_data(c, l) == 0);

	char major[12], minor[12];
	snprintf(major, sizeof(major), "%u", MAJOR(c->gpiodev->dev.devt));
	snprintf(minor, sizeof(minor), "%u", MINOR(c->gpiodev->dev.devt));
	const char *const args[] = { major, minor, nullptr };
	static const char *const lines[] = { "gpio_cdev: chip and line information", "gpio_cdev: line handles",
					     "gpio_cdev: line events", "gpio_cdev: passed", nullptr };
	ktest_uprog::check_run(t, { "gpio_cdev", args, lines });
	gpiochip_remove(c);
	irq_free_desc((unsigned int)l->irq);
	looped = nullptr;
	kfree(l);
}

/* ---- /sys/class/gpio ---- */

long sys_write(const char *rel, const char *text)
{
	return ktest_sysfs::write_at(rel, text, strlen(text));
}

void class_files(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	auto *l = static_cast<Looped *>(kzalloc(sizeof(Looped), GFP_KERNEL));
	KTEST_ASSERT(t, l);
	l->irq = irq_alloc_desc(0);
	KTEST_ASSERT(t, l->irq > 0);
	irq_set_chip_and_handler((unsigned int)l->irq, &looped_irq_chip, handle_simple_irq);
	looped = l;
	struct gpio_chip *c = &l->f.chip;
	c->label = "fake-sysfs";
	c->base = 420;
	c->ngpio = 4;
	c->get_direction = f_get_direction;
	c->direction_input = f_input;
	c->direction_output = f_output;
	c->get = f_get;
	c->set = looped_set;
	c->to_irq = looped_to_irq;
	KTEST_ASSERT(t, gpiochip_add_data(c, l) == 0);

	char text[32];
	static const struct {
		const char *file, *want;
	} chip_files[] = { { "class/gpio/gpiochip420/base", "420\n" },
			   { "class/gpio/gpiochip420/label", "fake-sysfs\n" },
			   { "class/gpio/gpiochip420/ngpio", "4\n" } };
	for (const auto &f : chip_files) {
		KTEST_CASE_EQ(t, f.file, ktest_sysfs::read_at(f.file, text, sizeof(text)), (ssize_t)strlen(f.want));
		KTEST_CASE_EQ(t, f.file, strcmp(text, f.want), 0);
	}

	/* No chip at 100; a line a driver holds is busy. */
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/export", "100"), -EINVAL);
	/* 2^32 + 420 and -(2^32 - 420) are no line, not line 420. */
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/export", "4294967716"), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/export", "-4294966876"), -EINVAL);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/gpio/gpio420"));
	struct gpio_desc *held = gpio_to_desc(423);
	KTEST_ASSERT(t, gpiod_request(held, "driver") == 0);
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/export", "423"), -EBUSY);

	/* Line 420 (no interrupt): no edge file. Line 421 (with one): an edge file. */
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/export", "420"), 3);
	KTEST_EXPECT(t, ktest_sysfs::exists("class/gpio/gpio420/direction"));
	KTEST_EXPECT(t, ktest_sysfs::exists("class/gpio/gpio420/value"));
	KTEST_EXPECT(t, ktest_sysfs::exists("class/gpio/gpio420/active_low"));
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/gpio/gpio420/edge"));
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/export", "0x1a5"), 5); /* 421 */
	KTEST_EXPECT(t, ktest_sysfs::exists("class/gpio/gpio421/edge"));
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/export", "421"), -EBUSY);

	/* Direction and value; "high" is the raw level, whatever active low says. */
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/gpio420/value", "1"), -EPERM);
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/gpio420/direction", "out\n"), 4);
	KTEST_EXPECT_EQ(t, ktest_sysfs::read_at("class/gpio/gpio420/direction", text, sizeof(text)), 4);
	KTEST_EXPECT_STREQ(t, text, "out\n");
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/gpio420/active_low", "1"), 1);
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/gpio420/direction", "high"), 4);
	KTEST_EXPECT_EQ(t, l->f.level[0], 1);
	KTEST_EXPECT_EQ(t, ktest_sysfs::read_at("class/gpio/gpio420/value", text, sizeof(text)), 2);
	KTEST_EXPECT_STREQ(t, text, "0\n");
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/gpio420/value", "1"), 1);
	KTEST_EXPECT_EQ(t, l->f.level[0], 0);
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/gpio420/direction", "sideways"), -EINVAL);

	/* A single edge follows the logical value: an active-low rising edge is a falling one. */
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/gpio421/active_low", "1"), 1);
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/gpio421/edge", "rising"), 6);
	KTEST_EXPECT_EQ(t, l->trigger, (unsigned int)IRQ_TYPE_EDGE_FALLING);
	KTEST_EXPECT(t, test_bit(DESC_USED_AS_IRQ, &gpio_to_desc(421)->flags));
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/gpio421/active_low", "0"), 1);
	KTEST_EXPECT_EQ(t, l->trigger, (unsigned int)IRQ_TYPE_EDGE_RISING);
	KTEST_EXPECT_EQ(t, ktest_sysfs::read_at("class/gpio/gpio421/edge", text, sizeof(text)), 7);
	KTEST_EXPECT_STREQ(t, text, "rising\n");
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/gpio421/edge", "sometimes"), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/gpio421/edge", "none"), 4);
	KTEST_EXPECT(t, !test_bit(DESC_USED_AS_IRQ, &gpio_to_desc(421)->flags));

	/* A driver's export cannot be undone from user space; user exports can. */
	KTEST_EXPECT_EQ(t, gpiod_export(held, false), 0);
	KTEST_EXPECT(t, ktest_sysfs::exists("class/gpio/gpio423/value"));
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/gpio/gpio423/direction"));
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/unexport", "423"), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/unexport", "4294967716"), -EINVAL);
	KTEST_EXPECT(t, ktest_sysfs::exists("class/gpio/gpio420"));
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/unexport", "420"), 3);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/gpio/gpio420"));
	gpiod_put(held);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/gpio/gpio423"));

	/* Removing the chip takes its user exports with it. */
	KTEST_EXPECT_EQ(t, sys_write("class/gpio/gpio421/edge", "both"), 4);
	gpiochip_remove(c);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/gpio/gpio421"));
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/gpio/gpiochip420"));
	irq_free_desc((unsigned int)l->irq);
	looped = nullptr;
	kfree(l);
}

/* ---- lookup tables ---- */

void lines_by_function(struct ktest *t)
{
	FakeGpio *f = new_chip("fake-look", 8, -1);
	KTEST_ASSERT(t, f);
	struct device *dev = root_device_register("gpio-lookup-dev");
	KTEST_ASSERT(t, !IS_ERR(dev));
	static struct gpiod_lookup_table table = {
		.dev_id = "gpio-lookup-dev",
		.table = {
			GPIO_LOOKUP_IDX("fake-look", 2, "reset", 0, GPIO_ACTIVE_LOW),
			GPIO_LOOKUP_IDX("fake-look", 5, "leds", 0, GPIO_ACTIVE_HIGH),
			GPIO_LOOKUP_IDX("fake-look", 6, "leds", 1, GPIO_OPEN_DRAIN),
			GPIO_LOOKUP_IDX("missing-chip", 0, "gone", 0, GPIO_ACTIVE_HIGH),
			GPIO_LOOKUP_IDX("fake-look", 9, "far", 0, GPIO_ACTIVE_HIGH),
			/* Last: the first entry that fits decides, and this one fits any function at index 1. */
			GPIO_LOOKUP_IDX("fake-look", 3, nullptr, 1, GPIO_ACTIVE_HIGH),
			{},
		},
	};
	gpiod_add_lookup_table(&table);

	/* Active low and asked high: driven low, labelled with the function. */
	struct gpio_desc *reset = gpiod_get(dev, "reset", GPIOD_OUT_HIGH);
	KTEST_ASSERT(t, !IS_ERR(reset));
	KTEST_EXPECT_EQ(t, gpio_chip_hwgpio(reset), 2);
	KTEST_EXPECT(t, f->out[2]);
	KTEST_EXPECT_EQ(t, f->level[2], 0);
	KTEST_EXPECT_STREQ(t, gpiochip_is_requested(&f->chip, 2), "reset");
	KTEST_EXPECT_EQ(t, PTR_ERR(gpiod_get(dev, "reset", GPIOD_ASIS)), -EBUSY);
	/* An entry without a function serves any at its index; one with a function only that one. */
	struct gpio_desc *any = gpiod_get_index(dev, "reset", 1, GPIOD_IN);
	KTEST_ASSERT(t, !IS_ERR(any));
	KTEST_EXPECT_EQ(t, gpio_chip_hwgpio(any), 3);
	KTEST_EXPECT(t, !f->out[3]);
	KTEST_EXPECT_EQ(t, PTR_ERR(gpiod_get_index(dev, nullptr, 0, GPIOD_ASIS)), -ENOENT);
	KTEST_EXPECT_EQ(t, gpiod_get_index_optional(dev, "reset", 2, GPIOD_ASIS), nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(gpiod_get(dev, "gone", GPIOD_ASIS)), -ENODEV);
	KTEST_EXPECT_EQ(t, PTR_ERR(gpiod_get(dev, "far", GPIOD_ASIS)), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(gpiod_get(nullptr, "reset", GPIOD_ASIS)), -ENOENT);

	KTEST_EXPECT_EQ(t, gpiod_count(dev, "leds"), 2);
	KTEST_EXPECT_EQ(t, gpiod_count(dev, "none"), -ENOENT);
	struct gpio_descs *leds = gpiod_get_array(dev, "leds", GPIOD_OUT_LOW);
	KTEST_ASSERT(t, !IS_ERR(leds));
	KTEST_EXPECT_EQ(t, leds->ndescs, 2u);
	KTEST_EXPECT_EQ(t, gpio_chip_hwgpio(leds->desc[1]), 6);
	KTEST_EXPECT(t, test_bit(DESC_OPEN_DRAIN, &leds->desc[1]->flags));
	gpiod_put_array(leds);
	KTEST_EXPECT_EQ(t, gpiochip_is_requested(&f->chip, 5), nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(gpiod_get_array(dev, "none", GPIOD_ASIS)), -ENOENT);
	KTEST_EXPECT_EQ(t, gpiod_get_array_optional(dev, "none", GPIOD_ASIS), nullptr);
	gpiod_put(any);
	gpiod_put(reset);

	/* Managed: released with the device's resources. */
	struct gpio_desc *managed = devm_gpiod_get(dev, "leds", GPIOD_IN);
	KTEST_ASSERT(t, !IS_ERR(managed));
	KTEST_EXPECT_STREQ(t, gpiochip_is_requested(&f->chip, 5), "leds");
	devm_gpiod_put(dev, managed);
	KTEST_EXPECT_EQ(t, gpiochip_is_requested(&f->chip, 5), nullptr);
	KTEST_ASSERT(t, !IS_ERR(devm_gpiod_get_index(dev, "leds", 1, GPIOD_IN)));
	root_device_unregister(dev);
	KTEST_EXPECT_EQ(t, gpiochip_is_requested(&f->chip, 6), nullptr);
	gpiod_remove_lookup_table(&table);

	/* A hog: the chip holds the line in its state until the chip goes. */
	struct gpio_desc *h = gpio_to_desc((unsigned)f->chip.base + 7);
	KTEST_EXPECT_EQ(t, gpiod_hog(h, "hog", GPIO_ACTIVE_HIGH, GPIOD_OUT_HIGH), 0);
	KTEST_EXPECT(t, f->out[7] && f->level[7] == 1);
	KTEST_EXPECT(t, test_bit(DESC_HOGGED, &h->flags));
	KTEST_EXPECT_EQ(t, gpiod_request(h, "late"), -EBUSY);
	del_chip(f);
}

/* A line's consumer label, "(free)" for a free line. */
const char *holder_of(struct gpio_chip *chip, unsigned offset)
{
	const char *label = gpiochip_is_requested(chip, offset);
	return label ? label : "(free)";
}

/* The chip's own lines (and hogs) hold no consumer references: a consumer's free leaves them be. */
void own_lines_stay_the_chips(struct ktest *t)
{
	FakeGpio *f = new_chip("fake-own-lines", 4, 240);
	KTEST_ASSERT(t, f);
	struct kref *refs = &f->chip.gpiodev->dev.kobj.kref;
	unsigned int before = kref_read(refs);
	struct gpio_desc *own = gpiochip_request_own_desc(&f->chip, 1, "own");
	KTEST_ASSERT(t, !IS_ERR(own));
	struct gpio_desc *hog = gpio_to_desc(242);
	KTEST_ASSERT(t, gpiod_hog(hog, "hog", GPIO_ACTIVE_HIGH, GPIOD_OUT_LOW) == 0);
	KTEST_EXPECT_EQ(t, kref_read(refs), before);

	gpio_free(241);
	gpiod_put(hog);
	KTEST_EXPECT_STREQ(t, holder_of(&f->chip, 1), "own");
	KTEST_EXPECT_STREQ(t, holder_of(&f->chip, 2), "hog");
	KTEST_EXPECT_EQ(t, kref_read(refs), before);

	/* Nor does the chip free a consumer's line through its own-line call. */
	struct gpio_desc *used = gpio_to_desc(243);
	KTEST_ASSERT(t, gpiod_request(used, "consumer") == 0);
	gpiochip_free_own_desc(used);
	KTEST_EXPECT_STREQ(t, holder_of(&f->chip, 3), "consumer");
	KTEST_EXPECT_EQ(t, kref_read(refs), before + 1);
	gpiod_put(used);
	KTEST_EXPECT_EQ(t, kref_read(refs), before);

	gpiochip_free_own_desc(own);
	KTEST_EXPECT_EQ(t, gpiochip_is_requested(&f->chip, 1), nullptr);
	/* Freed, the line is anybody's again. */
	KTEST_EXPECT_EQ(t, gpio_request(241, "later"), 0);
	gpio_free(241);
	KTEST_EXPECT_EQ(t, kref_read(refs), before);
	del_chip(f);
}

/* ---- the chip as an interrupt controller ---- */

irqreturn_t count_irq(int, void *data)
{
	++*static_cast<int *>(data);
	return IRQ_HANDLED;
}

int own_reqres(struct irq_data *)
{
	return 0;
}

void own_relres(struct irq_data *) {}

/* An interrupt lock of the line arriving while the chip switches it to output (before the hardware changes). */
int lock_meanwhile = 1;

int output_while_locked(struct gpio_chip *c, unsigned off, int value)
{
	lock_meanwhile = gpiochip_lock_as_irq(c, off);
	return f_output(c, off, value);
}

/* A switch to output and an interrupt lock racing each other: never both. */
void output_and_irq_lock_race(struct ktest *t)
{
	FakeGpio *f = new_chip("fake-race", 2, -1);
	KTEST_ASSERT(t, f);
	struct gpio_desc *d = gpio_to_desc((unsigned)f->chip.base);
	KTEST_ASSERT(t, gpiod_request(d, "race") == 0);
	KTEST_ASSERT(t, !f->out[0]);
	f->chip.direction_output = output_while_locked;
	KTEST_EXPECT_EQ(t, gpiod_direction_output(d, 1), 0);
	KTEST_EXPECT_EQ(t, lock_meanwhile, -EIO);
	KTEST_EXPECT(t, !gpiochip_line_is_irq(&f->chip, 0));
	KTEST_EXPECT(t, test_bit(DESC_IS_OUT, &d->flags));
	/* Back to input, the lock goes through, and a second refused lock leaves the first in place. */
	f->chip.direction_output = f_output;
	KTEST_EXPECT_EQ(t, gpiod_direction_input(d), 0);
	KTEST_EXPECT_EQ(t, gpiochip_lock_as_irq(&f->chip, 0), 0);
	set_bit(DESC_IS_OUT, &d->flags);
	f->chip.get_direction = nullptr;
	KTEST_EXPECT_EQ(t, gpiochip_lock_as_irq(&f->chip, 0), -EIO);
	KTEST_EXPECT(t, gpiochip_line_is_irq(&f->chip, 0));
	clear_bit(DESC_IS_OUT, &d->flags);
	gpiochip_unlock_as_irq(&f->chip, 0);
	gpiod_put(d);
	del_chip(f);
}

void chip_as_interrupt_controller(struct ktest *t)
{
	auto *f = static_cast<FakeGpio *>(kzalloc(sizeof(FakeGpio), GFP_KERNEL));
	KTEST_ASSERT(t, f);
	struct device *parent = root_device_register("gpio-irq-parent");
	KTEST_ASSERT(t, !IS_ERR(parent));
	struct gpio_chip *c = &f->chip;
	c->label = "fake-irq";
	c->parent = parent;
	c->base = -1;
	c->ngpio = 6;
	c->get_direction = f_get_direction;
	c->direction_input = f_input;
	c->direction_output = f_output;
	c->get = f_get;
	c->set = f_set;
	c->irq_need_valid_mask = true;
	f->out[2] = true;
	KTEST_ASSERT(t, gpiochip_add_data(c, f) == 0);
	/* Line 0 cannot interrupt. */
	clear_bit(0, c->irq_valid_mask);

	static struct irq_chip irqc = { .name = "fake-irq" };
	irqc.irq_mask = looped_noop;
	irqc.irq_unmask = looped_noop;
	irqc.irq_request_resources = nullptr;
	irqc.irq_release_resources = nullptr;
	gpiochip_set_chained_irqchip(c, &irqc, 0, handle_simple_irq); /* before: only an error message */
	KTEST_EXPECT_EQ(t, c->irq_parent, 0);
	KTEST_ASSERT(t, gpiochip_irqchip_add(c, &irqc, 0, handle_simple_irq, IRQ_TYPE_NONE) == 0);
	KTEST_EXPECT(t, irqc.irq_request_resources != nullptr);
	struct gpio_desc *d0 = gpio_to_desc((unsigned)c->base);
	struct gpio_desc *d1 = gpio_to_desc((unsigned)c->base + 1);
	struct gpio_desc *d2 = gpio_to_desc((unsigned)c->base + 2);
	KTEST_EXPECT_EQ(t, gpiod_to_irq(d0), -ENXIO);
	int irq1 = gpiod_to_irq(d1);
	KTEST_ASSERT(t, irq1 > 0);
	KTEST_EXPECT_EQ(t, c->irq_base, (unsigned int)irq1);

	/* A requested interrupt locks its line: no output until it is freed. */
	int hits = 0;
	KTEST_ASSERT(t, request_irq((unsigned int)irq1, count_irq, 0, "gpio-line", &hits) == 0);
	KTEST_EXPECT(t, gpiochip_line_is_irq(c, 1));
	KTEST_ASSERT(t, gpiod_request(d1, "irq-line") == 0);
	KTEST_EXPECT_EQ(t, gpiod_direction_output(d1, 1), -EIO);
	unsigned long flags;
	local_irq_save(flags);
	generic_handle_irq((unsigned int)irq1);
	local_irq_restore(flags);
	/* Handlers run in their threads here: it comes soon after. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(hits) == 1; }));
	free_irq((unsigned int)irq1, &hits);
	KTEST_EXPECT(t, !gpiochip_line_is_irq(c, 1));
	KTEST_EXPECT_EQ(t, gpiod_direction_output(d1, 1), 0);
	gpiod_put(d1);
	/* An output's interrupt is refused. */
	KTEST_EXPECT_EQ(t, request_irq((unsigned int)gpiod_to_irq(d2), count_irq, 0, "gpio-out", &hits), -EINVAL);
	gpiochip_unlock_as_irq(c, 99);

	/* A line the driver takes out of the mask after the mapping still has its mapping undone. */
	int irq2 = gpiod_to_irq(d2);
	KTEST_ASSERT(t, irq2 > 0);
	clear_bit(2, c->irq_valid_mask);
	gpiochip_remove(c);
	KTEST_EXPECT(t, irqc.irq_request_resources == nullptr);
	KTEST_EXPECT(t, c->irqdomain == nullptr);
	KTEST_EXPECT(t, irq_get_irq_data((unsigned int)irq2) == nullptr);
	KTEST_EXPECT(t, irq_get_irq_data((unsigned int)irq1) == nullptr);

	/* A chip driver that brings both resource operations keeps them. */
	static struct irq_chip own = { .name = "fake-own" };
	own.irq_request_resources = own_reqres;
	own.irq_release_resources = own_relres;
	*f = {};
	c->label = "fake-own";
	c->parent = parent;
	c->base = -1;
	c->ngpio = 2;
	c->direction_input = f_input;
	c->get = f_get;
	KTEST_ASSERT(t, gpiochip_add_data(c, f) == 0);
	KTEST_ASSERT(t, gpiochip_irqchip_add(c, &own, 0, handle_simple_irq, IRQ_TYPE_NONE) == 0);
	KTEST_EXPECT(t, own.irq_request_resources == own_reqres);
	gpiochip_remove(c);
	root_device_unregister(parent);
	kfree(f);
}


/* The "gpio" trace events' lines: values read and set, directions right-aligned with the chip's result. */
void events_print_lines(struct ktest *t)
{
	FakeGpio *f = new_chip("fake-events", 4, 150);
	KTEST_ASSERT(t, f);
	struct gpio_desc *d = gpio_to_desc(151);
	KTEST_ASSERT(t, gpiod_request(d, "evented") == 0);
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	ktest_tracefs::record_system("gpio", buf, 16384, [&] {
		KTEST_EXPECT_EQ(t, gpiod_direction_output(d, 1), 0);
		KTEST_EXPECT_EQ(t, gpiod_direction_input(d), 0);
		f->level[1] = 1;
		KTEST_EXPECT_EQ(t, gpiod_get_value_cansleep(d), 1);
	});
	static const char *const lines[] = { "gpio_value: 151 set 1\n", "gpio_direction: 151 out (0)\n",
					     "gpio_direction: 151  in (0)\n", "gpio_value: 151 get 1\n" };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	kfree(buf);
	gpiod_free(d);
	del_chip(f);
}

} // namespace

KTEST_SUITE(gpio, KTEST_CASE(chips_share_the_number_space), KTEST_CASE(dynamic_bases_beside_fixed_chips),
	    KTEST_CASE(requests_and_values), KTEST_CASE(single_ended_lines),
	    KTEST_CASE(writes_to_chips_missing_operations), KTEST_CASE(arrays_go_per_chip),
	    KTEST_CASE(arrays_of_odd_chips), KTEST_CASE(removal_under_holders), KTEST_CASE(lines_by_number),
	    KTEST_CASE(debugfs_listing), KTEST_CASE(debugfs_listing_outlives_removal), KTEST_CASE(frees_that_overlap),
	    KTEST_CASE(user_program_gpio_cdev), KTEST_CASE(class_files), KTEST_CASE(lines_by_function),
	    KTEST_CASE(own_lines_stay_the_chips), KTEST_CASE(output_and_irq_lock_race),
	    KTEST_CASE(chip_as_interrupt_controller), KTEST_CASE(lines_are_traced), KTEST_CASE(events_print_lines));
