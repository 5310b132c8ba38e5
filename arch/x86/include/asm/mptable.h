/*
 * The MultiProcessor configuration table as the firmware lays it out: the
 * 16-byte floating pointer, the table header and its entries (packed,
 * little-endian). The IO-APIC and interrupt-source records are shared with
 * the ACPI MADT pass; arch/x86/kernel/mpparse.cpp reads the table.
 */
#pragma once
#include <varno/types.h>

/* The floating pointer: "_MP_" on a 16-byte boundary. */
#define SMP_MAGIC_IDENT (('_' << 24) | ('P' << 16) | ('M' << 8) | '_')

struct [[gnu::packed]] mpf_intel {
	char signature[4];
	u32 physptr;      /* configuration table, 0 with a default configuration */
	u8 length;        /* in 16-byte units: 1 */
	u8 revision; /* 1 or 4 */
	u8 checksum;
	u8 feature1;      /* default configuration type, 0 = a table is present */
	u8 feature2;
	u8 feature3;
	u8 feature4;
	u8 feature5;
};
static_assert(sizeof(struct mpf_intel) == 16);

#define MPC_SIGNATURE "PCMP"

struct [[gnu::packed]] mpc_table {
	char signature[4];
	u16 length; /* of the base table, header included */
	u8 spec;
	u8 checksum;
	char oem[8];
	char productid[12];
	u32 oemptr;
	u16 oemsize;
	u16 oemcount;
	u32 lapic;
	u32 reserved;
};
static_assert(sizeof(struct mpc_table) == 44);

/* Entry types of the MP configuration table. */
#define MP_PROCESSOR 0
#define MP_BUS       1
#define MP_IOAPIC    2
#define MP_INTSRC    3
#define MP_LINTSRC   4

#define MPC_APIC_USABLE 0x01

#define CPU_ENABLED       1
#define CPU_BOOTPROCESSOR 2

#define CPU_STEPPING_MASK 0x000F
#define CPU_MODEL_MASK    0x00F0
#define CPU_FAMILY_MASK   0x0F00

struct [[gnu::packed]] mpc_cpu {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 cpuflag;
	u32 cpufeature;
	u32 featureflag;
	u32 reserved[2];
};
static_assert(sizeof(struct mpc_cpu) == 20);

#define BUSTYPE_EISA "EISA"
#define BUSTYPE_ISA  "ISA"
#define BUSTYPE_PCI  "PCI"

struct [[gnu::packed]] mpc_bus {
	u8 type;
	u8 busid;
	char bustype[6];
};
static_assert(sizeof(struct mpc_bus) == 8);

/* Interrupt types of an interrupt-source entry. */
enum mp_irq_source_types {
	mp_INT = 0,
	mp_NMI = 1,
	mp_SMI = 2,
	mp_ExtINT = 3,
};

/* irqflag: bits 0-1 polarity, bits 2-3 trigger (0 = as the bus, 1, 3; 2 reserved). */
#define MP_IRQPOL_DEFAULT     0x0
#define MP_IRQPOL_ACTIVE_HIGH 0x1
#define MP_IRQPOL_RESERVED    0x2
#define MP_IRQPOL_ACTIVE_LOW  0x3
#define MP_IRQPOL_MASK        0x3
#define MP_IRQTRIG_DEFAULT    0x0
#define MP_IRQTRIG_EDGE       0x4
#define MP_IRQTRIG_RESERVED   0x8
#define MP_IRQTRIG_LEVEL      0xc
#define MP_IRQTRIG_MASK       0xc

/* dstapic value meaning "every IO-APIC" (or, in a local entry, every local APIC). */
#define MP_APIC_ALL 0xFF

struct [[gnu::packed]] mpc_ioapic {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 flags;
	u32 apicaddr;
};
static_assert(sizeof(struct mpc_ioapic) == 8);

struct [[gnu::packed]] mpc_intsrc {
	u8 type;
	u8 irqtype;
	u16 irqflag;
	u8 srcbus;
	u8 srcbusirq;
	u8 dstapic;
	u8 dstirq;
};
static_assert(sizeof(struct mpc_intsrc) == 8);

struct [[gnu::packed]] mpc_lintsrc {
	u8 type;
	u8 irqtype;
	u16 irqflag;
	u8 srcbusid;
	u8 srcbusirq;
	u8 destapic;
	u8 destapiclint;
};
static_assert(sizeof(struct mpc_lintsrc) == 8);

/* Reading the table at start-up (arch/x86/kernel/mpparse.cpp). */
#ifdef __cplusplus
extern "C" {
#endif
extern int enable_update_mptable;

void default_find_smp_config(void);
void default_get_smp_config(unsigned int early);
int smp_scan_config(unsigned long base, unsigned long length);
int smp_check_mpc(struct mpc_table *mpc, char *oem, char *str);
int mpf_checksum(unsigned char *mp, int len);
unsigned long get_mpc_size(unsigned long physptr);
void print_mp_irq_info(struct mpc_intsrc *mp_irq);
int default_mpc_apic_id(struct mpc_cpu *m);
void default_mpc_oem_bus_info(struct mpc_bus *m, char *str);
void default_smp_read_mpc_oem(struct mpc_table *mpc);
void early_reserve_e820_mpc_new(void);
int update_mp_table(void);
#ifdef __cplusplus
}
#endif
