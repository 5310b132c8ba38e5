/*
 * /sys/hypervisor in a Xen domain: the files and groups made at start-up,
 * each read asking the hypervisor afresh, the domain handle from the store
 * when the hypervisor does not say, the initial domain's performance
 * monitoring mode, the undo of a failed set-up; and the bio merge rule.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/interface.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/page.h>
#include <varno/bvec.h>
#include <varno/device/class.h>
#include <varno/errno.h>
#include <varno/kobject.h>
#include <varno/mm.h>
#include <varno/sysfs.h>
#include "host_unprefix.h"

extern "C" {
extern struct kobj_type hyp_sysfs_kobj_type;
int hypervisor_subsys_init(void);
int hyper_sysfs_init(void);
}

using namespace xensim;

namespace {

struct HypervisorSysfs : ::testing::Test {
	struct start_info si = {};
	struct start_info *was = nullptr;
	void SetUp() override
	{
		reset(true);
		host_log_reset();
		was = xen_start_info;
		xen_start_info = &si;
		ASSERT_EQ(hypervisor_subsys_init(), 0);
	}
	void TearDown() override { xen_start_info = was; }
	/* A read of the file as sysfs makes it: the text, or the error as a number. */
	std::string read(const std::string &file)
	{
		auto it = sysfs_files.find(file);
		if (it == sysfs_files.end())
			return "<missing>";
		char buf[4096] = {};
		ssize_t n = hypervisor_kobj->ktype->sysfs_ops->show(hypervisor_kobj, it->second, buf);
		return n < 0 ? "error " + std::to_string(n) : std::string(buf, (size_t)n);
	}
	ssize_t write(const std::string &file, const std::string &text)
	{
		return hypervisor_kobj->ktype->sysfs_ops->store(hypervisor_kobj, sysfs_files.at(file), text.c_str(),
								 text.size());
	}
};

TEST_F(HypervisorSysfs, FilesAnswerWhatTheHypervisorSaysAtEachRead)
{
	hv.compiler = "gcc 12";
	hv.compile_by = "builder";
	hv.compile_date = "Sun Dec 20";
	hv.capabilities = "xen-3.0-x86_64";
	hv.changeset = "abc123";
	hv.virt_start = 0xffff800000000000UL;
	for (int i = 0; i < 16; i++)
		hv.guest_handle[i] = (uint8_t)(0x10 + i);
	hv.features = 0x2d05;
	ASSERT_EQ(hyper_sysfs_init(), 0);
	EXPECT_EQ(hypervisor_kobj->ktype, &hyp_sysfs_kobj_type);

	std::vector<std::string> names;
	for (const auto &f : sysfs_files)
		names.push_back(f.first);
	/* No "pmu" group outside the initial domain. */
	EXPECT_EQ(names, (std::vector<std::string>{ "compilation/compile_date", "compilation/compiled_by",
						    "compilation/compiler", "properties/capabilities",
						    "properties/changeset", "properties/features", "properties/pagesize",
						    "properties/virtual_start", "type", "uuid", "version/extra",
						    "version/major", "version/minor" }));
	struct {
		const char *file, *text;
	} cases[] = {
		{ "type", "xen\n" },
		{ "version/major", "4\n" },
		{ "version/minor", "13\n" },
		{ "version/extra", ".0\n" },
		{ "compilation/compiler", "gcc 12\n" },
		{ "compilation/compiled_by", "builder\n" },
		{ "compilation/compile_date", "Sun Dec 20\n" },
		{ "uuid", "10111213-1415-1617-1819-1a1b1c1d1e1f\n" },
		{ "properties/capabilities", "xen-3.0-x86_64\n" },
		{ "properties/changeset", "abc123\n" },
		{ "properties/virtual_start", "ffff800000000000\n" },
		{ "properties/pagesize", "1000\n" },
		{ "properties/features", "00002d05\n" },
	};
	for (const auto &c : cases)
		EXPECT_EQ(read(c.file), c.text) << c.file;

	/* Nothing is cached: the next read sees the hypervisor's new answers and errors. */
	hv.version = (4L << 16) | 17;
	hv.changeset.clear();
	hv.pagesize = -22;
	EXPECT_EQ(read("version/minor"), "17\n");
	EXPECT_EQ(read("properties/changeset"), "error -38");
	EXPECT_EQ(read("properties/pagesize"), "error -22");
	hv.version = 0;
	EXPECT_EQ(read("version/major"), "error -19");
}

/* Without the hypercall the handle comes from the toolstack's record of this domain in the store. */
TEST_F(HypervisorSysfs, UuidFallsBackToTheStore)
{
	ASSERT_EQ(hyper_sysfs_init(), 0);
	hv.has_guest_handle = false;
	store.write("vm", "vm/0c0ffee0");
	store.write("vm/0c0ffee0/uuid", "0c0ffee0-0000-4000-8000-000000000001");
	EXPECT_EQ(read("uuid"), "0c0ffee0-0000-4000-8000-000000000001\n");
	store.remove("vm/0c0ffee0/uuid");
	EXPECT_EQ(read("uuid"), "error -2");
	const int ready = xenstored_ready;
	xenstored_ready = 0;
	EXPECT_EQ(read("uuid"), "error -16");
	xenstored_ready = ready;

	/*
	 * A store value may be as long as a whole message (4096 bytes): the
	 * text is cut to the one page sysfs gives the file (ASan), not written
	 * past it.
	 */
	const std::string long_uuid(4000, 'u');
	store.write("vm/0c0ffee0/uuid", long_uuid + long_uuid.substr(0, 96));
	const std::string text = read("uuid");
	EXPECT_EQ(text.size(), 4095u);
	EXPECT_EQ(text.substr(0, 4000), long_uuid);
}

TEST_F(HypervisorSysfs, InitialDomainSetsThePmuMode)
{
	si.flags = SIF_INITDOMAIN;
	ASSERT_EQ(hyper_sysfs_init(), 0);
	EXPECT_EQ(read("pmu/pmu_mode"), "off\n");
	struct {
		const char *in;
		ssize_t result;
		uint64_t mode;
	} stores[] = {
		{ "hv\n", 3, 2 }, { "all\n", 4, 4 }, { "self\n", 5, 1 }, { "bogus\n", -EINVAL, 1 }, { "off\n", 4, 0 },
	};
	for (const auto &c : stores) {
		EXPECT_EQ(write("pmu/pmu_mode", c.in), c.result) << c.in;
		EXPECT_EQ(hv.pmu_mode, c.mode) << c.in;
	}
	hv.pmu_mode = 3;
	EXPECT_EQ(read("pmu/pmu_mode"), "error -22");
	EXPECT_EQ(write("pmu/pmu_features", "0x10\n"), 5);
	EXPECT_EQ(hv.pmu_features, 0x10u);
	EXPECT_EQ(read("pmu/pmu_features"), "0x10\n");
	EXPECT_EQ(write("pmu/pmu_features", "ten"), -EINVAL);
	for (const auto &v : hv.pmu_versions)
		EXPECT_EQ(v, (std::pair<uint32_t, uint32_t>{ 0, 1 }));
}

/* A group that cannot be made takes everything made before it away again. */
TEST_F(HypervisorSysfs, FailedSetUpRemovesWhatItMade)
{
	sysfs_fail_group = "properties";
	EXPECT_EQ(hyper_sysfs_init(), -ENOMEM);
	EXPECT_TRUE(sysfs_files.empty());
	si.flags = SIF_INITDOMAIN;
	sysfs_fail_group = "pmu";
	EXPECT_EQ(hyper_sysfs_init(), -ENOMEM);
	EXPECT_TRUE(sysfs_files.empty());
}

} // namespace
