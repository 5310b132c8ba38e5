/*
 * The interrupt-remapping switch over two fake implementations. The chosen
 * implementation never changes once picked, so every case that reaches the
 * choice runs in a child process of its own.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host_prefix.h"
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/io_apic.h>
#include <asm/irq_remapping.h>
#include <asm/irqdomain.h>
#include <asm/processor.h>
#include "host_unprefix.h"

namespace {

/* What each fake implementation is asked, in order, as "intel:prepare" ... */
std::vector<std::string> calls;

// Canned answers for one fake implementation. enable_turns_on is separate from enable_result, so a
// case can have enable return without remapping being on. Cases change these values only inside a
// child, so the parent's copies keep their defaults.
struct FakeImpl {
	const char *name;
	int prepare_result;
	int enable_result;
	bool enable_turns_on;
	struct irq_domain *ir_domain;
	struct irq_domain *msi_domain;
};

// Both start with a failing prepare; a case opts an implementation in by setting prepare_result to
// 0. The enable results differ, 1 for intel and 0 for amd, and are expected to come back from
// irq_remapping_enable() unchanged.
FakeImpl intel{ "intel", -19, 1, true, nullptr, nullptr };
FakeImpl amd{ "amd", -19, 0, true, nullptr, nullptr };

void note(const FakeImpl &f, const char *what) { calls.push_back(std::string(f.name) + ":" + what); }

// The operations tables take plain function pointers with no context argument, so the FakeImpl is
// bound as a template argument and each instantiation gets its own static functions.
template <FakeImpl &F> struct Hooks {
	static int prepare() { note(F, "prepare"); return F.prepare_result; }
	static int enable()
	{
		note(F, "enable");
		if (F.enable_turns_on)
			irq_remapping_enabled = 1;
		return F.enable_result;
	}
	static void disable() { note(F, "disable"); }
	// 7 here and 5 in enable_faulting() are markers: a result of 0 from the switch means the call
	// was not forwarded.
	static int reenable(int mode) { note(F, mode ? "reenable-x2apic" : "reenable-xapic"); return 7; }
	static int enable_faulting() { note(F, "faulting"); return 5; }
	static struct irq_domain *ir_domain(struct irq_alloc_info *) { note(F, "ir_domain"); return F.ir_domain; }
	static struct irq_domain *msi_domain(struct irq_alloc_info *) { note(F, "msi_domain"); return F.msi_domain; }
};

int disconnect_calls;
// Starts at -1 so that the expected argument 0 cannot be mistaken for a call that never happened.
int disconnect_arg = -1;
std::vector<std::pair<u32, u32>> eoi_writes;

void fake_eoi_write(u32 reg, u32 v) { eoi_writes.emplace_back(reg, v); }
void original_ioapic_disable() {}

struct apic fake_apic;

// Distinct addresses that are handed through and compared, never dereferenced here.
struct irq_domain *const domain_a = reinterpret_cast<struct irq_domain *>(0x1000);
struct irq_domain *const domain_b = reinterpret_cast<struct irq_domain *>(0x2000);

} // namespace

extern "C" {
// The initializers are positional: the capability mask comes first, then the hooks in the order of
// the structure's members. Bit IRQ_POSTING_CAP is set in amd's mask only.
struct irq_remap_ops intel_irq_remap_ops = {
	0, Hooks<intel>::prepare, Hooks<intel>::enable, Hooks<intel>::disable, Hooks<intel>::reenable,
	Hooks<intel>::enable_faulting, Hooks<intel>::ir_domain, Hooks<intel>::msi_domain,
};
struct irq_remap_ops amd_iommu_irq_ops = {
	1 << IRQ_POSTING_CAP, Hooks<amd>::prepare, Hooks<amd>::enable, Hooks<amd>::disable, Hooks<amd>::reenable,
	Hooks<amd>::enable_faulting, Hooks<amd>::ir_domain, Hooks<amd>::msi_domain,
};
struct cpuinfo_x86 boot_cpu_data;
int smp_found_config;
int disable_apic;
struct apic *apic = &fake_apic;
struct x86_io_apic_ops x86_io_apic_ops;
void disconnect_bsp_APIC(int virt_wire_setup)
{
	disconnect_calls++;
	disconnect_arg = virt_wire_setup;
}
}

namespace {

// Restores the option flags and the call log, but not the chosen implementation, the FakeImpl
// settings, eoi_writes or the disconnect records. Those stay fresh because they are changed only
// in forked children.
void reset_flags()
{
	irq_remapping_enabled = 0;
	irq_remap_broken = 0;
	disable_irq_remap = 0;
	disable_irq_post = 0;
	no_x2apic_optout = 0;
	disable_sourceid_checking = 0;
	calls.clear();
}

/* Runs body in a child (fresh choice of implementation); its EXPECTs are reported by exit status. */
template <typename F> void in_child(F body)
{
	// Output still buffered at the fork would be copied into the child and printed twice.
	fflush(nullptr);
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		reset_flags();
		// Known hooks are put in place first, so a case can tell whether enabling replaced the
		// IO-APIC one and can see acknowledgements in eoi_writes.
		fake_apic.eoi_write = fake_eoi_write;
		x86_io_apic_ops.disable = original_ioapic_disable;
		body();
		// A failed EXPECT is recorded in the child's own memory, which the parent cannot see, so
		// it has to travel as the exit status.
		const bool failed = ::testing::Test::HasFailure();
		fflush(nullptr);
		// _exit() keeps the child from returning into the test runner and going on with the
		// remaining tests. It does not flush stdio, hence the flush just before it.
		_exit(failed ? 1 : 0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	// A crash or panic ends the child by signal, and WEXITSTATUS means something only after a
	// normal exit, so this check has to come first.
	ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
	EXPECT_EQ(WEXITSTATUS(status), 0) << "a check failed in the child (see above)";
}

// The parser takes a writable string, so literals are copied first. Null is passed on separately
// because a std::string cannot be built from it.
int parse_intremap(const char *value)
{
	if (!value)
		return setup_irqremap(nullptr);
	std::string copy(value);
	return setup_irqremap(copy.data());
}

struct OptionCase {
	const char *value;
	int remap_off, post_off, nosid, optout;
};

TEST(IrqRemapOptions, WordsSetTheirFlags)
{
	const OptionCase cases[] = {
		{ "off", 1, 1, 0, 0 },
		{ "on", 0, 0, 0, 0 },
		{ "on,nopost", 0, 1, 0, 0 },
		{ "nosid,no_x2apic_optout", 0, 0, 1, 1 },
		{ "onion", 0, 0, 0, 0 },	  /* a word that begins with a keyword is that keyword */
		{ "off,on", 0, 0, 0, 0 },	  /* the last word wins */
		{ "nopost,bogus,nosid", 0, 1, 1, 0 }, /* unknown words are skipped */
		{ "", 0, 0, 0, 0 },
		{ ",,nosid,", 0, 0, 1, 0 },
	};
	for (const OptionCase &c : cases) {
		reset_flags();
		/* Start with remapping and posting off so that "on" visibly clears them. */
		disable_irq_remap = c.value[0] == 'o' && c.value[1] == 'n' ? 1 : 0;
		// For "on,nopost" both flags start at 1, "on" clears them and "nopost" sets the second
		// again, giving 0 and 1. "off,on" starts from 0 because its second letter is f.
		disable_irq_post = disable_irq_remap;
		EXPECT_EQ(parse_intremap(c.value), 0) << c.value;
		EXPECT_EQ(disable_irq_remap, c.remap_off) << c.value;
		EXPECT_EQ(disable_irq_post, c.post_off) << c.value;
		EXPECT_EQ(disable_sourceid_checking, c.nosid) << c.value;
		EXPECT_EQ(no_x2apic_optout, c.optout) << c.value;
	}
}

TEST(IrqRemapOptions, MissingValueFailsAndNointremapDisables)
{
	// No child is needed, since only flags change here and other users begin with reset_flags().
	reset_flags();
	EXPECT_EQ(parse_intremap(nullptr), -EINVAL);
	EXPECT_EQ(disable_irq_remap, 0);
	EXPECT_EQ(setup_nointremap(nullptr), 0);
	EXPECT_EQ(disable_irq_remap, 1);
	set_irq_remapping_broken();
	EXPECT_EQ(irq_remap_broken, 1);
}

TEST(IrqRemapChoice, NointremapAsksNeitherImplementation)
{
	in_child([] {
		// Intel could remap here, so an empty call log shows that the option stopped the search
		// and not a lack of hardware.
		intel.prepare_result = 0;
		disable_irq_remap = 1;
		EXPECT_EQ(irq_remapping_prepare(), -ENOSYS);
		EXPECT_TRUE(calls.empty());
		EXPECT_EQ(irq_remapping_enable(), -ENODEV);
		EXPECT_FALSE(irq_remapping_cap(IRQ_POSTING_CAP));
	});
}

TEST(IrqRemapChoice, NoHardwareLeavesEveryHookInert)
{
	in_child([] {
		EXPECT_EQ(irq_remapping_prepare(), -ENOSYS);
		EXPECT_EQ(calls, (std::vector<std::string>{ "intel:prepare", "amd:prepare" }));
		// Emptied so that the check near the end covers only the calls made after the failed
		// prepare.
		calls.clear();
		struct irq_alloc_info info = {};
		EXPECT_EQ(irq_remapping_enable(), -ENODEV);
		EXPECT_EQ(irq_remapping_get_ir_irq_domain(&info), nullptr);
		EXPECT_EQ(irq_remapping_get_irq_domain(&info), nullptr);
		EXPECT_EQ(irq_remapping_reenable(1), 0);
		irq_remapping_disable();
		EXPECT_EQ(irq_remap_enable_fault_handling(), 0);
		EXPECT_FALSE(irq_remapping_cap(IRQ_POSTING_CAP));
		// A panic would end the child by signal and fail the exit check in in_child().
		panic_if_irq_remap("must not panic");
		EXPECT_TRUE(calls.empty());
		EXPECT_EQ(x86_io_apic_ops.disable, original_ioapic_disable);
	});
}

TEST(IrqRemapChoice, IntelIsPreferredWhenBothCanRemap)
{
	in_child([] {
		intel.prepare_result = 0;
		amd.prepare_result = 0;
		EXPECT_EQ(irq_remapping_prepare(), 0);
		EXPECT_EQ(calls, (std::vector<std::string>{ "intel:prepare" }));
		EXPECT_EQ(irq_remapping_enable(), 1);
		EXPECT_EQ(calls.back(), "intel:enable");
		/* Intel's table claims no posting. */
		EXPECT_FALSE(irq_remapping_cap(IRQ_POSTING_CAP));
	});
}

TEST(IrqRemapChoice, AmdForwardsEveryHookOnceEnabled)
{
	in_child([] {
		amd.prepare_result = 0;
		amd.ir_domain = domain_a;
		amd.msi_domain = domain_b;
		/* Before enabling: suspend, resume and faulting are not forwarded. */
		EXPECT_EQ(irq_remapping_prepare(), 0);
		EXPECT_EQ(irq_remapping_reenable(0), 0);
		irq_remapping_disable();
		EXPECT_EQ(irq_remap_enable_fault_handling(), 0);
		EXPECT_EQ(calls, (std::vector<std::string>{ "intel:prepare", "amd:prepare" }));
		calls.clear();

		EXPECT_EQ(irq_remapping_enable(), 0);
		ASSERT_NE(x86_io_apic_ops.disable, original_ioapic_disable);
		EXPECT_EQ(irq_remap_enable_fault_handling(), 5);
		irq_remapping_disable();
		// Mode 1 is logged as reenable-x2apic, and the hook's 7 comes back where the call before
		// enabling gave 0.
		EXPECT_EQ(irq_remapping_reenable(1), 7);
		struct irq_alloc_info info = {};
		EXPECT_EQ(irq_remapping_get_ir_irq_domain(&info), domain_a);
		EXPECT_EQ(irq_remapping_get_irq_domain(&info), domain_b);
		EXPECT_EQ(calls, (std::vector<std::string>{ "amd:enable", "amd:faulting", "amd:disable",
							     "amd:reenable-x2apic", "amd:ir_domain",
							     "amd:msi_domain" }));

		EXPECT_TRUE(irq_remapping_cap(IRQ_POSTING_CAP));
		// The table still has the posting bit, so the changed answer comes from the option alone.
		disable_irq_post = 1;
		EXPECT_FALSE(irq_remapping_cap(IRQ_POSTING_CAP));

		// The null argument shows that the acknowledgement does not look at the interrupt's data;
		// it goes through the eoi_write hook of the current apic.
		ir_ack_apic_edge(nullptr);
		EXPECT_EQ(eoi_writes, (std::vector<std::pair<u32, u32>>{ { 0xB0, 0 } }));
	});
}

TEST(IrqRemapChoice, EnableThatDoesNotTurnOnKeepsTheIoApicHook)
{
	in_child([] {
		intel.prepare_result = 0;
		intel.enable_turns_on = false;
		// The error is passed through unchanged. With irq_remapping_enabled still 0, fault
		// handling answers 0 and not the hook's 5.
		intel.enable_result = -22;
		EXPECT_EQ(irq_remapping_prepare(), 0);
		EXPECT_EQ(irq_remapping_enable(), -22);
		EXPECT_EQ(x86_io_apic_ops.disable, original_ioapic_disable);
		EXPECT_EQ(irq_remap_enable_fault_handling(), 0);
	});
}

struct DisconnectCase {
	bool has_apic_feature;
	int smp_config;
	int apic_disabled;
	int expect_calls;
};

TEST(IrqRemapChoice, IoApicDisableHookGoesToVirtualWireOnlyWithAnApic)
{
	// Either the CPU feature or a found SMP configuration is enough for a call, neither gives
	// none, and a disabled APIC overrides both.
	const DisconnectCase cases[] = {
		{ true, 0, 0, 1 }, { false, 1, 0, 1 }, { false, 0, 0, 0 }, { true, 1, 1, 0 },
	};
	for (const DisconnectCase &c : cases) {
		// A child per row gives a fresh choice of implementation and a disconnect_calls that
		// starts from 0.
		in_child([&c] {
			intel.prepare_result = 0;
			EXPECT_EQ(irq_remapping_prepare(), 0);
			EXPECT_EQ(irq_remapping_enable(), 1);
			memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
			if (c.has_apic_feature)
				set_bit(X86_FEATURE_APIC, reinterpret_cast<unsigned long *>(boot_cpu_data.x86_capability));
			smp_found_config = c.smp_config;
			disable_apic = c.apic_disabled;
			x86_io_apic_ops.disable();
			EXPECT_EQ(disconnect_calls, c.expect_calls);
			if (c.expect_calls)
				EXPECT_EQ(disconnect_arg, 0);
		});
	}
}

TEST(IrqRemapChoiceDeath, PanicWhileRemappingIsOn)
{
	in_child([] {
		intel.prepare_result = 0;
		EXPECT_EQ(irq_remapping_prepare(), 0);
		EXPECT_EQ(irq_remapping_enable(), 1);
		// The panic kills its process, and in_child() counts a signal as failure, so it happens
		// one fork deeper and the child inspects how that process ended.
		const pid_t pid = fork();
		if (pid == 0) {
			panic_if_irq_remap("timer doesn't work through Interrupt-remapped IO-APIC");
			// Reached only if the panic returned; the normal exit then fails the signal check
			// below.
			_exit(0);
		}
		int status = 0;
		waitpid(pid, &status, 0);
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
	});
}

} // namespace
