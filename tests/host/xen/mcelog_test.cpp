/*
 * The control domain's machine-check log over the simulated hypervisor's
 * telemetry: records converted from Xen's global and bank entries, the
 * queues drained and acknowledged, the log's size limit and the device's
 * read, open and ioctl rules.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "xen_sim.h"
#include "common/printk_host.h"
#include "common/manual_work_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/mca.h>
#include <varno/workqueue.h>
#include "../../../drivers/xen/xenbus/xenbus.h"
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/miscdevice.h>
#include <uapi/varno/poll.h>
#include <uapi/varno/mce.h>
#include <varno/irq.h>
#include <asm/irqflags.h>
#include "host_unprefix.h"

using namespace xensim;

namespace {

bool logged(const std::string &text)
{
	for (const std::string &line : host_log_texts())
		if (line.find(text) != std::string::npos)
			return true;
	return false;
}

/* Telemetry as Xen lays it out: a global entry, then banks (or whatever the case wants). */
struct Telemetry {
	std::vector<uint8_t> bytes = std::vector<uint8_t>(8, 0);	/* mi_nentries, flags */
	uint32_t entries = 0;
	template <typename T> Telemetry &add(const T &entry)
	{
		const uint8_t *p = reinterpret_cast<const uint8_t *>(&entry);
		bytes.insert(bytes.end(), p, p + sizeof(T));
		entries++;
		memcpy(bytes.data(), &entries, 4);
		return *this;
	}
	Telemetry &global(uint32_t apicid, uint64_t gstatus)
	{
		struct mcinfo_global g = {};
		g.common = { MC_TYPE_GLOBAL, sizeof(g) };
		g.mc_apicid = apicid;
		g.mc_gstatus = gstatus;
		return add(g);
	}
	Telemetry &bank(uint16_t nr, uint64_t status, uint64_t addr)
	{
		struct mcinfo_bank b = {};
		b.common = { MC_TYPE_BANK, sizeof(b) };
		b.mc_bank = nr;
		b.mc_status = status;
		b.mc_addr = addr;
		b.mc_misc = 0x8c;
		b.mc_tsc = 0x1234;
		return add(b);
	}
};

/* The record user space reads: the device's own 88-byte layout. */
struct Record {
	uint64_t status, misc, addr, mcgstatus, ip, tsc, time;
	uint8_t cpuvendor, inject_flags;
	uint16_t pad;
	uint32_t cpuid;
	uint8_t cs, bank, cpu, finished;
	uint32_t extcpu, socketid, apicid;
	uint64_t mcgcap;
};
static_assert(sizeof(Record) == 88);

struct XenMcelog : ::testing::Test {
	struct start_info si {};
	struct start_info *saved;
	const struct file_operations *fops = nullptr;
	struct file filp = {};

	void SetUp() override
	{
		reset(false);
		/* The store's start-up probe another case left queued is not this one's to run. */
		host_forget_work(xenbus_probe);
		host_log_reset();
		saved = xen_start_info;
		si.flags = SIF_INITDOMAIN;
		xen_start_info = &si;
		hv.mca_cpus = { { 0x10, 0, 0, 0, 0x1c09 }, { 0x22, 5, 1, 0, 0x1c0a } };
		static bool ready;
		if (!ready) {
			ASSERT_EQ(xen_late_init_mcelog(), 0);
			ready = true;
		}
		for (struct miscdevice *m : dsim.misc_devices)
			if (strcmp(m->name, "mcelog") == 0)
				fops = m->fops;
		ASSERT_NE(fops, nullptr);
		ASSERT_EQ(fops->open(nullptr, &filp), 0);
		drain();	/* every case starts from an empty log */
	}
	void TearDown() override
	{
		fops->release(nullptr, &filp);
		xen_start_info = saved;
	}
	/* Xen raises the machine-check VIRQ; the work it queues fetches the telemetry. */
	void raise()
	{
		const unsigned int irq = (unsigned int)irq_from_virq(0, VIRQ_MCA);
		/* A fresh hypervisor (each case's) left the rebound port masked, as after a resume. */
		unsigned long flags = arch_local_irq_save();
		irq_get_irq_data(irq)->chip->irq_unmask(irq_get_irq_data(irq));
		arch_local_irq_restore(flags);
		hv.raise(evtchn_from_irq(irq));
		deliver(0);
		host_run_work();
	}
	std::vector<Record> drain()
	{
		std::vector<Record> out(32);
		loff_t pos = 0;
		const ssize_t n = fops->read(&filp, reinterpret_cast<char *>(out.data()), 32 * sizeof(Record), &pos);
		EXPECT_GE(n, 0);
		out.resize(n > 0 ? (size_t)n / sizeof(Record) : 0);
		return out;
	}
	int ioctl(unsigned int cmd)
	{
		int v = -1;
		EXPECT_EQ(fops->unlocked_ioctl(&filp, cmd, (unsigned long)&v), 0);
		return v;
	}
};

TEST_F(XenMcelog, EachBankOfTheTelemetryBecomesARecord)
{
	hv.mca_queue[0].push_back(Telemetry().global(0x22, 0x5).bank(4, 0xb200000000000115ULL, 0x7000).bank(6, 0x9, 0).bytes);
	hv.mca_queue[1].push_back(Telemetry().global(0x10, 0x1).bank(1, 0x42, 0x100).bytes);
	raise();
	EXPECT_EQ(hv.mca_acks, (std::vector<uint32_t>{ XEN_MC_URGENT, XEN_MC_NONURGENT }))
		<< "the urgent queue first, each report acknowledged";

	const auto r = drain();
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(r[0].status, 0xb200000000000115ULL);
	EXPECT_EQ(r[0].addr, 0x7000u);
	EXPECT_EQ(r[0].misc, 0x8cu);
	EXPECT_EQ(r[0].tsc, 0x1234u);
	EXPECT_EQ(r[0].bank, 4);
	EXPECT_EQ(r[0].mcgstatus, 5u);
	EXPECT_EQ(r[0].apicid, 0x22u);
	EXPECT_EQ(r[0].extcpu, 5u) << "the CPU found by its APIC id";
	EXPECT_EQ(r[0].socketid, 1u);
	EXPECT_EQ(r[0].mcgcap, 0x1c0au);
	EXPECT_EQ(r[0].finished, 1);
	EXPECT_EQ(r[1].bank, 6);
	EXPECT_EQ(r[2].extcpu, 0u);
	EXPECT_EQ(r[2].status, 0x42u);
	EXPECT_TRUE(drain().empty()) << "a read empties the log";
}

TEST_F(XenMcelog, ReportsThatCannotBeConvertedAreStillAcknowledged)
{
	const struct {
		const char *what;
		std::vector<uint8_t> bytes;
		const char *warning;
	} cases[] = {
		{ "no global entry", Telemetry().bank(1, 1, 1).bytes, "Failed to find global error info" },
		{ "an unknown APIC id", Telemetry().global(0x99, 0).bank(1, 1, 1).bytes, "Failed to match cpu with apicid 153" },
		{ "no bank entry", Telemetry().global(0x10, 0).bytes, "Fail to find bank error info" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		host_log_reset();
		hv.mca_acks.clear();
		hv.mca_queue[1].push_back(c.bytes);
		raise();
		EXPECT_TRUE(logged(c.warning));
		EXPECT_TRUE(logged("Failed to convert this error log, continue acking it anyway"));
		EXPECT_EQ(hv.mca_acks, (std::vector<uint32_t>{ XEN_MC_NONURGENT }));
		EXPECT_TRUE(drain().empty());
	}

	/* A refused fetch ends both drains for this interrupt with its messages. */
	host_log_reset();
	hv.mca_fetch_error = -EPERM;
	raise();
	hv.mca_fetch_error = 0;
	EXPECT_TRUE(logged("Failed to fetch urgent error log"));
	EXPECT_TRUE(logged("Failed to fetch nonurgent error log"));
	EXPECT_TRUE(logged("Failed to handle nonurgent mc_info queue"));
}

TEST_F(XenMcelog, AFullLogKeepsTheEarliestAndSaysSo)
{
	/* Three reports of 11 banks (one report holds at most 760 bytes of entries). */
	for (uint16_t r = 0; r < 3; r++) {
		Telemetry t;
		t.global(0x10, 0);
		for (uint16_t b = 0; b < 11; b++)
			t.bank(r * 11 + b, b, 0);
		hv.mca_queue[1].push_back(t.bytes);
	}
	raise();
	EXPECT_EQ(ioctl(MCE_IOC_GETCLEAR_FLAGS), 1) << "the 33rd record was dropped";
	EXPECT_EQ(ioctl(MCE_IOC_GETCLEAR_FLAGS), 0);
	const auto r = drain();
	ASSERT_EQ(r.size(), 32u);
	EXPECT_EQ(r[0].bank, 0);
	EXPECT_EQ(r[31].bank, 31);
	EXPECT_EQ(ioctl(MCE_IOC_RECORD_LEN), 88);
	EXPECT_EQ(ioctl(MCE_IOC_LOG_LEN), 32);
	EXPECT_EQ(fops->unlocked_ioctl(&filp, 0x1234, 0), -ENOTTY);
	dsim.admin = false;
	EXPECT_EQ(fops->unlocked_ioctl(&filp, MCE_IOC_LOG_LEN, 0), -EPERM);
	dsim.admin = true;
}

TEST_F(XenMcelog, OnlyWholeReadsAndOneExclusiveOpener)
{
	char buf[32 * 88];
	loff_t pos = 0;
	EXPECT_EQ(fops->read(&filp, buf, sizeof(buf) - 1, &pos), -EINVAL);
	pos = 1;
	EXPECT_EQ(fops->read(&filp, buf, sizeof(buf), &pos), -EINVAL);
	EXPECT_EQ(fops->poll(&filp, nullptr), 0u);
	hv.mca_queue[1].push_back(Telemetry().global(0x10, 0).bank(2, 2, 0).bytes);
	raise();
	EXPECT_EQ(fops->poll(&filp, nullptr), (unsigned int)(POLLIN | POLLRDNORM));
	drain();

	/* Open already: an exclusive open is refused; alone, it shuts others out until released. */
	struct file excl = {};
	excl.f_flags = O_EXCL;
	EXPECT_EQ(fops->open(nullptr, &excl), -EBUSY);
	fops->release(nullptr, &filp);
	ASSERT_EQ(fops->open(nullptr, &excl), 0);
	struct file other = {};
	EXPECT_EQ(fops->open(nullptr, &other), -EBUSY);
	fops->release(nullptr, &excl);
	ASSERT_EQ(fops->open(nullptr, &filp), 0);
}

} // namespace
