/*
 * The IOMMU core against a driver of the suite's own on a bus of its own:
 * registration offering the bus's devices, groups in /sys/kernel/iommu_groups
 * and their lifetime, attaching and detaching, the identity default domain,
 * firmware ids, and the cutting of mapped ranges into the driver's pages.
 * The fake driver records every map and unmap call and keeps its mappings
 * in a small table, so that lookups and undo can be checked.
 */
#include <varno/ktest.h>
#include <varno/completion.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/module.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/errno.h>
#include <varno/iommu.h>
#include <varno/kernfs.h>
#include <varno/kobject.h>
#include <varno/mm.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/trace_events_iommu.h>
#include "ktest_log.h"
#include "ktest_sysfs_files.h"

namespace {

constexpr unsigned long SZ_4K = 0x1000, SZ_2M = 0x200000, SZ_1G = 0x40000000;

/* ---- the fake driver ---- */

struct FakeDomain {
	struct iommu_domain domain;
	int attached;
};

struct MapCall {
	unsigned long iova;
	phys_addr_t paddr;
	size_t size;
	int prot;
};

/* A region handed out for devices whose name starts with "kti_dm". */
struct DmRegion {
	phys_addr_t start;
	size_t length;
	int prot;
};

struct FakeState {
	MapCall maps[32];
	int nmaps;
	MapCall unmaps[32];
	int nunmaps;
	int fail_map_at; /* 1-based call number that fails, 0: none */
	int map_calls;
	bool refuse_identity;
	int domains_alive;
	/* Devices with the same non-zero key share a group. */
	struct iommu_group *shared_group;
	/* Attaching this device fails with attach_err. */
	struct device *fail_attach_dev;
	int attach_err;
	/* Direct-mapped regions, and what became of their records. */
	DmRegion dm[4];
	int ndm;
	int dm_applied;
	int dm_put;
} fs;

FakeDomain *to_fake(struct iommu_domain *d)
{
	return container_of(d, FakeDomain, domain);
}

struct iommu_domain *fake_domain_alloc(unsigned int type)
{
	if (type == IOMMU_DOMAIN_IDENTITY && fs.refuse_identity)
		return nullptr;
	auto *d = static_cast<FakeDomain *>(kzalloc(sizeof(FakeDomain), GFP_KERNEL));
	if (!d)
		return nullptr;
	fs.domains_alive++;
	return &d->domain;
}

void fake_domain_free(struct iommu_domain *d)
{
	fs.domains_alive--;
	kfree(to_fake(d));
}

int fake_attach(struct iommu_domain *d, struct device *dev)
{
	if (dev == fs.fail_attach_dev)
		return fs.attach_err;
	to_fake(d)->attached++;
	return 0;
}

void fake_detach(struct iommu_domain *d, struct device *)
{
	to_fake(d)->attached--;
}

/* Live mappings are the recorded map calls not yet unmapped (by exact start). */
bool fake_live(unsigned long iova, MapCall **out)
{
	for (int i = 0; i < fs.nmaps; i++) {
		MapCall &m = fs.maps[i];
		if (m.size && iova >= m.iova && iova < m.iova + m.size) {
			if (out)
				*out = &m;
			return true;
		}
	}
	return false;
}

int fake_map(struct iommu_domain *, unsigned long iova, phys_addr_t paddr, size_t size, int prot)
{
	if (++fs.map_calls == fs.fail_map_at)
		return -ENOSPC;
	if (fs.nmaps < 32)
		fs.maps[fs.nmaps++] = { iova, paddr, size, prot };
	return 0;
}

size_t fake_unmap(struct iommu_domain *, unsigned long iova, size_t size)
{
	MapCall *m;
	if (!fake_live(iova, &m))
		return 0;
	if (fs.nunmaps < 32)
		fs.unmaps[fs.nunmaps++] = { iova, 0, size, 0 };
	const size_t n = m->size;
	m->size = 0;
	return n;
}

phys_addr_t fake_iova_to_phys(struct iommu_domain *, dma_addr_t iova)
{
	MapCall *m;
	if (!fake_live(iova, &m))
		return 0;
	return m->paddr + (iova - m->iova);
}

int fake_add_device(struct device *dev)
{
	struct iommu_group *group = iommu_group_get_for_dev(dev);
	if (IS_ERR(group))
		return PTR_ERR(group);
	iommu_group_put(group);
	return 0;
}

void fake_remove_device(struct device *dev)
{
	iommu_group_remove_device(dev);
}

/* A device whose driver data is non-null joins the shared group. */
struct iommu_group *fake_device_group(struct device *dev)
{
	if (dev->driver_data) {
		if (!fs.shared_group) {
			fs.shared_group = iommu_group_alloc();
			return fs.shared_group; /* the caller's reference */
		}
		return iommu_group_get_by_id(iommu_group_id(fs.shared_group));
	}
	return generic_device_group(dev);
}

void fake_get_dm_regions(struct device *dev, struct list_head *list)
{
	if (strncmp(dev_name(dev), "kti_dm", 6) != 0)
		return;
	for (int i = 0; i < fs.ndm; i++) {
		auto *r = static_cast<struct iommu_dm_region *>(kzalloc(sizeof(struct iommu_dm_region), GFP_KERNEL));
		if (!r)
			return;
		r->start = fs.dm[i].start;
		r->length = fs.dm[i].length;
		r->prot = fs.dm[i].prot;
		list_add_tail(&r->list, list);
	}
}

void fake_put_dm_regions(struct device *, struct list_head *list)
{
	struct iommu_dm_region *r, *n;
	list_for_each_entry_safe (r, n, list, list) {
		list_del(&r->list);
		kfree(r);
		fs.dm_put++;
	}
}

void fake_apply_dm_region(struct device *, struct iommu_domain *, struct iommu_dm_region *)
{
	fs.dm_applied++;
}

const struct iommu_ops fake_ops = {
	.domain_alloc = fake_domain_alloc,
	.domain_free = fake_domain_free,
	.attach_dev = fake_attach,
	.detach_dev = fake_detach,
	.map = fake_map,
	.unmap = fake_unmap,
	.map_sg = default_iommu_map_sg,
	.iova_to_phys = fake_iova_to_phys,
	.add_device = fake_add_device,
	.remove_device = fake_remove_device,
	.device_group = fake_device_group,
	.get_dm_regions = fake_get_dm_regions,
	.put_dm_regions = fake_put_dm_regions,
	.apply_dm_region = fake_apply_dm_region,
	.pgsize_bitmap = SZ_4K | SZ_2M | SZ_1G,
};

const struct iommu_ops other_ops = {
	.pgsize_bitmap = SZ_4K,
};

/* Drivers of the bus bind only to devices named "kti_bind...". */
int ktiommu_match(struct device *dev, struct device_driver *)
{
	return strncmp(dev_name(dev), "kti_bind", 8) == 0;
}

struct bus_type ktiommu_bus = { .name = "ktiommu", .match = ktiommu_match };
bool bus_ready;

struct TestDev {
	struct device dev;
};

void testdev_release(struct device *dev)
{
	kfree(container_of(dev, TestDev, dev));
}

TestDev *new_dev(const char *name, bool shared, struct bus_type *bus = &ktiommu_bus,
		 struct device *parent = nullptr)
{
	auto *p = static_cast<TestDev *>(kzalloc(sizeof(TestDev), GFP_KERNEL));
	if (!p)
		return nullptr;
	device_initialize(&p->dev);
	p->dev.release = testdev_release;
	p->dev.bus = bus;
	p->dev.parent = parent;
	p->dev.driver_data = shared ? p : nullptr;
	dev_set_name(&p->dev, "%s", name);
	if (device_add(&p->dev)) {
		put_device(&p->dev);
		return nullptr;
	}
	return p;
}

bool groups_has(const char *path)
{
	struct kernfs_node *kn = kernfs_walk_and_get(iommu_group_kset->kobj.sd, path);
	kernfs_put(kn);
	return kn != nullptr;
}

bool group_has(struct iommu_group *g, const char *rest)
{
	char path[96];
	snprintf(path, sizeof(path), "%d/%s", iommu_group_id(g), rest);
	return groups_has(path);
}

void reset_calls()
{
	fs.nmaps = fs.nunmaps = 0;
	fs.map_calls = 0;
	fs.fail_map_at = 0;
}

/* One domain of the fake driver with the bus's page sizes, not in any group. */
struct iommu_domain *fake_unmanaged()
{
	return iommu_domain_alloc(&ktiommu_bus);
}

/* ---- cases ---- */

void registration_offers_existing_and_new_devices(struct ktest *t)
{
	KTEST_ASSERT(t, !bus_ready);
	KTEST_ASSERT(t, bus_register(&ktiommu_bus) == 0);

	TestDev *before = new_dev("kti_before", false);
	KTEST_ASSERT(t, before);
	KTEST_EXPECT(t, !iommu_present(&ktiommu_bus));
	KTEST_EXPECT(t, iommu_domain_alloc(&ktiommu_bus) == nullptr);

	KTEST_ASSERT(t, bus_set_iommu(&ktiommu_bus, &fake_ops) == 0);
	bus_ready = true;
	KTEST_EXPECT(t, iommu_present(&ktiommu_bus));
	/* A second driver is refused and the first stays. */
	KTEST_EXPECT_EQ(t, bus_set_iommu(&ktiommu_bus, &other_ops), -EBUSY);
	KTEST_EXPECT(t, ktiommu_bus.iommu_ops == &fake_ops);
	KTEST_EXPECT(t, !iommu_capable(&ktiommu_bus, IOMMU_CAP_INTR_REMAP));

	struct iommu_group *g = iommu_group_get(&before->dev);
	KTEST_ASSERT(t, g);
	KTEST_EXPECT(t, group_has(g, "devices/kti_before"));
	/* The group starts in its default DMA domain, the device attached to it. */
	struct iommu_domain *def = iommu_group_default_domain(g);
	KTEST_ASSERT(t, def);
	KTEST_EXPECT_EQ(t, def->type, IOMMU_DOMAIN_DMA);
	KTEST_EXPECT(t, iommu_get_domain_for_dev(&before->dev) == def);
	KTEST_EXPECT_EQ(t, to_fake(def)->attached, 1);
	KTEST_EXPECT_EQ(t, def->pgsize_bitmap, fake_ops.pgsize_bitmap);
	iommu_group_put(g);

	/* A device added later joins through the bus notifier. */
	TestDev *after = new_dev("kti_after", false);
	KTEST_ASSERT(t, after);
	g = iommu_group_get(&after->dev);
	KTEST_ASSERT(t, g);
	KTEST_EXPECT(t, group_has(g, "devices/kti_after"));
	KTEST_EXPECT(t, iommu_group_get_by_id(iommu_group_id(g)) == g);
	iommu_group_put(g); /* the one of get_by_id */
	iommu_group_put(g);

	device_unregister(&after->dev);
	device_unregister(&before->dev);
}

void group_lifetime_name_and_id_reuse(struct ktest *t)
{
	KTEST_ASSERT(t, bus_ready);
	TestDev *d = new_dev("kti_life", false);
	KTEST_ASSERT(t, d);
	struct iommu_group *g = iommu_group_get(&d->dev);
	KTEST_ASSERT(t, g);
	const int id = iommu_group_id(g);

	/* The "name" file exists only while the group has a name. */
	KTEST_EXPECT(t, !group_has(g, "name"));
	KTEST_EXPECT_EQ(t, iommu_group_set_name(g, "first"), 0);
	KTEST_EXPECT(t, group_has(g, "name"));
	KTEST_EXPECT_EQ(t, iommu_group_set_name(g, "second"), 0);
	KTEST_EXPECT_STREQ(t, g->name, "second");
	KTEST_EXPECT_EQ(t, iommu_group_set_name(g, nullptr), 0);
	KTEST_EXPECT(t, !group_has(g, "name"));
	iommu_group_put(g);

	/* The last member leaving frees the group: its directory goes, its id is free again. */
	const int alive = fs.domains_alive;
	device_unregister(&d->dev);
	char name[16];
	snprintf(name, sizeof(name), "%d", id);
	KTEST_EXPECT(t, !groups_has(name));
	KTEST_EXPECT(t, iommu_group_get_by_id(id) == nullptr);
	KTEST_EXPECT_EQ(t, fs.domains_alive, alive - 1); /* the default domain went with it */

	struct iommu_group *fresh = iommu_group_alloc();
	KTEST_ASSERT(t, !IS_ERR(fresh));
	KTEST_EXPECT_EQ(t, iommu_group_id(fresh), id);
	iommu_group_put(fresh);
	KTEST_EXPECT(t, iommu_group_get_by_id(0x7fff0000) == nullptr);
}

void same_names_in_one_group_get_suffixes(struct ktest *t)
{
	TestDev *pa = new_dev("kti_pa", false, nullptr);
	TestDev *pb = new_dev("kti_pb", false, nullptr);
	TestDev *pc = new_dev("kti_pc", false, nullptr);
	KTEST_ASSERT(t, pa && pb && pc);
	TestDev *twins[3] = { new_dev("kti_twin", false, nullptr, &pa->dev),
			      new_dev("kti_twin", false, nullptr, &pb->dev),
			      new_dev("kti_twin", false, nullptr, &pc->dev) };
	KTEST_ASSERT(t, twins[0] && twins[1] && twins[2]);

	struct iommu_group *g = iommu_group_alloc();
	KTEST_ASSERT(t, !IS_ERR(g));
	for (TestDev *tw : twins)
		KTEST_EXPECT_EQ(t, iommu_group_add_device(g, &tw->dev), 0);
	KTEST_EXPECT(t, group_has(g, "devices/kti_twin"));
	KTEST_EXPECT(t, group_has(g, "devices/kti_twin.0"));
	KTEST_EXPECT(t, group_has(g, "devices/kti_twin.1"));

	int count = 0;
	KTEST_EXPECT_EQ(t, iommu_group_for_each_dev(g, &count, [](struct device *, void *c) {
				return ++*static_cast<int *>(c) == 2 ? 7 : 0;
			}),
			7);
	KTEST_EXPECT_EQ(t, count, 2);

	for (TestDev *tw : twins) {
		iommu_group_remove_device(&tw->dev);
		device_unregister(&tw->dev);
	}
	KTEST_EXPECT(t, !group_has(g, "devices/kti_twin"));
	iommu_group_put(g);
	device_unregister(&pa->dev);
	device_unregister(&pb->dev);
	device_unregister(&pc->dev);
}

void attach_and_detach_rules(struct ktest *t)
{
	KTEST_ASSERT(t, bus_ready);
	TestDev *solo = new_dev("kti_solo", false);
	TestDev *s1 = new_dev("kti_shared1", true);
	TestDev *s2 = new_dev("kti_shared2", true);
	KTEST_ASSERT(t, solo && s1 && s2);
	KTEST_EXPECT(t, s1->dev.iommu_group == s2->dev.iommu_group);

	struct iommu_domain *mine = fake_unmanaged();
	struct iommu_domain *other = fake_unmanaged();
	KTEST_ASSERT(t, mine && other);
	KTEST_EXPECT_EQ(t, mine->type, IOMMU_DOMAIN_UNMANAGED);

	/* One device of a group of two cannot be moved alone. */
	KTEST_EXPECT_EQ(t, iommu_attach_device(mine, &s1->dev), -EINVAL);
	/* The whole group can. */
	struct iommu_group *sg = iommu_group_get(&s1->dev);
	struct iommu_domain *sdef = iommu_group_default_domain(sg);
	KTEST_EXPECT_EQ(t, iommu_attach_group(mine, sg), 0);
	KTEST_EXPECT_EQ(t, to_fake(mine)->attached, 2);
	KTEST_EXPECT(t, iommu_get_domain_for_dev(&s2->dev) == mine);
	/* While attached elsewhere, a second user is refused. */
	KTEST_EXPECT_EQ(t, iommu_attach_group(other, sg), -EBUSY);
	iommu_detach_group(mine, sg);
	KTEST_EXPECT(t, iommu_get_domain_for_dev(&s1->dev) == sdef);
	KTEST_EXPECT_EQ(t, to_fake(sdef)->attached, 4); /* twice at joining, twice on return */
	iommu_group_put(sg);

	/* A device alone in its group moves with attach_device. */
	struct iommu_domain *solo_def = iommu_get_domain_for_dev(&solo->dev);
	KTEST_EXPECT_EQ(t, iommu_attach_device(mine, &solo->dev), 0);
	KTEST_EXPECT(t, iommu_get_domain_for_dev(&solo->dev) == mine);
	iommu_detach_device(mine, &solo->dev);
	KTEST_EXPECT(t, iommu_get_domain_for_dev(&solo->dev) == solo_def);

	/* Identity default domain: once, and only for a group of one. */
	KTEST_EXPECT_EQ(t, iommu_request_dm_for_dev(&s1->dev), -EBUSY);
	fs.refuse_identity = true;
	KTEST_EXPECT_EQ(t, iommu_request_dm_for_dev(&solo->dev), -ENOMEM);
	KTEST_EXPECT(t, iommu_get_domain_for_dev(&solo->dev) == solo_def);
	fs.refuse_identity = false;
	const int alive = fs.domains_alive;
	KTEST_EXPECT_EQ(t, iommu_request_dm_for_dev(&solo->dev), 0);
	struct iommu_domain *idd = iommu_get_domain_for_dev(&solo->dev);
	KTEST_ASSERT(t, idd);
	KTEST_EXPECT_EQ(t, idd->type, IOMMU_DOMAIN_IDENTITY);
	KTEST_EXPECT_EQ(t, fs.domains_alive, alive); /* the old default was freed */
	KTEST_EXPECT_EQ(t, iommu_request_dm_for_dev(&solo->dev), 0);
	KTEST_EXPECT(t, iommu_get_domain_for_dev(&solo->dev) == idd);

	iommu_domain_free(mine);
	iommu_domain_free(other);
	device_unregister(&solo->dev);
	device_unregister(&s1->dev);
	device_unregister(&s2->dev);
	fs.shared_group = nullptr; /* its members held it; it went with the last */
}

void attributes_and_firmware_ids(struct ktest *t)
{
	KTEST_ASSERT(t, bus_ready);
	struct iommu_domain *d = fake_unmanaged();
	KTEST_ASSERT(t, d);
	d->geometry = { 0x1000, 0xffffff, true };

	struct iommu_domain_geometry geo = {};
	KTEST_EXPECT_EQ(t, iommu_domain_get_attr(d, DOMAIN_ATTR_GEOMETRY, &geo), 0);
	KTEST_EXPECT_EQ(t, geo.aperture_end, 0xffffff);
	bool paging = false;
	KTEST_EXPECT_EQ(t, iommu_domain_get_attr(d, DOMAIN_ATTR_PAGING, &paging), 0);
	KTEST_EXPECT(t, paging);
	u32 windows = 0;
	KTEST_EXPECT_EQ(t, iommu_domain_get_attr(d, DOMAIN_ATTR_WINDOWS, &windows), -ENODEV);
	KTEST_EXPECT_EQ(t, iommu_domain_get_attr(d, DOMAIN_ATTR_NESTING, &windows), -EINVAL);
	KTEST_EXPECT_EQ(t, iommu_domain_set_attr(d, DOMAIN_ATTR_WINDOWS, &windows), -ENODEV);
	KTEST_EXPECT_EQ(t, iommu_domain_set_attr(d, DOMAIN_ATTR_NESTING, &windows), -EINVAL);
	KTEST_EXPECT_EQ(t, iommu_domain_window_enable(d, 0, 0, SZ_4K, IOMMU_READ), -ENODEV);
	iommu_domain_free(d);

	struct device dev = {};
	u32 ids[3] = { 7, 8, 9 };
	KTEST_EXPECT_EQ(t, iommu_fwspec_add_ids(&dev, ids, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, iommu_fwspec_init(&dev, nullptr, &fake_ops), 0);
	KTEST_EXPECT_EQ(t, iommu_fwspec_init(&dev, nullptr, &fake_ops), 0);
	KTEST_EXPECT_EQ(t, iommu_fwspec_init(&dev, nullptr, &other_ops), -EINVAL);
	KTEST_EXPECT_EQ(t, iommu_fwspec_add_ids(&dev, ids, 1), 0);
	KTEST_EXPECT_EQ(t, iommu_fwspec_add_ids(&dev, ids + 1, 2), 0);
	KTEST_ASSERT(t, dev.iommu_fwspec);
	KTEST_EXPECT_EQ(t, dev.iommu_fwspec->num_ids, 3);
	KTEST_EXPECT_EQ(t, dev.iommu_fwspec->ids[0], 7);
	KTEST_EXPECT_EQ(t, dev.iommu_fwspec->ids[2], 9);
	iommu_fwspec_free(&dev);
	KTEST_EXPECT(t, dev.iommu_fwspec == nullptr);
}

void ranges_are_cut_into_the_largest_pages(struct ktest *t)
{
	KTEST_ASSERT(t, bus_ready);
	struct iommu_domain *d = fake_unmanaged();
	KTEST_ASSERT(t, d);

	struct Case {
		const char *name;
		unsigned long iova;
		phys_addr_t paddr;
		size_t size;
		int ncalls;
		size_t sizes[4];
	};
	const Case cases[] = {
		{ "2M-aligned 4M+4K", 0x40000000 + SZ_2M, 0x80000000 + SZ_2M, 2 * SZ_2M + SZ_4K, 3,
		  { SZ_2M, SZ_2M, SZ_4K } },
		{ "4K-aligned iova", 0x40001000, 0x80000000, 2 * SZ_4K, 2, { SZ_4K, SZ_4K } },
		{ "1G at 1G", SZ_1G, 2 * SZ_1G, SZ_1G, 1, { SZ_1G } },
		{ "paddr only 2M-aligned", 0x40201000, 0x80200000, 8 * SZ_4K, 0, {} },
		{ "empty", 0x5000, 0x6000, 0, 0, {} },
	};
	for (const Case &c : cases) {
		reset_calls();
		KTEST_CASE_EQ(t, c.name, iommu_map(d, c.iova, c.paddr, c.size, IOMMU_READ), 0);
		if (c.ncalls) {
			KTEST_CASE_EQ(t, c.name, fs.nmaps, c.ncalls);
			for (int i = 0; i < c.ncalls && i < fs.nmaps; i++)
				KTEST_CASE_EQ(t, c.name, fs.maps[i].size, c.sizes[i]);
		} else if (c.size) {
			/* Misaligned against each other: only 4 KiB pages. */
			KTEST_CASE_EQ(t, c.name, fs.nmaps, c.size / SZ_4K);
		} else {
			KTEST_CASE_EQ(t, c.name, fs.nmaps, 0);
		}
		KTEST_CASE_EQ(t, c.name, fs.maps[0].paddr == c.paddr || !c.size, true);
		KTEST_CASE_EQ(t, c.name, iommu_unmap(d, c.iova, c.size), c.size);
	}

	/* Misaligned requests, and a domain that does not translate. */
	reset_calls();
	KTEST_EXPECT_EQ(t, iommu_map(d, 0x1000, 0x2200, SZ_4K, IOMMU_READ), -EINVAL);
	KTEST_EXPECT_EQ(t, iommu_map(d, 0x1800, 0x2000, SZ_4K, IOMMU_READ), -EINVAL);
	KTEST_EXPECT_EQ(t, iommu_unmap(d, 0x1000, 0x800), static_cast<size_t>(-EINVAL));
	KTEST_EXPECT_EQ(t, fs.map_calls, 0);
	const unsigned int type = d->type;
	d->type = IOMMU_DOMAIN_IDENTITY;
	KTEST_EXPECT_EQ(t, iommu_map(d, 0x1000, 0x2000, SZ_4K, IOMMU_READ), -EINVAL);
	d->type = type;

	/* A failure on the third page undoes the first two. */
	reset_calls();
	fs.fail_map_at = 3;
	KTEST_EXPECT_EQ(t, iommu_map(d, 0x10000, 0x20000, 4 * SZ_4K, IOMMU_READ), -ENOSPC);
	KTEST_EXPECT_EQ(t, fs.nmaps, 2);
	KTEST_EXPECT_EQ(t, fs.nunmaps, 2);
	KTEST_EXPECT(t, !fake_live(0x10000, nullptr) && !fake_live(0x11000, nullptr));

	/* Unmapping stops at the first hole: nothing when the first page is unmapped. */
	reset_calls();
	KTEST_EXPECT_EQ(t, iommu_map(d, 0x31000, 0x41000, SZ_4K, IOMMU_READ), 0);
	KTEST_EXPECT_EQ(t, iommu_unmap(d, 0x30000, 2 * SZ_4K), 0);
	KTEST_EXPECT(t, fake_live(0x31000, nullptr));
	KTEST_EXPECT_EQ(t, iommu_iova_to_phys(d, 0x31234), 0x41234);
	KTEST_EXPECT_EQ(t, iommu_unmap(d, 0x31000, SZ_4K), SZ_4K);

	/* Scatter lists: back to back from the iova; a sub-page offset fails whole. */
	struct page *pages = alloc_pages(GFP_KERNEL, 1);
	KTEST_ASSERT(t, pages);
	struct scatterlist sgl[2];
	sg_init_table(sgl, 2);
	sg_set_page(&sgl[0], pages, SZ_4K, 0);
	sg_set_page(&sgl[1], pages + 1, SZ_4K, 0);
	reset_calls();
	KTEST_EXPECT_EQ(t, d->ops->map_sg(d, 0x100000, sgl, 2, IOMMU_READ), 2 * SZ_4K);
	KTEST_EXPECT_EQ(t, iommu_iova_to_phys(d, 0x101000), page_to_phys(pages + 1));
	KTEST_EXPECT_EQ(t, iommu_unmap(d, 0x100000, 2 * SZ_4K), 2 * SZ_4K);
	sg_set_page(&sgl[1], pages + 1, 512, 512);
	reset_calls();
	KTEST_EXPECT_EQ(t, d->ops->map_sg(d, 0x100000, sgl, 2, IOMMU_READ), 0);
	KTEST_EXPECT(t, !fake_live(0x100000, nullptr));
	__free_pages(pages, 1);
	iommu_domain_free(d);
}

/* The kernel log since seq holds every one of the texts. */
bool log_has(u64 seq, const char *const *texts, int n)
{
	const size_t size = 32768;
	char *text = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	char dict[64];
	if (!text)
		return false;
	ktest_log::since(seq, text, size, dict, sizeof(dict));
	bool all = true;
	for (int i = 0; i < n; i++)
		all = all && strstr(text, texts[i]) != nullptr;
	kfree(text);
	return all;
}

bool warned_since(u64 seq)
{
	const char *const texts[] = { "WARNING: ", "drivers/iommu/iommu.cpp:" };
	return log_has(seq, texts, 2);
}

int group_members(struct iommu_group *g)
{
	int n = 0;
	iommu_group_for_each_dev(g, &n, [](struct device *, void *c) {
		++*static_cast<int *>(c);
		return 0;
	});
	return n;
}

bool dev_has(struct device *dev, const char *path)
{
	struct kernfs_node *kn = kernfs_walk_and_get(dev->kobj.sd, path);
	kernfs_put(kn);
	return kn != nullptr;
}

/*
 * Regions a device must see one-to-one are mapped into the default domain
 * as it joins, in whole pages from the first page boundary at or after the
 * start up to the first at or after the end; a page another member of the
 * group mapped already is left alone, and a failing mapping ends the
 * mapping but not the joining.
 */
void direct_mappings_cover_whole_pages_once(struct ktest *t)
{
	KTEST_ASSERT(t, bus_ready);
	fs.dm[0] = { 0x10800, 0x1000, IOMMU_READ };
	fs.dm[1] = { 0x20000, 0x2000, IOMMU_READ | IOMMU_WRITE };
	fs.ndm = 2;
	fs.dm_applied = fs.dm_put = 0;
	reset_calls();

	TestDev *a = new_dev("kti_dm_a", true);
	KTEST_ASSERT(t, a);
	const struct {
		const char *name;
		unsigned long iova;
		int prot;
	} want[] = {
		{ "mid-page start: next page", 0x11000, IOMMU_READ },
		{ "aligned region, first page", 0x20000, IOMMU_READ | IOMMU_WRITE },
		{ "aligned region, second page", 0x21000, IOMMU_READ | IOMMU_WRITE },
	};
	KTEST_EXPECT_EQ(t, fs.nmaps, 3);
	for (int i = 0; i < 3 && i < fs.nmaps; i++) {
		KTEST_CASE_EQ(t, want[i].name, fs.maps[i].iova, want[i].iova);
		KTEST_CASE_EQ(t, want[i].name, fs.maps[i].paddr, want[i].iova);
		KTEST_CASE_EQ(t, want[i].name, fs.maps[i].size, SZ_4K);
		KTEST_CASE_EQ(t, want[i].name, fs.maps[i].prot, want[i].prot);
	}
	KTEST_EXPECT_EQ(t, fs.dm_applied, 2);
	KTEST_EXPECT_EQ(t, fs.dm_put, 2);

	/* The second member of the group finds every page mapped. */
	TestDev *b = new_dev("kti_dm_b", true);
	KTEST_ASSERT(t, b);
	KTEST_EXPECT(t, b->dev.iommu_group == a->dev.iommu_group);
	KTEST_EXPECT_EQ(t, fs.nmaps, 3);
	KTEST_EXPECT_EQ(t, fs.dm_applied, 4);
	KTEST_EXPECT_EQ(t, fs.dm_put, 4);

	reset_calls();
	fs.fail_map_at = 1;
	TestDev *c = new_dev("kti_dm_c", false);
	KTEST_ASSERT(t, c);
	KTEST_EXPECT(t, c->dev.iommu_group != nullptr);
	KTEST_EXPECT_EQ(t, fs.map_calls, 1);
	KTEST_EXPECT_EQ(t, fs.nmaps, 0);
	KTEST_EXPECT_EQ(t, fs.dm_put, 6);

	fs.ndm = 0;
	reset_calls();
	device_unregister(&c->dev);
	device_unregister(&b->dev);
	device_unregister(&a->dev);
	fs.shared_group = nullptr;
}

/*
 * Attach failures: a group stays where it was when a member refuses the
 * new domain (earlier members stay attached); a device that cannot be
 * attached to the group's domain does not join, and nothing of it is left
 * in the group.
 */
void attach_failures_leave_the_group_where_it_is(struct ktest *t)
{
	KTEST_ASSERT(t, bus_ready);
	TestDev *s1 = new_dev("kti_af1", true);
	TestDev *s2 = new_dev("kti_af2", true);
	KTEST_ASSERT(t, s1 && s2);
	struct iommu_group *g = iommu_group_get(&s1->dev);
	KTEST_ASSERT(t, g);
	struct iommu_domain *def = iommu_group_default_domain(g);
	struct iommu_domain *mine = fake_unmanaged();
	KTEST_ASSERT(t, def && mine);

	fs.fail_attach_dev = &s2->dev;
	fs.attach_err = -ENOSPC;
	KTEST_EXPECT_EQ(t, iommu_attach_group(mine, g), -ENOSPC);
	KTEST_EXPECT_EQ(t, to_fake(mine)->attached, 1);
	KTEST_EXPECT(t, iommu_get_domain_for_dev(&s1->dev) == def);
	fs.fail_attach_dev = nullptr;
	KTEST_EXPECT_EQ(t, iommu_attach_group(mine, g), 0);
	KTEST_EXPECT(t, iommu_get_domain_for_dev(&s2->dev) == mine);
	iommu_detach_group(mine, g);
	KTEST_EXPECT(t, iommu_get_domain_for_dev(&s2->dev) == def);

	/* A device off the bus, added by hand to the group's default domain. */
	TestDev *extra = new_dev("kti_af3", false, nullptr);
	KTEST_ASSERT(t, extra);
	fs.fail_attach_dev = &extra->dev;
	fs.attach_err = -EIO;
	const u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, iommu_group_add_device(g, &extra->dev), -EIO);
	fs.fail_attach_dev = nullptr;
	char msg[80];
	snprintf(msg, sizeof(msg), "iommu: Failed to add device kti_af3 to group %d: -5", iommu_group_id(g));
	const char *const texts[] = { msg };
	KTEST_EXPECT(t, log_has(seq, texts, 1));
	KTEST_EXPECT(t, extra->dev.iommu_group == nullptr);
	KTEST_EXPECT(t, !dev_has(&extra->dev, "iommu_group"));
	KTEST_EXPECT(t, !group_has(g, "devices/kti_af3"));
	KTEST_EXPECT_EQ(t, group_members(g), 2);

	iommu_group_put(g);
	iommu_domain_free(mine);
	device_unregister(&extra->dev);
	device_unregister(&s2->dev);
	device_unregister(&s1->dev);
	fs.shared_group = nullptr;
}

struct {
	unsigned long action[16];
	struct device *dev[16];
	int n;
} group_events;

int record_group_event(struct notifier_block *, unsigned long action, void *data)
{
	if (group_events.n < 16) {
		group_events.action[group_events.n] = action;
		group_events.dev[group_events.n++] = static_cast<struct device *>(data);
	}
	return 0;
}

/*
 * The group's notifier chain hears of a member joining and leaving and of
 * its driver binding and unbinding (the bus's own removal event is not
 * passed on).
 */
void bus_events_reach_the_group_notifier(struct ktest *t)
{
	KTEST_ASSERT(t, bus_ready);
	TestDev *first = new_dev("kti_ev1", true);
	KTEST_ASSERT(t, first);
	struct iommu_group *g = iommu_group_get(&first->dev);
	KTEST_ASSERT(t, g);
	struct notifier_block nb = {};
	nb.notifier_call = record_group_event;
	group_events.n = 0;
	KTEST_ASSERT(t, iommu_group_register_notifier(g, &nb) == 0);

	TestDev *bound = new_dev("kti_bind_ev", true);
	KTEST_ASSERT(t, bound);
	struct device *const bdev = &bound->dev;
	static struct device_driver drv;
	drv.name = "kti_drv";
	drv.bus = &ktiommu_bus;
	KTEST_EXPECT_EQ(t, driver_register(&drv), 0);
	KTEST_EXPECT(t, bound->dev.driver == &drv);
	driver_unregister(&drv);
	device_unregister(&bound->dev);

	const unsigned long want[] = { IOMMU_GROUP_NOTIFY_ADD_DEVICE, IOMMU_GROUP_NOTIFY_BIND_DRIVER,
				       IOMMU_GROUP_NOTIFY_BOUND_DRIVER, IOMMU_GROUP_NOTIFY_UNBIND_DRIVER,
				       IOMMU_GROUP_NOTIFY_UNBOUND_DRIVER, IOMMU_GROUP_NOTIFY_DEL_DEVICE };
	KTEST_EXPECT_EQ(t, group_events.n, 6);
	for (int i = 0; i < 6 && i < group_events.n; i++) {
		KTEST_EXPECT_EQ(t, group_events.action[i], want[i]);
		KTEST_EXPECT(t, group_events.dev[i] == bdev);
	}

	KTEST_EXPECT_EQ(t, iommu_group_unregister_notifier(g, &nb), 0);
	iommu_group_put(g);
	device_unregister(&first->dev);
	fs.shared_group = nullptr;
}

/* A driver whose add_device fails for "ktf_bad" and does not manage "ktf_skip". */
int failing_add_calls;

int failing_add_device(struct device *dev)
{
	failing_add_calls++;
	if (!strcmp(dev_name(dev), "ktf_skip"))
		return -ENODEV;
	if (!strcmp(dev_name(dev), "ktf_bad"))
		return -ENOSPC;
	return fake_add_device(dev);
}

const struct iommu_ops failing_ops = {
	.domain_alloc = fake_domain_alloc,
	.domain_free = fake_domain_free,
	.attach_dev = fake_attach,
	.detach_dev = fake_detach,
	.add_device = failing_add_device,
	.remove_device = fake_remove_device,
	.device_group = generic_device_group,
	.pgsize_bitmap = SZ_4K,
};

struct bus_type ktfail_bus = { .name = "ktiommu_fail" };

/*
 * A registration that fails on one device removes the groups it made,
 * leaves the bus without a driver and hears of no later device; a device
 * the driver does not manage is no failure.
 */
void failed_registration_is_undone(struct ktest *t)
{
	KTEST_ASSERT(t, bus_register(&ktfail_bus) == 0);
	TestDev *a = new_dev("ktf_a", false, &ktfail_bus);
	TestDev *skip = new_dev("ktf_skip", false, &ktfail_bus);
	TestDev *bad = new_dev("ktf_bad", false, &ktfail_bus);
	KTEST_ASSERT(t, a && skip && bad);

	const int alive = fs.domains_alive;
	failing_add_calls = 0;
	KTEST_EXPECT_EQ(t, bus_set_iommu(&ktfail_bus, &failing_ops), -ENOSPC);
	KTEST_EXPECT_EQ(t, failing_add_calls, 3);
	KTEST_EXPECT(t, !iommu_present(&ktfail_bus));
	KTEST_EXPECT(t, a->dev.iommu_group == nullptr);
	KTEST_EXPECT(t, !dev_has(&a->dev, "iommu_group"));
	KTEST_EXPECT_EQ(t, fs.domains_alive, alive);

	TestDev *late = new_dev("ktf_late", false, &ktfail_bus);
	KTEST_ASSERT(t, late);
	KTEST_EXPECT_EQ(t, failing_add_calls, 3);

	device_unregister(&bad->dev);
	KTEST_EXPECT_EQ(t, bus_set_iommu(&ktfail_bus, &failing_ops), 0);
	KTEST_EXPECT(t, iommu_present(&ktfail_bus));
	KTEST_EXPECT(t, a->dev.iommu_group != nullptr);
	KTEST_EXPECT(t, late->dev.iommu_group != nullptr);
	KTEST_EXPECT(t, skip->dev.iommu_group == nullptr);

	device_unregister(&late->dev);
	device_unregister(&skip->dev);
	device_unregister(&a->dev);
	KTEST_EXPECT_EQ(t, fs.domains_alive, alive);
}

/* The group's "name" file reads back the name and a newline. */
void group_name_file_reads_the_name(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	struct iommu_group *g = iommu_group_alloc();
	KTEST_ASSERT(t, !IS_ERR(g));
	KTEST_EXPECT_EQ(t, iommu_group_set_name(g, "kti name"), 0);
	char path[64], buf[32];
	snprintf(path, sizeof(path), "kernel/iommu_groups/%d/name", iommu_group_id(g));
	KTEST_EXPECT_EQ(t, ktest_sysfs::read_at(path, buf, sizeof(buf)), 9);
	KTEST_EXPECT_STREQ(t, buf, "kti name\n");
	iommu_group_put(g);
}

/*
 * IOMMU units in /sys/class/iommu: created with the driver's groups and
 * data, linked both ways with a client device, unlinked, and
 * gone again; no unit (NULL or an error) is refused or ignored.
 */
void units_link_their_devices_both_ways(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	static struct attribute *no_attrs[] = { nullptr };
	static const struct attribute_group unit_grp = { .name = "kti_regs", .attrs = no_attrs };
	static const struct attribute_group *unit_groups[] = { &unit_grp, nullptr };
	int cookie;
	struct device *unit = iommu_device_create(nullptr, &cookie, unit_groups, "kti_unit%d", 7);
	KTEST_ASSERT(t, !IS_ERR(unit));
	KTEST_EXPECT(t, dev_get_drvdata(unit) == &cookie);
	KTEST_EXPECT(t, ktest_sysfs::exists("class/iommu/kti_unit7"));
	KTEST_EXPECT(t, dev_has(unit, "kti_regs"));
	KTEST_EXPECT(t, dev_has(unit, "devices"));

	TestDev *client = new_dev("kti_client", false, nullptr);
	KTEST_ASSERT(t, client);
	struct device *const no_units[] = { nullptr, static_cast<struct device *>(ERR_PTR(-ENOMEM)) };
	for (struct device *none : no_units) {
		KTEST_EXPECT_EQ(t, iommu_device_link(none, &client->dev), -ENODEV);
		iommu_device_unlink(none, &client->dev);
		iommu_device_destroy(none);
	}

	KTEST_EXPECT_EQ(t, iommu_device_link(unit, &client->dev), 0);
	KTEST_EXPECT(t, dev_has(unit, "devices/kti_client"));
	KTEST_EXPECT(t, dev_has(&client->dev, "iommu"));

	iommu_device_unlink(unit, &client->dev);
	KTEST_EXPECT(t, !dev_has(unit, "devices/kti_client"));
	KTEST_EXPECT(t, !dev_has(&client->dev, "iommu"));

	iommu_device_destroy(unit);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/iommu/kti_unit7"));
	device_unregister(&client->dev);
}

/* What drivers and users call is exported; the core's own helpers are not. */
void interface_is_exported(struct ktest *t)
{
	const struct {
		const char *name;
		bool exported;
	} cases[] = {
		{ "bus_set_iommu", true },
		{ "iommu_present", true },
		{ "iommu_capable", true },
		{ "iommu_domain_alloc", true },
		{ "iommu_domain_free", true },
		{ "iommu_attach_device", true },
		{ "iommu_detach_device", true },
		{ "iommu_attach_group", true },
		{ "iommu_detach_group", true },
		{ "iommu_get_domain_for_dev", true },
		{ "iommu_set_fault_handler", true },
		{ "iommu_domain_get_attr", true },
		{ "iommu_domain_set_attr", true },
		{ "iommu_domain_window_enable", true },
		{ "iommu_domain_window_disable", true },
		{ "iommu_group_alloc", true },
		{ "iommu_group_get", true },
		{ "iommu_group_put", true },
		{ "iommu_group_get_by_id", true },
		{ "iommu_group_add_device", true },
		{ "iommu_group_remove_device", true },
		{ "iommu_group_for_each_dev", true },
		{ "iommu_group_id", true },
		{ "iommu_group_set_name", true },
		{ "iommu_group_get_iommudata", true },
		{ "iommu_group_set_iommudata", true },
		{ "iommu_group_register_notifier", true },
		{ "iommu_group_unregister_notifier", true },
		{ "iommu_fwspec_init", true },
		{ "iommu_fwspec_free", true },
		{ "iommu_fwspec_add_ids", true },
		{ "iommu_map", true },
		{ "iommu_unmap", true },
		{ "default_iommu_map_sg", true },
		{ "iommu_iova_to_phys", true },
		{ "iommu_device_create", true },
		{ "iommu_device_destroy", true },
		{ "iommu_device_link", true },
		{ "iommu_device_unlink", true },
		{ "iommu_group_get_for_dev", false },
		{ "iommu_group_default_domain", false },
		{ "iommu_request_dm_for_dev", false },
		{ "pci_device_group", false },
		{ "generic_device_group", false },
	};
	for (const auto &c : cases) {
		mutex_lock(&module_mutex);
		const bool found = find_symbol(c.name, nullptr, nullptr) != nullptr;
		mutex_unlock(&module_mutex);
		KTEST_CASE_EQ(t, c.name, found, c.exported);
	}
}

/*
 * Requests a domain cannot take: no mapping members or no page sizes
 * (-ENODEV), or a type without paging (-EINVAL); the driver is not asked.
 */
void requests_a_domain_cannot_take_are_refused(struct ktest *t)
{
	const struct {
		const char *name;
		const struct iommu_ops *ops;
		unsigned int type;
		unsigned long pgsize_bitmap;
		int err;
	} cases[] = {
		{ "driver without map and unmap", &other_ops, IOMMU_DOMAIN_UNMANAGED, SZ_4K, -ENODEV },
		{ "no page sizes", &fake_ops, IOMMU_DOMAIN_UNMANAGED, 0, -ENODEV },
		{ "identity", &fake_ops, IOMMU_DOMAIN_IDENTITY, SZ_4K, -EINVAL },
		{ "blocked", &fake_ops, IOMMU_DOMAIN_BLOCKED, SZ_4K, -EINVAL },
	};
	for (const auto &c : cases) {
		struct iommu_domain d = {};
		d.type = c.type;
		d.ops = c.ops;
		d.pgsize_bitmap = c.pgsize_bitmap;
		reset_calls();
		KTEST_CASE_EQ(t, c.name, iommu_map(&d, 0x1000, 0x1000, SZ_4K, IOMMU_READ), c.err);
		KTEST_CASE_EQ(t, c.name, iommu_unmap(&d, 0x1000, SZ_4K), static_cast<size_t>(c.err));
		KTEST_CASE_EQ(t, c.name, fs.map_calls + fs.nunmaps, 0);
	}
	struct iommu_domain bare = {};
	bare.type = IOMMU_DOMAIN_UNMANAGED;
	bare.ops = &other_ops;
	KTEST_EXPECT_EQ(t, iommu_iova_to_phys(&bare, 0x1000), 0);
}

struct TraceRecord {
	char what;
	unsigned long iova;
	u64 second; /* paddr of a map, size of an unmap */
	size_t size; /* size of a map, bytes unmapped */
};

struct {
	TraceRecord rec[16];
	int n;
} traced;

void trace_one(char what, unsigned long iova, u64 second, size_t size)
{
	if (traced.n < 16)
		traced.rec[traced.n++] = { what, iova, second, size };
}

void probe_map(void *, unsigned long iova, phys_addr_t paddr, size_t size)
{
	trace_one('m', iova, paddr, size);
}

void probe_unmap(void *, unsigned long iova, size_t size, size_t unmapped)
{
	trace_one('u', iova, size, unmapped);
}

/*
 * Each map and unmap request is traced once, with the caller's range (not
 * the driver's pages); a failed or refused mapping is not traced. The
 * driver may unmap more than asked when a larger page covered the address.
 */
void whole_requests_are_traced_once(struct ktest *t)
{
	KTEST_ASSERT(t, bus_ready);
	struct iommu_domain *d = fake_unmanaged();
	KTEST_ASSERT(t, d);
	traced.n = 0;
	KTEST_ASSERT(t, register_trace_map(probe_map, nullptr) == 0);
	KTEST_ASSERT(t, register_trace_unmap(probe_unmap, nullptr) == 0);

	reset_calls();
	const unsigned long iova = 0x40000000UL;
	const phys_addr_t pa = 0x80000000ULL;
	KTEST_EXPECT_EQ(t, iommu_map(d, iova, pa, SZ_2M + SZ_4K, IOMMU_READ), 0);
	KTEST_EXPECT_EQ(t, fs.nmaps, 2);
	KTEST_EXPECT_EQ(t, iommu_unmap(d, iova, SZ_2M + SZ_4K), SZ_2M + SZ_4K);
	KTEST_EXPECT_EQ(t, iommu_map(d, iova, pa, 0, IOMMU_READ), 0);
	KTEST_EXPECT_EQ(t, iommu_map(d, iova + 0x800, pa, SZ_4K, IOMMU_READ), -EINVAL);
	fs.fail_map_at = fs.map_calls + 2;
	KTEST_EXPECT_EQ(t, iommu_map(d, iova, pa, 2 * SZ_4K, IOMMU_READ), -ENOSPC);
	fs.fail_map_at = 0;
	/* The undo of the failed mapping above is an unmap of its own. */
	KTEST_EXPECT_EQ(t, iommu_map(d, iova, pa, SZ_2M, IOMMU_READ), 0);
	KTEST_EXPECT_EQ(t, iommu_unmap(d, iova, SZ_4K), SZ_2M);
	KTEST_EXPECT_EQ(t, iommu_unmap(d, iova, SZ_4K), 0);

	unregister_trace_unmap(probe_unmap, nullptr);
	unregister_trace_map(probe_map, nullptr);

	const TraceRecord want[] = {
		{ 'm', iova, pa, SZ_2M + SZ_4K },
		{ 'u', iova, SZ_2M + SZ_4K, SZ_2M + SZ_4K },
		{ 'm', iova, pa, 0 },
		{ 'u', iova, SZ_4K, SZ_4K },
		{ 'm', iova, pa, SZ_2M },
		{ 'u', iova, SZ_4K, SZ_2M },
		{ 'u', iova, SZ_4K, 0 },
	};
	const int nwant = sizeof(want) / sizeof(want[0]);
	KTEST_EXPECT_EQ(t, traced.n, nwant);
	for (int i = 0; i < nwant && i < traced.n; i++) {
		char name[16];
		snprintf(name, sizeof(name), "event %d", i);
		KTEST_CASE_EQ(t, name, traced.rec[i].what, want[i].what);
		KTEST_CASE_EQ(t, name, traced.rec[i].iova, want[i].iova);
		KTEST_CASE_EQ(t, name, traced.rec[i].second, want[i].second);
		KTEST_CASE_EQ(t, name, traced.rec[i].size, want[i].size);
	}
	iommu_domain_free(d);
}

void *released_data;

void note_release(void *data)
{
	released_data = data;
}

/*
 * Joining without a usable grouping rule fails (no rule: -EINVAL; a rule's
 * error is passed on; no group at all: an error, never a NULL group); the
 * driver's data goes with its group; an identity domain the group cannot
 * be attached to is freed and the group keeps its default.
 */
void joining_and_releasing_corners(struct ktest *t)
{
	KTEST_ASSERT(t, bus_ready);
	struct iommu_ops rule_ops = {};
	struct bus_type rule_bus = {};
	rule_bus.name = "ktiommu_rules";
	rule_bus.iommu_ops = &rule_ops;
	const struct {
		const char *name;
		struct iommu_group *(*rule)(struct device *);
		long err;
	} cases[] = {
		{ "no rule", nullptr, -EINVAL },
		{ "rule fails", [](struct device *) { return static_cast<struct iommu_group *>(ERR_PTR(-E2BIG)); },
		  -E2BIG },
		{ "rule finds none", [](struct device *) { return static_cast<struct iommu_group *>(nullptr); },
		  -ENOMEM },
	};
	for (const auto &c : cases) {
		struct device dev = {};
		dev.bus = &rule_bus;
		rule_ops.device_group = c.rule;
		struct iommu_group *g = iommu_group_get_for_dev(&dev);
		KTEST_CASE_EQ(t, c.name, IS_ERR(g) ? PTR_ERR(g) : 0L, c.err);
		KTEST_CASE_EQ(t, c.name, dev.iommu_group == nullptr, true);
	}

	int data;
	released_data = nullptr;
	struct iommu_group *g = iommu_group_alloc();
	KTEST_ASSERT(t, !IS_ERR(g));
	iommu_group_set_iommudata(g, &data, note_release);
	KTEST_EXPECT(t, iommu_group_get_iommudata(g) == &data);
	iommu_group_put(g);
	KTEST_EXPECT(t, released_data == &data);

	TestDev *d = new_dev("kti_id_refused", false);
	KTEST_ASSERT(t, d);
	struct iommu_domain *def = iommu_get_domain_for_dev(&d->dev);
	const int alive = fs.domains_alive;
	fs.fail_attach_dev = &d->dev;
	fs.attach_err = -ENOSPC;
	KTEST_EXPECT_EQ(t, iommu_request_dm_for_dev(&d->dev), -ENOSPC);
	fs.fail_attach_dev = nullptr;
	KTEST_EXPECT_EQ(t, fs.domains_alive, alive);
	KTEST_EXPECT(t, iommu_get_domain_for_dev(&d->dev) == def);
	struct iommu_group *dg = iommu_group_get(&d->dev);
	KTEST_ASSERT(t, dg);
	KTEST_EXPECT(t, iommu_group_default_domain(dg) == def);
	iommu_group_put(dg);
	device_unregister(&d->dev);
}

/*
 * Two members of one group joining at once, on a bus whose driver holds the
 * first default-domain allocation until the test lets it go.
 */
struct JoinRace {
	struct completion entered, release;
	int dma_allocs;
	int alive;
	struct iommu_group *group;
} jr;

struct iommu_domain *race_domain_alloc(unsigned int type)
{
	if (type == IOMMU_DOMAIN_DMA && __atomic_add_fetch(&jr.dma_allocs, 1, __ATOMIC_SEQ_CST) == 1) {
		complete(&jr.entered);
		wait_for_completion_timeout(&jr.release, 10 * HZ);
	}
	auto *d = static_cast<FakeDomain *>(kzalloc(sizeof(FakeDomain), GFP_KERNEL));
	if (!d)
		return nullptr;
	__atomic_add_fetch(&jr.alive, 1, __ATOMIC_SEQ_CST);
	return &d->domain;
}

void race_domain_free(struct iommu_domain *d)
{
	__atomic_sub_fetch(&jr.alive, 1, __ATOMIC_SEQ_CST);
	kfree(to_fake(d));
}

const struct iommu_ops race_ops = {
	.domain_alloc = race_domain_alloc,
	.domain_free = race_domain_free,
	.attach_dev = [](struct iommu_domain *, struct device *) { return 0; },
	.detach_dev = [](struct iommu_domain *, struct device *) {},
	.device_group = [](struct device *) { return iommu_group_get_by_id(iommu_group_id(jr.group)); },
	.pgsize_bitmap = SZ_4K,
};

struct Joiner {
	struct device *dev;
	struct iommu_group *got;
	struct completion done;
};

int joiner_fn(void *p)
{
	auto *j = static_cast<Joiner *>(p);
	j->got = iommu_group_get_for_dev(j->dev);
	complete(&j->done);
	return 0;
}

/* The second member waits for the first one's default domain instead of making one of its own. */
void members_joining_at_once_share_one_default_domain(struct ktest *t)
{
	struct bus_type race_bus = {};
	race_bus.name = "ktiommu_race";
	race_bus.iommu_ops = &race_ops;
	TestDev *a = new_dev("kti_race_a", false, nullptr);
	TestDev *b = new_dev("kti_race_b", false, nullptr);
	KTEST_ASSERT(t, a && b);
	a->dev.bus = b->dev.bus = &race_bus;
	jr.dma_allocs = jr.alive = 0;
	init_completion(&jr.entered);
	init_completion(&jr.release);
	jr.group = iommu_group_alloc();
	KTEST_ASSERT(t, !IS_ERR(jr.group));

	Joiner ja{ &a->dev, nullptr, {} }, jb{ &b->dev, nullptr, {} };
	init_completion(&ja.done);
	init_completion(&jb.done);
	struct task_struct *ta = kthread_run(joiner_fn, &ja, "kti_join_a");
	KTEST_ASSERT(t, !IS_ERR(ta));
	KTEST_EXPECT(t, wait_for_completion_timeout(&jr.entered, 10 * HZ) > 0);
	struct task_struct *tb = kthread_run(joiner_fn, &jb, "kti_join_b");
	const bool b_started = !IS_ERR(tb);
	/* A finished wait takes the completion: it is not waited for again. */
	const bool b_early = b_started && wait_for_completion_timeout(&jb.done, HZ / 10) > 0;
	KTEST_EXPECT(t, !b_early);
	complete(&jr.release);
	wait_for_completion(&ja.done);
	if (b_started && !b_early)
		wait_for_completion(&jb.done);
	KTEST_ASSERT(t, b_started);

	KTEST_EXPECT(t, ja.got == jr.group && jb.got == jr.group);
	KTEST_EXPECT_EQ(t, jr.dma_allocs, 1);
	KTEST_EXPECT_EQ(t, jr.alive, 1);
	struct iommu_domain *def = iommu_group_default_domain(jr.group);
	KTEST_EXPECT(t, def && iommu_get_domain_for_dev(&a->dev) == def && iommu_get_domain_for_dev(&b->dev) == def);
	KTEST_EXPECT_EQ(t, group_members(jr.group), 2);

	Joiner *const joiners[] = { &ja, &jb };
	for (Joiner *j : joiners)
		if (!IS_ERR_OR_NULL(j->got)) {
			iommu_group_remove_device(j->dev);
			iommu_group_put(j->got);
		}
	a->dev.bus = b->dev.bus = nullptr;
	iommu_group_put(jr.group);
	KTEST_EXPECT_EQ(t, jr.alive, 0);
	device_unregister(&b->dev);
	device_unregister(&a->dev);
}

/* ---- cases that warn by design (a boot of their own) ---- */

struct bus_type ktwarn_bus = { .name = "ktiommu_warn" };
bool warn_bus_ready;

/*
 * A device offered at registration while already in a group warns and joins
 * no other; adding it to its group again is refused.
 */
void registration_warns_of_devices_already_grouped(struct ktest *t)
{
	if (!ktest_named("iommu_core_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	KTEST_ASSERT(t, bus_register(&ktwarn_bus) == 0);
	TestDev *pre = new_dev("ktw_pre", false, &ktwarn_bus);
	KTEST_ASSERT(t, pre);
	struct iommu_group *g = iommu_group_alloc();
	KTEST_ASSERT(t, !IS_ERR(g));
	KTEST_ASSERT(t, iommu_group_add_device(g, &pre->dev) == 0);

	const u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, bus_set_iommu(&ktwarn_bus, &fake_ops), 0);
	warn_bus_ready = true;
	KTEST_EXPECT(t, warned_since(seq));
	KTEST_EXPECT(t, pre->dev.iommu_group == g);
	KTEST_EXPECT_EQ(t, group_members(g), 1);

	/* Added once more: refused at its "iommu_group" link, with no reference of its own left behind. */
	KTEST_EXPECT_EQ(t, iommu_group_add_device(g, &pre->dev), -EEXIST);
	KTEST_EXPECT(t, pre->dev.iommu_group == g);
	KTEST_EXPECT_EQ(t, group_members(g), 1);
	const int id = iommu_group_id(g);

	iommu_group_put(g);
	device_unregister(&pre->dev);
	KTEST_EXPECT(t, iommu_group_get_by_id(id) == nullptr);
}

/*
 * Detaching one device of a group of two, and a detach whose members the
 * default domain refuses back, warn and leave the group where it is.
 */
void detaching_what_cannot_be_detached_warns(struct ktest *t)
{
	if (!ktest_named("iommu_core_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	KTEST_ASSERT(t, warn_bus_ready);
	TestDev *s1 = new_dev("ktw_s1", true, &ktwarn_bus);
	TestDev *s2 = new_dev("ktw_s2", true, &ktwarn_bus);
	KTEST_ASSERT(t, s1 && s2);
	struct iommu_group *g = iommu_group_get(&s1->dev);
	KTEST_ASSERT(t, g);
	KTEST_ASSERT(t, s2->dev.iommu_group == g);
	struct iommu_domain *def = iommu_group_default_domain(g);
	struct iommu_domain *mine = iommu_domain_alloc(&ktwarn_bus);
	KTEST_ASSERT(t, def && mine);
	KTEST_ASSERT(t, iommu_attach_group(mine, g) == 0);

	u64 seq = ktest_log::seq_now();
	iommu_detach_device(mine, &s1->dev);
	KTEST_EXPECT(t, warned_since(seq));
	KTEST_EXPECT(t, iommu_get_domain_for_dev(&s1->dev) == mine);

	fs.fail_attach_dev = &s1->dev;
	fs.attach_err = -ENOSPC;
	seq = ktest_log::seq_now();
	iommu_detach_group(mine, g);
	KTEST_EXPECT(t, warned_since(seq));
	KTEST_EXPECT(t, iommu_get_domain_for_dev(&s2->dev) == mine);
	fs.fail_attach_dev = nullptr;
	iommu_detach_group(mine, g);
	KTEST_EXPECT(t, iommu_get_domain_for_dev(&s2->dev) == def);

	iommu_group_put(g);
	iommu_domain_free(mine);
	device_unregister(&s2->dev);
	device_unregister(&s1->dev);
	fs.shared_group = nullptr;
}

/*
 * A unit whose name is taken is refused with an error, and the first
 * stays; linking a client to a unit twice fails on the unit's side and
 * leaves both links of the first time.
 */
void taken_unit_names_and_links_are_refused(struct ktest *t)
{
	if (!ktest_named("iommu_core_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	struct device *unit = iommu_device_create(nullptr, nullptr, nullptr, "ktw_unit");
	KTEST_ASSERT(t, !IS_ERR(unit));
	struct device *twin = iommu_device_create(nullptr, nullptr, nullptr, "ktw_unit");
	KTEST_EXPECT(t, IS_ERR(twin));
	KTEST_EXPECT(t, ktest_sysfs::exists("class/iommu/ktw_unit"));

	TestDev *client = new_dev("ktw_client", false, nullptr);
	KTEST_ASSERT(t, client);
	KTEST_EXPECT_EQ(t, iommu_device_link(unit, &client->dev), 0);
	KTEST_EXPECT_EQ(t, iommu_device_link(unit, &client->dev), -EEXIST);
	KTEST_EXPECT(t, dev_has(unit, "devices/ktw_client"));
	KTEST_EXPECT(t, dev_has(&client->dev, "iommu"));
	iommu_device_unlink(unit, &client->dev);
	device_unregister(&client->dev);

	iommu_device_destroy(unit);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/iommu/ktw_unit"));
}

} // namespace

KTEST_SUITE(iommu_core_warn, KTEST_CASE(registration_warns_of_devices_already_grouped),
	    KTEST_CASE(detaching_what_cannot_be_detached_warns), KTEST_CASE(taken_unit_names_and_links_are_refused));

KTEST_SUITE(iommu_core, KTEST_CASE(registration_offers_existing_and_new_devices),
	    KTEST_CASE(group_lifetime_name_and_id_reuse), KTEST_CASE(same_names_in_one_group_get_suffixes),
	    KTEST_CASE(attach_and_detach_rules), KTEST_CASE(attributes_and_firmware_ids),
	    KTEST_CASE(ranges_are_cut_into_the_largest_pages), KTEST_CASE(direct_mappings_cover_whole_pages_once),
	    KTEST_CASE(attach_failures_leave_the_group_where_it_is),
	    KTEST_CASE(bus_events_reach_the_group_notifier), KTEST_CASE(failed_registration_is_undone),
	    KTEST_CASE(group_name_file_reads_the_name), KTEST_CASE(units_link_their_devices_both_ways),
	    KTEST_CASE(interface_is_exported), KTEST_CASE(requests_a_domain_cannot_take_are_refused),
	    KTEST_CASE(whole_requests_are_traced_once), KTEST_CASE(joining_and_releasing_corners),
	    KTEST_CASE(members_joining_at_once_share_one_default_domain));
