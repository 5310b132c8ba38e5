/*
 * Virtual functions of made-up physical functions: parsing the SR-IOV
 * capability, where VFs land, enabling and disabling them (devices,
 * slices of the VF BARs, links), the refusals and what a failed enable
 * leaves, the driver's VF limit, the VF count file, restoring after a
 * reset.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/kernfs.h>
#include <varno/sysfs.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <asm/pci_x86.h>
#include "fake_pci_tree_ktest.h"

namespace {

constexpr int EXP = 0x40, IOV = 0x100;
constexpr u16 VENDOR = 0x7e7e, PF_ID = 0x5000, VF_ID = 0x5001;

/* What one made-up PF offers. */
struct Pf {
	u16 total, initial;
	bool vfm;
	u16 offset, stride;
	u32 vf_bar_size; /* 0: no VF BAR */
	u32 pgsizes;
	u16 ctrl; /* as firmware left it */
};

/*
 * A PCI Express endpoint with the SR-IOV capability at devfn of the bus
 * behind `parent`, and `vfs` VFs answering where the first ones land
 * (their vendor ID reads all ones, so the scan passes them by).
 */
int add_pf(FakeTree *t, int parent, unsigned int devfn, const Pf &p, int vfs)
{
	int f = t->add(parent, devfn, VENDOR, PF_ID, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	t->put(f, PCI_CAPABILITY_LIST, EXP, 1);
	t->put(f, EXP, PCI_CAP_ID_EXP | (PCI_EXP_TYPE_ENDPOINT << 4 | 2) << 16, 4);
	t->put(f, IOV, PCI_EXT_CAP_ID_SRIOV | 1u << 16, 4);
	t->put(f, IOV + PCI_SRIOV_CAP, p.vfm ? PCI_SRIOV_CAP_VFM : 0, 4);
	t->put(f, IOV + PCI_SRIOV_CTRL, p.ctrl, 2);
	t->set_wmask(f, IOV + PCI_SRIOV_CTRL, 0x001f);
	t->put(f, IOV + PCI_SRIOV_INITIAL_VF, p.initial, 2);
	t->put(f, IOV + PCI_SRIOV_TOTAL_VF, p.total, 2);
	t->set_wmask(f, IOV + PCI_SRIOV_NUM_VF, 0xffff);
	t->put(f, IOV + PCI_SRIOV_FUNC_LINK, devfn, 1); /* itself: no dependency */
	t->put(f, IOV + PCI_SRIOV_VF_OFFSET, p.offset, 2);
	t->put(f, IOV + PCI_SRIOV_VF_STRIDE, p.stride, 2);
	t->put(f, IOV + PCI_SRIOV_VF_DID, VF_ID, 2);
	t->put(f, IOV + PCI_SRIOV_SUP_PGSIZE, p.pgsizes, 4);
	t->set_wmask(f, IOV + PCI_SRIOV_SYS_PGSIZE, 0xffffffff);
	if (p.vf_bar_size)
		t->bar(f, IOV + PCI_SRIOV_BAR, 0, ~(p.vf_bar_size - 1) & 0xfffffff0u);
	for (int i = 0; i < vfs; i++) {
		unsigned int r = devfn + p.offset + p.stride * static_cast<unsigned int>(i);
		int v = t->add(parent, r & 0xff, 0xffff, 0xffff, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		if (v < 0)
			return -1;
	}
	return f;
}

const Pf plain = {.total = 8, .initial = 8, .vfm = false, .offset = 0x80, .stride = 2, .vf_bar_size = 0x4000,
		  .pgsizes = 0x553, .ctrl = 0};

u16 cfg16(FakeTree *t, int f, int where)
{
	return static_cast<u16>(t->get32(f, where));
}

bool has_link(struct pci_dev *d, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(d->dev.kobj.sd, name);
	if (kn)
		kernfs_put(kn);
	return kn != nullptr;
}

int vf_count(int busnr, const Pf &p, unsigned int pf_devfn, int upto, struct pci_dev *pf)
{
	int n = 0;
	for (int i = 0; i < upto; i++) {
		unsigned int r = pf_devfn + p.offset + p.stride * static_cast<unsigned int>(i);
		struct pci_dev *vf = pci_get_domain_bus_and_slot(FAKE_DOMAIN, static_cast<unsigned int>(busnr) + (r >> 8),
								 r & 0xff);
		if (vf && vf->is_virtfn && vf->physfn == pf && vf->device == VF_ID && vf->vendor == VENDOR)
			n++;
		pci_dev_put(vf);
	}
	return n;
}

/* What the scan makes of the capability, and where VFs would land. */
void parse_capability(struct ktest *t)
{
	struct Case {
		const char *name;
		Pf pf;
		bool want_pf;
		u32 want_pgsz;
		u64 want_vf_bar; /* size of resource 7 */
	};
	static const Case cases[] = {
		{"8 VFs of 16 KiB", plain, true, 0x1, 8 * 0x4000},
		{"smallest page size kept", {8, 8, false, 0x80, 2, 0x4000, 0x550, 0}, true, 0x10, 8 * 0x4000},
		{"no VF BAR", {8, 8, false, 0x80, 2, 0, 0x1, 0}, true, 0x1, 0},
		{"VF BAR of 2 KiB", {8, 8, false, 0x80, 2, 0x800, 0x1, 0}, false, 0x1, 0},
		{"no page size", {8, 8, false, 0x80, 2, 0x4000, 0, 0}, false, 0, 0},
		{"TotalVFs 0", {0, 0, false, 0x80, 2, 0x4000, 0x1, 0}, false, 0, 0},
		{"first VF offset 0", {8, 8, false, 0, 2, 0x4000, 0x1, 0}, false, 0x1, 0},
		{"stride 0 for several VFs", {8, 8, false, 0x80, 0, 0x4000, 0x1, 0}, false, 0x1, 0},
		{"firmware left VFs on", {8, 8, false, 0x80, 2, 0x4000, 0x1, PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE},
		 true, 0x1, 8 * 0x4000},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = add_pf(s.t, -1, PCI_DEVFN(2, 0), c.pf, 0);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *pf = s.dev(0, PCI_DEVFN(2, 0));
		KTEST_ASSERT(t, pf);
		KTEST_CASE_EQ(t, c.name, pf->is_physfn, c.want_pf);
		KTEST_CASE_EQ(t, c.name, s.t->get32(f, IOV + PCI_SRIOV_SYS_PGSIZE), c.want_pgsz);
		KTEST_CASE_EQ(t, c.name, static_cast<u64>(pci_resource_len(pf, PCI_IOV_RESOURCES)), c.want_vf_bar);
		KTEST_CASE_EQ(t, c.name, pci_iov_resource_size(pf, PCI_IOV_RESOURCES),
			      static_cast<resource_size_t>(c.want_vf_bar ? c.pf.vf_bar_size : 0));
		KTEST_CASE_EQ(t, c.name, static_cast<u32>(cfg16(s.t, f, IOV + PCI_SRIOV_CTRL) & PCI_SRIOV_CTRL_VFE), 0u);
		KTEST_CASE_EQ(t, c.name, static_cast<u32>(cfg16(s.t, f, IOV + PCI_SRIOV_NUM_VF)), 0u);
		KTEST_CASE_EQ(t, c.name, pci_iov_virtfn_bus(pf, 0), c.want_pf ? 0 : -EINVAL);
	}
}

/*
 * A 64-bit VF BAR whose TotalVFs slices do not fit in 64 bits, from 0 or
 * from where firmware left it, is refused like a malformed one; one that
 * fits is widened to all slices.
 */
void vf_bar_span_overflows(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 total;
		u32 hi_writable; /* the upper register's size bits: the BAR is 2^32 x (~hi_writable + 1) */
		u32 hi_value;    /* where firmware left it */
		bool want_pf;
		u64 want_len;
	};
	static const Case cases[] = {
		{"4096 slices of 4 PiB", 4096, 0xfff00000, 0, false, 0},
		{"8192 slices of 1 TiB near the top", 8192, 0xffffff00, 0xfff00000, false, 0},
		{"4096 slices of 1 TiB", 4096, 0xffffff00, 0, true, 1ull << 52},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		Pf p = plain;
		p.total = p.initial = c.total;
		p.vf_bar_size = 0;
		int f = add_pf(s.t, -1, PCI_DEVFN(2, 0), p, 0);
		KTEST_ASSERT(t, f >= 0);
		s.t->bar(f, IOV + PCI_SRIOV_BAR, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH, 0);
		s.t->bar(f, IOV + PCI_SRIOV_BAR + 4, c.hi_value, c.hi_writable);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *pf = s.dev(0, PCI_DEVFN(2, 0));
		KTEST_ASSERT(t, pf);
		KTEST_CASE_EQ(t, c.name, pf->is_physfn, c.want_pf);
		KTEST_CASE_EQ(t, c.name, static_cast<u64>(pci_resource_len(pf, PCI_IOV_RESOURCES)), c.want_len);
		KTEST_CASE_EQ(t, c.name, pf->resource[PCI_IOV_RESOURCES].flags != 0, c.want_pf);
	}
}

/* 64 VFs from 00:02.0, offset 0x80, stride 2: the last ones spill onto bus 1, which the scan reserves. */
void placement(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	Pf p = plain;
	p.total = p.initial = 64;
	add_pf(s.t, -1, PCI_DEVFN(2, 0), p, 0);
	s.t->add(-1, PCI_DEVFN(3, 0), VENDOR, 0x5002, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *pf = s.dev(0, PCI_DEVFN(2, 0));
	struct pci_dev *other = s.dev(0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, pf && other && pf->is_physfn);
	KTEST_EXPECT_EQ(t, pci_iov_virtfn_bus(pf, 0), 0);
	KTEST_EXPECT_EQ(t, pci_iov_virtfn_devfn(pf, 0), PCI_DEVFN(0x12, 0));
	KTEST_EXPECT_EQ(t, pci_iov_virtfn_bus(pf, 63), 1);
	KTEST_EXPECT_EQ(t, pci_iov_virtfn_devfn(pf, 63), PCI_DEVFN(1, 6));
	KTEST_EXPECT_EQ(t, pci_iov_virtfn_devfn(other, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_iov_bus_range(s.root), 1);
	KTEST_EXPECT_EQ(t, static_cast<int>(s.root->busn_res.end), 1);
	KTEST_EXPECT_EQ(t, pci_num_vf(other), 0);
}

/* Enabling makes one device per VF with its slice of the VF BAR; disabling takes everything back. */
void enable_and_disable(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = add_pf(s.t, -1, PCI_DEVFN(2, 0), plain, 8);
	KTEST_ASSERT(t, s.scan());
	pci_assign_unassigned_bus_resources(s.root);
	struct pci_dev *pf = s.dev(0, PCI_DEVFN(2, 0));
	KTEST_ASSERT(t, pf && pf->is_physfn);
	struct resource *vfbar = &pf->resource[PCI_IOV_RESOURCES];
	KTEST_ASSERT(t, vfbar->parent);
	/* The assigned address reached the VF BAR register, aligned to one VF's slice. */
	KTEST_EXPECT_EQ(t, s.t->get32(f, IOV + PCI_SRIOV_BAR), static_cast<u32>(vfbar->start));
	KTEST_EXPECT_EQ(t, static_cast<u32>(vfbar->start & 0x3fff), 0u);

	KTEST_EXPECT_EQ(t, pci_enable_sriov(pf, 0), 0);
	KTEST_EXPECT_EQ(t, static_cast<u32>(cfg16(s.t, f, IOV + PCI_SRIOV_CTRL)), 0u);
	KTEST_EXPECT_EQ(t, pci_enable_sriov(pf, 9), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_enable_sriov(pf, -1), -EINVAL);

	KTEST_EXPECT_EQ(t, pci_enable_sriov(pf, 4), 0);
	KTEST_EXPECT_EQ(t, pci_num_vf(pf), 4);
	KTEST_EXPECT_EQ(t, static_cast<u32>(cfg16(s.t, f, IOV + PCI_SRIOV_CTRL) & 0x9), 0x9u);
	KTEST_EXPECT_EQ(t, static_cast<u32>(cfg16(s.t, f, IOV + PCI_SRIOV_NUM_VF)), 4u);
	KTEST_EXPECT_EQ(t, vf_count(0, plain, PCI_DEVFN(2, 0), 8, pf), 4);
	for (int i = 0; i < 4; i++) {
		struct pci_dev *vf = pci_get_domain_bus_and_slot(FAKE_DOMAIN, 0, PCI_DEVFN(0x12, 0) + 2u * i);
		KTEST_ASSERT(t, vf);
		KTEST_EXPECT_EQ(t, static_cast<u64>(vf->resource[0].start), vfbar->start + 0x4000ull * i);
		KTEST_EXPECT_EQ(t, static_cast<u64>(resource_size(&vf->resource[0])), 0x4000ull);
		KTEST_EXPECT_EQ(t, vf->resource[0].parent == vfbar, true);
		KTEST_EXPECT_EQ(t, has_link(vf, "physfn"), true);
		pci_dev_put(vf);
	}
	KTEST_EXPECT_EQ(t, has_link(pf, "virtfn0") && has_link(pf, "virtfn3"), true);
	KTEST_EXPECT_EQ(t, has_link(pf, "virtfn4"), false);
	KTEST_EXPECT_EQ(t, pci_enable_sriov(pf, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_sriov_set_totalvfs(pf, 2), -EBUSY);

	/* A VF handed to a guest is counted by its PF. */
	struct pci_dev *vf1 = pci_get_domain_bus_and_slot(FAKE_DOMAIN, 0, PCI_DEVFN(0x12, 2));
	KTEST_ASSERT(t, vf1);
	KTEST_EXPECT_EQ(t, pci_vfs_assigned(pf), 0);
	vf1->dev_flags |= PCI_DEV_FLAGS_ASSIGNED;
	KTEST_EXPECT_EQ(t, pci_vfs_assigned(pf), 1);
	vf1->dev_flags &= ~PCI_DEV_FLAGS_ASSIGNED;
	pci_dev_put(vf1);

	pci_disable_sriov(pf);
	KTEST_EXPECT_EQ(t, pci_num_vf(pf), 0);
	KTEST_EXPECT_EQ(t, static_cast<u32>(cfg16(s.t, f, IOV + PCI_SRIOV_CTRL) & 0x9), 0u);
	KTEST_EXPECT_EQ(t, static_cast<u32>(cfg16(s.t, f, IOV + PCI_SRIOV_NUM_VF)), 0u);
	KTEST_EXPECT_EQ(t, vf_count(0, plain, PCI_DEVFN(2, 0), 8, pf), 0);
	KTEST_EXPECT_EQ(t, vfbar->child == nullptr, true);
	KTEST_EXPECT_EQ(t, has_link(pf, "virtfn0"), false);
	/* And it can be done again. */
	KTEST_EXPECT_EQ(t, pci_enable_sriov(pf, 8), 0);
	KTEST_EXPECT_EQ(t, vf_count(0, plain, PCI_DEVFN(2, 0), 8, pf), 8);
	pci_disable_sriov(pf);
	KTEST_EXPECT_EQ(t, vf_count(0, plain, PCI_DEVFN(2, 0), 8, pf), 0);
}

/* A VF-migration capable PF: NumVFs may exceed InitialVFs, but only InitialVFs get devices. */
void beyond_initial_vfs(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	Pf p = plain;
	p.total = 16;
	p.vfm = true;
	int f = add_pf(s.t, -1, PCI_DEVFN(2, 0), p, 16);
	KTEST_ASSERT(t, s.scan());
	pci_assign_unassigned_bus_resources(s.root);
	struct pci_dev *pf = s.dev(0, PCI_DEVFN(2, 0));
	KTEST_ASSERT(t, pf && pf->is_physfn);
	KTEST_EXPECT_EQ(t, pci_enable_sriov(pf, 16), 0);
	KTEST_EXPECT_EQ(t, static_cast<u32>(cfg16(s.t, f, IOV + PCI_SRIOV_NUM_VF)), 16u);
	KTEST_EXPECT_EQ(t, pci_num_vf(pf), 16);
	KTEST_EXPECT_EQ(t, vf_count(0, p, PCI_DEVFN(2, 0), 16, pf), 8);
	KTEST_EXPECT_EQ(t, has_link(pf, "virtfn7"), true);
	KTEST_EXPECT_EQ(t, has_link(pf, "virtfn8"), false);
	pci_disable_sriov(pf);
	KTEST_EXPECT_EQ(t, vf_count(0, p, PCI_DEVFN(2, 0), 16, pf), 0);
}

/* Refused enables leave VF enable off, NumVFs 0 and no VFs or extra buses. */
void failed_enables(struct ktest *t)
{
	enum How { BUS_RANGE, NO_MMIO, VF_UNREACHABLE, INITIAL_ABOVE_TOTAL };
	struct Case {
		const char *name;
		How how;
		int want;
	};
	static const Case cases[] = {
		{"last VF beyond the bus range", BUS_RANGE, -ENOMEM},
		{"VF BAR without space", NO_MMIO, -ENOMEM},
		{"VFs on a new bus that does not answer", VF_UNREACHABLE, -EIO},
		{"InitialVFs above TotalVFs", INITIAL_ABOVE_TOTAL, -EIO},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		Pf p = plain;
		int parent = -1, busnr = 0;
		if (c.how == BUS_RANGE) {
			/* Firmware numbered the bridge [1-1]; VF 0 would be on bus 2. */
			parent = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
			busnr = 1;
			p.offset = 0x100;
			p.vf_bar_size = 0;
		}
		if (c.how == VF_UNREACHABLE)
			p.offset = 0x100; /* bus 1 of the root bus: nothing routes there */
		if (c.how == INITIAL_ABOVE_TOTAL) {
			p.vfm = true;
			p.initial = 9;
		}
		unsigned int devfn = c.how == BUS_RANGE ? PCI_DEVFN(0, 0) : PCI_DEVFN(2, 0);
		int f = add_pf(s.t, parent, devfn, p, c.how == NO_MMIO || c.how == INITIAL_ABOVE_TOTAL ? 8 : 0);
		KTEST_ASSERT(t, s.scan());
		pci_assign_unassigned_bus_resources(s.root);
		struct pci_dev *pf = s.dev(busnr, devfn);
		KTEST_ASSERT(t, pf && pf->is_physfn);
		if (c.how == NO_MMIO)
			release_resource(&pf->resource[PCI_IOV_RESOURCES]);
		KTEST_CASE_EQ(t, c.name, pci_enable_sriov(pf, 4), c.want);
		KTEST_CASE_EQ(t, c.name, pci_num_vf(pf), 0);
		KTEST_CASE_EQ(t, c.name, static_cast<u32>(cfg16(s.t, f, IOV + PCI_SRIOV_CTRL) & 0x9), 0u);
		KTEST_CASE_EQ(t, c.name, static_cast<u32>(cfg16(s.t, f, IOV + PCI_SRIOV_NUM_VF)), 0u);
		KTEST_CASE_EQ(t, c.name, pci_find_bus(FAKE_DOMAIN, busnr + 1) == nullptr, true);
		KTEST_CASE_EQ(t, c.name, has_link(pf, "virtfn0"), false);
	}
}

/* The driver's VF limit. */
void driver_limit(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	Pf p = plain;
	p.total = p.initial = 64;
	add_pf(s.t, -1, PCI_DEVFN(2, 0), p, 0);
	s.t->add(-1, PCI_DEVFN(3, 0), VENDOR, 0x5002, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *pf = s.dev(0, PCI_DEVFN(2, 0));
	struct pci_dev *other = s.dev(0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, pf && other);
	KTEST_EXPECT_EQ(t, pci_sriov_get_totalvfs(pf), 64);
	KTEST_EXPECT_EQ(t, pci_sriov_set_totalvfs(pf, 8), 0);
	KTEST_EXPECT_EQ(t, pci_sriov_get_totalvfs(pf), 8);
	KTEST_EXPECT_EQ(t, pci_sriov_set_totalvfs(pf, 65), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_sriov_set_totalvfs(pf, 0), 0);
	KTEST_EXPECT_EQ(t, pci_sriov_get_totalvfs(pf), 64);
	KTEST_EXPECT_EQ(t, pci_sriov_set_totalvfs(other, 1), -ENOSYS);
	KTEST_EXPECT_EQ(t, pci_sriov_get_totalvfs(other), 0);
	KTEST_EXPECT_EQ(t, pci_enable_sriov(other, 1), -ENOSYS);
}

/* A PF driver that makes what it is asked for, up to 3. */
int fake_configure(struct pci_dev *dev, int n)
{
	if (!n) {
		pci_disable_sriov(dev);
		return 0;
	}
	if (n > 3)
		n = 3;
	int ret = pci_enable_sriov(dev, n);
	return ret ? ret : n;
}
int fake_probe(struct pci_dev *, const struct pci_device_id *)
{
	return 0;
}
void fake_remove(struct pci_dev *dev)
{
	pci_disable_sriov(dev);
}
const struct pci_device_id fake_ids[] = {{PCI_DEVICE(VENDOR, PF_ID)}, {}};

ssize_t dev_file(struct pci_dev *d, const char *name, char *buf, const char *write)
{
	struct kernfs_node *kn = kernfs_find_and_get(d->dev.kobj.sd, name);
	if (!kn)
		return -ENOENT;
	auto *attr = static_cast<struct attribute *>(kn->priv);
	const struct sysfs_ops *ops = d->dev.kobj.ktype->sysfs_ops;
	ssize_t ret = write ? ops->store(&d->dev.kobj, attr, write, strlen(write)) : ops->show(&d->dev.kobj, attr, buf);
	kernfs_put(kn);
	return ret;
}

/* "sriov_totalvfs" and "sriov_numvfs" of a PF, through its driver. */
void numvfs_file(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	add_pf(s.t, -1, PCI_DEVFN(2, 0), plain, 8);
	s.t->add(-1, PCI_DEVFN(3, 0), VENDOR, 0x5002, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	pci_assign_unassigned_bus_resources(s.root);
	struct pci_dev *pf = s.dev(0, PCI_DEVFN(2, 0));
	struct pci_dev *other = s.dev(0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, pf && other);
	char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	KTEST_EXPECT_EQ(t, dev_file(other, "sriov_numvfs", buf, nullptr), static_cast<ssize_t>(-ENOENT));
	KTEST_EXPECT_EQ(t, dev_file(pf, "sriov_totalvfs", buf, nullptr), static_cast<ssize_t>(2));
	KTEST_EXPECT_EQ(t, strcmp(buf, "8\n"), 0);
	/* No driver yet. */
	KTEST_EXPECT_EQ(t, dev_file(pf, "sriov_numvfs", buf, "2"), static_cast<ssize_t>(-ENOSYS));

	static struct pci_driver drv = {};
	drv.name = "fake-sriov-pf";
	drv.id_table = fake_ids;
	drv.probe = fake_probe;
	drv.remove = fake_remove;
	drv.sriov_configure = fake_configure;
	KTEST_ASSERT(t, pci_register_driver(&drv) == 0);
	pci_bus_add_devices(s.root);
	KTEST_EXPECT_EQ(t, pf->driver == &drv, true);

	struct Step {
		const char *write;
		ssize_t want;
		int want_vfs;
	} steps[] = {
		{"9", -ERANGE, 0},
		{"x", -EINVAL, 0},
		{"2", 1, 2},
		{"2", 1, 2},      /* the same count: nothing to do */
		{"4", -EBUSY, 2}, /* disable first */
		{"0", 1, 0},
		{"5", 1, 3}, /* the driver made only 3 */
		{"0", 1, 0},
	};
	for (const Step &st : steps) {
		KTEST_CASE_EQ(t, st.write, dev_file(pf, "sriov_numvfs", buf, st.write), st.want);
		KTEST_CASE_EQ(t, st.write, pci_num_vf(pf), st.want_vfs);
		KTEST_CASE_EQ(t, st.write, vf_count(0, plain, PCI_DEVFN(2, 0), 8, pf), st.want_vfs);
	}
	KTEST_EXPECT_EQ(t, dev_file(pf, "sriov_numvfs", buf, nullptr), static_cast<ssize_t>(2));
	KTEST_EXPECT_EQ(t, strcmp(buf, "0\n"), 0);
	pci_unregister_driver(&drv);
	kfree(buf);
}

/*
 * A card taken away by its slot: the slot removes the functions from the
 * last, so the VFs go before the PF's driver disables them. The PF is
 * still released once the last of them has gone.
 */
void vfs_removed_before_pf_driver(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	add_pf(s.t, -1, PCI_DEVFN(2, 0), plain, 8);
	KTEST_ASSERT(t, s.scan());
	pci_assign_unassigned_bus_resources(s.root);
	struct pci_dev *pf = s.dev(0, PCI_DEVFN(2, 0));
	KTEST_ASSERT(t, pf && pf->is_physfn);
	static struct pci_driver drv = {};
	drv.name = "fake-sriov-pulled";
	drv.id_table = fake_ids;
	drv.probe = fake_probe;
	drv.remove = fake_remove;
	KTEST_ASSERT(t, pci_register_driver(&drv) == 0);
	pci_bus_add_devices(s.root);
	KTEST_EXPECT_EQ(t, pf->driver == &drv, true);
	KTEST_EXPECT_EQ(t, pci_enable_sriov(pf, 2), 0);
	KTEST_EXPECT_EQ(t, vf_count(0, plain, PCI_DEVFN(2, 0), 8, pf), 2);
	pci_dev_get(pf); /* the case's own look at it */
	pci_lock_rescan_remove();
	while (!list_empty(&s.root->devices))
		pci_stop_and_remove_bus_device(list_last_entry(&s.root->devices, struct pci_dev, bus_list));
	pci_unlock_rescan_remove();
	KTEST_EXPECT_EQ(t, pci_num_vf(pf), 0);
	/* Nothing but the case holds the PF: not the VFs that went first. */
	KTEST_EXPECT_EQ(t, kref_read(&pf->dev.kobj.kref), 1u);
	pci_dev_put(pf);
	pci_unregister_driver(&drv);
}

/* After a reset wiped the capability, a disabled PF gets its VF BAR, page size and control back. */
void restore_after_reset(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = add_pf(s.t, -1, PCI_DEVFN(2, 0), plain, 0);
	KTEST_ASSERT(t, s.scan());
	pci_assign_unassigned_bus_resources(s.root);
	struct pci_dev *pf = s.dev(0, PCI_DEVFN(2, 0));
	KTEST_ASSERT(t, pf && pf->is_physfn);
	u32 bar = s.t->get32(f, IOV + PCI_SRIOV_BAR);
	KTEST_EXPECT_EQ(t, bar, static_cast<u32>(pf->resource[PCI_IOV_RESOURCES].start));
	s.t->put(f, IOV + PCI_SRIOV_BAR, 0xfff00000, 4);
	s.t->put(f, IOV + PCI_SRIOV_SYS_PGSIZE, 0, 4);
	s.t->put(f, IOV + PCI_SRIOV_NUM_VF, 7, 2);
	pci_restore_iov_state(pf);
	KTEST_EXPECT_EQ(t, s.t->get32(f, IOV + PCI_SRIOV_BAR), bar);
	KTEST_EXPECT_EQ(t, s.t->get32(f, IOV + PCI_SRIOV_SYS_PGSIZE), 1u);
	KTEST_EXPECT_EQ(t, static_cast<u32>(cfg16(s.t, f, IOV + PCI_SRIOV_NUM_VF)), 0u);
}

/*
 * Behind a host bridge whose memory window is offset, the VF BAR holds the
 * bus address of the assigned range, not the processor address.
 */
void vf_bar_bus_address(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.mem.start = 0x100000000ULL;
	s.mem.end = 0x17fffffffULL;
	s.mem_offset = 0x80000000ULL; /* bus [0x80000000-0xffffffff] */
	int f = add_pf(s.t, -1, PCI_DEVFN(2, 0), plain, 0);
	KTEST_ASSERT(t, s.scan());
	pci_assign_unassigned_bus_resources(s.root);
	struct pci_dev *pf = s.dev(0, PCI_DEVFN(2, 0));
	KTEST_ASSERT(t, pf && pf->is_physfn);
	struct resource *vfbar = &pf->resource[PCI_IOV_RESOURCES];
	KTEST_ASSERT(t, vfbar->parent);
	KTEST_EXPECT_EQ(t, vfbar->start >= 0x100000000ULL, true);
	u64 bus = vfbar->start - 0x80000000ULL;
	KTEST_EXPECT_EQ(t, s.t->get32(f, IOV + PCI_SRIOV_BAR), static_cast<u32>(bus));
	/* A restore writes the same bus address again. */
	s.t->put(f, IOV + PCI_SRIOV_BAR, 0, 4);
	pci_restore_iov_state(pf);
	KTEST_EXPECT_EQ(t, s.t->get32(f, IOV + PCI_SRIOV_BAR), static_cast<u32>(bus));
}

int irq_enables;
int count_enable_irq(struct pci_dev *)
{
	irq_enables++;
	return 0;
}

/* Enabling VFs turns on the VF BARs only: the PF's own interrupt is its driver's business. */
void enable_leaves_pf_irq(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	add_pf(s.t, -1, PCI_DEVFN(2, 0), plain, 8);
	KTEST_ASSERT(t, s.scan());
	pci_assign_unassigned_bus_resources(s.root);
	struct pci_dev *pf = s.dev(0, PCI_DEVFN(2, 0));
	KTEST_ASSERT(t, pf && pf->is_physfn);
	int (*saved)(struct pci_dev *) = pcibios_enable_irq;
	irq_enables = 0;
	pcibios_enable_irq = count_enable_irq;
	int rc = pci_enable_sriov(pf, 2);
	pcibios_enable_irq = saved;
	KTEST_EXPECT_EQ(t, rc, 0);
	KTEST_EXPECT_EQ(t, irq_enables, 0);
	KTEST_EXPECT_EQ(t, pci_num_vf(pf), 2);
	pci_disable_sriov(pf);
	KTEST_EXPECT_EQ(t, pci_num_vf(pf), 0);
}

} // namespace

KTEST_SUITE(pci_sriov,
	KTEST_CASE(parse_capability),
	KTEST_CASE(vf_bar_span_overflows),
	KTEST_CASE(placement),
	KTEST_CASE(enable_and_disable),
	KTEST_CASE(beyond_initial_vfs),
	KTEST_CASE(failed_enables),
	KTEST_CASE(driver_limit),
	KTEST_CASE(numvfs_file),
	KTEST_CASE(vfs_removed_before_pf_driver),
	KTEST_CASE(restore_after_reset),
	KTEST_CASE(vf_bar_bus_address),
	KTEST_CASE(enable_leaves_pf_irq));
