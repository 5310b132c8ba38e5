/*
 * The IOMMU core against a driver of the suite's own on a bus of its own:
 * registration offering the bus's devices, groups in /sys/kernel/iommu_groups
 * and their lifetime, attaching and detaching, the identity default domain,
 * firmware ids, and the cutting of mapped ranges into the driver's pages.
 * The fake driver records every map and unmap call and keeps its mappings
 * in a small table, so that lookups and undo can be checked.
 */
#include <varno/ktest.h>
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

int fake_attach(struct iommu_domain *d, struct device *)
{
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

int fake_map(struct iommu_domain *, unsigned long iova, phys_addr_t paddr, size_t size, int)
{
	if (++fs.map_calls == fs.fail_map_at)
		return -ENOSPC;
	if (fs.nmaps < 32)
		fs.maps[fs.nmaps++] = { iova, paddr, size };
	return 0;
}

size_t fake_unmap(struct iommu_domain *, unsigned long iova, size_t size)
{
	MapCall *m;
	if (!fake_live(iova, &m))
		return 0;
	if (fs.nunmaps < 32)
		fs.unmaps[fs.nunmaps++] = { iova, 0, size };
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
	.pgsize_bitmap = SZ_4K | SZ_2M | SZ_1G,
};

const struct iommu_ops other_ops = {
	.pgsize_bitmap = SZ_4K,
};

struct bus_type ktiommu_bus = { .name = "ktiommu" };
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

} // namespace

KTEST_SUITE(iommu_core, KTEST_CASE(registration_offers_existing_and_new_devices),
	    KTEST_CASE(group_lifetime_name_and_id_reuse), KTEST_CASE(same_names_in_one_group_get_suffixes),
	    KTEST_CASE(attach_and_detach_rules), KTEST_CASE(attributes_and_firmware_ids),
	    KTEST_CASE(ranges_are_cut_into_the_largest_pages));
