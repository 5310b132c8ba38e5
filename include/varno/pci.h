/*
 * PCI devices, buses and drivers: the records the bus scan builds
 * (drivers/pci/probe.cpp), configuration access through a bus's
 * operations (drivers/pci/access.cpp), and the PCI bus type that binds
 * drivers by their ID tables (drivers/pci/pci-driver.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/device.h>
#include <varno/ioport.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/moduleparam.h>

struct proc_dir_entry;
struct pcie_link_state;

#define PCI_ANY_ID (~0U)

/* Resource slots of a function: BARs, expansion ROM, SR-IOV BARs, bridge windows. */
#define PCI_STD_NUM_BARS 6
#define PCI_ROM_RESOURCE 6
#define PCI_IOV_RESOURCES 7
#define PCI_IOV_RESOURCE_END 12
#define PCI_BRIDGE_RESOURCES 13
#define PCI_BRIDGE_RESOURCE_NUM 4
#define PCI_NUM_RESOURCES 17
#define PCI_BUS_NUM_RESOURCES 4
/* The bus of a 16-bit requester id (bus << 8 | devfn). */
#define PCI_BUS_NUM(x) (((x) >> 8) & 0xff)

#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

/* Configuration header, common part. */
#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2
#define PCI_COMMAND_MASTER 0x4
#define PCI_COMMAND_FAST_BACK 0x200
#define PCI_COMMAND_INVALIDATE 0x10 /* memory write and invalidate */
#define PCI_COMMAND_PARITY 0x40
#define PCI_COMMAND_SERR 0x100
#define PCI_COMMAND_INTX_DISABLE 0x400
#define PCI_STATUS 0x06
#define PCI_STATUS_INTERRUPT 0x08
#define PCI_STATUS_CAP_LIST 0x10
#define PCI_CLASS_REVISION 0x08
#define PCI_CLASS_DEVICE 0x0a
#define PCI_CLASS_PROG 0x09
#define PCI_REVISION_ID 0x08
#define PCI_CACHE_LINE_SIZE 0x0c
#define PCI_LATENCY_TIMER 0x0d
#define PCI_HEADER_TYPE 0x0e
#define PCI_HEADER_TYPE_NORMAL 0
#define PCI_HEADER_TYPE_BRIDGE 1
#define PCI_HEADER_TYPE_CARDBUS 2
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_BASE_ADDRESS_1 0x14
#define PCI_BASE_ADDRESS_2 0x18
#define PCI_BASE_ADDRESS_3 0x1c
#define PCI_BASE_ADDRESS_4 0x20
#define PCI_BASE_ADDRESS_5 0x24
#define PCI_BASE_ADDRESS_SPACE_IO 0x01
#define PCI_BASE_ADDRESS_MEM_TYPE_MASK 0x06
#define PCI_BASE_ADDRESS_MEM_TYPE_64 0x04
#define PCI_BASE_ADDRESS_MEM_PREFETCH 0x08
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID 0x2e
#define PCI_ROM_ADDRESS 0x30
#define PCI_ROM_ADDRESS_ENABLE 0x01
#define PCI_ROM_ADDRESS_MASK 0xfffff800u
#define PCI_CAPABILITY_LIST 0x34
#define PCI_INTERRUPT_LINE 0x3c
#define PCI_INTERRUPT_PIN 0x3d /* 1-4: INTA-INTD, 0: none */

/* Type 1 (PCI-to-PCI bridge) header. */
#define PCI_PRIMARY_BUS 0x18
#define PCI_SECONDARY_BUS 0x19
#define PCI_SUBORDINATE_BUS 0x1a
#define PCI_SEC_LATENCY_TIMER 0x1b
#define PCI_IO_BASE 0x1c
#define PCI_IO_LIMIT 0x1d
#define PCI_IO_RANGE_TYPE_MASK 0x0f
#define PCI_IO_RANGE_TYPE_32 0x01
#define PCI_SEC_STATUS 0x1e
#define PCI_MEMORY_BASE 0x20
#define PCI_MEMORY_LIMIT 0x22
#define PCI_PREF_MEMORY_BASE 0x24
#define PCI_PREF_MEMORY_LIMIT 0x26
#define PCI_PREF_RANGE_TYPE_MASK 0x0f
#define PCI_PREF_RANGE_TYPE_64 0x01
#define PCI_PREF_BASE_UPPER32 0x28
#define PCI_PREF_LIMIT_UPPER32 0x2c
#define PCI_IO_BASE_UPPER16 0x30
#define PCI_IO_LIMIT_UPPER16 0x32
#define PCI_ROM_ADDRESS1 0x38
#define PCI_BRIDGE_CONTROL 0x3e /* 16 bits, bridges only */
#define PCI_BRIDGE_CTL_ISA 0x04 /* keep the ISA aliases of I/O ranges off the secondary bus */
#define PCI_BRIDGE_CTL_VGA 0x08 /* forward the legacy VGA ranges */
#define PCI_BRIDGE_CTL_MASTER_ABORT 0x20
#define PCI_BRIDGE_CTL_BUS_RESET 0x40 /* hold the secondary bus in reset */

/* Type 2 (CardBus bridge) header. */
#define PCI_CB_SUBSYSTEM_VENDOR_ID 0x40
#define PCI_CB_SUBSYSTEM_ID 0x42
/* CardBus bridge windows (full 32-bit bus addresses) and control. */
#define PCI_CB_MEMORY_BASE_0 0x1c
#define PCI_CB_MEMORY_LIMIT_0 0x20
#define PCI_CB_MEMORY_BASE_1 0x24
#define PCI_CB_MEMORY_LIMIT_1 0x28
#define PCI_CB_IO_BASE_0 0x2c
#define PCI_CB_IO_LIMIT_0 0x30
#define PCI_CB_IO_BASE_1 0x34
#define PCI_CB_IO_LIMIT_1 0x38
#define PCI_CB_BRIDGE_CONTROL 0x3e
#define PCI_CB_BRIDGE_CTL_PREFETCH_MEM0 0x100
#define PCI_CB_BRIDGE_CTL_PREFETCH_MEM1 0x200

/* Capability list entries: ID byte, next-pointer byte. */
#define PCI_CAP_LIST_ID 0
#define PCI_CAP_LIST_NEXT 1
#define PCI_CAP_ID_PM 0x01
#define PCI_CAP_ID_AGP 0x02
#define PCI_CAP_ID_VPD 0x03
#define PCI_CAP_ID_MSI 0x05
#define PCI_CAP_ID_PCIX 0x07
#define PCI_CAP_ID_HT 0x08
#define PCI_CAP_ID_VNDR 0x09
#define PCI_CAP_ID_SSVID 0x0d /* a bridge's subsystem IDs */
#define PCI_SSVID_VENDOR_ID 4
#define PCI_SSVID_DEVICE_ID 6
#define PCI_CAP_ID_EXP 0x10
#define PCI_CAP_ID_MSIX 0x11
#define PCI_CAP_ID_AF 0x13 /* advanced features */
#define PCI_AF_CAP 3
#define PCI_AF_CAP_TP 0x01
#define PCI_AF_CAP_FLR 0x02
#define PCI_AF_CTRL 4
#define PCI_AF_CTRL_FLR 0x01
#define PCI_AF_STATUS_TP 0x01
#define PCI_PM_PMC 2 /* power-management capabilities */
#define PCI_PM_CAP_VER_MASK 0x0007
#define PCI_PM_CAP_D1 0x0200
#define PCI_PM_CAP_D2 0x0400
#define PCI_PM_CAP_PME_MASK 0xf800 /* PME# from D0, D1, D2, D3hot, D3cold */
#define PCI_PM_CAP_PME_SHIFT 11
#define PCI_PM_CTRL 4 /* control/status */
#define PCI_PM_CTRL_STATE_MASK 0x0003
#define PCI_PM_CTRL_NO_SOFT_RESET 0x0008
#define PCI_PM_CTRL_PME_ENABLE 0x0100
#define PCI_PM_CTRL_PME_STATUS 0x8000
#define PCI_VPD_ADDR 2 /* address, bits 14..0, and the flag F in bit 15 */
#define PCI_VPD_ADDR_MASK 0x7fff
#define PCI_VPD_ADDR_F 0x8000
#define PCI_VPD_DATA 4
#define PCI_MSI_FLAGS 2
#define PCI_MSI_FLAGS_ENABLE 0x0001
#define PCI_MSIX_FLAGS 2
#define PCI_MSIX_FLAGS_ENABLE 0x8000
#define PCI_MSIX_TABLE 4 /* the table's offset, and in bits 2..0 its BAR */
#define PCI_MSIX_TABLE_BIR 0x7
#define PCI_EXP_FLAGS 2
#define PCI_EXP_FLAGS_TYPE 0x00f0
#define PCI_EXP_TYPE_ROOT_PORT 0x4
#define PCI_EXP_TYPE_DOWNSTREAM 0x6
#define PCI_EXP_TYPE_PCIE_BRIDGE 0x8
#define PCI_EXP_SLTCAP 0x14
#define PCI_EXP_SLTCAP_HPC 0x40
#define PCI_EXP_FLAGS_SLOT 0x0100
#define PCI_EXP_LNKCAP 0x0c
#define PCI_EXP_LNKSTA 0x12
#define PCI_EXP_FLAGS_IRQ 0x3e00 /* interrupt message number */
#define PCI_EXP_TYPE_UPSTREAM 0x5
#define PCI_EXP_LNKCAP_DLLLARC 0x00100000
#define PCI_EXP_LNKCTL 0x10
#define PCI_EXP_LNKCTL_LD 0x0010
#define PCI_EXP_LNKCTL_ASPMC 0x0003 /* ASPM control: L0s, L1 */
#define PCI_EXP_LNKCTL_ASPM_L0S 0x0001
#define PCI_EXP_LNKCTL_ASPM_L1 0x0002
#define PCI_EXP_LNKCTL_RL 0x0020  /* retrain link */
#define PCI_EXP_LNKCTL_CCC 0x0040 /* common clock configuration */
#define PCI_EXP_LNKCTL_CLKREQ_EN 0x0100 /* clock power management */
#define PCI_EXP_LNKCAP_ASPMS 0x00000c00 /* ASPM support */
#define PCI_EXP_LNKCAP_L0SEL 0x00007000 /* L0s exit latency */
#define PCI_EXP_LNKCAP_L1EL 0x00038000  /* L1 exit latency */
#define PCI_EXP_LNKCAP_CLKPM 0x00040000 /* clock power management */
#define PCI_EXP_LNKSTA_SLC 0x1000 /* slot clock configuration */
#define PCI_EXP_DEVCAP_L0S 0x000001c0  /* endpoint L0s acceptable latency */
#define PCI_EXP_DEVCAP_L1 0x00000e00   /* endpoint L1 acceptable latency */
#define PCI_EXP_DEVCAP_RBER 0x00008000 /* role-based error reporting */
#define PCI_EXP_LNKSTA_NLW 0x03f0
#define PCI_EXP_LNKSTA_LT 0x0800
#define PCI_EXP_LNKSTA_DLLLA 0x2000
#define PCI_EXP_SLTCAP_ABP 0x00000001
#define PCI_EXP_SLTCAP_PCP 0x00000002
#define PCI_EXP_SLTCAP_MRLSP 0x00000004
#define PCI_EXP_SLTCAP_AIP 0x00000008
#define PCI_EXP_SLTCAP_PIP 0x00000010
#define PCI_EXP_SLTCAP_HPS 0x00000020
#define PCI_EXP_SLTCAP_EIP 0x00020000
#define PCI_EXP_SLTCAP_NCCS 0x00040000
#define PCI_EXP_SLTCAP_PSN 0xfff80000
#define PCI_EXP_SLTCTL 0x18
#define PCI_EXP_SLTCTL_ABPE 0x0001
#define PCI_EXP_SLTCTL_PFDE 0x0002
#define PCI_EXP_SLTCTL_MRLSCE 0x0004
#define PCI_EXP_SLTCTL_PDCE 0x0008
#define PCI_EXP_SLTCTL_CCIE 0x0010
#define PCI_EXP_SLTCTL_HPIE 0x0020
#define PCI_EXP_SLTCTL_AIC 0x00c0
#define PCI_EXP_SLTCTL_PIC 0x0300
#define PCI_EXP_SLTCTL_ATTN_IND_ON 0x0040
#define PCI_EXP_SLTCTL_ATTN_IND_BLINK 0x0080
#define PCI_EXP_SLTCTL_PWR_ON 0x0000
#define PCI_EXP_SLTCTL_PWR_IND_ON 0x0100
#define PCI_EXP_SLTCTL_PWR_IND_BLINK 0x0200
#define PCI_EXP_SLTCTL_PWR_IND_OFF 0x0300
#define PCI_EXP_SLTCTL_ATTN_IND_OFF 0x00c0
#define PCI_EXP_SLTCTL_PCC 0x0400
#define PCI_EXP_SLTCTL_PWR_OFF 0x0400
#define PCI_EXP_SLTCTL_DLLSCE 0x1000
#define PCI_EXP_SLTSTA 0x1a
#define PCI_EXP_SLTSTA_ABP 0x0001
#define PCI_EXP_SLTSTA_PFD 0x0002
#define PCI_EXP_SLTSTA_MRLSC 0x0004
#define PCI_EXP_SLTSTA_PDC 0x0008
#define PCI_EXP_SLTSTA_CC 0x0010
#define PCI_EXP_SLTSTA_MRLSS 0x0020
#define PCI_EXP_SLTSTA_PDS 0x0040
#define PCI_EXP_SLTSTA_DLLSC 0x0100
#define PCI_EXP_RTCTL 0x1c
#define PCI_EXP_RTCTL_PMEIE 0x0008
#define PCI_EXP_RTSTA 0x20
#define PCI_EXP_RTSTA_PME 0x00010000
#define PCI_EXP_RTSTA_PENDING 0x00020000
#define PCI_EXP_FLAGS_VERS 0x000f
#define PCI_EXP_TYPE_ENDPOINT 0x0
#define PCI_EXP_TYPE_LEG_END 0x1
#define PCI_EXP_TYPE_PCI_BRIDGE 0x7
#define PCI_EXP_TYPE_RC_END 0x9
#define PCI_EXP_TYPE_RC_EC 0xa
#define PCI_EXP_DEVCAP 0x04
#define PCI_EXP_DEVCAP_FLR 0x10000000 /* function level reset */
#define PCI_EXP_DEVCTL_BCR_FLR 0x8000 /* initiate function level reset */
#define PCI_EXP_DEVCTL_RELAX_EN 0x0010
#define PCI_EXP_DEVCTL_NOSNOOP_EN 0x0800
#define PCI_EXP_DEVSTA_TRPND 0x0020 /* transactions pending */
#define PCI_EXP_DEVCTL 0x08
#define PCI_EXP_DEVCTL_CERE 0x0001 /* correctable error reporting */
#define PCI_EXP_DEVCTL_NFERE 0x0002 /* non-fatal error reporting */
#define PCI_EXP_DEVCTL_FERE 0x0004 /* fatal error reporting */
#define PCI_EXP_DEVCTL_URRE 0x0008 /* unsupported request reporting */
#define PCI_EXP_DEVCTL_PAYLOAD 0x00e0 /* max payload, 128 << n */
#define PCI_EXP_DEVCTL_READRQ 0x7000 /* max read request, 128 << n */
#define PCI_EXP_DEVSTA 0x0a
#define PCI_EXP_RTCTL_SECEE 0x0001 /* system error on correctable messages */
#define PCI_EXP_RTCTL_SENFEE 0x0002 /* ... on non-fatal messages */
#define PCI_EXP_RTCTL_SEFEE 0x0004 /* ... on fatal messages */
#define PCI_EXP_RTCAP 0x1e
#define PCI_EXP_RTCAP_CRSVIS 0x0001 /* retry status visible to software */
#define PCI_EXP_RTCTL_CRSSVE 0x0010 /* ... and made visible */
#define PCI_EXP_DEVCAP2 0x24
#define PCI_EXP_DEVCAP2_ARI 0x00000020 /* ARI forwarding supported */
#define PCI_EXP_DEVCTL2_ARI 0x0020
#define PCI_EXP_DEVCTL2 0x28
#define PCI_EXP_LNKCAP2 0x2c
#define PCI_EXP_LNKCTL2 0x30
#define PCI_EXP_SLTCTL2 0x38
#define PCI_EXP_LNKSTA2 0x32
#define PCI_X_CMD 2
#define PCI_X_CMD_MAX_READ 0x000c /* max memory read byte count, 512 << n */
#define PCI_X_STATUS 4
#define PCI_X_STATUS_MAX_READ 0x00600000 /* designed maximum read byte count */
#define PCI_X_STATUS_266MHZ 0x40000000
#define PCI_X_STATUS_533MHZ 0x80000000

/* Extended capabilities (offset 0x100 on): ID in bits 15..0, next in 31..20. */
#define PCI_CFG_SPACE_SIZE 256
#define PCI_CFG_SPACE_EXP_SIZE 4096
#define PCI_EXT_CAP_ID(h) ((h) & 0xffff)
#define PCI_EXT_CAP_NEXT(h) (((h) >> 20) & 0xffc)
#define PCI_EXT_CAP_ID_ERR 0x01
#define PCI_EXT_CAP_ID_ARI 0x0e
#define PCI_EXT_CAP_ID_VC 0x02
#define PCI_EXT_CAP_ID_MFVC 0x08
#define PCI_EXT_CAP_ID_VC9 0x09
#define PCI_EXT_CAP_ID_DPC 0x1d
#define PCI_EXP_DPC_CAP 0x04
#define PCI_EXP_DPC_CAP_RP_EXT 0x0020
#define PCI_EXP_DPC_CAP_POISONED_TLP 0x0040
#define PCI_EXP_DPC_CAP_SW_TRIGGER 0x0080
#define PCI_EXP_DPC_CAP_DL_ACTIVE 0x1000
#define PCI_EXP_DPC_CTL 0x06
#define PCI_EXP_DPC_CTL_EN_NONFATAL 0x0002 /* contain on non-fatal and fatal errors */
#define PCI_EXP_DPC_CTL_INT_EN 0x0008
#define PCI_EXP_DPC_STATUS 0x08
#define PCI_EXP_DPC_STATUS_TRIGGER 0x0001
#define PCI_EXP_DPC_STATUS_INTERRUPT 0x0008
#define PCI_EXP_DPC_SOURCE_ID 0x0a
#define PCI_EXT_CAP_ID_PTM 0x1f
#define PCI_PTM_CAP 0x04
#define PCI_PTM_CAP_REQ 0x00000001  /* requester capable */
#define PCI_PTM_CAP_ROOT 0x00000004 /* root capable */
#define PCI_PTM_GRANULARITY_MASK 0x0000ff00
#define PCI_PTM_CTRL 0x08
#define PCI_PTM_CTRL_ENABLE 0x00000001
#define PCI_PTM_CTRL_ROOT 0x00000002
#define PCI_EXT_CAP_ID_ATS 0x0f
#define PCI_EXT_CAP_ID_SRIOV 0x10
#define PCI_EXT_CAP_ID_PRI 0x13
#define PCI_EXT_CAP_ID_PASID 0x1b
#define PCI_PASID_CAP_EXEC 0x02 /* execute permission supported */
#define PCI_PASID_CAP_PRIV 0x04 /* privileged mode supported */
#define PCI_ERR_UNCOR_STATUS 0x04
#define PCI_ERR_UNCOR_MASK 0x08
#define PCI_ERR_UNCOR_SEVER 0x0c
#define PCI_ERR_COR_STATUS 0x10
#define PCI_ERR_COR_MASK 0x14
#define PCI_ERR_CAP 0x18 /* bits 4..0: first error pointer */
#define PCI_ERR_HEADER_LOG 0x1c
#define PCI_ERR_ROOT_COMMAND 0x2c
#define PCI_ERR_ROOT_CMD_COR_EN 0x1
#define PCI_ERR_ROOT_CMD_NONFATAL_EN 0x2
#define PCI_ERR_ROOT_CMD_FATAL_EN 0x4
#define PCI_ERR_ROOT_STATUS 0x30
#define PCI_ERR_ROOT_COR_RCV 0x01
#define PCI_ERR_ROOT_MULTI_COR_RCV 0x02
#define PCI_ERR_ROOT_UNCOR_RCV 0x04
#define PCI_ERR_ROOT_MULTI_UNCOR_RCV 0x08
#define PCI_ERR_ROOT_FATAL_RCV 0x40
#define PCI_ERR_ROOT_AER_IRQ 0xf8000000
#define PCI_ERR_ROOT_ERR_SRC 0x34
#define PCI_ARI_CAP 0x04

/* Classes. */
#define PCI_CLASS_NOT_DEFINED 0x0000
#define PCI_CLASS_STORAGE_IDE 0x0101
#define PCI_CLASS_DISPLAY_VGA 0x0300
#define PCI_BASE_CLASS_DISPLAY 0x03
#define PCI_CLASS_BRIDGE_HOST 0x0600
#define PCI_CLASS_BRIDGE_ISA 0x0601
#define PCI_CLASS_BRIDGE_PCI 0x0604
#define PCI_CLASS_BRIDGE_CARDBUS 0x0607
#define PCI_CLASS_BRIDGE_EISA 0x0602
#define PCI_CLASS_NETWORK_ETHERNET 0x0200
#define PCI_CLASS_COMMUNICATION_OTHER 0x0780
#define PCI_CLASS_STORAGE_SATA_AHCI 0x010601
/* A CardBus bridge's 16-bit legacy-mode base. */
#define PCI_CB_LEGACY_MODE_BASE 0x44
#define INTEL_IRQ_REROUTE_VARIANT 1
/* Bits of pci_pci_problems: the limits on direct transfers between devices. */
#define PCIPCI_FAIL 0x01
#define PCIPCI_TRITON 0x02
#define PCIPCI_NATOMA 0x04
#define PCIPCI_VIAETBF 0x08
#define PCIPCI_VSFX 0x10
#define PCIPCI_ALIMAGIK 0x20
#define PCIAGP_FAIL 0x40
extern "C" int pci_pci_problems;
extern "C" int isa_dma_bridge_buggy;
extern "C" int via_vlink_dev_lo, via_vlink_dev_hi;
/* Set on boards whose firmware hides the i801 SMBus function. */
extern "C" int asus_hides_smbus;
#define PCI_CLASS_SYSTEM_PIC 0x0800
#define PCI_CLASS_COMMUNICATION_SERIAL 0x0700
#define PCI_CLASS_COMMUNICATION_PARALLEL 0x0701
#define PCI_CLASS_COMMUNICATION_MULTISERIAL 0x0702
#define PCI_CLASS_COMMUNICATION_MODEM 0x0703
#define PCI_CLASS_SERIAL_USB 0x0c03

/* Status values of the configuration accessors (0 is success). */
#define PCIBIOS_SUCCESSFUL 0
#define PCIBIOS_FUNC_NOT_SUPPORTED 0x81
#define PCIBIOS_BAD_VENDOR_ID 0x83
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87
#define PCIBIOS_SET_FAILED 0x88
#define PCIBIOS_BUFFER_TOO_SMALL 0x89

/* One line of a driver's ID table; an all-zero line ends it. */
struct pci_device_id {
	u32 vendor, device;       /* PCI_ANY_ID matches any */
	u32 subvendor, subdevice; /* PCI_ANY_ID matches any */
	u32 class_, class_mask;   /* (class ^ class_) & class_mask must be 0 */
	unsigned long driver_data;
};

#define PCI_DEVICE(vend, dev) \
	.vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID

struct pci_bus;

/* Configuration access of one bus: size is 1, 2 or 4 bytes. */
struct pci_ops {
	int (*add_bus)(struct pci_bus *bus);
	void (*remove_bus)(struct pci_bus *bus);
	void *(*map_bus)(struct pci_bus *bus, unsigned int devfn, int where);
	int (*read)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
	int (*write)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

enum pci_bus_speed {
	PCI_SPEED_33MHz = 0,
	PCI_SPEED_66MHz = 1,
	PCI_SPEED_66MHz_PCIX = 2,
	PCI_SPEED_100MHz_PCIX = 3,
	PCI_SPEED_133MHz_PCIX = 4,
	PCI_SPEED_66MHz_PCIX_ECC = 5,
	PCI_SPEED_100MHz_PCIX_ECC = 6,
	PCI_SPEED_133MHz_PCIX_ECC = 7,
	PCI_SPEED_66MHz_PCIX_266 = 9,
	PCI_SPEED_100MHz_PCIX_266 = 10,
	PCI_SPEED_133MHz_PCIX_266 = 11,
	AGP_UNKNOWN = 12,
	AGP_1X = 13,
	AGP_2X = 14,
	AGP_4X = 15,
	AGP_8X = 16,
	PCI_SPEED_66MHz_PCIX_533 = 17,
	PCI_SPEED_100MHz_PCIX_533 = 18,
	PCI_SPEED_133MHz_PCIX_533 = 19,
	PCIE_SPEED_2_5GT = 20,
	PCIE_SPEED_5_0GT = 21,
	PCIE_SPEED_8_0GT = 22,
	PCI_SPEED_UNKNOWN = 255,
};

struct bin_attribute;

struct pci_bus {
	struct list_head node;     /* parent's children, or pci_root_buses */
	struct pci_bus *parent;    /* null for a root bus */
	struct list_head children;
	struct list_head devices; /* pci_dev.bus_list */
	struct pci_dev *self;     /* the bridge leading to this bus; null for a root bus */
	struct resource *resource[PCI_BUS_NUM_RESOURCES]; /* a child's: its bridge's windows */
	struct list_head resources; /* further windows (pci_bus_resource) */
	struct resource busn_res;   /* this bus's number up to its highest subordinate */
	struct pci_ops *ops;
	void *sysdata;
	struct proc_dir_entry *procdir;
	unsigned char number;
	unsigned char primary;
	unsigned char max_bus_speed, cur_bus_speed;
	char name[48];
	unsigned short bridge_ctl;
	unsigned short bus_flags;
	struct device *bridge; /* the host bridge's or the bridge function's device */
	struct list_head slots; /* physical slots on this bus (pci_slot.list) */
	struct device dev;     /* of class "pci_bus" */
	struct msi_controller *msi; /* a host controller's own MSI controller, if it has one */
	int domain_nr;
	struct bin_attribute *legacy_io;  /* legacy I/O and memory space files: this platform has none */
	struct bin_attribute *legacy_mem;
	bool is_added;
	bool dev_registered;
};

/* Bits of pci_bus.bus_flags. */
enum pci_bus_flags : unsigned short {
	PCI_BUS_FLAGS_NO_MSI = 0x1,
	PCI_BUS_FLAGS_NO_MMRBC = 0x2,
	PCI_BUS_FLAGS_NO_AERSID = 0x4, /* error messages from this bus carry no source identity */
};

/*
 * A physical slot, /sys/bus/pci/slots/<name>: made by a hotplug driver
 * or the firmware for a device number on a bus (0xff: a placeholder
 * without one), and claimed by at most one hotplug driver.
 */
struct hotplug_slot;
/* A capability's registers saved across a reset; size bytes of data follow. */
struct pci_cap_saved_data {
	u16 cap_nr;
	bool cap_extended;
	unsigned int size;
	u32 data[];
};

struct pci_cap_saved_state {
	struct pci_cap_saved_state *next;
	struct pci_cap_saved_data cap;
};

/*
 * A device's saved state in one buffer a driver may keep: the header,
 * then pci_cap_saved_data records back to back, ended by an empty one.
 */
struct pci_saved_state {
	u32 config_space[16];
};

struct pci_slot {
	struct pci_bus *bus;
	struct list_head list;        /* on bus->slots */
	struct hotplug_slot *hotplug; /* the hotplug driver's slot that claimed it */
	unsigned char number;
	struct kobject kobj;
};

/* One further window of a bus. */
struct pci_bus_resource {
	struct list_head list;
	struct resource *res;
	unsigned int flags;
};
#define PCI_SUBTRACTIVE_DECODE 0x1

/* A range in the bus's own addresses (here the same as the CPU's). */
struct pci_bus_region {
	u64 start;
	u64 end;
};

struct pci_host_bridge {
	struct device dev; /* "pci%04x:%02x" */
	struct pci_bus *bus;
	struct list_head windows; /* resource_entry */
	void (*release_fn)(struct pci_host_bridge *);
	void *release_data;
	unsigned int ignore_reset_delay : 1; /* firmware says its devices need no delay after a reset */
	/* Optional: where an allocation below this bridge may start. */
	resource_size_t (*align_resource)(struct pci_dev *dev, const struct resource *res, resource_size_t start,
					  resource_size_t size, resource_size_t align);
};

struct pci_driver;
struct bin_attribute;
struct pci_vpd;

typedef int pci_power_t;
#define PCI_D0 0
#define PCI_D1 1
#define PCI_D2 2
#define PCI_D3hot 3
#define PCI_D3cold 4
#define PCI_UNKNOWN 5
#define PCI_POWER_ERROR (-1)

/* Bits of pci_dev.dev_flags. */
enum pci_dev_flags : u32 {
	PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG = 0x0001, /* INTx must stay on while MSI is */
	PCI_DEV_FLAGS_NO_D3 = 0x0002,                /* never put into D3 */
	PCI_DEV_FLAGS_ACS_ENABLED_QUIRK = 0x0008,    /* a quirk turned its ACS on */
	PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS = 0x0020,     /* a conventional bridge whose requests carry its secondary bus */
	PCI_DEV_FLAGS_NO_BUS_RESET = 0x0040,         /* a secondary bus reset breaks it */
	PCI_DEV_FLAGS_NO_PM_RESET = 0x0080,          /* D3hot and back does not reset it */
	PCI_DEV_FLAGS_VPD_REF_F0 = 0x0100,           /* its VPD is function 0's */
	PCI_DEV_FLAGS_NEEDS_RESUME = 0x0800,         /* resume it before a system sleep */
};

struct pci_dev {
	struct list_head bus_list;
	struct pci_bus *bus;
	struct pci_bus *subordinate; /* the bus behind this bridge */
	void *sysdata;
	struct proc_dir_entry *procent;
	unsigned int devfn;
	unsigned short vendor;
	unsigned short device;
	unsigned short subsystem_vendor;
	unsigned short subsystem_device;
	unsigned int class_; /* class << 16 | subclass << 8 | programming interface */
	u8 revision;
	u8 hdr_type; /* without the multi-function bit */
	u8 pcie_cap, msi_cap, msix_cap, pm_cap;
	u8 rom_base_reg;
	u8 pin;
	u16 pcie_flags_reg;
	pci_power_t current_state;
	u8 pme_support;        /* bit n: PME# can be signalled from state n */
	unsigned int d3_delay; /* ms to wait around D3hot */
	unsigned int d3cold_delay; /* ms to wait leaving D3cold */
	u32 dev_flags;         /* PCI_DEV_FLAGS_* */
	u64 rom;               /* physical address of a ROM image the platform kept, or 0 */
	size_t romlen;
	struct bin_attribute *rom_attr; /* the sysfs "rom" file */
	struct bin_attribute *res_attr[PCI_STD_NUM_BARS];    /* the sysfs "resourceN" files */
	struct bin_attribute *res_attr_wc[PCI_STD_NUM_BARS]; /* "resourceN_wc" of prefetchable BARs */
	u64 dma_mask;
	int cfg_size; /* 256 or 4096 */
	unsigned int irq;
	struct resource resource[PCI_NUM_RESOURCES];
	struct pci_driver *driver;
	struct device dev;
	int enable_cnt;
	unsigned int error_state; /* pci_channel_state_t; 0 before any error */
	bool match_driver;
	bool transparent;
	bool multifunction;
	bool is_added;
	bool is_managed; /* the driver enabled it through pcim_enable_device: a pci_devres record exists */
	bool is_busmaster;
	bool block_cfg_access;
	bool mmio_always_on;
	bool non_compliant_bars;
	bool io_window_1k;
	bool is_hotplug_bridge;
	bool ignore_hotplug; /* a driver handles hotplug of this device itself */
	bool hotplug_user_indicators; /* user space drives this port's slot indicators */
	bool needs_freset;   /* only a fundamental reset resets it */
	bool has_secondary_link;
	bool ari_enabled;
	bool no_msi;
	bool broken_parity_status; /* its parity reports are not to be believed */
	bool no_64bit_msi;         /* its MSI address is 32 bits wide whatever it says */
	const struct cpumask *irq_affinity; /* where its vectors may be spread; null: every online processor */
	u8 irq_reroute_variant;    /* INTEL_IRQ_REROUTE_VARIANT: interrupts also arrive as boot interrupts */
	bool msi_enabled;
	bool msix_enabled;
	bool state_saved;
	bool pme_poll;      /* PME# may never arrive: poll it */
	bool pme_interrupt; /* its PME arrives through a root port's PME interrupt */
	bool reset_fn;      /* it has a reset method, and the sysfs "reset" file */
	bool label_files;   /* the firmware label group was added to its directory */
	bool d1_support, d2_support;
	bool no_d1d2;       /* D1 and D2 must not be used */
	bool no_d3cold;
	bool bridge_d3;     /* this bridge may go to D3 */
	bool d3cold_allowed;
	bool wakeup_prepared;
	bool runtime_d3cold;
	bool rom_attr_enabled; /* "rom" was enabled for reading by a write */
	bool broken_intx_masking;
	bool irq_managed; /* its interrupt was mapped through the IO-APIC by the platform */
	u8 pcie_mpss;       /* largest payload supported, 128 << n bytes */
	u16 aer_cap;        /* the error-reporting extended capability, 0 when absent */
	struct pci_vpd *vpd; /* Vital Product Data access, when it has the capability */
	struct pci_slot *slot; /* the physical slot it sits in, if one is known */
	u16 ats_cap;         /* the Address Translation Services capability, 0 when absent */
	bool ats_enabled;
	u8 ats_stu;          /* smallest translation unit, as a page shift */
	atomic_t ats_ref_cnt; /* of a physical function: its virtual functions with ATS on */
	/* Whether firmware handles error reporting for this function, once asked. */
	unsigned int __aer_firmware_first_valid : 1;
	unsigned int __aer_firmware_first : 1;
	u32 saved_config_space[16];
	struct pci_cap_saved_state *saved_cap_space; /* capability registers kept across resets */
	char *driver_override;
	struct list_head global_list; /* all added devices, pci_bus_add_device */
	unsigned long *dma_alias_mask; /* extra requester devfns on its bus (quirks), or null */
	unsigned int ptm_root : 1;    /* a Precision Time Measurement root */
	unsigned int ptm_enabled : 1;
	u8 ptm_granularity;           /* ns; 0 unknown, 255 above 254 ns */
	const struct attribute_group **msi_irq_groups; /* the "msi_irqs" directory while vectors are allocated */
	struct pcie_link_state *link_state; /* of the link below this port, when it has one */
	bool is_physfn; /* it has virtual functions to offer (SR-IOV) */
	bool is_virtfn; /* it is a virtual function of physfn */
	union {
		struct pci_sriov *sriov; /* of a physical function */
		struct pci_dev *physfn;  /* of a virtual function */
	};
};

/* pci_flags: PF_SCAN_ALL_PCIE looks past function 0 slot 0 below PCI Express downstream links too. */
#define PF_SCAN_ALL_PCIE 0x00000040
/* pci_flags: PCI_PROBE_ONLY takes what firmware assigned and changes nothing. */
#define PCI_PROBE_ONLY 0x00000004
extern "C" int pci_flags;

static inline int pci_domain_nr(const struct pci_bus *bus)
{
	return bus->domain_nr;
}

#define to_pci_bus(d) container_of((d), struct pci_bus, dev)
#define for_each_pci_bridge(dev, bus) \
	list_for_each_entry(dev, &(bus)->devices, bus_list) if (!pci_is_bridge(dev)) {} else

static inline bool pci_is_root_bus(const struct pci_bus *pbus)
{
	return !pbus->parent;
}
static inline bool pci_is_bridge(const struct pci_dev *dev)
{
	return dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
}
static inline bool pci_is_pcie(const struct pci_dev *dev)
{
	return dev && dev->pcie_cap;
}
static inline int pci_pcie_type(const struct pci_dev *dev)
{
	return (dev->pcie_flags_reg & PCI_EXP_FLAGS_TYPE) >> 4;
}
static inline bool pci_ari_enabled(const struct pci_bus *bus)
{
	return bus->self && bus->self->ari_enabled;
}

/* Flags of pci_set_vga_state. */
#define PCI_VGA_STATE_CHANGE_BRIDGE (1 << 0)
#define PCI_VGA_STATE_CHANGE_DECODES (1 << 1)

/* Events of the PCI bus notifier: the device is the notifier's data. */
#define PCI_NOTIFY_ADD_DEVICE 1
#define PCI_NOTIFY_DEL_DEVICE 2
struct notifier_block;

#define to_pci_dev(d) container_of((d), struct pci_dev, dev)

/* The bus type of PCI devices (registered by the PCI core once it exists). */
extern struct bus_type pci_bus_type;
extern "C" bool no_pci_devices(void);
static inline bool dev_is_pci(const struct device *d)
{
	return d && d->bus == &pci_bus_type;
}

/* State of the channel to a device after an error, and a driver's answer. */
typedef unsigned int pci_channel_state_t;
enum pci_channel_state {
	pci_channel_io_normal = 1,
	pci_channel_io_frozen = 2,
	pci_channel_io_perm_failure = 3,
};
typedef unsigned int pci_ers_result_t;
enum pci_ers_result {
	PCI_ERS_RESULT_NONE = 1,
	PCI_ERS_RESULT_CAN_RECOVER = 2,
	PCI_ERS_RESULT_NEED_RESET = 3,
	PCI_ERS_RESULT_DISCONNECT = 4,
	PCI_ERS_RESULT_RECOVERED = 5,
	PCI_ERS_RESULT_NO_AER_DRIVER = 6,
};

struct pci_error_handlers {
	pci_ers_result_t (*error_detected)(struct pci_dev *dev, pci_channel_state_t state);
	pci_ers_result_t (*mmio_enabled)(struct pci_dev *dev);
	pci_ers_result_t (*slot_reset)(struct pci_dev *dev);
	void (*resume)(struct pci_dev *dev);
	/* Before (prepare) and after a reset of the function the driver did not ask for. */
	void (*reset_notify)(struct pci_dev *dev, bool prepare);
	/* The link below a port is reset: the port's own driver restores it. */
	pci_ers_result_t (*link_reset)(struct pci_dev *dev);
};

struct pci_driver {
	struct list_head node;
	const char *name;
	const struct pci_device_id *id_table;
	int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
	void (*remove)(struct pci_dev *dev);
	void (*shutdown)(struct pci_dev *dev);
	/* The old power-management calls; a driver with any of them is driven through them only. */
	int (*suspend)(struct pci_dev *dev, pm_message_t state);
	int (*suspend_late)(struct pci_dev *dev, pm_message_t state);
	int (*resume_early)(struct pci_dev *dev);
	int (*resume)(struct pci_dev *dev);
	int (*sriov_configure)(struct pci_dev *dev, int num_vfs); /* 0 disables; the count made or an error */
	const struct pci_error_handlers *err_handler;
	struct device_driver driver; /* name and power operations */
	/* IDs added at run time through the driver's "new_id" file, matched before id_table. */
	struct pci_dynids {
		spinlock_t lock;
		struct list_head list; /* pci_dynid */
	} dynids;
};

/* One ID written to a driver's "new_id". */
struct pci_dynid {
	struct list_head node;
	struct pci_device_id id;
};

static inline resource_size_t pci_resource_start(const struct pci_dev *dev, int bar)
{
	return dev->resource[bar].start;
}
static inline resource_size_t pci_resource_end(const struct pci_dev *dev, int bar)
{
	return dev->resource[bar].end;
}
static inline unsigned long pci_resource_flags(const struct pci_dev *dev, int bar)
{
	return dev->resource[bar].flags;
}
static inline resource_size_t pci_resource_len(const struct pci_dev *dev, int bar)
{
	const struct resource *r = &dev->resource[bar];
	return r->start == 0 && r->end == r->start ? 0 : resource_size(r);
}
static inline void *pci_get_drvdata(struct pci_dev *dev)
{
	return dev_get_drvdata(&dev->dev);
}
static inline void pci_set_drvdata(struct pci_dev *dev, void *data)
{
	dev_set_drvdata(&dev->dev, data);
}
static inline const char *pci_name(const struct pci_dev *dev)
{
	return dev_name(&dev->dev);
}
static inline bool pci_is_enabled(const struct pci_dev *dev)
{
	return dev->enable_cnt > 0;
}

#ifdef __cplusplus
extern "C" {
#endif
int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val);
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(const struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val);

int pcibios_err_to_errno(int err);
struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops);
int pci_generic_config_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
int pci_generic_config_read32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
/* User-space accessors: -EINVAL when misaligned; they wait while a reset blocks the device. */
int pci_user_read_config_byte(struct pci_dev *dev, int where, u8 *val);
int pci_user_read_config_word(struct pci_dev *dev, int where, u16 *val);
int pci_user_read_config_dword(struct pci_dev *dev, int where, u32 *val);
int pci_user_write_config_byte(struct pci_dev *dev, int where, u8 val);
int pci_user_write_config_word(struct pci_dev *dev, int where, u16 val);
int pci_user_write_config_dword(struct pci_dev *dev, int where, u32 val);
void pci_cfg_access_lock(struct pci_dev *dev);
bool pci_cfg_access_trylock(struct pci_dev *dev);
void pci_cfg_access_unlock(struct pci_dev *dev);

/*
 * Registers of the PCI Express capability by their offset in it. A
 * register the function's port type and capability version do not have
 * reads as 0 and ignores writes (Slot Status of a port without a slot
 * reads as presence detected); misaligned offsets give -EINVAL; a failed
 * access returns the bus operation's own code.
 */
bool pcie_cap_has_lnkctl(const struct pci_dev *dev);
int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val);
int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val);
int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val);
int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val);
int pcie_capability_clear_and_set_word(struct pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set);
static inline int pcie_capability_set_word(struct pci_dev *dev, int pos, u16 set)
{
	return pcie_capability_clear_and_set_word(dev, pos, 0, set);
}
static inline int pcie_capability_clear_word(struct pci_dev *dev, int pos, u16 clear)
{
	return pcie_capability_clear_and_set_word(dev, pos, clear, 0);
}

/* Capabilities: the offset of the first with this ID, 0 when absent. */
int pci_find_capability(struct pci_dev *dev, int cap);
int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap);
int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap);
int pci_find_ext_capability(struct pci_dev *dev, int cap);
int pci_find_next_ext_capability(struct pci_dev *dev, int pos, int cap);

/* The scan (drivers/pci/probe.cpp). */
extern struct list_head pci_root_buses;
struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
				    struct list_head *resources);
struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
				  struct list_head *resources);
struct msi_controller;
struct pci_bus *pci_scan_root_bus_msi(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
				      struct list_head *resources, struct msi_controller *msi);
void pci_set_bus_msi_domain(struct pci_bus *bus);
/* The platform's look at a host bridge before it is registered; non-zero refuses the root bus. */
int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge);
/* The platform's look at each bus as it comes and goes. */
void pcibios_add_bus(struct pci_bus *bus);
void pcibios_remove_bus(struct pci_bus *bus);
struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata);
unsigned int pci_scan_child_bus(struct pci_bus *bus);
int pci_scan_slot(struct pci_bus *bus, int devfn);
struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn);
int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass);
struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr);
struct pci_dev *pci_alloc_dev(struct pci_bus *bus);
int pci_setup_device(struct pci_dev *dev);
void pci_device_add(struct pci_dev *dev, struct pci_bus *bus);
bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int timeout);
int pci_bus_insert_busn_res(struct pci_bus *b, int bus, int busmax);
int pci_bus_update_busn_res_end(struct pci_bus *b, int busmax);
void pci_bus_release_busn_res(struct pci_bus *b);
unsigned int pci_rescan_bus(struct pci_bus *bus);
void pci_lock_rescan_remove(void);
void pci_unlock_rescan_remove(void);
/* True when the lock was free and is now held; for work that the lock's holder may be waiting for. */
bool pci_trylock_rescan_remove(void);
void pci_read_bridge_bases(struct pci_bus *child);
int pci_cfg_space_size(struct pci_dev *dev);
void pci_read_irq(struct pci_dev *dev);

/* Bus windows and resources (drivers/pci/bus.cpp, drivers/pci/setup-res.cpp). */
void pci_add_resource(struct list_head *resources, struct resource *res);
void pci_add_resource_offset(struct list_head *resources, struct resource *res, resource_size_t offset);
void pci_free_resource_list(struct list_head *resources);
void pci_bus_add_resource(struct pci_bus *bus, struct resource *res, unsigned int flags);
struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n);
void pci_bus_remove_resources(struct pci_bus *bus);
struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res);
int pci_claim_resource(struct pci_dev *dev, int resource);
int pci_assign_resource(struct pci_dev *dev, int resno);
void pci_update_resource(struct pci_dev *dev, int resno);
/*
 * Sizing bridge windows and placing what has no address yet
 * (drivers/pci/setup-bus.cpp): the boot pass with its retries, one
 * bridge's hierarchy (hotplug), one bus (rescans), and the claim of what
 * firmware placed.
 */
void pci_assign_unassigned_bus_resources(struct pci_bus *bus);
void pci_assign_unassigned_resources(void);
void pci_assign_unassigned_root_bus_resources(struct pci_bus *bus);
void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge);
unsigned int pci_rescan_bus_bridge_resize(struct pci_dev *bridge);
void pci_bus_size_bridges(struct pci_bus *bus);
void pci_bus_assign_resources(const struct pci_bus *bus);
void pci_bus_claim_resources(struct pci_bus *bus);
int pci_claim_bridge_resource(struct pci_dev *bridge, int i);
int pci_reenable_device(struct pci_dev *dev);
void pci_bus_add_devices(const struct pci_bus *bus);
struct pci_bus *pci_find_bus(int domain, int busnr);
struct pci_bus *pci_find_next_bus(const struct pci_bus *from);
int pci_request_region(struct pci_dev *pdev, int bar, const char *res_name);
/* The exclusive claims: memory BARs user space may not map through /dev/mem. */
int pci_request_region_exclusive(struct pci_dev *pdev, int bar, const char *res_name);
int pci_request_regions_exclusive(struct pci_dev *pdev, const char *res_name);
int pci_request_selected_regions_exclusive(struct pci_dev *pdev, int bars, const char *res_name);
void pci_release_region(struct pci_dev *pdev, int bar);
int pci_request_regions(struct pci_dev *pdev, const char *res_name);
void pci_release_regions(struct pci_dev *pdev);

int pci_enable_device(struct pci_dev *dev);
/* What a driver whose interrupt never came may try instead, after the cause is reported. */
enum pci_lost_interrupt_reason {
	PCI_LOST_IRQ_NO_INFORMATION = 0,
	PCI_LOST_IRQ_DISABLE_MSI = 1,
	PCI_LOST_IRQ_DISABLE_MSIX = 2,
	PCI_LOST_IRQ_DISABLE_ACPI = 3,
};
enum pci_lost_interrupt_reason pci_lost_interrupt(struct pci_dev *pdev);
/* Enhanced Allocation ranges and the requested alignments, both read when a function is added. */
void pci_ea_init(struct pci_dev *dev);
void pci_reassigndev_resource_alignment(struct pci_dev *dev);
ssize_t pci_set_resource_alignment_param(const char *buf, size_t count);
/* Keeps a managed device enabled after its driver detaches. */
void pcim_pin_device(struct pci_dev *pdev);
int pci_enable_device_io(struct pci_dev *dev);
int pci_enable_device_mem(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);
bool pci_check_and_mask_intx(struct pci_dev *dev);
bool pci_check_and_unmask_intx(struct pci_dev *dev);
bool pci_intx_mask_supported(struct pci_dev *dev);
u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin);
u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp);
int pci_select_bars(struct pci_dev *dev, unsigned long flags);
void *pci_ioremap_bar(struct pci_dev *pdev, int bar);
void *pci_ioremap_wc_bar(struct pci_dev *pdev, int bar);
void pci_unmap_iospace(struct resource *res);
bool pci_device_is_present(struct pci_dev *pdev);
int pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name);
void pci_release_selected_regions(struct pci_dev *pdev, int bars);
int pcim_enable_device(struct pci_dev *dev); /* disabled again when the driver unbinds */
void pci_disable_device(struct pci_dev *dev);
void pci_set_master(struct pci_dev *dev);
int pci_save_state(struct pci_dev *dev);
void pci_restore_state(struct pci_dev *dev);
struct pci_saved_state *pci_store_saved_state(struct pci_dev *dev);
int pci_load_saved_state(struct pci_dev *dev, struct pci_saved_state *state);
int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_saved_state **state);
void pci_allocate_cap_save_buffers(struct pci_dev *dev);
void pci_free_cap_save_buffers(struct pci_dev *dev);
int pci_add_cap_save_buffer(struct pci_dev *dev, char cap, unsigned int size);
int pci_add_ext_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size);
struct pci_cap_saved_state *pci_find_saved_cap(struct pci_dev *dev, char cap);
struct pci_cap_saved_state *pci_find_saved_ext_cap(struct pci_dev *dev, u16 cap);
int pci_save_vc_state(struct pci_dev *dev);
void pci_restore_vc_state(struct pci_dev *dev);
void pci_allocate_vc_save_buffers(struct pci_dev *dev);
int pci_vc_do_save_buffer(struct pci_dev *dev, int pos, struct pci_cap_saved_state *save_state, bool save);
int pci_try_reset_function(struct pci_dev *dev);
int pci_probe_reset_bus(struct pci_bus *bus);
int pci_reset_bus(struct pci_bus *bus);
int pci_try_reset_bus(struct pci_bus *bus);
int pci_probe_reset_slot(struct pci_slot *slot);
int pci_reset_slot(struct pci_slot *slot);
int pci_try_reset_slot(struct pci_slot *slot);
int pci_dev_trylock(struct pci_dev *dev);
unsigned char pci_bus_max_busnr(struct pci_bus *bus);
struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus);
struct device *pci_get_host_bridge_device(struct pci_dev *dev);
void pci_put_host_bridge_device(struct device *dev);
struct pci_dev *pci_find_pcie_root_port(struct pci_dev *dev);
struct resource *pci_find_resource(struct pci_dev *dev, struct resource *res);
int devm_request_pci_bus_resources(struct device *dev, struct list_head *resources);
int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size, resource_size_t align,
			   resource_size_t min, unsigned long type_mask,
			   resource_size_t (*alignf)(void *, const struct resource *, resource_size_t, resource_size_t),
			   void *alignf_data);
void pci_ignore_hotplug(struct pci_dev *dev);
int pci_get_interrupt_pin(struct pci_dev *dev, struct pci_dev **bridge);
void pci_disable_enabled_device(struct pci_dev *dev);
void pci_fixup_cardbus(struct pci_bus *bus);
void pci_configure_ari(struct pci_dev *dev);
int pci_enable_resources(struct pci_dev *dev, int mask);
void pci_disable_bridge_window(struct pci_dev *dev);
/* The platform's look at a new device before it is added (arch/x86/pci/init.cpp). */
int pcibios_add_device(struct pci_dev *dev);
/* Whether bridges may go to D3 with what is below them (power.cpp; "pcie_port_pm="). */
extern bool pci_bridge_d3_disable;
extern bool pci_bridge_d3_force;
bool pci_bridge_d3_possible(struct pci_dev *bridge);
int pci_dev_check_d3cold(struct pci_dev *dev, void *data);
void pci_bridge_d3_update(struct pci_dev *dev, bool remove);
void pci_bridge_d3_device_changed(struct pci_dev *dev);
void pci_bridge_d3_device_removed(struct pci_dev *dev);
void pci_d3cold_enable(struct pci_dev *dev);
void pci_d3cold_disable(struct pci_dev *dev);
extern bool pcie_ari_disabled;
extern int pci_domains_supported;
void pci_register_set_vga_state(int (*func)(struct pci_dev *, bool, unsigned int, u32));
unsigned long pci_address_to_pio(phys_addr_t address);
phys_addr_t pci_pio_to_address(unsigned long pio);
int pci_register_io_range(phys_addr_t addr, resource_size_t size);
int pci_remap_iospace(const struct resource *res, phys_addr_t phys_addr);
/* Pulses the secondary bus reset of a bridge (2 ms) and gives the devices behind it 1 s. */
void pci_reset_secondary_bus(struct pci_dev *dev);
void pcibios_reset_secondary_bus(struct pci_dev *dev);
void pci_reset_bridge_secondary_bus(struct pci_dev *dev);
/*
 * Vital Product Data (drivers/pci/vpd.cpp): reads and writes at a byte
 * offset (writes whole aligned words), -ENODEV without the capability;
 * the size is found from the content's end tag on first use.
 */
ssize_t pci_read_vpd(struct pci_dev *dev, loff_t pos, size_t count, void *buf);
ssize_t pci_write_vpd(struct pci_dev *dev, loff_t pos, size_t count, const void *buf);
int pci_set_vpd_size(struct pci_dev *dev, size_t len);
/* Offsets in a VPD image read by a driver: of a resource tag, of a keyword's field; -ENOENT if absent. */
int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt);
int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw);
int pci_vpd_init(struct pci_dev *dev);
void pci_vpd_release(struct pci_dev *dev);

/*
 * Resets of one function (drivers/pci/reset.cpp), by the first method
 * that applies: device-specific, PCI Express FLR, Advanced Features
 * FLR, D3hot and back, the hotplug slot, the parent bus. -ENOTTY when
 * none does.
 */
int pci_reset_function(struct pci_dev *dev);
int __pci_reset_function(struct pci_dev *dev);
int __pci_reset_function_locked(struct pci_dev *dev);
int pci_probe_reset_function(struct pci_dev *dev);
int pcie_flr(struct pci_dev *dev);
bool pci_wait_for_pending_transaction(struct pci_dev *dev);
int pci_reset_hotplug_slot(struct hotplug_slot *hotplug, int probe);
void pci_dev_save_and_disable(struct pci_dev *dev);
void pci_dev_restore(struct pci_dev *dev);

/*
 * Settings drivers make (drivers/pci/pci.cpp): payload and read request
 * sizes, the slowest link on the way up, PCI-X read byte counts, cache
 * line size and memory-write-and-invalidate. -EINVAL for sizes that are
 * not powers of two in range or a missing capability.
 */
enum pcie_bus_config_types {
	PCIE_BUS_TUNE_OFF,   /* payload sizes are left as firmware set them */
	PCIE_BUS_DEFAULT,    /* each device's own maximum where its port allows */
	PCIE_BUS_SAFE,       /* the smallest maximum of the hierarchy */
	PCIE_BUS_PERFORMANCE, /* the largest each link allows; read requests follow */
	PCIE_BUS_PEER2PEER,  /* 128 bytes everywhere */
};
extern enum pcie_bus_config_types pcie_bus_config;
/* A link's negotiated width in lanes, or unknown. */
enum pcie_link_width {
	PCIE_LNK_WIDTH_UNKNOWN = 0xff,
};
int pcie_get_readrq(struct pci_dev *dev);
int pcie_set_readrq(struct pci_dev *dev, int rq);
int pcie_get_mps(struct pci_dev *dev);
int pcie_set_mps(struct pci_dev *dev, int mps);
/* Applies the "pci=pcie_bus_*" payload policy to a scanned hierarchy below a PCI Express bridge. */
void pcie_bus_configure_settings(struct pci_bus *bus);
void pcie_update_link_speed(struct pci_bus *bus, u16 linksta);
int pcie_get_minimum_link(struct pci_dev *dev, enum pci_bus_speed *speed, enum pcie_link_width *width);
int pcix_get_max_mmrbc(struct pci_dev *dev);
int pcix_get_mmrbc(struct pci_dev *dev);
int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc);
int pci_set_cacheline_size(struct pci_dev *dev);
int pci_set_mwi(struct pci_dev *dev);
int pci_try_set_mwi(struct pci_dev *dev);
void pci_clear_mwi(struct pci_dev *dev);

/*
 * The features an IOMMU uses (drivers/pci/ats.cpp): Address Translation
 * Services with its smallest translation unit, Page Requests, PASIDs.
 */
void pci_ats_init(struct pci_dev *dev);
int pci_enable_ats(struct pci_dev *dev, int ps);
void pci_disable_ats(struct pci_dev *dev);
void pci_restore_ats_state(struct pci_dev *dev);
int pci_ats_queue_depth(struct pci_dev *dev);
int pci_enable_pri(struct pci_dev *pdev, u32 reqs);
void pci_disable_pri(struct pci_dev *pdev);
int pci_reset_pri(struct pci_dev *pdev);
int pci_enable_pasid(struct pci_dev *pdev, int features);
void pci_disable_pasid(struct pci_dev *pdev);
int pci_pasid_features(struct pci_dev *pdev);
int pci_max_pasids(struct pci_dev *pdev);

/*
 * SR-IOV (drivers/pci/iov.cpp): a physical function's virtual functions,
 * made and removed by its driver; each VF gets its slice of the PF's VF
 * BARs (resources PCI_IOV_RESOURCES.. PCI_IOV_RESOURCES + 5).
 */
#define PCI_SRIOV_CAP 0x04
#define PCI_SRIOV_CAP_VFM 0x01 /* VF migration capable */
#define PCI_SRIOV_CTRL 0x08
#define PCI_SRIOV_CTRL_VFE 0x01 /* VF enable */
#define PCI_SRIOV_CTRL_MSE 0x08 /* VF memory space enable */
#define PCI_SRIOV_CTRL_ARI 0x10 /* ARI capable hierarchy */
#define PCI_SRIOV_STATUS 0x0a
#define PCI_SRIOV_INITIAL_VF 0x0c
#define PCI_SRIOV_TOTAL_VF 0x0e
#define PCI_SRIOV_NUM_VF 0x10
#define PCI_SRIOV_FUNC_LINK 0x12
#define PCI_SRIOV_VF_OFFSET 0x14
#define PCI_SRIOV_VF_STRIDE 0x16
#define PCI_SRIOV_VF_DID 0x1a
#define PCI_SRIOV_SUP_PGSIZE 0x1c
#define PCI_SRIOV_SYS_PGSIZE 0x20
#define PCI_SRIOV_BAR 0x24
#define PCI_SRIOV_NUM_BARS 6
#define PCI_DEV_FLAGS_ASSIGNED 0x0004 /* handed to a guest */
int pci_iov_init(struct pci_dev *dev);
void pci_iov_release(struct pci_dev *dev);
int pci_enable_sriov(struct pci_dev *dev, int nr_virtfn);
void pci_disable_sriov(struct pci_dev *dev);
int pci_num_vf(struct pci_dev *dev);
int pci_iov_virtfn_bus(struct pci_dev *dev, int id);
int pci_iov_virtfn_devfn(struct pci_dev *dev, int id);
resource_size_t pci_iov_resource_size(struct pci_dev *dev, int resno);
int pci_iov_bus_range(struct pci_bus *bus);
void pci_iov_update_resource(struct pci_dev *dev, int resno);
void pci_restore_iov_state(struct pci_dev *dev);
int pci_iov_add_virtfn(struct pci_dev *dev, int id, int reset);
void pci_iov_remove_virtfn(struct pci_dev *dev, int id, int reset);
int pci_sriov_set_totalvfs(struct pci_dev *dev, u16 numvfs);
int pci_sriov_get_totalvfs(struct pci_dev *dev);
int pci_vfs_assigned(struct pci_dev *dev);
resource_size_t pcibios_iov_resource_alignment(struct pci_dev *dev, int resno);
resource_size_t pci_sriov_resource_alignment(struct pci_dev *dev, int resno);
int pcibios_sriov_enable(struct pci_dev *pdev, u16 num_vfs);
int pcibios_sriov_disable(struct pci_dev *pdev);

/* Precision Time Measurement (drivers/pci/pcie/ptm.cpp): ports at addition, endpoints by their drivers. */
void pci_ptm_init(struct pci_dev *dev);
int pci_enable_ptm(struct pci_dev *dev, u8 *granularity);

/* Physical slots (drivers/pci/slot.cpp): an error pointer on failure. */
struct pci_slot *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name, struct hotplug_slot *hotplug);
void pci_destroy_slot(struct pci_slot *slot);
void pci_dev_assign_slot(struct pci_dev *dev);
static inline const char *pci_slot_name(const struct pci_slot *slot)
{
	return kobject_name(&slot->kobj);
}

/* The "pci=" boot option's generic words; platform words go to pcibios_setup first. */
char *pcibios_setup(char *str);

/*
 * Device-specific corrections run at fixed moments of a device's life.
 * Each is declared with DECLARE_PCI_FIXUP_<PHASE>; the linker gathers
 * the entries of one phase into one table in declaration order.  0xffff
 * in vendor or device and PCI_ANY_ID in class_ match any device.
 */
enum pci_fixup_pass {
	pci_fixup_early,        /* before the BARs are read */
	pci_fixup_header,       /* before the capabilities are looked at */
	pci_fixup_final,        /* before drivers see the device */
	pci_fixup_enable,       /* when it is enabled */
	pci_fixup_resume,
	pci_fixup_suspend,
	pci_fixup_resume_early,
	pci_fixup_suspend_late,
};

struct pci_fixup {
	u16 vendor, device;
	u32 class_;
	unsigned int class_shift;
	void (*hook)(struct pci_dev *dev);
};

#define __PCI_FIXUP_CAT2(a, b) a##b
#define __PCI_FIXUP_CAT(a, b) __PCI_FIXUP_CAT2(a, b)
#define DECLARE_PCI_FIXUP_SECTION(sec, vendor, device, class_, class_shift, hook)                       \
	[[gnu::used, gnu::section(sec), gnu::aligned(8)]] static constinit const struct pci_fixup         \
		__PCI_FIXUP_CAT(__pci_fixup_, __COUNTER__) = {static_cast<u16>(vendor), static_cast<u16>(device), \
							      static_cast<u32>(class_), (class_shift), (hook)}

#define DECLARE_PCI_FIXUP_CLASS_EARLY(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_early", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_HEADER(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_header", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_FINAL(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_final", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_ENABLE(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_enable", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_RESUME(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_resume", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_SUSPEND(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_suspend", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_resume_early", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_SUSPEND_LATE(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_suspend_late", vendor, device, class_, shift, hook)

#define DECLARE_PCI_FIXUP_EARLY(vendor, device, hook) \
	DECLARE_PCI_FIXUP_CLASS_EARLY(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_HEADER(vendor, device, hook) \
	DECLARE_PCI_FIXUP_CLASS_HEADER(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_FINAL(vendor, device, hook) \
	DECLARE_PCI_FIXUP_CLASS_FINAL(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_ENABLE(vendor, device, hook) \
	DECLARE_PCI_FIXUP_CLASS_ENABLE(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_RESUME(vendor, device, hook) \
	DECLARE_PCI_FIXUP_CLASS_RESUME(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_SUSPEND(vendor, device, hook) \
	DECLARE_PCI_FIXUP_CLASS_SUSPEND(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_RESUME_EARLY(vendor, device, hook) \
	DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_SUSPEND_LATE(vendor, device, hook) \
	DECLARE_PCI_FIXUP_CLASS_SUSPEND_LATE(vendor, device, PCI_ANY_ID, 0, hook)

/* Power states (drivers/pci/power.cpp). */
extern const char *const pci_power_names[];
static inline const char *pci_power_name(pci_power_t state)
{
	return pci_power_names[1 + state];
}
/* What a power-managing platform (ACPI) does for a device. */
struct pci_platform_pm_ops {
	bool (*is_manageable)(struct pci_dev *dev);
	int (*set_state)(struct pci_dev *dev, pci_power_t state);
	pci_power_t (*get_state)(struct pci_dev *dev);
	pci_power_t (*choose_state)(struct pci_dev *dev);
	int (*sleep_wake)(struct pci_dev *dev, bool enable);
	int (*run_wake)(struct pci_dev *dev, bool enable);
	bool (*need_resume)(struct pci_dev *dev);
};
extern unsigned int pci_pm_d3_delay;
int pci_set_platform_pm(const struct pci_platform_pm_ops *ops);
void pci_pm_init(struct pci_dev *dev);
int pci_raw_set_power_state(struct pci_dev *dev, pci_power_t state);
int pci_set_power_state(struct pci_dev *dev, pci_power_t state);
void pci_update_current_state(struct pci_dev *dev, pci_power_t state);
/* Wakes every device below bus with a PME pending; they signal PME themselves, polling them stops. */
void pci_pme_wakeup_bus(struct pci_bus *bus);
int pci_platform_power_transition(struct pci_dev *dev, pci_power_t state);
int __pci_complete_power_transition(struct pci_dev *dev, pci_power_t state);
void pci_power_up(struct pci_dev *dev);
pci_power_t pci_target_state(struct pci_dev *dev);
pci_power_t pci_choose_state(struct pci_dev *dev, int event);
bool pci_pme_capable(struct pci_dev *dev, pci_power_t state);
void pci_pme_active(struct pci_dev *dev, bool enable);
int __pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool runtime, bool enable);
int pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool enable);
int pci_wake_from_d3(struct pci_dev *dev, bool enable);
bool pci_check_pme_status(struct pci_dev *dev);
int pci_prepare_to_sleep(struct pci_dev *dev);
bool pci_dev_run_wake(struct pci_dev *dev);
enum pcie_reset_state {
	pcie_deassert_reset = 1,
	pcie_warm_reset = 2,
	pcie_hot_reset = 3,
};
int pcibios_set_pcie_reset_state(struct pci_dev *dev, enum pcie_reset_state state);
int pci_set_pcie_reset_state(struct pci_dev *dev, enum pcie_reset_state state);
/* The platform's additions to the hibernation phases of PCI devices. */
extern struct dev_pm_ops pcibios_pm_ops;
int pci_finish_runtime_suspend(struct pci_dev *dev);
bool pci_dev_keep_suspended(struct pci_dev *pdev);
void pci_dev_complete_resume(struct pci_dev *pci_dev);
void pci_config_pm_runtime_get(struct pci_dev *pdev);
void pci_config_pm_runtime_put(struct pci_dev *pdev);
int pci_back_from_sleep(struct pci_dev *dev);
int pci_wakeup(struct pci_dev *dev, void *ignored);
/* Calls cb for every device below bus, depth first; a non-zero result stops the walk. */
void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata);

/* Fix-ups and device-specific hooks (drivers/pci/quirks.cpp). */
extern bool pci_apply_fixup_final_quirks;
extern u8 pci_cache_line_size;     /* in 32-bit words; 0 until settled */
extern u8 pci_dfl_cache_line_size;
void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev);
int pci_dev_specific_acs_enabled(struct pci_dev *dev, u16 acs_flags);
int pci_dev_specific_enable_acs(struct pci_dev *dev);
int pci_dev_specific_reset(struct pci_dev *dev, int probe);

/* Expansion ROMs (drivers/pci/rom.cpp). */
int pci_enable_rom(struct pci_dev *pdev);
void pci_disable_rom(struct pci_dev *pdev);
void *pci_map_rom(struct pci_dev *pdev, size_t *size);
void pci_unmap_rom(struct pci_dev *pdev, void *rom);
size_t pci_get_rom_size(struct pci_dev *pdev, void *rom, size_t size);
void *pci_platform_rom(struct pci_dev *pdev, size_t *size);

/* Message-signalled interrupts (drivers/pci/msi.cpp). */
struct msix_entry {
	u32 vector; /* the interrupt line, filled in */
	u16 entry;  /* the table entry wanted */
};
#define PCI_IRQ_LEGACY (1 << 0)
#define PCI_IRQ_MSI (1 << 1)
#define PCI_IRQ_MSIX (1 << 2)
#define PCI_IRQ_AFFINITY (1 << 3) /* vectors spread over the processors, managed */
struct cpumask;
/* The processors vector nr may use: its spread mask (null without one); all possible ones on INTx. */
const struct cpumask *pci_irq_get_affinity(struct pci_dev *dev, int nr);
extern int pci_msi_enable; /* 0 after "pci=nomsi" */
void pci_no_msi(void);
int pci_msi_enabled(void);
int pci_enable_msi(struct pci_dev *dev);
void pci_disable_msi(struct pci_dev *dev);
int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec);
/* 0, an error, or the number of vectors available when nvec are not. */
int pci_enable_msix(struct pci_dev *dev, struct msix_entry *entries, int nvec);
void pci_disable_msix(struct pci_dev *dev);
/* MSI or MSI-X off with the vectors kept (system shutdown); the disable calls free them too. */
void pci_msi_shutdown(struct pci_dev *dev);
void pci_msix_shutdown(struct pci_dev *dev);
/* The vectors written back after the function lost its state. */
void pci_restore_msi_state(struct pci_dev *dev);
/* Set where a hypervisor owns the mask bits: they are never written. */
extern int pci_msi_ignore_mask;
int pci_msi_vec_count(struct pci_dev *dev);
int pci_msix_vec_count(struct pci_dev *dev);
int pci_alloc_irq_vectors(struct pci_dev *dev, unsigned int min_vecs, unsigned int max_vecs, unsigned int flags);
void pci_free_irq_vectors(struct pci_dev *dev);
int pci_irq_vector(struct pci_dev *dev, unsigned int nr);
void pci_intx(struct pci_dev *dev, int enable);
struct msi_desc;
struct msi_msg;
struct irq_domain;
struct fwnode_handle;
void __pci_write_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void __pci_read_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
struct irq_domain *pci_msi_create_irq_domain(struct fwnode_handle *fwnode, struct irq_domain *parent);
/* The system's default PCI MSI domain: made once (a second call fails), and looked up for a function. */
struct irq_domain *pci_msi_create_default_irq_domain(struct fwnode_handle *fwnode, struct irq_domain *parent);
struct irq_domain *arch_get_pci_msi_domain(struct pci_dev *dev);
struct irq_domain *arch_create_msi_irq_domain(struct irq_domain *parent);
struct msi_domain_info;
struct device;
/* The PCI MSI domains' checks: 1 asks for a retry with one vector. */
int pci_msi_domain_check_cap(struct irq_domain *domain, struct msi_domain_info *info, struct device *dev);
int pci_msi_domain_handle_error(struct irq_domain *domain, struct msi_desc *desc, int error);

/* A cookie for a BAR from offset on (maxlen 0: to its end), or null; the _wc forms refuse port BARs. */
void *pci_iomap_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void *pci_iomap_wc_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void *pci_iomap_wc(struct pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(struct pci_dev *dev, void *addr);
/*
 * Managed BAR mappings, kept in the device's table until unbind: a BAR is
 * mapped once (a second pcim_iomap gives null; the table has the first).
 */
void *pcim_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void *const *pcim_iomap_table(struct pci_dev *dev);
void pcim_iounmap(struct pci_dev *dev, void *addr);
/* Requests and maps the BARs in mask (bits 0 to 5); a failure undoes those done. */
int pcim_iomap_regions(struct pci_dev *dev, int mask, const char *name);
/* The same, and requests the other standard BARs too. */
int pcim_iomap_regions_request_all(struct pci_dev *dev, int mask, const char *name);
void pcim_iounmap_regions(struct pci_dev *dev, int mask);

/* The device at devfn on bus with a reference taken, or null. */
struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn);
struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);

const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev);
struct module;
int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name);
/* Registers a driver as the calling module's own (THIS_MODULE comes from <varno/moduleparam.h>). */
#define pci_register_driver(driver) __pci_register_driver(driver, THIS_MODULE, KBUILD_MODNAME)
/* Adds an ID to the driver and probes the unbound devices again: 0, -ENOMEM or the attach result. */
int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
		  unsigned int subdevice, unsigned int class_, unsigned int class_mask, unsigned long driver_data);
struct pci_driver *pci_dev_driver(const struct pci_dev *dev);
void pci_unregister_driver(struct pci_driver *drv);

/*
 * The list of known devices: a device is announced with pci_bus_add_device
 * (the bus notifier hears PCI_NOTIFY_ADD_DEVICE) and withdrawn with
 * pci_stop_and_remove_bus_device (PCI_NOTIFY_DEL_DEVICE).
 */
void pci_bus_add_device(struct pci_dev *dev);
void pci_stop_and_remove_bus_device(struct pci_dev *dev);
/* The same, taking the rescan and remove lock itself. */
void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev);
/* The two halves: stop (files and the added state go), then remove (unlinked and freed). */
void pci_stop_bus_device(struct pci_dev *dev);
void pci_remove_bus_device(struct pci_dev *dev);
void pci_stop_root_bus(struct pci_bus *bus);
/* A fresh domain number for a host bridge without one: 0 on the first call, then 1, 2 ... */
int pci_get_new_domain_nr(void);
void pci_remove_root_bus(struct pci_bus *bus);
int pci_bus_register_notifier(struct notifier_block *nb);
int pci_bus_unregister_notifier(struct notifier_block *nb);
/* The device at domain:bus:devfn with a reference taken, or null. */
struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
/* The next device after from (whose reference is dropped) of class, with a reference; null at the end. */
struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from);
/* The next device after from with these IDs (PCI_ANY_ID matches any), with a reference; null at the end. */
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
/* The same with the subsystem IDs too. */
struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
			       unsigned int ss_device, struct pci_dev *from);
/* 1 when an added device matches a record of ids (ended by vendor, subvendor and class_mask all 0), else 0. */
int pci_dev_present(const struct pci_device_id *ids);
/* A reference on a bus (its device); null is ignored. */
struct pci_bus *pci_bus_get(struct pci_bus *bus);
void pci_bus_put(struct pci_bus *bus);
/* Processor addresses to bus addresses and back, through the host bridge's windows and their offsets. */
void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region, struct resource *res);
void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res, struct pci_bus_region *region);
void pci_set_host_bridge_release(struct pci_host_bridge *bridge, void (*release_fn)(struct pci_host_bridge *),
				 void *release_data);

/* ACS controls and DMA aliases (drivers/pci/acs.cpp). */
#define PCI_EXT_CAP_ID_ACS 0x0d
#define PCI_ACS_CAP 0x04
#define PCI_ACS_CTRL 0x06
#define PCI_ACS_SV 0x0001
#define PCI_ACS_TB 0x0002
#define PCI_ACS_RR 0x0004
#define PCI_ACS_CR 0x0008
#define PCI_ACS_UF 0x0010
#define PCI_ACS_EC 0x0020
#define PCI_ACS_DT 0x0040
bool pci_acs_enabled(struct pci_dev *pdev, u16 acs_flags);
bool pci_acs_path_enabled(struct pci_dev *start, struct pci_dev *end, u16 acs_flags);
void pci_add_dma_alias(struct pci_dev *dev, u8 devfn);
bool pci_devs_are_dma_aliases(struct pci_dev *dev1, struct pci_dev *dev2);
int pci_for_each_dma_alias(struct pci_dev *pdev, int (*fn)(struct pci_dev *pdev, u16 alias, void *data),
			   void *data);
void pci_request_acs(void);
void pci_enable_acs(struct pci_dev *dev);
/* The standard ACS controls the capability offers, without the device-specific ways. */
void pci_std_enable_acs(struct pci_dev *dev);
extern bool pci_acs_enable;
/*
 * Turns the legacy VGA decoding of dev on or off: its command register's
 * command_bits (CHANGE_DECODES) and the VGA forwarding of every bridge
 * above it (CHANGE_BRIDGE).
 */
int pci_set_vga_state(struct pci_dev *dev, bool decode, unsigned int command_bits, u32 flags);

/* User mappings of BARs (arch/x86/pci/i386.cpp): I/O space cannot be mapped here. */
enum pci_mmap_state { pci_mmap_io, pci_mmap_mem };
struct vm_area_struct;
int pci_mmap_page_range(struct pci_dev *dev, struct vm_area_struct *vma, enum pci_mmap_state mmap_state,
			int write_combine);
/*
 * Whether vma lies inside BAR resno: interface 0 (sysfs) counts its pages
 * from 0, interface 1 (/proc/bus/pci) from the BAR's first page.
 */
int pci_mmap_fits(struct pci_dev *pdev, int resno, struct vm_area_struct *vma, int mmap_api);
/* Platform hooks around a driver's probe and remove; nothing to do on x86. */
int pcibios_alloc_irq(struct pci_dev *dev);
void pcibios_free_irq(struct pci_dev *dev);

/*
 * HyperTransport interrupts (drivers/pci/htirq.cpp): the interrupt of
 * index idx of a device with the HyperTransport interrupt capability.
 */
/* HyperTransport capability types (the byte at +3 of a capability of ID 0x08). */
#define HT_3BIT_CAP_MASK 0xE0
#define HT_CAPTYPE_SLAVE 0x00
#define HT_CAPTYPE_HOST 0x20
#define HT_5BIT_CAP_MASK 0xF8
#define HT_CAPTYPE_IRQ 0x80
#define HT_CAPTYPE_MSI_MAPPING 0xA8
int pci_find_ht_capability(struct pci_dev *dev, int ht_cap);
int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap);
struct ht_irq_msg {
	u32 address_lo; /* bit 0: masked */
	u32 address_hi;
};
typedef void (*ht_irq_update_t)(struct pci_dev *dev, int irq, struct ht_irq_msg *msg);
struct ht_irq_cfg {
	struct pci_dev *dev;
	ht_irq_update_t update;
	unsigned int pos; /* the capability's offset */
	unsigned int idx; /* index-register value of the message's low word */
	struct ht_irq_msg msg; /* as last written; all ones before */
};
struct irq_data;
int __ht_create_irq(struct pci_dev *dev, int idx, ht_irq_update_t update);
int ht_create_irq(struct pci_dev *dev, int idx);
void ht_destroy_irq(unsigned int irq);
void write_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg);
void fetch_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg);
void mask_ht_irq(struct irq_data *data);
void unmask_ht_irq(struct irq_data *data);
/* The architecture's side: a HyperTransport interrupt domain, -ENOSYS without one. */
int arch_setup_ht_irq(int idx, int pos, struct pci_dev *dev, ht_irq_update_t update);
void arch_teardown_ht_irq(unsigned int irq);
/* Writes msg into the MSI or MSI-X registers of irq's descriptor. */
struct msi_msg;
void pci_write_msi_msg(unsigned int irq, struct msi_msg *msg);
#ifdef __cplusplus
}
#endif
