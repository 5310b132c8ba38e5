/*
 * Local APIC register layout: xAPIC register offsets in the 4 KiB register
 * page, the bit fields the kernel programs, and the x2APIC MSR numbering
 * (register offset R is MSR 0x800 + (R >> 4)).
 */
#pragma once
#include <asm/msr-index.h>

/* Each register offset is followed by the masks, field values and helpers that apply to it. A
   caller picks an offset, reads or writes the register, and converts fields with the GET_ and SET_
   macros. One set of offsets serves both access modes: added to the mapped page in xAPIC mode, or
   passed through APIC_REG_TO_MSR in x2APIC mode. */
#define APIC_DEFAULT_PHYS_BASE	0xfee00000UL
#define APIC_REGISTER_PAGE	0x1000

#define APIC_ID		0x20
#define APIC_LVR	0x30
#define APIC_LVR_MASK		0xff00ffu
#define GET_APIC_VERSION(x)	((x) & 0xffu)
/* Gives the highest LVT index, not a count: 0x00050014 yields 5, meaning six entries. */
#define GET_APIC_MAXLVT(x)	(((x) >> 16) & 0xffu)
/* Nonzero rather than 1 when true: version 0x14 gives 0x10, while a discrete APIC's 0x0X gives 0. */
#define APIC_INTEGRATED(x)	((x) & 0xf0u)
#define APIC_TASKPRI	0x80
#define APIC_TPRI_MASK		0xffu
#define APIC_ARBPRI	0x90
#define APIC_PROCPRI	0xa0
#define APIC_EOI	0xb0
#define APIC_EOI_ACK		0x0	/* the value written to end an interrupt */
#define APIC_RRR	0xc0
#define APIC_LDR	0xd0
#define APIC_LDR_MASK		(0xffu << 24)
#define GET_APIC_LOGICAL_ID(x)	(((x) >> 24) & 0xffu)
#define SET_APIC_LOGICAL_ID(x)	((x) << 24)
#define APIC_ALL_CPUS		0xffu
#define APIC_DFR	0xe0
/* The top four bits select the model; the low 28 stay ones in both values. */
#define APIC_DFR_CLUSTER	0x0fffffffu
#define APIC_DFR_FLAT		0xffffffffu
#define APIC_SPIV	0xf0
#define APIC_SPIV_DIRECTED_EOI	(1u << 12)
#define APIC_SPIV_FOCUS_DISABLED (1u << 9)
#define APIC_SPIV_APIC_ENABLED	(1u << 8)
#define APIC_VECTOR_MASK	0xffu
#define APIC_ISR	0x100
/* Eight registers cover 256 vectors and sit 0x10 apart. Vector 0x31 (49) is bit 17 of APIC_ISR +
   0x10; TMR and IRR use the same layout. */
#define APIC_ISR_NR		0x8	/* registers of 32 bits each */
#define APIC_TMR	0x180
#define APIC_IRR	0x200
#define APIC_ESR	0x280
#define APIC_ESR_SEND_CS	0x00001u
#define APIC_ESR_RECV_CS	0x00002u
#define APIC_ESR_SEND_ACC	0x00004u
#define APIC_ESR_RECV_ACC	0x00008u
#define APIC_ESR_SENDILL	0x00020u
#define APIC_ESR_RECVILL	0x00040u
#define APIC_ESR_ILLREGA	0x00080u
#define APIC_LVTCMCI	0x2f0
#define APIC_ICR	0x300
/* A nonzero shorthand in bits 18-19 makes the hardware ignore the destination field. */
#define APIC_DEST_SELF		0x40000u
#define APIC_DEST_ALLINC	0x80000u
#define APIC_DEST_ALLBUT	0xc0000u
#define APIC_ICR_RR_MASK	0x30000u
#define APIC_ICR_RR_INVALID	0x00000u
#define APIC_ICR_RR_INPROG	0x10000u
#define APIC_ICR_RR_VALID	0x20000u
#define APIC_INT_LEVELTRIG	0x08000u
#define APIC_INT_ASSERT		0x04000u
#define APIC_ICR_BUSY		0x01000u
#define APIC_DEST_LOGICAL	0x00800u
#define APIC_DEST_PHYSICAL	0x00000u
#define APIC_DM_FIXED		0x00000u
#define APIC_DM_FIXED_MASK	0x00700u
#define APIC_DM_LOWEST		0x00100u
#define APIC_DM_SMI		0x00200u
#define APIC_DM_REMRD		0x00300u
#define APIC_DM_NMI		0x00400u
#define APIC_DM_INIT		0x00500u
#define APIC_DM_STARTUP		0x00600u
#define APIC_DM_EXTINT		0x00700u
/* In xAPIC mode write this half first, because writing APIC_ICR sends the interrupt. x2APIC has
   one 64-bit ICR instead, at MSR 0x830. */
#define APIC_ICR2	0x310
#define GET_APIC_DEST_FIELD(x)	(((x) >> 24) & 0xffu)
#define SET_APIC_DEST_FIELD(x)	((x) << 24)
#define APIC_LVTT	0x320
#define APIC_LVTTHMR	0x330
#define APIC_LVTPC	0x340
#define APIC_LVT0	0x350
#define APIC_LVT1	0x360
#define APIC_LVTERR	0x370
#define APIC_TMICT	0x380
#define APIC_TMCCT	0x390
#define APIC_TDCR	0x3e0
#define APIC_SELF_IPI	0x3f0
#define APIC_EILVTn(n)	(0x500 + 0x10 * (n))
#define APIC_EILVT_NR_AMD_K8	1
#define APIC_EILVT_NR_AMD_10H	4
#define APIC_EILVT_NR_MAX	APIC_EILVT_NR_AMD_10H
#define APIC_EILVT_LVTOFF(x)	(((x) >> 4) & 0xf)
#define APIC_EILVT_MSG_FIX	0x0
#define APIC_EILVT_MSG_SMI	0x2
#define APIC_EILVT_MSG_NMI	0x4
#define APIC_EILVT_MSG_EXT	0x7
#define APIC_EILVT_MASKED	(1u << 16)

/* LVT entry fields. */
#define APIC_LVT_MASKED		(1u << 16)
#define APIC_LVT_LEVEL_TRIGGER	(1u << 15)
#define APIC_LVT_REMOTE_IRR	(1u << 14)
#define APIC_INPUT_POLARITY	(1u << 13)
#define APIC_SEND_PENDING	(1u << 12)
#define APIC_MODE_MASK		0x700u
#define GET_APIC_DELIVERY_MODE(x) (((x) >> 8) & 0x7u)
/* Takes y unshifted and keeps the other bits: x = 0x10700 with y = 4 gives 0x10400, still masked.
   y must be at most 7 or it spills past the field. */
#define SET_APIC_DELIVERY_MODE(x, y) (((x) & ~0x700u) | ((y) << 8))
/* Unshifted, unlike APIC_DM_*: APIC_MODE_NMI << 8 equals APIC_DM_NMI. */
#define APIC_MODE_FIXED		0x0u
#define APIC_MODE_NMI		0x4u
#define APIC_MODE_EXTINT	0x7u

/* The APIC base MSR. */

/* x2APIC: register offsets become MSRs. */
#define APIC_BASE_MSR		0x800
#define X2APIC_ENABLE		MSR_IA32_APICBASE_EXTD
#define APIC_REG_TO_MSR(reg)	(APIC_BASE_MSR + ((reg) >> 4))

/* Destination values. */
#define BAD_APICID		0xffffu
#define MAX_LOCAL_APIC_ID_XAPIC	0xff
