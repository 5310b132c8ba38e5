/*
 * Restart, halt and power-off against fake hardware: "reboot=" parsing, the
 * reboot system call's guards and commands, the orderly paths' order of
 * steps and the emergency loop's walk over the PC reset methods.
 */
#include <gtest/gtest.h>
#include <csetjmp>
#include <cstdio>
#include <unistd.h>
#include <string>
#include <cstring>

#include "host_prefix.h"
#include <varno/dmi.h>
#include <varno/init.h>
#include <varno/notifier.h>
#include <varno/reboot.h>
#include <asm/reboot.h>
#include "host_unprefix.h"
#include "common/manual_work_host.h"
#include "common/printk_host.h"
#include "fake_api.h"

extern "C" const struct obs_kernel_param host_reboot_setup_start[], host_reboot_setup_end[];

namespace {

std::jmp_buf machine_gone_jmp;
[[noreturn]] void jump_out() { std::longjmp(machine_gone_jmp, 1); }

/* Runs fn until the machine would be gone; true when it got there. */
template <typename F> bool runs_to_end(F fn)
{
	fake_machine_gone = jump_out;
	if (setjmp(machine_gone_jmp) == 0) {
		fn();
		return false;
	}
	return true;
}

/*
 * The reboot call holds its mutex when the machine goes, so a call that ends
 * the machine runs in a child process: it prints the events and the log
 * there and exits with status 3.
 */
[[noreturn]] void print_record_and_exit()
{
	std::string out = std::string("events: ") + fake_events() + "\n";
	for (auto &l : host_log_texts())
		out += "log: " + l + "\n";
	fputs(out.c_str(), stderr);
	fflush(stderr);
	_exit(3);
}

long reboot_call(unsigned int magic2, unsigned int cmd, void *arg)
{
	fake_machine_gone = print_record_and_exit;
	return SYSC_reboot((int)VARNO_REBOOT_MAGIC1, (int)magic2, cmd, arg);
}

int setup_reboot(const char *value)
{
	for (auto *p = host_reboot_setup_start; p < host_reboot_setup_end; p++) {
		if (std::string(p->str) == "reboot=") {
			std::string v = value;
			return p->setup_func(v.data());
		}
	}
	ADD_FAILURE() << "no reboot= handler";
	return -1;
}

class Reboot : public ::testing::Test {
protected:
	void SetUp() override
	{
		/* The machine-ending calls run in re-executed children (the rcu host may run threads). */
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		reboot_mode = REBOOT_COLD;
		reboot_type = BOOT_ACPI;
		reboot_default = 1;
		reboot_cpu = 0;
		reboot_force = 0;
		reboot_emergency = 0;
		port_cf9_safe = false;
		pm_power_off = nullptr;
		C_A_D = 1;
		fake_capable = true;
		fake_vmx_on = false;
		fake_kbd_status = 0;
		fake_cf9 = 0;
		fake_online_cpus = 1;
		fake_umh_result = -2;
		for (auto &f : fake_dmi)
			f = nullptr;
		fake_efi_reboot_required = false;
		fake_clear();
		host_log_reset();
	}
	static std::string events() { return fake_events(); }
	static bool logged(const std::string &text)
	{
		for (auto &l : host_log_texts())
			if (l == text)
				return true;
		return false;
	}
};

TEST_F(Reboot, OptionTable)
{
	struct Case {
		const char *value;
		int consumed;
		enum reboot_mode mode;
		char type;
		int cpu;
		int force;
	} cases[] = {
		{ "s2", 1, REBOOT_COLD, 'a', 2, 0 },
		{ "smp3", 1, REBOOT_COLD, 'a', 3, 0 },
		{ "s0x10", 1, REBOOT_COLD, 'a', 16, 0 },
		{ "s", 1, REBOOT_SOFT, 'a', 0, 0 },
		{ "smp", 1, REBOOT_SOFT, 'a', 0, 0 },
		{ "b,w", 1, REBOOT_WARM, 'b', 0, 0 },
		{ "warm,kbd", 1, REBOOT_WARM, 'k', 0, 0 },
		{ "h,t", 1, REBOOT_HARD, 't', 0, 0 },
		{ "g,e,f", 1, REBOOT_GPIO, 'e', 0, 1 },
		{ "w,c,p", 1, REBOOT_COLD, 'p', 0, 0 },
		{ "q,x,,", 1, REBOOT_COLD, 'a', 0, 0 }, /* unknown letters are ignored */
		/* The number must end the option: init gets it, the rest is not read. */
		{ "s2,w", 0, REBOOT_COLD, 'a', 0, 0 },
		{ "w,s9z", 0, REBOOT_WARM, 'a', 0, 0 },
	};
	for (const auto &c : cases) {
		SetUp();
		SCOPED_TRACE(c.value);
		EXPECT_EQ(setup_reboot(c.value), c.consumed);
		EXPECT_EQ(reboot_mode, c.mode);
		EXPECT_EQ((char)reboot_type, c.type);
		EXPECT_EQ(reboot_cpu, c.cpu);
		EXPECT_EQ(reboot_force, c.force);
		/* Any use of the option turns the firmware quirk table off. */
		EXPECT_EQ(reboot_default, 0);
	}
}

TEST_F(Reboot, SyscallGuards)
{
	const int m1 = (int)VARNO_REBOOT_MAGIC1;
	struct Case {
		bool capable;
		int magic1;
		unsigned int magic2;
		unsigned int cmd;
		long result;
		int cad_after; /* C_A_D starts at 1 */
	} cases[] = {
		{ true, m1, VARNO_REBOOT_MAGIC2, VARNO_REBOOT_CMD_CAD_OFF, 0, 0 },
		{ true, m1, VARNO_REBOOT_MAGIC2A, VARNO_REBOOT_CMD_CAD_OFF, 0, 0 },
		{ true, m1, VARNO_REBOOT_MAGIC2B, VARNO_REBOOT_CMD_CAD_OFF, 0, 0 },
		{ true, m1, VARNO_REBOOT_MAGIC2C, VARNO_REBOOT_CMD_CAD_OFF, 0, 0 },
		{ true, m1, VARNO_REBOOT_MAGIC2, VARNO_REBOOT_CMD_CAD_ON, 0, 1 },
		/* Wrong guards change nothing. */
		{ true, m1, VARNO_REBOOT_MAGIC2 + 1, VARNO_REBOOT_CMD_CAD_OFF, -22, 1 },
		{ true, m1, VARNO_REBOOT_MAGIC1, VARNO_REBOOT_CMD_CAD_OFF, -22, 1 },
		{ true, (int)VARNO_REBOOT_MAGIC2, VARNO_REBOOT_MAGIC2, VARNO_REBOOT_CMD_CAD_OFF, -22, 1 },
		{ true, m1, VARNO_REBOOT_MAGIC2, 0x12345678, -22, 1 },
		/* Without the boot capability nothing else is looked at. */
		{ false, m1, VARNO_REBOOT_MAGIC2, VARNO_REBOOT_CMD_CAD_OFF, -1, 1 },
		{ false, 0, 0, 0x12345678, -1, 1 },
		/* No kexec image loaded: the error comes back. */
		{ true, m1, VARNO_REBOOT_MAGIC2, VARNO_REBOOT_CMD_KEXEC, -22, 1 },
		/* Hibernation's error comes back. */
		{ true, m1, VARNO_REBOOT_MAGIC2, VARNO_REBOOT_CMD_SW_SUSPEND, -16, 1 },
	};
	for (const auto &c : cases) {
		SetUp();
		SCOPED_TRACE(::testing::Message() << std::hex << c.magic1 << " " << c.magic2 << " " << c.cmd);
		fake_capable = c.capable;
		EXPECT_EQ(SYSC_reboot(c.magic1, (int)c.magic2, c.cmd, nullptr), c.result);
		EXPECT_EQ(C_A_D, c.cad_after);
		EXPECT_EQ(events().find("capable 22"), 0u) << events();
	}
}

TEST_F(Reboot, RestartWithUnreadableCommandFaults)
{
	EXPECT_EQ(SYSC_reboot((int)VARNO_REBOOT_MAGIC1, (int)VARNO_REBOOT_MAGIC2,
				    VARNO_REBOOT_CMD_RESTART2, nullptr),
		  -14);
	EXPECT_EQ(events().find("out"), std::string::npos) << events();
}

TEST_F(Reboot, RestartWithCommandReachesTheNotifierAndTheLog)
{
	static notifier_block nb = {
		[](notifier_block *, unsigned long ev, void *data) {
			varno_printk("reboot test notifier %lu:%s\n", ev, data ? (const char *)data : "(null)");
			return 0;
		},
		nullptr, 0 };
	std::string cmd(300, 'x'); /* longer than the 255 bytes taken */
	std::string x255(255, 'x');
	EXPECT_EXIT(
		{
			register_reboot_notifier(&nb);
			reboot_call(VARNO_REBOOT_MAGIC2A, VARNO_REBOOT_CMD_RESTART2, (void *)cmd.c_str());
		},
		::testing::ExitedWithCode(3),
		"log: reboot test notifier 1:" + x255 + "\n(.|\n)*log: reboot: Restarting system with command '" +
			x255 + "'\n");
}

TEST_F(Reboot, OrderlyRestartStopsControllersThenResets)
{
	fake_kbd_status = 0;
	EXPECT_TRUE(runs_to_end([] { kernel_restart(nullptr); }));
	std::string e = events();
	/*
	 * Helpers off and devices shut down first; hotplug off before pinning (the chosen processor
	 * stays online), system-core shutdown, log dump, shutdown in order, then ACPI first; no VMX
	 * shoot-down on an orderly restart.
	 */
	EXPECT_EQ(e.rfind("umh_off 2,device_shutdown,hotplug off,pin 0,syscore_shutdown,kmsg_dump 4,ioapic_off,stop_cpus 1,lapic_off,hpet_off,iommu_off,acpi,out64=fe", 0), 0u) << e;
	EXPECT_EQ(e.find("kmsg_dump 3"), std::string::npos) << e;
	EXPECT_EQ(e.find("nmi_register"), std::string::npos) << e;
	EXPECT_TRUE(logged("reboot: Restarting system"));
	EXPECT_TRUE(logged("reboot: machine restart"));
}

TEST_F(Reboot, ForcedRestartSkipsTheShutdown)
{
	ASSERT_EQ(setup_reboot("f"), 1);
	EXPECT_TRUE(runs_to_end([] { kernel_restart(nullptr); }));
	EXPECT_EQ(events().find("ioapic_off"), std::string::npos) << events();
}

TEST_F(Reboot, OfflineOrBogusRebootCpuFallsBackToAnOnlineOne)
{
	for (int cpu : { 1, 3, 4, 1000, -5 }) {
		SetUp();
		reboot_cpu = cpu;
		EXPECT_TRUE(runs_to_end([] { kernel_halt(); }));
		EXPECT_EQ(fake_pinned_cpu, 0) << cpu;
	}
	fake_online_cpus = 4;
	SetUp();
	fake_online_cpus = 4;
	fake_clear();
	reboot_cpu = 3;
	EXPECT_TRUE(runs_to_end([] { kernel_halt(); }));
	EXPECT_EQ(fake_pinned_cpu, 3);
}

TEST_F(Reboot, HaltAndPowerOff)
{
	static int off_calls;
	off_calls = 0;

	/* No power-off operation: the call halts. */
	EXPECT_EXIT(reboot_call(VARNO_REBOOT_MAGIC2, VARNO_REBOOT_CMD_POWER_OFF, nullptr),
		    ::testing::ExitedWithCode(3),
		    "kmsg_dump 5,ioapic_off,stop_cpus 1,lapic_off,hpet_off,iommu_off,stop_this_cpu\n(.|\n)*"
		    "log: reboot: System halted\n");

	/* kernel_power_off without one returns and stops nothing. */
	SetUp();
	kernel_power_off();
	EXPECT_TRUE(logged("reboot: Power down"));
	EXPECT_EQ(events().find("ioapic_off"), std::string::npos) << events();

	/* With one: shutdown, then the operation. */
	SetUp();
	pm_power_off = [] { off_calls++; };
	kernel_power_off();
	EXPECT_EQ(off_calls, 1);
	EXPECT_EQ(system_state, SYSTEM_POWER_OFF);
	EXPECT_EQ(events().rfind("umh_off 2,device_shutdown,hotplug off,pin 0,syscore_shutdown,kmsg_dump 6,ioapic_off,stop_cpus 1,lapic_off,hpet_off,iommu_off", 0), 0u)
		<< events();

	/* An operation that returns leaves the caller of the system call to exit. */
	SetUp();
	pm_power_off = [] {};
	EXPECT_EXIT(
		{
			reboot_call(VARNO_REBOOT_MAGIC2, VARNO_REBOOT_CMD_POWER_OFF, nullptr);
			print_record_and_exit();
		},
		::testing::ExitedWithCode(3), "events: .*hpet_off,iommu_off,exit 0\n");
}

std::string kbd_pulses()
{
	std::string s;
	for (int i = 0; i < 10; i++)
		s += ",out64=fe";
	return s;
}

TEST_F(Reboot, EmergencyMethodSequence)
{
	const std::string K = kbd_pulses();
	/* The BIOS restart: CMOS shutdown status 0 (a normal start), then the real-mode jump. */
	const std::string BIOS = "cmos8f=0,real_mode 0";
	const std::string acpi_default = "acpi" + K + ",acpi" + K + ",efi," + BIOS;
	const std::string t = "triple" + K + ",efi," + BIOS;
	std::string table[][3] = {
		{ "", "0", acpi_default },
		{ "k", "0", K.substr(1) + ",efi," + BIOS },
		{ "t", "0", t },
		{ "e", "0", "efi," + BIOS },
		{ "b", "0", BIOS },
		/* The PCI port is used only when safe ("=q": no option letter sets this method). */
		{ "=q", "0", t },
		{ "p", "0xf0", "outcf9=f2,outcf9=fe," + t },
		{ "p,w", "0x0f", "outcf9=b,outcf9=f," + t },
	};
	for (auto &row : table) {
		SetUp();
		SCOPED_TRACE(row[0]);
		if (row[0] == "=q")
			reboot_type = BOOT_CF9_SAFE;
		else if (!row[0].empty())
			ASSERT_EQ(setup_reboot(row[0].c_str()), 1);
		fake_cf9 = (unsigned char)std::stoi(row[1], nullptr, 0);
		EXPECT_TRUE(runs_to_end([] { machine_emergency_restart(); }));
		EXPECT_EQ(events(), row[2]);
		EXPECT_EQ(fake_warm_flag, row[0].find('w') != std::string::npos ? 0x1234 : 0);
	}
}

TEST_F(Reboot, EmergencyRestartLeavesVmxFirst)
{
	fake_vmx_on = true;
	EXPECT_TRUE(runs_to_end([] { emergency_restart(); }));
	EXPECT_EQ(events().rfind("kmsg_dump 3,vmxoff,nmi_register crash,ipi_allbutself 2,acpi", 0), 0u)
		<< events();
	EXPECT_EQ(reboot_emergency, 1);
}

TEST_F(Reboot, SecondShootdownKeepsTheHandlerRegisteredOnce)
{
	static int calls;
	calls = 0;
	auto cb = [](int, struct pt_regs *) { calls++; };
	nmi_shootdown_cpus(cb);
	nmi_shootdown_cpus(cb);
	/* Both send the NMI; neither adds the handler's list node a second time. */
	EXPECT_EQ(events().find("nmi_register_again"), std::string::npos) << events();
	EXPECT_EQ(events().rfind("ipi_allbutself 2"), events().size() - strlen("ipi_allbutself 2")) << events();
	EXPECT_NE(events().find("ipi_allbutself 2,"), std::string::npos) << events();
}

TEST_F(Reboot, ForcedOrderlyPowerOffStaysForced)
{
	static int off_calls;
	off_calls = 0;
	pm_power_off = [] { off_calls++; };

	/* No helper can start: without force the system keeps running. */
	EXPECT_EQ(orderly_poweroff(false), 0);
	host_run_work();
	EXPECT_EQ(off_calls, 0);
	EXPECT_EQ(events(), "umh /sbin/poweroff [/sbin/poweroff] {HOME=/ PATH=/sbin:/bin:/usr/sbin:/usr/bin} 1");

	/* The command is split at white space; a started program ends the request even when forced. */
	SetUp();
	pm_power_off = [] { off_calls++; };
	char saved[sizeof(poweroff_cmd)];
	memcpy(saved, poweroff_cmd, sizeof(saved));
	strcpy(poweroff_cmd, "  /bin/shutdown -h\tnow ");
	fake_umh_result = 0;
	EXPECT_EQ(orderly_poweroff(true), 0);
	host_run_work();
	memcpy(poweroff_cmd, saved, sizeof(saved));
	EXPECT_EQ(off_calls, 0);
	EXPECT_EQ(events(), "umh /bin/shutdown [/bin/shutdown -h now] {HOME=/ PATH=/sbin:/bin:/usr/sbin:/usr/bin} 1");

	SetUp();
	pm_power_off = [] { off_calls++; };
	EXPECT_EQ(orderly_poweroff(true), 0);
	host_run_work();
	EXPECT_EQ(off_calls, 1);
	EXPECT_TRUE(logged("reboot: Failed to start orderly shutdown: forcing the issue"));
	/* The file systems are synced before the power goes. */
	EXPECT_NE(events().find("} 1,sync,umh_off 2,device_shutdown,"), std::string::npos) << events();

	/* A later unforced request still forces. */
	EXPECT_EQ(orderly_poweroff(false), 0);
	host_run_work();
	EXPECT_EQ(off_calls, 2);
}

TEST_F(Reboot, OrderlyRebootAndSaluteRestart)
{
	/* A started reboot program is left to do the work. */
	fake_umh_result = 0;
	EXPECT_EQ(orderly_reboot(), 0);
	EXPECT_FALSE(runs_to_end([] { host_run_work(); }));
	EXPECT_EQ(events(), "umh /sbin/reboot [/sbin/reboot] {HOME=/ PATH=/sbin:/bin:/usr/sbin:/usr/bin} 1");

	SetUp();
	EXPECT_EQ(orderly_reboot(), 0);
	EXPECT_TRUE(runs_to_end([] { host_run_work(); }));
	EXPECT_TRUE(logged("reboot: Failed to start orderly reboot: forcing the issue"));
	EXPECT_TRUE(logged("reboot: Restarting system"));
	EXPECT_EQ(events().rfind("umh /sbin/reboot [/sbin/reboot] {HOME=/ PATH=/sbin:/bin:/usr/sbin:/usr/bin} 1,sync,umh_off 2,device_shutdown,", 0), 0u)
		<< events();

	SetUp();
	C_A_D = 0;
	ctrl_alt_del();
	EXPECT_EQ(host_work_pending(), 0u);
	/* Without the key combination enabled, the named process gets SIGINT instead. */
	EXPECT_NE(events().find("kill_pid 2 1"), std::string::npos) << events();
	C_A_D = 1;
	ctrl_alt_del();
	EXPECT_EQ(host_work_pending(), 1u);
	EXPECT_TRUE(runs_to_end([] { host_run_work(); }));
	EXPECT_TRUE(logged("reboot: Restarting system"));
}

TEST_F(Reboot, BoardQuirkTablePicksTheMethod)
{
	struct Case {
		const char *option; /* a "reboot=" value given first, or null */
		const char *sys_vendor, *product, *board_vendor, *board;
		bool efi_required;
		enum reboot_type want;
		const char *message; /* the one line logged, or null */
	};
	const Case cases[] = {
		{ nullptr, "Acer", "AOA110", nullptr, nullptr, false, BOOT_KBD,
		  "reboot: Acer Aspire One A110 series board detected. Selecting KBD-method for reboot." },
		{ nullptr, "Apple Inc.", "MacBookPro5,1", nullptr, nullptr, false, BOOT_CF9_FORCE,
		  "reboot: Apple MacBookPro5 series board detected. Selecting PCI-method for reboots." },
		{ nullptr, nullptr, nullptr, "ASUSTeK Computer INC.", "P4S800", false, BOOT_BIOS,
		  "reboot: ASUS P4S800 series board detected. Selecting BIOS-method for reboots." },
		{ nullptr, "Dell Inc.", "OptiPlex 330", nullptr, "0KP561", false, BOOT_BIOS,
		  "reboot: Dell OptiPlex 330 series board detected. Selecting BIOS-method for reboots." },
		/* The board is part of the row: another board of that product is not it. */
		{ nullptr, "Dell Inc.", "OptiPlex 330", nullptr, "0XXXXX", false, BOOT_ACPI, nullptr },
		{ nullptr, "Dell Computer Corporation", "PowerEdge 2400", nullptr, nullptr, false, BOOT_BIOS,
		  "reboot: Dell PowerEdge 2400 series board detected. Selecting BIOS-method for reboots." },
		{ nullptr, "Sony Corporation", "VGN-Z540N", nullptr, nullptr, false, BOOT_BIOS,
		  "reboot: Sony VGN-Z540N series board detected. Selecting BIOS-method for reboots." },
		/* A row that names the method already configured says nothing. */
		{ nullptr, "ASUSTeK COMPUTER INC.", "X205TA", nullptr, nullptr, false, BOOT_ACPI, nullptr },
		/* No row: a platform that needs an EFI reset gets it; a matching row wins over that. */
		{ nullptr, "QEMU", "Standard PC", nullptr, nullptr, true, BOOT_EFI, nullptr },
		{ nullptr, "QEMU", "Standard PC", nullptr, nullptr, false, BOOT_ACPI, nullptr },
		{ nullptr, "Certec", "BPC600", nullptr, nullptr, true, BOOT_CF9_FORCE,
		  "reboot: Certec BPC600 series board detected. Selecting PCI-method for reboots." },
		/* Any "reboot=" option turns the table off, even one that only sets the mode. */
		{ "w", "Acer", "AOA110", nullptr, nullptr, true, BOOT_ACPI, nullptr },
		{ "k", "Dell Inc.", "Dell XPS710", nullptr, nullptr, false, BOOT_KBD, nullptr },
	};
	for (const Case &c : cases) {
		SetUp();
		SCOPED_TRACE(std::string(c.sys_vendor ? c.sys_vendor : "") + "/" + (c.product ? c.product : "") + "/" +
			     (c.option ? c.option : ""));
		if (c.option)
			ASSERT_EQ(setup_reboot(c.option), 1);
		fake_dmi[DMI_SYS_VENDOR] = c.sys_vendor;
		fake_dmi[DMI_PRODUCT_NAME] = c.product;
		fake_dmi[DMI_BOARD_VENDOR] = c.board_vendor;
		fake_dmi[DMI_BOARD_NAME] = c.board;
		fake_efi_reboot_required = c.efi_required;
		EXPECT_EQ(reboot_init(), 0);
		EXPECT_EQ(reboot_type, c.want);
		auto lines = host_log_texts();
		if (c.message) {
			ASSERT_EQ(lines.size(), 1u);
			EXPECT_EQ(lines[0], c.message);
		} else {
			EXPECT_TRUE(lines.empty()) << lines[0];
		}
	}
}

} // namespace
