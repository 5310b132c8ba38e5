/*
 * The ACPI DMA controller registry over controllers of the test's own:
 * registration and its refusals, the request-line range each controller
 * gets from a Core System Resources Table built in memory (matched by the
 * register block and interrupt of its platform device), removal, the
 * device-managed forms, and the simple translation's channel request.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/acpi.h>
#include <varno/acpi_bus.h>
#include <varno/acpi_dma.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/dynamic_debug.h>
#include <varno/errno.h>
#include <varno/ioport.h>
#include <varno/mutex.h>
#include <varno/platform_device.h>
#include "host_unprefix.h"

#include "common/printk_host.h"

namespace {

std::vector<unsigned char> csrt;
acpi_status table_status = AE_OK;
struct Devres {
	dr_release_t release;
	struct device *dev;
};
std::vector<Devres *> devres_list;
const dma_cap_mask_t *asked_mask;
dma_filter_fn asked_fn;
void *asked_param;
struct dma_chan granted;
/* The "dma-names" property of the peripheral the channel cases describe. */
std::vector<std::string> dma_names;

} // namespace

extern "C" {
struct bus_type platform_bus_type;
int device_property_match_string(struct device *, const char *propname, const char *string)
{
	if (strcmp(propname, "dma-names") || dma_names.empty())
		return -EINVAL;
	for (size_t i = 0; i < dma_names.size(); i++)
		if (dma_names[i] == string)
			return static_cast<int>(i);
	return -ENODATA;
}
acpi_status acpi_get_table(const char *signature, u32, struct acpi_table_header **out)
{
	if (strncmp(signature, "CSRT", 4) || table_status != AE_OK || csrt.empty()) {
		*out = nullptr;
		return table_status != AE_OK ? table_status : AE_NOT_FOUND;
	}
	*out = reinterpret_cast<struct acpi_table_header *>(csrt.data());
	return AE_OK;
}
struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param)
{
	asked_mask = mask;
	asked_fn = fn;
	asked_param = fn_param;
	return &granted;
}
void dev_warn(const struct device *, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	varno_printk("\0014%s", buf);
}
void __dynamic_dev_dbg(struct _ddebug *, const struct device *, const char *, ...) {}
void _mutex_lock(struct mutex *) {}
void _mutex_unlock(struct mutex *) {}
void *devres_alloc_node(dr_release_t release, size_t, gfp_t, int)
{
	return new Devres{ release, nullptr };
}
void devres_free(void *res) { delete static_cast<Devres *>(res); }
void devres_add(struct device *dev, void *res)
{
	static_cast<Devres *>(res)->dev = dev;
	devres_list.push_back(static_cast<Devres *>(res));
}
int devres_release(struct device *dev, dr_release_t release, dr_match_t, void *)
{
	for (auto it = devres_list.begin(); it != devres_list.end(); ++it)
		if ((*it)->dev == dev && (*it)->release == release) {
			Devres *r = *it;
			devres_list.erase(it);
			r->release(dev, nullptr);
			delete r;
			return 0;
		}
	return -ENOENT;
}
}

namespace {

/* A controller: a platform device with an ACPI companion, its register block and interrupt. */
struct Controller {
	struct platform_device pdev = {};
	struct acpi_device adev = {};
	struct resource res[3] = {};

	Controller(u64 mmio, u64 irq)
	{
		adev.fwnode.type = FWNODE_ACPI;
		pdev.dev.fwnode = &adev.fwnode;
		pdev.dev.bus = &platform_bus_type;
		res[0].flags = IORESOURCE_MEM;
		res[0].start = 0x1000; /* an earlier block: the last one counts */
		res[1].flags = IORESOURCE_MEM;
		res[1].start = mmio;
		res[2].flags = IORESOURCE_IRQ;
		res[2].start = irq;
		pdev.resource = res;
		pdev.num_resources = 3;
	}
	struct device *dev() { return &pdev.dev; }
};

struct Group {
	u64 mmio;
	u32 gsi;
	u16 base, signals;
	u32 shared_len = 28;
};

void build_csrt(const std::vector<Group> &groups)
{
	csrt.assign(36, 0);
	memcpy(csrt.data(), "CSRT", 4);
	for (const Group &g : groups) {
		struct acpi_csrt_group grp = {};
		struct acpi_csrt_shared_info si = {};
		grp.length = sizeof(grp) + sizeof(si);
		memcpy(&grp.vendor_id, "INTL", 4);
		grp.device_id = 0x9c60;
		grp.shared_info_length = g.shared_len;
		si.mmio_base_low = static_cast<u32>(g.mmio);
		si.mmio_base_high = static_cast<u32>(g.mmio >> 32);
		si.gsi_interrupt = g.gsi;
		si.base_request_line = g.base;
		si.num_handshake_signals = g.signals;
		const size_t at = csrt.size();
		csrt.resize(at + grp.length);
		memcpy(&csrt[at], &grp, sizeof(grp));
		memcpy(&csrt[at + sizeof(grp)], &si, sizeof(si));
	}
	const u32 len = static_cast<u32>(csrt.size());
	memcpy(&csrt[4], &len, 4);
}

struct dma_chan *xlate_none(struct acpi_dma_spec *, struct acpi_dma *) { return nullptr; }

std::vector<struct acpi_dma *> registered()
{
	std::vector<struct acpi_dma *> v;
	struct acpi_dma *a;
	list_for_each_entry (a, &acpi_dma_list, dma_controllers)
		v.push_back(a);
	return v;
}

class AcpiDma : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_log_reset();
		csrt.clear();
		table_status = AE_OK;
	}
	void TearDown() override
	{
		for (struct acpi_dma *a : registered())
			acpi_dma_controller_free(a->dev);
		for (Devres *r : devres_list)
			delete r;
		devres_list.clear();
	}
};

TEST_F(AcpiDma, RegistrationAndRemoval)
{
	Controller a(0xfed00000, 40), b(0xfed10000, 41);
	struct device plain = {};
	EXPECT_EQ(acpi_dma_controller_register(nullptr, xlate_none, nullptr), -EINVAL);
	EXPECT_EQ(acpi_dma_controller_register(a.dev(), nullptr, nullptr), -EINVAL);
	EXPECT_EQ(acpi_dma_controller_register(&plain, xlate_none, nullptr), -EINVAL);
	EXPECT_TRUE(registered().empty());

	int data;
	ASSERT_EQ(acpi_dma_controller_register(a.dev(), xlate_none, &data), 0);
	ASSERT_EQ(acpi_dma_controller_register(b.dev(), xlate_none, nullptr), 0);
	ASSERT_EQ(acpi_dma_controller_register(a.dev(), xlate_none, nullptr), 0);
	auto list = registered();
	ASSERT_EQ(list.size(), 3u);
	EXPECT_EQ(list[0]->dev, a.dev());
	EXPECT_EQ(list[0]->data, &data);
	EXPECT_EQ(list[0]->acpi_dma_xlate, xlate_none);
	EXPECT_EQ(list[1]->dev, b.dev());
	/* No table: no range. */
	EXPECT_EQ(list[0]->base_request_line, 0);
	EXPECT_EQ(list[0]->end_request_line, 0);
	EXPECT_TRUE(host_log_texts().empty());

	/* Removal takes the first record of the device only. */
	EXPECT_EQ(acpi_dma_controller_free(nullptr), -EINVAL);
	EXPECT_EQ(acpi_dma_controller_free(&plain), -ENODEV);
	EXPECT_EQ(acpi_dma_controller_free(a.dev()), 0);
	list = registered();
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0]->dev, b.dev());
	EXPECT_EQ(list[1]->dev, a.dev());
	EXPECT_EQ(list[1]->data, nullptr);
}

TEST_F(AcpiDma, RequestLinesFromTheResourceTable)
{
	const u64 mmio = 0x1fed00000ULL;
	struct Case {
		const char *name;
		std::vector<Group> groups;
		unsigned short base, end;
		bool warns;
	} const cases[] = {
		{ "matching group", { { 0xfe000000, 9, 4, 4 }, { mmio, 40, 16, 8 } }, 16, 23, false },
		{ "other block", { { mmio + 0x1000, 40, 16, 8 } }, 0, 0, false },
		{ "other interrupt", { { mmio, 41, 16, 8 } }, 0, 0, false },
		{ "no lines announced", { { mmio, 40, 0, 0 } }, 0, 0, false },
		{ "a later match overrides", { { mmio, 40, 16, 8 }, { mmio, 40, 32, 2 } }, 32, 33, false },
		{ "a bad group ends the walk", { { mmio, 40, 16, 8 }, { mmio, 40, 32, 2, 24 }, { mmio, 40, 48, 2 } }, 16, 23, true },
	};
	for (const Case &c : cases) {
		host_log_reset();
		build_csrt(c.groups);
		Controller ctl(mmio, 40);
		ASSERT_EQ(acpi_dma_controller_register(ctl.dev(), xlate_none, nullptr), 0) << c.name;
		struct acpi_dma *a = registered().back();
		EXPECT_EQ(a->base_request_line, c.base) << c.name;
		EXPECT_EQ(a->end_request_line, c.end) << c.name;
		bool warned = false;
		for (const auto &l : host_log_texts())
			warned |= l.find("error in parsing resource group") != std::string::npos;
		EXPECT_EQ(warned, c.warns) << c.name;
		acpi_dma_controller_free(ctl.dev());
	}

	/* A table that exists but cannot be read is reported; a missing one is not. */
	host_log_reset();
	table_status = 0x0001; /* any failure but "not found" */
	Controller ctl(mmio, 40);
	ASSERT_EQ(acpi_dma_controller_register(ctl.dev(), xlate_none, nullptr), 0);
	bool warned = false;
	for (const auto &l : host_log_texts())
		warned |= l.find("failed to get the CSRT table") != std::string::npos;
	EXPECT_TRUE(warned);
}

TEST_F(AcpiDma, DeviceManagedRegistration)
{
	Controller a(0xfed00000, 40);
	struct device plain = {};
	EXPECT_EQ(devm_acpi_dma_controller_register(&plain, xlate_none, nullptr), -EINVAL);
	EXPECT_TRUE(devres_list.empty());
	ASSERT_EQ(devm_acpi_dma_controller_register(a.dev(), xlate_none, nullptr), 0);
	EXPECT_EQ(registered().size(), 1u);
	devm_acpi_dma_controller_free(a.dev());
	EXPECT_TRUE(registered().empty());
	EXPECT_TRUE(devres_list.empty());
	EXPECT_TRUE(host_warnings().empty());
	devm_acpi_dma_controller_free(a.dev());
	EXPECT_EQ(host_warnings().size(), 1u);
}

TEST_F(AcpiDma, SimpleTranslation)
{
	struct acpi_dma adma = {};
	struct acpi_dma_spec spec = { 3, 4, nullptr };
	asked_param = nullptr;
	EXPECT_EQ(acpi_dma_simple_xlate(&spec, &adma), nullptr);
	struct acpi_dma_filter_info info = {};
	adma.data = &info;
	EXPECT_EQ(acpi_dma_simple_xlate(&spec, &adma), nullptr);
	EXPECT_EQ(asked_param, nullptr);
	info.filter_fn = [](struct dma_chan *, void *) { return true; };
	dma_cap_set(DMA_SLAVE, info.dma_cap);
	EXPECT_EQ(acpi_dma_simple_xlate(&spec, &adma), &granted);
	EXPECT_EQ(asked_mask, &info.dma_cap);
	EXPECT_EQ(asked_fn, info.filter_fn);
	EXPECT_EQ(asked_param, &spec);
}

/* Controllers' answers: each one notes what it was asked and gives its own channel, or none. */
struct dma_chan chan_a, chan_b;
struct acpi_dma_spec asked_a, asked_b;
int calls_a, calls_b;
struct dma_chan *xlate_a(struct acpi_dma_spec *spec, struct acpi_dma *)
{
	asked_a = *spec;
	calls_a++;
	return &chan_a;
}
struct dma_chan *xlate_b(struct acpi_dma_spec *spec, struct acpi_dma *)
{
	asked_b = *spec;
	calls_b++;
	return spec->slave_id == 99 ? nullptr : &chan_b;
}

/* A peripheral: an ACPI companion with two FixedDMA descriptors among other resources. */
struct Peripheral {
	struct acpi_device adev = {};
	struct device dev = {};
	struct acpi_resource res[3] = {};

	Peripheral(u16 tx_line, u16 rx_line)
	{
		res[0].type = ACPI_RESOURCE_TYPE_FIXED_DMA;
		res[0].data.fixed_dma = { tx_line, 2, 0 };
		res[1].type = 7; /* not a FixedDMA descriptor: not counted */
		res[2].type = ACPI_RESOURCE_TYPE_FIXED_DMA;
		res[2].data.fixed_dma = { rx_line, 3, 0 };
		adev.fwnode.type = FWNODE_ACPI;
		adev.resources = res;
		adev.resource_count = 3;
		dev.fwnode = &adev.fwnode;
	}
};

/*
 * A name picks a descriptor ("dma-names", else "tx" first and "rx" second);
 * a controller with a known range serves only its lines, numbered from its
 * base, and its refusal ends the search; one without a range is asked and
 * passed over when it has no channel; nobody serving means "try later".
 */
TEST_F(AcpiDma, ChannelsByNameAndIndex)
{
	build_csrt({ { 0xfed00000, 40, 16, 8 } });
	Controller ranged(0xfed00000, 40), open(0xfed10000, 41);
	Peripheral p(20, 99);

	dma_names.clear();
	EXPECT_EQ(PTR_ERR(acpi_dma_request_slave_chan_by_name(&p.dev, "tx")), -EPROBE_DEFER);

	ASSERT_EQ(acpi_dma_controller_register(open.dev(), xlate_b, nullptr), 0);
	ASSERT_EQ(acpi_dma_controller_register(ranged.dev(), xlate_a, nullptr), 0);
	ASSERT_EQ(registered().back()->base_request_line, 16);

	struct Case {
		const char *name;
		std::vector<std::string> names;
		const char *want;
		u16 tx_line;
		struct dma_chan *chan;
		long err;
		int slave_id, chan_id;
	} const cases[] = {
		/* The range-less controller comes first and answers line 20 itself. */
		{ "tx is the first descriptor", {}, "tx", 20, &chan_b, 0, 20, 2 },
		/* It has nothing for line 99, which the ranged one does not serve either. */
		{ "rx is the second", {}, "rx", 20, nullptr, -EPROBE_DEFER, 99, 3 },
		{ "named by the property", { "rx", "tx" }, "rx", 20, &chan_b, 0, 20, 2 },
		{ "an unknown name", {}, "ctrl", 20, nullptr, -ENODEV, 0, 0 },
		{ "a name the property lacks", { "tx" }, "ctrl", 20, nullptr, -ENODEV, 0, 0 },
	};
	for (const Case &c : cases) {
		dma_names = c.names;
		calls_a = calls_b = 0;
		asked_b = {};
		p.res[0].data.fixed_dma.request_lines = c.tx_line;
		struct dma_chan *got = acpi_dma_request_slave_chan_by_name(&p.dev, c.want);
		if (c.chan) {
			EXPECT_EQ(got, c.chan) << c.name;
			EXPECT_EQ(asked_b.slave_id, c.slave_id) << c.name;
			EXPECT_EQ(asked_b.chan_id, c.chan_id) << c.name;
			EXPECT_EQ(asked_b.dev, open.dev()) << c.name;
		} else {
			EXPECT_EQ(PTR_ERR(got), c.err) << c.name;
		}
	}

	/* Without the range-less controller, line 20 goes to the ranged one as its line 4; 24 is not its. */
	acpi_dma_controller_free(open.dev());
	dma_names.clear();
	asked_a = {};
	EXPECT_EQ(acpi_dma_request_slave_chan_by_index(&p.dev, 0), &chan_a);
	EXPECT_EQ(asked_a.slave_id, 4);
	EXPECT_EQ(asked_a.chan_id, 2);
	EXPECT_EQ(asked_a.dev, ranged.dev());
	p.res[0].data.fixed_dma.request_lines = 24;
	calls_a = 0;
	EXPECT_EQ(PTR_ERR(acpi_dma_request_slave_chan_by_index(&p.dev, 0)), -EPROBE_DEFER);
	EXPECT_EQ(calls_a, 0);

	/* No third descriptor; no companion at all. */
	EXPECT_EQ(PTR_ERR(acpi_dma_request_slave_chan_by_index(&p.dev, 2)), -ENODEV);
	struct device plain = {};
	EXPECT_EQ(PTR_ERR(acpi_dma_request_slave_chan_by_index(&plain, 0)), -ENODEV);
	EXPECT_EQ(PTR_ERR(acpi_dma_request_slave_chan_by_index(nullptr, 0)), -ENODEV);
}

} // namespace
