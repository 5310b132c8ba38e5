/*
 * Model-specific register numbers, and the bits of those whose fields the
 * kernel reads or writes: the one list every file, C++ or assembly, takes
 * them from. Plain #defines so that assembly can include it.
 */
#pragma once

/* Architectural (Intel numbering, shared with AMD where both have them). */
#define MSR_IA32_PLATFORM_ID		0x00000017
#define MSR_IA32_APICBASE		0x0000001b
#define MSR_IA32_APICBASE_BSP		(1u << 8)
#define MSR_IA32_APICBASE_EXTD		(1u << 10)	/* x2APIC mode */
#define MSR_IA32_APICBASE_ENABLE	(1u << 11)
#define MSR_IA32_APICBASE_BASE		(0xfffffUL << 12)
#define MSR_IA32_TSC_ADJUST		0x0000003b
#define MSR_IA32_UCODE_WRITE		0x00000079	/* IA32_BIOS_UPDT_TRIG */
#define MSR_IA32_UCODE_REV		0x0000008b	/* IA32_BIOS_SIGN_ID */
#define MSR_UCODE_REV			MSR_IA32_UCODE_REV
#define MSR_ARCH_CAPABILITIES		0x0000010a
#define MSR_FSB_FREQ			0x000000cd
#define MSR_PLATFORM_INFO		0x000000ce
#define MSR_MTRRcap			0x000000fe
#define MSR_SYSENTER_CS			0x00000174
#define MSR_SYSENTER_ESP		0x00000175
#define MSR_IA32_SYSENTER_EIP		0x00000176
#define MSR_IA32_PERF_STATUS		0x00000198
#define MSR_MISC_ENABLE			0x000001a0
#define MSR_MISC_ENABLE_FAST_STRING	(1ULL << 0)
#define MSR_MISC_ENABLE_BTS_UNAVAIL	(1ULL << 11)
#define MSR_MISC_ENABLE_PEBS_UNAVAIL	(1ULL << 12)
#define MSR_MISC_ENABLE_LIMIT_CPUID_BIT	22
#define MSR_ENERGY_PERF_BIAS		0x000001b0
#define MSR_IA32_DEBUGCTLMSR		0x000001d9
#define MSR_MTRRphysBase(n)		(0x00000200 + 2 * (n))
#define MSR_MTRRphysMask(n)		(0x00000201 + 2 * (n))
#define MSR_MTRRfix64K_00000		0x00000250
#define MSR_MTRRfix16K_80000		0x00000258
#define MSR_MTRRfix16K_A0000		0x00000259
#define MSR_MTRRfix4K_C0000		0x00000268
#define MSR_IA32_CR_PAT			0x00000277
#define MSR_MTRRdefType			0x000002ff
#define MSR_IA32_VMX_PROCBASED_CTLS	0x00000482
#define MSR_IA32_VMX_PROCBASED_CTLS2	0x0000048b
#define MSR_IA32_TSC_DEADLINE		0x000006e0

/* Long mode and segment bases. */
#define MSR_EFER			0xc0000080
#define MSR_STAR			0xc0000081
#define MSR_LSTAR			0xc0000082
#define MSR_CSTAR			0xc0000083
#define MSR_SYSCALL_MASK		0xc0000084
#define MSR_FS_BASE			0xc0000100
#define MSR_GS_BASE			0xc0000101
#define MSR_KERNEL_GS_BASE		0xc0000102
#define MSR_TSC_AUX			0xc0000103

/* AMD. */
#define MSR_K8_SYSCFG			0xc0010010
#define MSR_K7_HWCR			0xc0010015
#define MSR_K8_TOP_MEM2			0xc001001d
#define MSR_AMD64_PATCH_LEVEL		0x0000008b
#define MSR_AMD64_PATCH_LOADER		0xc0010020
#define MSR_F10H_NB_CFG			0xc0010048
#define MSR_K8_INT_PENDING_MSG		0xc0010055
#define MSR_K8_TSEG_ADDR		0xc0010112
#define MSR_AMD64_OSVW_ID_LENGTH	0xc0010140
#define MSR_AMD64_OSVW_STATUS		0xc0010141
#define MSR_FAM10H_NODE_ID		0xc001100c
#define MSR_K8_CPUID_EXT_FEAT		0xc001100d
#define MSR_F15H_CU_CFG			0xc0011005
#define MSR_F16H_DR1_ADDR_MASK		0xc0011019	/* DR1..DR3: consecutive */
#define MSR_F16H_LS_CFG			0xc0011020
#define MSR_F15H_IC_CFG			0xc0011021
#define MSR_F16H_DR0_ADDR_MASK		0xc0011027
#define MSR_F10H_DECFG			0xc0011029
#define MSR_F10H_BU_CFG2		0xc001102a

/* VIA/Centaur. */
#define MSR_VIA_FCR			0x00001107
#define MSR_VIA_RNG			0x0000110b

/* KVM paravirtual clock and features. */
#define MSR_KVM_WALL_CLOCK		0x00000011
#define MSR_KVM_SYSTEM_TIME		0x00000012
#define MSR_KVM_WALL_CLOCK_NEW		0x4b564d00
#define MSR_KVM_SYSTEM_TIME_NEW		0x4b564d01
#define MSR_KVM_ASYNC_PF_EN		0x4b564d02
#define MSR_KVM_STEAL_TIME		0x4b564d03
#define MSR_KVM_PV_EOI_EN		0x4b564d04
