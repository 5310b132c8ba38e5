/*
 * The toolstack's control requests through the store, and how the
 * kernel's own reboot, crash and panic paths end the domain.
 */
#include <gtest/gtest.h>
#include <cstring>

#include <string>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/init.h>
#include <varno/kexec.h>
#include <varno/kernel.h>
#include <varno/notifier.h>
#include <varno/reboot.h>
#include <asm/reboot.h>
#include "../../../arch/x86/xen/xen-ops.h"
#include "host_unprefix.h"

using namespace xensim;

namespace {

TEST(XenManage, ControlRequestsFromTheToolstack)
{
	static bool done;
	if (done)
		GTEST_SKIP() << "the control watches are set up once per process";
	done = true;

	reset(true);
	host_log_reset();
	xenstored_ready = 1;
	ASSERT_EQ(xen_setup_shutdown_event(), 0);
	ASSERT_TRUE(settle());
	/* Advertised requests: poweroff, reboot and suspend; halt is honoured but not advertised. */
	EXPECT_EQ(store.read("control/feature-poweroff"), "1");
	EXPECT_EQ(store.read("control/feature-reboot"), "1");
	EXPECT_EQ(store.read("control/feature-suspend"), "1");
	EXPECT_FALSE(store.exists("control/feature-halt"));

	const struct {
		const char *what;
		const char *request;
		enum system_states state;
		const char *left;	/* the node afterwards: "" when acknowledged */
		std::vector<std::string> calls;
		const char *log;
	} table[] = {
		{ "power off while running", "poweroff", SYSTEM_RUNNING, "", { "orderly_poweroff" }, nullptr },
		{ "power off while booting: forced", "poweroff", SYSTEM_BOOTING, "", { "orderly_poweroff(force)" }, nullptr },
		{ "halt powers off", "halt", SYSTEM_RUNNING, "", { "orderly_poweroff" }, nullptr },
		{ "already going down", "poweroff", SYSTEM_RESTART, "", {},
		  "xen:manage: Ignoring Xen toolstack shutdown." },
		{ "unknown: reported, left unacknowledged", "restart", SYSTEM_RUNNING, "restart", {},
		  "xen:manage: Ignoring shutdown request: restart" },
		/* An HVM guest's suspend that Xen cancels: every stage in, the same domain, every stage out. */
		{ "suspend, cancelled", "suspend", SYSTEM_RUNNING, "",
		  { "freeze_processes", "freeze_kernel_threads", "dpm_suspend_start(1)", "dpm_suspend_end(1)",
		    "stop_machine", "syscore_suspend", "suspend hypercall", "syscore_resume", "dpm_resume_start(32)",
		    "dpm_resume_end(32)", "thaw_processes" },
		  "suspending xenstore..." },
		{ "suspend refused by the devices: unwound", "suspend", SYSTEM_RUNNING, "",
		  { "freeze_processes", "freeze_kernel_threads", "dpm_suspend_start(1)", "dpm_resume_end(128)",
		    "thaw_processes" },
		  "xen:manage: do_suspend: dpm_suspend_start -16" },
		{ "reboot", "reboot", SYSTEM_RUNNING, "", { "ctrl_alt_del" }, nullptr },
		/* From now on the guest is going down: requests stay unread. */
		{ "after reboot: ignored", "poweroff", SYSTEM_RUNNING, "poweroff", {}, nullptr },
	};
	for (const auto &row : table) {
		kernel_calls.clear();
		host_log_reset();
		system_state = row.state;
		const bool suspend = strcmp(row.request, "suspend") == 0;
		if (suspend)
			xen_domain_type = XEN_HVM_DOMAIN;
		suspsim.dpm_start_error = strstr(row.what, "refused") ? -EBUSY : 0;
		store.write("control/shutdown", row.request);
		ASSERT_TRUE(settle()) << row.what;
		xen_domain_type = XEN_PV_DOMAIN;
		EXPECT_EQ(store.read("control/shutdown"), row.left) << row.what;
		EXPECT_EQ(kernel_calls, row.calls) << row.what;
		if (row.log && suspend)
			/* What the resumed guest's own steps report after it comes after. */
			EXPECT_EQ(host_log_texts().at(0), row.log) << row.what;
		else if (row.log)
			EXPECT_EQ(host_log_texts(), (std::vector<std::string>{ row.log })) << row.what;
		else
			EXPECT_TRUE(host_log_texts().empty()) << row.what << ": " << host_log_texts()[0];
	}
	system_state = SYSTEM_RUNNING;

	/* SysRq keys are handled and cleared; a missing node is no error. */
	kernel_calls.clear();
	host_log_reset();
	store.write("control/sysrq", "t");
	ASSERT_TRUE(settle());
	EXPECT_EQ(kernel_calls, (std::vector<std::string>{ "sysrq t" }));
	EXPECT_EQ(store.read("control/sysrq"), "");
	/* The acknowledgement's own watch event reads an empty node: no key, and no error either. */
	EXPECT_TRUE(host_log_texts().empty()) << host_log_texts()[0];
	host_log_reset();
	store.remove("control/sysrq");
	ASSERT_TRUE(settle());
	EXPECT_EQ(kernel_calls.size(), 1u);
	EXPECT_TRUE(host_log_texts().empty()) << host_log_texts()[0];

	/* The kernel's own halt also makes later requests go unheard. */
	ASSERT_NE(reboot_nb, nullptr);
	EXPECT_EQ(reboot_nb->notifier_call(reboot_nb, REBOOT_EVENT_HALT, nullptr), 0);
}

TEST(XenManage, KernelPathsEndTheDomain)
{
	reset(false);
	machine_ops = xen_machine_ops;
	const struct {
		const char *what;
		void (*path)();
		bool kexec;
		std::vector<unsigned int> reasons;
		std::vector<std::string> calls;
	} table[] = {
		{ "restart", [] { machine_ops.restart(nullptr); }, false, { 1 }, {} },
		{ "emergency restart", [] { machine_ops.emergency_restart(); }, false, { 1 }, {} },
		{ "halt", [] { machine_ops.halt(); }, false, { 0 }, {} },
		{ "shutdown", [] { machine_ops.shutdown(); }, false, { 0 }, {} },
		{ "power off", [] { machine_ops.power_off(); }, false, { 0 }, {} },
		{ "crash", [] { machine_ops.crash_shutdown(nullptr); }, false, { 3 }, {} },
		{ "HVM shutdown", [] { xen_hvm_shutdown(); }, false, {}, { "native_machine_shutdown" } },
		{ "HVM shutdown for kexec: soft reset", [] { xen_hvm_shutdown(); }, true, { 5 },
		  { "native_machine_shutdown" } },
		{ "HVM crash: always a soft reset", [] { xen_hvm_crash_shutdown(nullptr); }, false, { 5 },
		  { "native_machine_crash_shutdown" } },
	};
	for (const auto &row : table) {
		hv.shutdowns.clear();
		kernel_calls.clear();
		kexec_in_progress = row.kexec;
		row.path();
		EXPECT_EQ(hv.shutdowns, row.reasons) << row.what;
		EXPECT_EQ(kernel_calls, row.calls) << row.what;
	}
	kexec_in_progress = false;

	/* A panic crashes the domain, unless a crash kernel is there to take over. */
	static bool registered;
	if (!registered) {
		ASSERT_EQ(xen_panic_handler_init(), 0);
		registered = true;
	}
	struct notifier_block *nb = panic_notifier_list.head;
	ASSERT_NE(nb, nullptr);
	for (bool loaded : { false, true }) {
		hv.shutdowns.clear();
		kexec_loaded_crash = loaded;
		EXPECT_EQ(nb->notifier_call(nb, 0, nullptr), 0);
		EXPECT_EQ(hv.shutdowns, loaded ? std::vector<unsigned int>{} : std::vector<unsigned int>{ 3 });
	}
	kexec_loaded_crash = false;

	/* The hypervisor refusing to end the domain leaves nothing sane to return to. */
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	hv.shutdown_result = -22;
	EXPECT_DEATH(xen_reboot(0), "BUG");
}

} // namespace
