/*
 * The zero page: the 4096-byte boot parameter block a boot loader fills and passes to the kernel
 * entry point. Its layout is fixed by the x86 boot protocol; every offset below is checked at
 * compile time because the loader, not the compiler, decides where each byte lives.
 */
#pragma once

#include <varno/types.h>
#include <asm/e820.h>

/* setup_data record types */
#define SETUP_NONE     0
#define SETUP_E820_EXT 1
#define SETUP_DTB      2
#define SETUP_PCI      3
#define SETUP_EFI      4

/* loadflags */
#define LOADED_HIGH   (1 << 0)
#define KASLR_FLAG    (1 << 1)
#define QUIET_FLAG    (1 << 5)
#define KEEP_SEGMENTS (1 << 6)
#define CAN_USE_HEAP  (1 << 7)

/* xloadflags */
#define XLF_KERNEL_64                 (1 << 0)
#define XLF_CAN_BE_LOADED_ABOVE_4G    (1 << 1)
#define XLF_EFI_HANDOVER_32           (1 << 2)
#define XLF_EFI_HANDOVER_64           (1 << 3)
#define XLF_EFI_KEXEC                 (1 << 4)

/* Video types reported in screen_info.orig_video_isVGA */
#define VIDEO_TYPE_VGAC 0x22
#define VIDEO_TYPE_VLFB 0x23
#define VIDEO_TYPE_EFI  0x70

#ifndef __ASSEMBLER__

/* Singly linked list of extra records, physical addresses, terminated by next == 0. */
struct setup_data {
	u64 next;
	u32 type;
	u32 len;
	u8 data[0];
};

struct setup_header {
	u8 setup_sects;
	u16 root_flags;
	u32 syssize;
	u16 ram_size;
	u16 vid_mode;
	u16 root_dev;
	u16 boot_flag;
	u16 jump;
	u32 header;
	u16 version;
	u32 realmode_swtch;
	u16 start_sys_seg;
	u16 kernel_version;
	u8 type_of_loader;
	u8 loadflags;
	u16 setup_move_size;
	u32 code32_start;
	u32 ramdisk_image;
	u32 ramdisk_size;
	u32 bootsect_kludge;
	u16 heap_end_ptr;
	u8 ext_loader_ver;
	u8 ext_loader_type;
	u32 cmd_line_ptr;
	u32 initrd_addr_max;
	u32 kernel_alignment;
	u8 relocatable_kernel;
	u8 min_alignment;
	u16 xloadflags;
	u32 cmdline_size;
	u32 hardware_subarch;
	u64 hardware_subarch_data;
	u32 payload_offset;
	u32 payload_length;
	u64 setup_data;
	u64 pref_address;
	u32 init_size;
	u32 handover_offset;
} __packed;

struct screen_info {
	u8 orig_x;
	u8 orig_y;
	u16 ext_mem_k;		/* KiB of memory above 1 MiB */
	u16 orig_video_page;
	u8 orig_video_mode;
	u8 orig_video_cols;
	u8 flags;
	u8 unused2;
	u16 orig_video_ega_bx;
	u16 unused3;
	u8 orig_video_lines;
	u8 orig_video_isVGA;
	u16 orig_video_points;
	/* linear frame buffer */
	u16 lfb_width;
	u16 lfb_height;
	u16 lfb_depth;
	u32 lfb_base;
	u32 lfb_size;
	u16 cl_magic, cl_offset;
	u16 lfb_linelength;
	u8 red_size;
	u8 red_pos;
	u8 green_size;
	u8 green_pos;
	u8 blue_size;
	u8 blue_pos;
	u8 rsvd_size;
	u8 rsvd_pos;
	u16 vesapm_seg;
	u16 vesapm_off;
	u16 pages;
	u16 vesa_attributes;
	u32 capabilities;
	u32 ext_lfb_base;
	u8 _reserved[2];
} __packed;

struct apm_bios_info {
	u16 version;
	u16 cseg;
	u32 offset;
	u16 cseg_16;
	u16 dseg;
	u16 flags;
	u16 cseg_len;
	u16 cseg_16_len;
	u16 dseg_len;
};

struct ist_info {
	u32 signature;
	u32 command;
	u32 event;
	u32 perf_level;
};

struct sys_desc_table {
	u16 length;
	u8 table[14];
};

struct olpc_ofw_header {
	u32 ofw_magic;
	u32 ofw_version;
	u32 cif_handler;
	u32 irq_desc_table;
} __packed;

struct edid_info {
	u8 dummy[128];
};

struct efi_info {
	u32 efi_loader_signature;
	u32 efi_systab;
	u32 efi_memdesc_size;
	u32 efi_memdesc_version;
	u32 efi_memmap;
	u32 efi_memmap_size;
	u32 efi_systab_hi;
	u32 efi_memmap_hi;
};

/* One BIOS enhanced-disk-drive record; the device parameter block is kept opaque here. */
struct edd_info {
	u8 device;
	u8 version;
	u16 interface_support;
	u16 legacy_max_cylinder;
	u8 legacy_max_head;
	u8 legacy_sectors_per_track;
	u8 params[74];
} __packed;

#define EDDMAXNR       6
#define EDD_MBR_SIG_MAX 16

struct boot_params {
	struct screen_info screen_info;			/* 0x000 */
	struct apm_bios_info apm_bios_info;		/* 0x040 */
	u8 _pad2[4];					/* 0x054 */
	u64 tboot_addr;					/* 0x058 */
	struct ist_info ist_info;			/* 0x060 */
	u8 _pad3[16];					/* 0x070 */
	u8 hd0_info[16];				/* 0x080 */
	u8 hd1_info[16];				/* 0x090 */
	struct sys_desc_table sys_desc_table;		/* 0x0a0 */
	struct olpc_ofw_header olpc_ofw_header;		/* 0x0b0 */
	u32 ext_ramdisk_image;				/* 0x0c0 */
	u32 ext_ramdisk_size;				/* 0x0c4 */
	u32 ext_cmd_line_ptr;				/* 0x0c8 */
	u8 _pad4[116];					/* 0x0cc */
	struct edid_info edid_info;			/* 0x140 */
	struct efi_info efi_info;			/* 0x1c0 */
	u32 alt_mem_k;					/* 0x1e0 */
	u32 scratch;					/* 0x1e4 */
	u8 e820_entries;				/* 0x1e8 */
	u8 eddbuf_entries;				/* 0x1e9 */
	u8 edd_mbr_sig_buf_entries;			/* 0x1ea */
	u8 kbd_status;					/* 0x1eb */
	u8 secure_boot;					/* 0x1ec */
	u8 _pad5[2];					/* 0x1ed */
	/*
	 * A loader that builds the page field by field zeroes it first, so it leaves this 0;
	 * a loader that copies a whole page from the image leaves the image's 0xff here.
	 */
	u8 sentinel;					/* 0x1ef */
	u8 _pad6[1];					/* 0x1f0 */
	struct setup_header hdr;			/* 0x1f1 */
	u8 _pad7[0x290 - 0x1f1 - sizeof(struct setup_header)];
	u32 edd_mbr_sig_buffer[EDD_MBR_SIG_MAX];	/* 0x290 */
	struct e820entry e820_map[E820MAX];		/* 0x2d0 */
	u8 _pad8[48];					/* 0xcd0 */
	struct edd_info eddbuf[EDDMAXNR];		/* 0xd00 */
	u8 _pad9[276];					/* 0xeec */
} __packed;

extern "C" struct boot_params boot_params;

/* hardware_subarch values */
enum x86_hardware_subarch {
	X86_SUBARCH_PC = 0,
	X86_SUBARCH_LGUEST,
	X86_SUBARCH_XEN,
	X86_SUBARCH_INTEL_MID,
	X86_SUBARCH_CE4100,
	X86_NR_SUBARCHS,
};

#define BP_OFF(f) __builtin_offsetof(struct boot_params, f)
static_assert(sizeof(struct screen_info) == 64);
static_assert(sizeof(struct apm_bios_info) == 20);
static_assert(sizeof(struct edd_info) == 82);
static_assert(sizeof(struct efi_info) == 32);
static_assert(sizeof(struct setup_header) == 0x268 - 0x1f1);
static_assert(sizeof(struct boot_params) == 4096);

static_assert(BP_OFF(screen_info) == 0x000);
static_assert(BP_OFF(screen_info.ext_mem_k) == 0x002);
static_assert(BP_OFF(screen_info.orig_video_cols) == 0x007);
static_assert(BP_OFF(screen_info.orig_video_lines) == 0x00e);
static_assert(BP_OFF(screen_info.orig_video_isVGA) == 0x00f);
static_assert(BP_OFF(screen_info.lfb_base) == 0x018);
static_assert(BP_OFF(screen_info.capabilities) == 0x036);
static_assert(BP_OFF(apm_bios_info) == 0x040);
static_assert(BP_OFF(tboot_addr) == 0x058);
static_assert(BP_OFF(ist_info) == 0x060);
static_assert(BP_OFF(hd0_info) == 0x080);
static_assert(BP_OFF(hd1_info) == 0x090);
static_assert(BP_OFF(sys_desc_table) == 0x0a0);
static_assert(BP_OFF(olpc_ofw_header) == 0x0b0);
static_assert(BP_OFF(ext_ramdisk_image) == 0x0c0);
static_assert(BP_OFF(ext_ramdisk_size) == 0x0c4);
static_assert(BP_OFF(ext_cmd_line_ptr) == 0x0c8);
static_assert(BP_OFF(edid_info) == 0x140);
static_assert(BP_OFF(efi_info) == 0x1c0);
static_assert(BP_OFF(efi_info.efi_systab) == 0x1c4);
static_assert(BP_OFF(efi_info.efi_memmap_hi) == 0x1dc);
static_assert(BP_OFF(alt_mem_k) == 0x1e0);
static_assert(BP_OFF(scratch) == 0x1e4);
static_assert(BP_OFF(e820_entries) == 0x1e8);
static_assert(BP_OFF(eddbuf_entries) == 0x1e9);
static_assert(BP_OFF(edd_mbr_sig_buf_entries) == 0x1ea);
static_assert(BP_OFF(kbd_status) == 0x1eb);
static_assert(BP_OFF(secure_boot) == 0x1ec);
static_assert(BP_OFF(sentinel) == 0x1ef);
static_assert(BP_OFF(hdr) == 0x1f1);
static_assert(BP_OFF(hdr.setup_sects) == 0x1f1);
static_assert(BP_OFF(hdr.root_dev) == 0x1fc);
static_assert(BP_OFF(hdr.boot_flag) == 0x1fe);
static_assert(BP_OFF(hdr.header) == 0x202);
static_assert(BP_OFF(hdr.version) == 0x206);
static_assert(BP_OFF(hdr.type_of_loader) == 0x210);
static_assert(BP_OFF(hdr.loadflags) == 0x211);
static_assert(BP_OFF(hdr.code32_start) == 0x214);
static_assert(BP_OFF(hdr.ramdisk_image) == 0x218);
static_assert(BP_OFF(hdr.ramdisk_size) == 0x21c);
static_assert(BP_OFF(hdr.cmd_line_ptr) == 0x228);
static_assert(BP_OFF(hdr.initrd_addr_max) == 0x22c);
static_assert(BP_OFF(hdr.kernel_alignment) == 0x230);
static_assert(BP_OFF(hdr.xloadflags) == 0x236);
static_assert(BP_OFF(hdr.cmdline_size) == 0x238);
static_assert(BP_OFF(hdr.hardware_subarch) == 0x23c);
static_assert(BP_OFF(hdr.setup_data) == 0x250);
static_assert(BP_OFF(hdr.pref_address) == 0x258);
static_assert(BP_OFF(hdr.init_size) == 0x260);
static_assert(BP_OFF(hdr.handover_offset) == 0x264);
static_assert(BP_OFF(_pad7) == 0x268);
static_assert(BP_OFF(edd_mbr_sig_buffer) == 0x290);
static_assert(BP_OFF(e820_map) == 0x2d0);
static_assert(BP_OFF(_pad8) == 0xcd0);
static_assert(BP_OFF(eddbuf) == 0xd00);
static_assert(BP_OFF(_pad9) == 0xeec);
#undef BP_OFF

#endif /* !__ASSEMBLER__ */
