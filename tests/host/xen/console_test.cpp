/*
 * The console front end: the first console over the start information's
 * ring, further consoles as xenbus front ends, the boot console, and
 * console peers that move the ring's indices where they cannot be.
 */
#include <gtest/gtest.h>

#include <string>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/events.h>
#include <varno/xen/page.h>
#include <varno/console.h>
#include <varno/errno.h>
#include <varno/hvc_console.h>
#include <asm/page.h>
#include "../../../drivers/xen/xenbus/xenbus.h"
#include "host_unprefix.h"

using namespace xensim;

namespace {

constexpr uint32_t COOKIE = 0x58656e;
constexpr unsigned long OFFSET = 0x40000;

/* The console daemon on the other side of a ring: drains "out", fills "in". */
struct Daemon {
	struct xencons_interface *intf = nullptr;
	std::string got;
	size_t per_yield = 700;	/* slow: drains part of the ring per yield */
	void drain()
	{
		size_t n = 0;
		while (intf->out_cons != intf->out_prod && n++ < per_yield)
			got += intf->out[intf->out_cons++ & 2047];
	}
	void feed(const std::string &s)
	{
		for (char c : s)
			intf->in[intf->in_prod++ & 1023] = c;
	}
};

struct xencons_interface *ring_page(unsigned long *pfn)
{
	return static_cast<struct xencons_interface *>(guest_page(pfn));
}

const struct hv_ops *channel_ops(uint32_t vtermno)
{
	for (const HvcChannel &h : hvcs)
		if (h.vtermno == vtermno && !h.removed && h.ops)
			return h.ops;
	return nullptr;
}

TEST(XenConsole, FirstConsoleAndFurtherConsoles)
{
	static bool done;
	if (done)
		GTEST_SKIP() << "the consoles start once per process";
	done = true;

	/* Outside Xen there is no console of this kind. */
	reset(true);
	host_log_reset();
	xen_domain_type = XEN_NATIVE;
	EXPECT_EQ(xen_cons_init(), 0);
	EXPECT_EQ(xen_hvc_init(), -ENODEV);
	EXPECT_TRUE(hvc_instantiated.empty());

	/* An HVM guest whose toolstack left the console frame at 0. */
	xen_domain_type = XEN_HVM_DOMAIN;
	hv.hvm_params[HVM_PARAM_CONSOLE_EVTCHN] = 9;
	hv.hvm_params[HVM_PARAM_CONSOLE_PFN] = 0;
	EXPECT_EQ(xen_hvc_init(), -ENODEV);
	EXPECT_TRUE(hvcs.empty());
	/* Without the parameter at all: the reading's failure is logged. */
	hv.hvm_params.erase(HVM_PARAM_CONSOLE_PFN);
	host_log_reset();
	EXPECT_EQ(xen_hvc_init(), -ENODEV);
	EXPECT_EQ(host_log_texts(), (std::vector<std::string>{ "Cannot get hvm parameter CONSOLE_PFN (17): -22!" }));

	/* A PV guest: the ring of the start information, by machine frame. */
	reset(true);
	grant_table_once();
	u8 was_auto = xen_features[XENFEAT_auto_translated_physmap];
	xen_features[XENFEAT_auto_translated_physmap] = 0;
	host_log_reset();
	setup_p2m(16384, OFFSET);
	static struct start_info si_copy;
	si_copy = *xen_start_info;
	xen_start_info = &si_copy;
	unsigned long pfn;
	Daemon d;
	d.intf = ring_page(&pfn);
	uint32_t port = hv.alloc_port(Port::INTERDOMAIN);
	xen_start_info->console.domU.mfn = pfn + OFFSET;
	xen_start_info->console.domU.evtchn = port;
	ASSERT_EQ(xen_cons_init(), 0);
	EXPECT_EQ(hvc_instantiated, (std::vector<std::pair<uint32_t, int>>{ { COOKIE, 0 } }));
	if (!frontend_bus_started) {
		xenstored_ready = 0;
		ASSERT_EQ(xenbus_probe_frontend_init(), 0);
		xenbus_probe(nullptr);
		frontend_bus_started = true;
	}
	ASSERT_EQ(xen_hvc_init(), 0);
	ASSERT_EQ(hvcs.size(), 2u);
	EXPECT_EQ(hvcs[1].vtermno, COOKIE);
	EXPECT_GT(hvcs[1].irq, 0);
	EXPECT_EQ(hvcs[1].outbuf_size, 256);
	const struct hv_ops *ops = hvcs[1].ops;

	/* More than the ring holds, to a peer that drains slowly: all of it, after yields. */
	std::string text;
	for (int i = 0; i < 5000; i++)
		text += (char)('a' + i % 26);
	hv.on_yield = [&d] { d.drain(); };
	EXPECT_EQ(ops->put_chars(COOKIE, text.data(), (int)text.size()), 5000);
	d.per_yield = 1 << 20;
	d.drain();
	EXPECT_EQ(d.got, text);
	EXPECT_GE(hv.yields, 3u);
	EXPECT_GT(hv.ports[port].sends, 0u);
	EXPECT_EQ(ops->put_chars(COOKIE, "x", 0), 0);

	/* Input in pieces; the peer is told even when there was nothing. */
	d.feed("hello");
	char buf[8] = {};
	EXPECT_EQ(ops->get_chars(COOKIE, buf, 3), 3);
	EXPECT_EQ(std::string(buf, 3), "hel");
	EXPECT_EQ(ops->get_chars(COOKIE, buf, 8), 2);
	EXPECT_EQ(std::string(buf, 2), "lo");
	unsigned int sends = hv.ports[port].sends;
	EXPECT_EQ(ops->get_chars(COOKIE, buf, 8), 0);
	EXPECT_EQ(hv.ports[port].sends, sends + 1);
	EXPECT_EQ(ops->get_chars(COOKIE + 9, buf, 8), -EINVAL);
	EXPECT_EQ(ops->put_chars(COOKIE + 9, "x", 1), -EINVAL);

	/* Indices further apart than the ring: refused, nothing read or written out of place. */
	const struct {
		const char *what;
		uint32_t in_cons, in_prod, out_cons, out_prod;
		bool read;
	} hostile[] = {
		{ "in: producer a whole ring and more ahead", 10, 10 + 1025, 0, 0, true },
		{ "in: producer behind the consumer", 100, 50, 0, 0, true },
		{ "out: consumer ahead of the producer", 0, 0, 300, 200, false },
		{ "out: producer more than a ring ahead", 0, 0, 0, 4000, false },
	};
	for (const auto &row : hostile) {
		d.intf->in_cons = row.in_cons;
		d.intf->in_prod = row.in_prod;
		d.intf->out_cons = row.out_cons;
		d.intf->out_prod = row.out_prod;
		unsigned int yields = hv.yields;
		if (row.read)
			EXPECT_EQ(ops->get_chars(COOKIE, buf, 8), -EIO) << row.what;
		else
			EXPECT_EQ(ops->put_chars(COOKIE, "abc", 3), -EIO) << row.what;
		EXPECT_EQ(hv.yields, yields) << row.what;
		EXPECT_EQ(d.intf->in_cons, row.in_cons) << row.what;
		EXPECT_EQ(d.intf->out_prod, row.out_prod) << row.what;
	}
	d.intf->in_cons = d.intf->in_prod = d.intf->out_cons = d.intf->out_prod = 0;

	/* Further consoles on the bus: device 1 gets terminal "Xen" + 1, device 0 is refused. */
	store.write("backend/console/7/1/state", "2");
	store.write("backend/console/7/0/state", "2");
	for (const char *n : { "0", "1" }) {
		std::string dir = std::string("device/console/") + n;
		store.write(dir + "/backend", std::string("backend/console/7/") + n);
		store.write(dir + "/backend-id", "0");
		store.write(dir + "/state", "1");
	}
	ASSERT_TRUE(settle());
	ASSERT_NE(channel_ops(COOKIE + 1), nullptr);
	EXPECT_EQ(channel_ops(COOKIE + 1), ops);
	EXPECT_EQ(store.read("device/console/1/state"), "3");
	/* Refused by the driver: the bus closes it. */
	EXPECT_EQ(store.read("device/console/0/state"), "6");
	uint32_t ref = (uint32_t)std::stoul(store.read("device/console/1/ring-ref"));
	uint32_t cport = (uint32_t)std::stoul(store.read("device/console/1/port"));
	std::string why;
	auto *ring1 = static_cast<struct xencons_interface *>(map_grant(ref, BACKEND_DOMID, true, &why));
	ASSERT_NE(ring1, nullptr) << why;
	/* The back end reads what the second console writes, through the granted page. */
	EXPECT_EQ(channel_ops(COOKIE + 1)->put_chars(COOKIE + 1, "second", 6), 6);
	EXPECT_EQ(std::string(ring1->out, ring1->out_prod), "second");
	EXPECT_GT(hv.ports[cport].sends, 0u);

	/*
	 * A resume while the back end still maps the old ring: the old page is
	 * left to it (ended once it lets go), and the console moves to a fresh
	 * page under a new reference.
	 */
	ASSERT_EQ(xenbus_dev_resume(find_device("console-1")), 0);
	ASSERT_TRUE(settle());
	EXPECT_EQ(store.read("device/console/1/state"), "3");
	uint32_t ref2 = (uint32_t)std::stoul(store.read("device/console/1/ring-ref"));
	EXPECT_NE(ref2, ref);
	auto *ring2 = static_cast<struct xencons_interface *>(map_grant(ref2, BACKEND_DOMID, true, &why));
	ASSERT_NE(ring2, nullptr) << why;
	EXPECT_NE(ring2, ring1);
	EXPECT_EQ(channel_ops(COOKIE + 1)->put_chars(COOKIE + 1, "third", 5), 5);
	EXPECT_EQ(std::string(ring2->out, ring2->out_prod), "third");
	EXPECT_EQ(std::string(ring1->out, ring1->out_prod), "second");
	unmap_grant(ref);
	run_timers();
	EXPECT_EQ(map_grant(ref, BACKEND_DOMID, true, &why), nullptr);
	ref = ref2;
	host_log_reset();

	store.write("backend/console/7/1/state", "4");
	ASSERT_TRUE(settle());
	EXPECT_EQ(store.read("device/console/1/state"), "4");
	/* A peer that goes to Closed without Closing: the front end closes once. */
	store.write("backend/console/7/1/state", "6");
	ASSERT_TRUE(settle());
	EXPECT_EQ(store.read("device/console/1/state"), "6");
	unmap_grant(ref);

	/* The toolstack takes the devices away: removed from the bus, console 1's ring freed. */
	store.remove("device/console/0");
	store.remove("device/console/1");
	ASSERT_TRUE(settle());
	EXPECT_TRUE(hvcs.back().removed || channel_ops(COOKIE + 1) == nullptr);
	EXPECT_EQ(find_device("console-1"), nullptr);
	/* The freed ring page is no longer the peer's to map. */
	EXPECT_EQ(map_grant(ref, BACKEND_DOMID, true, &why), nullptr);
	hv.on_yield = nullptr;
	xen_features[XENFEAT_auto_translated_physmap] = was_auto;
}

TEST(XenConsole, BootConsoleWritesTheRingWithAPrefixAndCrLf)
{
	reset(false);
	u8 was_auto = xen_features[XENFEAT_auto_translated_physmap];
	xen_features[XENFEAT_auto_translated_physmap] = 0;
	setup_p2m(16384, OFFSET);
	static struct start_info si_copy;
	si_copy = *xen_start_info;
	xen_start_info = &si_copy;
	unsigned long pfn;
	struct xencons_interface *intf = ring_page(&pfn);
	xen_start_info->console.domU.mfn = pfn + OFFSET;
	xen_start_info->console.domU.evtchn = hv.alloc_port(Port::INTERDOMAIN);

	ASSERT_EQ(xenboot_console.setup(&xenboot_console, nullptr), 0);
	xenboot_console.write(&xenboot_console, "one\ntwo", 7);
	EXPECT_EQ(hv.console, "one\ntwo");
	EXPECT_EQ(std::string(intf->out, intf->out_prod), "(early) one\r\ntwo");

	/* An HVM guest: the debug port, when the hypervisor says it is Xen. */
	const struct {
		uint32_t cpuid_base;
		const char *port;
	} table[] = { { 0x40000100, "boot" }, { 0, "" } };
	for (const auto &row : table) {
		reset(false);
		xen_domain_type = XEN_HVM_DOMAIN;
		hv.cpuid_base = row.cpuid_base;
		EXPECT_EQ(xenboot_console.setup(&xenboot_console, nullptr), -ENODEV);
		xenboot_console.write(&xenboot_console, "boot", 4);
		EXPECT_EQ(hv.debug_port, row.port) << row.cpuid_base;
		EXPECT_EQ(hv.console, "") << row.cpuid_base;
	}
	xen_domain_type = XEN_PV_DOMAIN;
	xen_features[XENFEAT_auto_translated_physmap] = was_auto;
}

} // namespace
