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

} // namespace

extern "C" {
struct bus_type platform_bus_type;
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

} // namespace
