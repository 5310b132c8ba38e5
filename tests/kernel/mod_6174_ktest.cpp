/*
 * The 6174 module on the stand-ins of the data-acquisition framework modules
 * (tests/modules/mesura*.cpp): attaching chips by their I/O bases (counting
 * options, reserving 4 ports each, leaving out chips whose ports are taken,
 * giving ports back when a chip's set-up fails), detaching, and the
 * digital-I/O path of an attached chip against the stand-in's simulated
 * 6174 ports.
 */
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/module.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include "../../kernel/module_internal.h"
#include "../modules/mesura_standin.h"

namespace {

struct module_image {
	const char *name;
	const u8 *start, *end;
};
extern "C" const struct module_image module_images[];

long load(const char *name, const char *args = "")
{
	for (const struct module_image *m = module_images; m->name; m++) {
		if (strcmp(m->name, name))
			continue;
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		long ret = sys_init_module((void *)m->start, m->end - m->start, args);
		set_fs(old);
		return ret;
	}
	return -12345;
}

long unload(const char *name)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	long ret = sys_delete_module(name, 0);
	set_fs(old);
	return ret;
}

void *sym(const char *name)
{
	mutex_lock(&module_mutex);
	const struct kernel_symbol *s = find_symbol(name, nullptr, nullptr);
	mutex_unlock(&module_mutex);
	return s ? (void *)s->value : nullptr;
}

struct Calls {
	decltype(&mesura_standin_attach) attach;
	decltype(&mesura_standin_detach) detach;
	decltype(&subdev_6174_config) config;
	decltype(&subdev_6174_bits) bits;
	decltype(&mesura_6174_sim) sim;
	bool ok() const { return attach && detach && config && bits && sim; }
};

Calls calls()
{
	return { (decltype(&mesura_standin_attach))sym("mesura_standin_attach"),
		 (decltype(&mesura_standin_detach))sym("mesura_standin_detach"),
		 (decltype(&subdev_6174_config))sym("subdev_6174_config"),
		 (decltype(&subdev_6174_bits))sym("subdev_6174_bits"),
		 (decltype(&mesura_6174_sim))sym("mesura_6174_sim") };
}

/* Whether the 4 ports at base are free (reserved and given back at once). */
bool ports_free(unsigned long base)
{
	struct resource *r = request_region(base, 4, "ktest");
	if (!r)
		return false;
	release_region(base, 4);
	return true;
}

bool loaded(const char *name)
{
	mutex_lock(&module_mutex);
	bool ret = find_module(name) != nullptr;
	mutex_unlock(&module_mutex);
	return ret;
}

bool load_all(struct ktest *t, const char *helper_args)
{
	KTEST_EXPECT_EQ(t, load("mesura"), 0);
	KTEST_EXPECT_EQ(t, load("mesura_6174", helper_args), 0);
	KTEST_EXPECT_EQ(t, load("6174"), 0);
	return loaded("6174");
}

void unload_all()
{
	static const char *const names[] = { "6174", "mesura_6174", "mesura" };
	for (const char *n : names)
		unload(n);
}

void attach_counts_reserves_and_releases(struct ktest *t)
{
	KTEST_ASSERT(t, load_all(t, ""));
	Calls c = calls();
	KTEST_ASSERT(t, c.ok());

	static const struct {
		const char *what;
		int options[MESURA_NDEVCONFOPTS];
		int n_options;
		unsigned long taken; /* ports reserved by someone else first (0: none) */
		int expected;        /* attach result */
		int n_subdevices;
		unsigned int unused; /* bit i: subdevice i left unused */
	} cases[] = {
		{ "the list ends at the first 0", { 0x200, 0x300, 0, 0x400 }, 4, 0, 0, 2, 0 },
		{ "a base already taken is left out", { 0x200, 0x300, 0x400 }, 3, 0x300, 0, 3, 0x2 },
		{ "no base at all", { 0 }, 1, 0, -EINVAL, 0, 0 },
	};
	for (const auto &k : cases) {
		struct resource *held = k.taken ? request_region(k.taken, 4, "ktest-holder") : nullptr;
		KTEST_ASSERT(t, !k.taken || held);
		struct mesura_device *dev = c.attach("6174", "ktest6174", k.options, k.n_options);
		if (k.expected) {
			KTEST_CASE_EQ(t, k.what, PTR_ERR_OR_ZERO(dev), k.expected);
		} else {
			KTEST_ASSERT(t, !IS_ERR(dev));
			KTEST_CASE_EQ(t, k.what, dev->n_subdevices, k.n_subdevices);
			for (int i = 0; i < dev->n_subdevices; i++) {
				bool unused = k.unused & (1u << i);
				KTEST_CASE_EQ(t, k.what, dev->subdevices[i].type,
					      unused ? MESURA_SUBD_UNUSED : MESURA_SUBD_DIO);
				if (!unused)
					KTEST_EXPECT(t, !ports_free((unsigned long)k.options[i]));
			}
			c.detach(dev);
		}
		if (held)
			release_region(k.taken, 4);
		for (int i = 0; i < k.n_options; i++)
			if (k.options[i])
				KTEST_EXPECT(t, ports_free((unsigned long)k.options[i]));
	}

	/* All 32 options: 32 chips. */
	int all[MESURA_NDEVCONFOPTS];
	for (int i = 0; i < MESURA_NDEVCONFOPTS; i++)
		all[i] = 0x6000 + 8 * i;
	struct mesura_device *dev = c.attach("6174", "ktest6174", all, MESURA_NDEVCONFOPTS);
	KTEST_ASSERT(t, !IS_ERR(dev));
	KTEST_EXPECT_EQ(t, dev->n_subdevices, 32);
	int dio = 0;
	for (int i = 0; i < dev->n_subdevices; i++)
		dio += dev->subdevices[i].type == MESURA_SUBD_DIO;
	KTEST_EXPECT_EQ(t, dio, 32);
	c.detach(dev);
	KTEST_EXPECT(t, ports_free(0x6000) && ports_free(0x6000 + 8 * 31));
	unload_all();
	KTEST_EXPECT(t, !loaded("6174") && !loaded("mesura"));
}

/* A chip whose set-up fails ends the attach with that error; no port stays reserved. */
void failed_chip_gives_its_ports_back(struct ktest *t)
{
	KTEST_ASSERT(t, load_all(t, "fail_base=0x300"));
	Calls c = calls();
	KTEST_ASSERT(t, c.ok());
	static const int opts[] = { 0x200, 0x300, 0x400 };
	struct mesura_device *dev = c.attach("6174", "ktest6174", opts, 3);
	KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(dev), -EIO);
	for (int base : opts)
		KTEST_EXPECT(t, ports_free((unsigned long)base));
	unload_all();
}

/* Digital I/O on an attached chip: the control word follows the outputs. */
void digital_io_on_the_simulated_port(struct ktest *t)
{
	KTEST_ASSERT(t, load_all(t, ""));
	Calls c = calls();
	KTEST_ASSERT(t, c.ok());
	static const int opts[] = { 0x280, 0x284 };
	struct mesura_device *dev = c.attach("6174", "ktest6174", opts, 2);
	KTEST_ASSERT(t, !IS_ERR(dev));
	struct mesura_subdevice *s = &dev->subdevices[1];
	KTEST_EXPECT_EQ(t, c.sim(0x284, 3, -1), 0x9b); /* mode 0, every port an input */

	KTEST_EXPECT_EQ(t, c.config(s, 3, 1), 0); /* port A out */
	KTEST_EXPECT_EQ(t, c.config(s, 21, 1), 0); /* upper half of port C out */
	KTEST_EXPECT_EQ(t, c.sim(0x284, 3, -1), 0x83);
	KTEST_EXPECT_EQ(t, c.sim(0x284, 1, 0xc3), 0); /* the outside drives port B */
	unsigned int v = c.bits(s, 0xf000ff, 0x50005a);
	KTEST_EXPECT_EQ(t, c.sim(0x284, 0, -1), 0x5a);
	KTEST_EXPECT_EQ(t, c.sim(0x284, 2, -1), 0x50);
	KTEST_EXPECT_EQ(t, v, 0x50c35au);
	KTEST_EXPECT_EQ(t, c.config(s, 24, 1), -EINVAL);
	/* The other chip was not touched. */
	KTEST_EXPECT_EQ(t, c.sim(0x280, 0, -1), 0);
	KTEST_EXPECT_EQ(t, c.sim(0x280, 3, -1), 0x9b);
	c.detach(dev);
	unload_all();
}

} // namespace

KTEST_SUITE(mod_6174, KTEST_CASE(attach_counts_reserves_and_releases),
	    KTEST_CASE(failed_chip_gives_its_ports_back), KTEST_CASE(digital_io_on_the_simulated_port));
