/*
 * Inside the PCI serial driver: the board numbers and the tables, the quirk
 * look-up and the board guess, for the driver and its tests.
 */
#pragma once
#include <varno/8250_pci.h>
#include <varno/pci.h>

/* Ties a PCI device to its board settings for the driver and its tests. A pci_board_num_t value
   travels as driver_data in serial_pci_tbl and picks a row of pci_boards, while the quirk table is
   searched by device through find_quirk. The functions below take the device, or the private state
   and board row belonging to it, so a test can call a probe step, a power step or an
   error-recovery step directly. The two serial structures are used here by pointer alone, so a
   forward declaration is enough. */
struct uart_port;
struct serial_rs485;

/* Index of a board in pci_boards; the ID table's driver_data. */
enum pci_board_num_t {
	/* The value is the row number, so the order here and the order in pci_boards must agree.
	   pbn_default is 0, which makes an ID entry with no driver_data select row 0. Insert a new
	   board in the middle and each later number moves up by one. */
	pbn_default,
	pbn_b0_1_115200,
	pbn_b0_2_115200,
	pbn_b0_4_115200,
	pbn_b0_5_115200,
	pbn_b0_8_115200,
	pbn_b0_1_921600,
	pbn_b0_2_921600,
	pbn_b0_4_921600,
	pbn_b0_2_1130000,
	pbn_b0_4_1152000,
	pbn_b0_2_1152000_200,
	pbn_b0_4_1152000_200,
	pbn_b0_8_1152000_200,
	pbn_b0_4_1250000,
	pbn_b0_2_1843200,
	pbn_b0_4_1843200,
	pbn_b0_2_1843200_200,
	pbn_b0_4_1843200_200,
	pbn_b0_8_1843200_200,
	pbn_b0_1_4000000,
	pbn_b0_bt_1_115200,
	pbn_b0_bt_2_115200,
	pbn_b0_bt_4_115200,
	pbn_b0_bt_8_115200,
	pbn_b0_bt_1_460800,
	pbn_b0_bt_2_460800,
	pbn_b0_bt_4_460800,
	pbn_b0_bt_1_921600,
	pbn_b0_bt_2_921600,
	pbn_b0_bt_4_921600,
	pbn_b0_bt_8_921600,
	pbn_b1_1_115200,
	pbn_b1_2_115200,
	pbn_b1_4_115200,
	pbn_b1_8_115200,
	pbn_b1_16_115200,
	pbn_b1_1_921600,
	pbn_b1_2_921600,
	pbn_b1_4_921600,
	pbn_b1_8_921600,
	pbn_b1_2_1250000,
	pbn_b1_bt_1_115200,
	pbn_b1_bt_2_115200,
	pbn_b1_bt_4_115200,
	pbn_b1_bt_2_921600,
	pbn_b1_1_1382400,
	pbn_b1_2_1382400,
	pbn_b1_4_1382400,
	pbn_b1_8_1382400,
	pbn_b2_1_115200,
	pbn_b2_2_115200,
	pbn_b2_4_115200,
	pbn_b2_8_115200,
	pbn_b2_1_460800,
	pbn_b2_4_460800,
	pbn_b2_8_460800,
	pbn_b2_16_460800,
	pbn_b2_1_921600,
	pbn_b2_4_921600,
	pbn_b2_8_921600,
	pbn_b2_8_1152000,
	pbn_b2_bt_1_115200,
	pbn_b2_bt_2_115200,
	pbn_b2_bt_4_115200,
	pbn_b2_bt_2_921600,
	pbn_b2_bt_4_921600,
	pbn_b3_2_115200,
	pbn_b3_4_115200,
	pbn_b3_8_115200,
	pbn_b4_bt_2_921600,
	pbn_b4_bt_4_921600,
	pbn_b4_bt_8_921600,
	pbn_panacom,
	pbn_panacom2,
	pbn_panacom4,
	pbn_plx_romulus,
	pbn_endrun_2_4000000,
	pbn_oxsemi,
	pbn_oxsemi_1_4000000,
	pbn_oxsemi_2_4000000,
	pbn_oxsemi_4_4000000,
	pbn_oxsemi_8_4000000,
	pbn_intel_i960,
	pbn_sgi_ioc3,
	pbn_computone_4,
	pbn_computone_6,
	pbn_computone_8,
	pbn_sbsxrsio,
	pbn_exar_XR17C152,
	pbn_exar_XR17C154,
	pbn_exar_XR17C158,
	pbn_exar_XR17V352,
	pbn_exar_XR17V354,
	pbn_exar_XR17V358,
	pbn_exar_XR17V4358,
	pbn_exar_XR17V8358,
	pbn_exar_ibm_saturn,
	pbn_pasemi_1682M,
	pbn_ni8430_2,
	pbn_ni8430_4,
	pbn_ni8430_8,
	pbn_ni8430_16,
	pbn_ADDIDATA_PCIe_1_3906250,
	pbn_ADDIDATA_PCIe_2_3906250,
	pbn_ADDIDATA_PCIe_4_3906250,
	pbn_ADDIDATA_PCIe_8_3906250,
	pbn_ce4100_1_115200,
	pbn_omegapci,
	pbn_NETMOS9900_2s_115200,
	pbn_brcm_trumanage,
	pbn_fintek_4,
	pbn_fintek_8,
	pbn_fintek_12,
	pbn_wch382_2,
	pbn_wch384_4,
	pbn_pericom_PI7C9X7951,
	pbn_pericom_PI7C9X7952,
	pbn_pericom_PI7C9X7954,
	pbn_pericom_PI7C9X7958,
	/* Stands last and names no board: its value is the number of boards above it. Add new entries
	   before it. */
	pbn_count,
};

/* Declared without a bound, so code that includes this header can't apply sizeof or ARRAY_SIZE to
   it; check an index against pbn_count instead. */
extern const struct pciserial_board pci_boards[];
extern const struct pci_serial_quirk pci_serial_quirks[];
/* Carries the length of pci_serial_quirks to other sources, where the array's type is incomplete. */
extern const size_t pci_serial_quirks_count;
extern const struct pci_device_id serial_pci_tbl[];
extern const size_t serial_pci_tbl_count; /* without the closing zero entry */
extern struct pci_driver serial_pci_driver;

const struct pci_serial_quirk *find_quirk(struct pci_dev *dev);
int serial_pci_guess_board(struct pci_dev *dev, struct pciserial_board *board);
int pci_default_setup(struct serial_private *priv, const struct pciserial_board *board,
		      struct uart_8250_port *port, int idx);
int pci_fintek_init(struct pci_dev *dev);
int pci_fintek_rs485_config(struct uart_port *port, struct serial_rs485 *rs485);
int pciserial_init_one(struct pci_dev *dev, const struct pci_device_id *ent);
void pciserial_remove_one(struct pci_dev *dev);
int pciserial_suspend_one(struct device *dev);
int pciserial_resume_one(struct device *dev);
pci_ers_result_t serial8250_io_error_detected(struct pci_dev *dev, pci_channel_state_t state);
pci_ers_result_t serial8250_io_slot_reset(struct pci_dev *dev);
void serial8250_io_resume(struct pci_dev *dev);
