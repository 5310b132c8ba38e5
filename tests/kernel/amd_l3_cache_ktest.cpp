/*
 * The private files of an AMD L3 cache leaf over a northbridge of the
 * suite's own: its "misc" and "link" functions are configuration spaces in
 * memory behind one-device buses, standing in for the node's northbridge
 * for the length of a case (the real list is put back after). Checked: which
 * files a leaf gets, the disable slots' text and the values written to
 * them with their refusals, and the subcache mask read and set.
 */
#include <varno/ktest.h>
#include <varno/cacheinfo.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/amd_nb.h>
#include <asm/processor.h>

namespace {

/* A function with a full 4 KiB configuration space. */
struct NbFn {
	struct pci_bus bus;
	struct pci_dev pdev;
	u8 cfg[4096];

	static NbFn *of(struct pci_bus *b) { return container_of(b, NbFn, bus); }
	static int read(struct pci_bus *b, unsigned int, int where, int size, u32 *val)
	{
		u32 v = 0;
		memcpy(&v, &of(b)->cfg[where], size);
		*val = v;
		return 0;
	}
	static int write(struct pci_bus *b, unsigned int, int where, int size, u32 val)
	{
		memcpy(&of(b)->cfg[where], &val, size);
		return 0;
	}
	static struct pci_ops ops;
	u32 get(int where) const { u32 v; memcpy(&v, &cfg[where], 4); return v; }
	void set(int where, u32 v) { memcpy(&cfg[where], &v, 4); }
};
struct pci_ops NbFn::ops = { .read = NbFn::read, .write = NbFn::write };

struct Fixture {
	NbFn *misc, *link;
	struct amd_northbridge nb[1];
	struct amd_northbridge_info saved;
	struct cacheinfo leaf;
	struct device dev;

	bool set_up()
	{
		misc = static_cast<NbFn *>(kzalloc(sizeof(NbFn), GFP_KERNEL));
		link = static_cast<NbFn *>(kzalloc(sizeof(NbFn), GFP_KERNEL));
		if (!misc || !link)
			return false;
		NbFn *const fns[2] = { misc, link };
		for (NbFn *f : fns) {
			INIT_LIST_HEAD(&f->bus.devices);
			f->bus.ops = &NbFn::ops;
			f->pdev.bus = &f->bus;
		}
		memset(nb, 0, sizeof(nb));
		nb[0].misc = &misc->pdev;
		nb[0].link = &link->pdev;
		nb[0].l3_cache.indices = 2047;
		const u8 sizes[4] = { 1, 1, 2, 0 }; /* subcache 3 absent */
		memcpy(nb[0].l3_cache.subcaches, sizes, 4);
		saved = amd_northbridges;
		amd_northbridges.num = 1;
		amd_northbridges.nb = nb;
		amd_northbridges.flags = AMD_NB_L3_INDEX_DISABLE | AMD_NB_L3_PARTITIONING;
		memset(&leaf, 0, sizeof(leaf));
		leaf.level = 3;
		leaf.priv = nb;
		cpumask_set_cpu(0, &leaf.shared_cpu_map);
		memset(&dev, 0, sizeof(dev));
		dev_set_drvdata(&dev, &leaf);
		return true;
	}
	void tear_down()
	{
		amd_northbridges = saved;
		kfree(misc);
		kfree(link);
	}
};

struct device_attribute *attr_named(const struct attribute_group *g, const char *name)
{
	for (struct attribute **a = g->attrs; a && *a; a++)
		if (!strcmp((*a)->name, name))
			return container_of(*a, struct device_attribute, attr);
	return nullptr;
}

void files_of_a_leaf(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.set_up());
	struct cacheinfo l2 = f.leaf;
	l2.level = 2;
	KTEST_EXPECT(t, cache_get_priv_group(&l2) == nullptr);
	struct cacheinfo bare = f.leaf;
	bare.priv = nullptr;
	KTEST_EXPECT(t, cache_get_priv_group(&bare) == nullptr);

	const struct attribute_group *g = cache_get_priv_group(&f.leaf);
	KTEST_ASSERT(t, g && g->attrs);
	const char *const names[] = { "cache_disable_0", "cache_disable_1", "subcaches" };
	for (const char *n : names) {
		struct device_attribute *a = attr_named(g, n);
		KTEST_EXPECT(t, a != nullptr);
		if (a)
			KTEST_CASE_EQ(t, n, g->is_visible(&f.dev.kobj, &a->attr, 0), static_cast<umode_t>(0644));
	}
	/* Without partitioning there is no "subcaches" file; without the northbridge none at all. */
	amd_northbridges.flags = AMD_NB_L3_INDEX_DISABLE;
	KTEST_EXPECT_EQ(t, g->is_visible(&f.dev.kobj, &attr_named(g, "subcaches")->attr, 0), 0);
	KTEST_EXPECT_EQ(t, g->is_visible(&f.dev.kobj, &attr_named(g, "cache_disable_0")->attr, 0),
			static_cast<umode_t>(0644));
	dev_set_drvdata(&f.dev, &bare);
	KTEST_EXPECT_EQ(t, g->is_visible(&f.dev.kobj, &attr_named(g, "cache_disable_0")->attr, 0), 0);
	f.tear_down();
}

void disable_slots(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.set_up());
	const struct attribute_group *g = cache_get_priv_group(&f.leaf);
	KTEST_ASSERT(t, g);
	struct device_attribute *d0 = attr_named(g, "cache_disable_0"), *d1 = attr_named(g, "cache_disable_1");
	KTEST_ASSERT(t, d0 && d1);
	char buf[64];

	KTEST_EXPECT_EQ(t, d0->show(&f.dev, d0, buf), 5);
	KTEST_EXPECT(t, !strcmp(buf, "FREE\n"));
	/* With slot 0 free, the largest number is only out of range, not "already disabled". */
	const char *const huge = "18446744073709551615";
	KTEST_EXPECT_EQ(t, d1->store(&f.dev, d1, huge, strlen(huge)), static_cast<ssize_t>(-EINVAL));
	f.misc->set(0x1bc, (1u << 31) | 0x123);
	d0->show(&f.dev, d0, buf);
	KTEST_EXPECT(t, !strcmp(buf, "291\n"));

	struct Case {
		const char *text;
		ssize_t ret;
	} const cases[] = {
		{ "291", -EEXIST }, /* slot 0 disables it already */
		{ "2048", -EINVAL }, /* beyond the highest index */
		{ "x1", -EINVAL },
		{ "5", 1 },
		{ "6", -EEXIST }, /* now slot 1 is in use */
	};
	for (const Case &c : cases) {
		const ssize_t want = c.ret == 1 ? static_cast<ssize_t>(strlen(c.text)) : c.ret;
		KTEST_CASE_EQ(t, c.text, d1->store(&f.dev, d1, c.text, strlen(c.text)), want);
	}
	/* The last subcache written is the last present one (2), with both enable bits. */
	KTEST_EXPECT_EQ(t, f.misc->get(0x1c0), 5u | (1u << 30) | (2u << 20) | (1u << 31));
	d1->show(&f.dev, d1, buf);
	KTEST_EXPECT(t, !strcmp(buf, "5\n"));
	KTEST_EXPECT_EQ(t, d0->store(&f.dev, d0, "7", 1), static_cast<ssize_t>(-EEXIST));
	f.tear_down();
}

void subcache_mask(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.set_up());
	const struct attribute_group *g = cache_get_priv_group(&f.leaf);
	KTEST_ASSERT(t, g);
	struct device_attribute *sc = attr_named(g, "subcaches");
	KTEST_ASSERT(t, sc);
	const unsigned int core = static_cast<unsigned int>(cpu_data(0).cpu_core_id) % 32;
	char buf[16];

	f.link->set(0x1d4, 0xfu << (4 * core));
	KTEST_EXPECT_EQ(t, sc->show(&f.dev, sc, buf), 2);
	KTEST_EXPECT(t, !strcmp(buf, "f\n"));
	KTEST_EXPECT_EQ(t, sc->store(&f.dev, sc, "10", 2), static_cast<ssize_t>(-EINVAL));
	KTEST_EXPECT_EQ(t, sc->store(&f.dev, sc, "zz", 2), static_cast<ssize_t>(-EINVAL));
	KTEST_EXPECT_EQ(t, sc->store(&f.dev, sc, "3", 1), 1);
	sc->show(&f.dev, sc, buf);
	KTEST_EXPECT(t, !strcmp(buf, "3\n"));
	/* Back to all four, as the register was. */
	KTEST_EXPECT_EQ(t, sc->store(&f.dev, sc, "f", 1), 1);
	f.tear_down();
}

} // namespace

KTEST_SUITE(amd_l3_cache, KTEST_CASE(files_of_a_leaf), KTEST_CASE(disable_slots), KTEST_CASE(subcache_mask));
