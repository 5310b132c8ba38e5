/*
 * x2APIC register access: every register is an MSR (0x800 + offset / 16),
 * the ICR is one 64-bit MSR and there is a self-IPI register.
 */
#pragma once
#include <varno/types.h>
#include <asm/apicdef.h>
#include <asm/msr.h>
#include <asm/cpufeature.h>

#ifdef __VARNO_HOST_TEST
/* APIC MSR access. Host tests put a register file behind the fault-tolerant accessors. */
static inline u64 apic_rdmsr(u32 msr)
{
	int err;
	return native_read_msr_safe(msr, &err);
}
static inline void apic_wrmsr(u32 msr, u64 v)
{
	native_write_msr_safe(msr, (u32)v, (u32)(v >> 32));
}
/* Order earlier memory stores before an IPI-sending MSR write. */
static inline void x2apic_wrmsr_fence(void)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}
#else
static inline u64 apic_rdmsr(u32 msr)
{
	return native_read_msr(msr);
}
static inline void apic_wrmsr(u32 msr, u64 v)
{
	native_write_msr(msr, (u32)v, (u32)(v >> 32));
}
/*
 * WRMSR to the x2APIC registers is not serialising: without the fence an IPI
 * could overtake the stores it announces.
 */
static inline void x2apic_wrmsr_fence(void)
{
	asm volatile("mfence" : : : "memory");
}
#endif

/* The DFR does not exist in x2APIC mode: it reads as the flat model. */
static inline u32 native_apic_msr_read(u32 reg)
{
	if (reg == APIC_DFR)
		return 0xffffffffu;
	return (u32)apic_rdmsr(APIC_REG_TO_MSR(reg));
}

/* ID, version, LDR and DFR are read-only or absent in x2APIC mode. */
static inline void native_apic_msr_write(u32 reg, u32 v)
{
	if (reg == APIC_DFR || reg == APIC_ID || reg == APIC_LDR || reg == APIC_LVR)
		return;
	apic_wrmsr(APIC_REG_TO_MSR(reg), v);
}

static inline void native_apic_msr_eoi_write(u32 reg, u32 v)
{
	apic_wrmsr(APIC_REG_TO_MSR(APIC_EOI), APIC_EOI_ACK);
}

static inline u64 native_x2apic_icr_read(void)
{
	return apic_rdmsr(APIC_REG_TO_MSR(APIC_ICR));
}

static inline void native_x2apic_icr_write(u32 low, u32 id)
{
	apic_wrmsr(APIC_REG_TO_MSR(APIC_ICR), ((u64)id << 32) | low);
}

/* The CPU has an x2APIC and the APIC base MSR says it is switched on. */
static inline bool x2apic_enabled(void)
{
	u64 msr;

	if (!boot_cpu_has(X86_FEATURE_X2APIC))
		return false;
	if (rdmsrl_safe(MSR_IA32_APICBASE, &msr))
		return false;
	return (msr & X2APIC_ENABLE) != 0;
}

/* Operations both x2APIC drivers share: IDs are the whole 32-bit register. */
static inline int x2apic_apic_id_valid(int apicid)
{
	return 1;
}

static inline int x2apic_apic_id_registered(void)
{
	return 1;
}

static inline unsigned int x2apic_get_apic_id(unsigned long id)
{
	return (unsigned int)id;
}

static inline unsigned long x2apic_set_apic_id(unsigned int id)
{
	return id;
}

static inline int x2apic_phys_pkg_id(int initial_apicid, int index_msb)
{
	return initial_apicid >> index_msb;
}

static inline void x2apic_send_IPI_self(int vector)
{
	x2apic_wrmsr_fence();
	native_apic_msr_write(APIC_SELF_IPI, (u32)vector);
}

static inline u32 x2apic_safe_wait_icr_idle(void)
{
	/* The x2APIC ICR has no delivery-status bit: a write is accepted at once. */
	return 0;
}

static inline void x2apic_wait_icr_idle(void)
{
}
