/*
 * The device control interface (SIOCETHTOOL): command numbers and the
 * records a program exchanges with the kernel. Every record starts with
 * its 32-bit command; all fields are in host byte order.
 */
#pragma once
#ifdef __KERNEL__
#include <varno/types.h>
#else
#include <stdint.h>
/* Fixes the command numbers and record layouts by which programs read and change the settings of a
   network device through one ioctl. The command in a record's first word determines which
   structure the rest is, and many commands form get and set pairs that share a record. Several
   records end in an open array whose length is given by a count or size field before it, so the
   caller has to allocate room behind the fixed part. Programs outside the kernel get the short
   integer names from the typedefs here, which keeps field widths equal on both sides. */
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int32_t s32;
typedef uint64_t u64;
#endif

/* Strings are returned in fixed slots of this size, so the string with index 2 starts at byte 64. */
#define ETH_GSTRING_LEN 32

/* Command numbers. */
#define ETHTOOL_GSET		0x00000001
#define ETHTOOL_SSET		0x00000002
#define ETHTOOL_GDRVINFO	0x00000003
#define ETHTOOL_GREGS		0x00000004
#define ETHTOOL_GWOL		0x00000005
#define ETHTOOL_SWOL		0x00000006
#define ETHTOOL_GMSGLVL		0x00000007
#define ETHTOOL_SMSGLVL		0x00000008
#define ETHTOOL_NWAY_RST	0x00000009
#define ETHTOOL_GLINK		0x0000000a
#define ETHTOOL_GEEPROM		0x0000000b
#define ETHTOOL_SEEPROM		0x0000000c
/* The value 0x0d is skipped, as are 0x35 and 0x36 further down; numbers are part of the ABI and do
   not close up. */
#define ETHTOOL_GCOALESCE	0x0000000e
#define ETHTOOL_SCOALESCE	0x0000000f
#define ETHTOOL_GRINGPARAM	0x00000010
#define ETHTOOL_SRINGPARAM	0x00000011
#define ETHTOOL_GPAUSEPARAM	0x00000012
#define ETHTOOL_SPAUSEPARAM	0x00000013
#define ETHTOOL_GRXCSUM		0x00000014
#define ETHTOOL_SRXCSUM		0x00000015
#define ETHTOOL_GTXCSUM		0x00000016
#define ETHTOOL_STXCSUM		0x00000017
#define ETHTOOL_GSG		0x00000018
#define ETHTOOL_SSG		0x00000019
#define ETHTOOL_TEST		0x0000001a
#define ETHTOOL_GSTRINGS	0x0000001b
#define ETHTOOL_PHYS_ID		0x0000001c
#define ETHTOOL_GSTATS		0x0000001d
#define ETHTOOL_GTSO		0x0000001e
#define ETHTOOL_STSO		0x0000001f
#define ETHTOOL_GPERMADDR	0x00000020
#define ETHTOOL_GUFO		0x00000021
#define ETHTOOL_SUFO		0x00000022
#define ETHTOOL_GGSO		0x00000023
#define ETHTOOL_SGSO		0x00000024
#define ETHTOOL_GFLAGS		0x00000025
#define ETHTOOL_SFLAGS		0x00000026
#define ETHTOOL_GPFLAGS		0x00000027
#define ETHTOOL_SPFLAGS		0x00000028
#define ETHTOOL_GRXFH		0x00000029
#define ETHTOOL_SRXFH		0x0000002a
#define ETHTOOL_GGRO		0x0000002b
#define ETHTOOL_SGRO		0x0000002c
#define ETHTOOL_GRXRINGS	0x0000002d
#define ETHTOOL_GRXCLSRLCNT	0x0000002e
#define ETHTOOL_GRXCLSRULE	0x0000002f
#define ETHTOOL_GRXCLSRLALL	0x00000030
#define ETHTOOL_SRXCLSRLDEL	0x00000031
#define ETHTOOL_SRXCLSRLINS	0x00000032
#define ETHTOOL_FLASHDEV	0x00000033
#define ETHTOOL_RESET		0x00000034
#define ETHTOOL_GSSET_INFO	0x00000037
#define ETHTOOL_GRXFHINDIR	0x00000038
#define ETHTOOL_SRXFHINDIR	0x00000039
#define ETHTOOL_GFEATURES	0x0000003a
#define ETHTOOL_SFEATURES	0x0000003b
#define ETHTOOL_GCHANNELS	0x0000003c
#define ETHTOOL_SCHANNELS	0x0000003d
#define ETHTOOL_SET_DUMP	0x0000003e
#define ETHTOOL_GET_DUMP_FLAG	0x0000003f
#define ETHTOOL_GET_DUMP_DATA	0x00000040
#define ETHTOOL_GET_TS_INFO	0x00000041
#define ETHTOOL_GMODULEINFO	0x00000042
#define ETHTOOL_GMODULEEEPROM	0x00000043
#define ETHTOOL_GEEE		0x00000044
#define ETHTOOL_SEEE		0x00000045
#define ETHTOOL_GRSSH		0x00000046
#define ETHTOOL_SRSSH		0x00000047
#define ETHTOOL_GTUNABLE	0x00000048
#define ETHTOOL_STUNABLE	0x00000049
#define ETHTOOL_GPHYSTATS	0x0000004a
#define ETHTOOL_PERQUEUE	0x0000004b
/* Uses the bitmap record ethtool_link_settings, while ETHTOOL_GSET and ETHTOOL_SSET use the legacy
   ethtool_cmd. */
#define ETHTOOL_GLINKSETTINGS	0x0000004c
#define ETHTOOL_SLINKSETTINGS	0x0000004d

/* String sets. */
enum ethtool_stringset {
	ETH_SS_TEST = 0,
	ETH_SS_STATS,
	ETH_SS_PRIV_FLAGS,
	ETH_SS_NTUPLE_FILTERS,
	ETH_SS_FEATURES,
	ETH_SS_RSS_HASH_FUNCS,
	ETH_SS_TUNABLES,
	ETH_SS_PHY_STATS,
};

/* Tunables and their value types. */
enum tunable_id {
	ETHTOOL_ID_UNSPEC,
	ETHTOOL_RX_COPYBREAK,
	ETHTOOL_TX_COPYBREAK,
	__ETHTOOL_TUNABLE_COUNT,
};

enum tunable_type_id {
	ETHTOOL_TUNABLE_UNSPEC,
	ETHTOOL_TUNABLE_U8,
	ETHTOOL_TUNABLE_U16,
	ETHTOOL_TUNABLE_U32,
	ETHTOOL_TUNABLE_U64,
	ETHTOOL_TUNABLE_STRING,
	ETHTOOL_TUNABLE_S8,
	ETHTOOL_TUNABLE_S16,
	ETHTOOL_TUNABLE_S32,
	ETHTOOL_TUNABLE_S64,
};

/* What set_phys_id is asked to do with the port's identifying light. */
enum ethtool_phys_id_state {
	ETHTOOL_ID_INACTIVE,
	ETHTOOL_ID_ACTIVE,
	ETHTOOL_ID_ON,
	ETHTOOL_ID_OFF,
};

/* Shared by the commands that carry a single 32-bit value, such as ETHTOOL_GLINK and ETHTOOL_SGRO. */
struct ethtool_value {
	u32 cmd;
	u32 data;
};

struct ethtool_drvinfo {
	u32 cmd;
	char driver[32];
	char version[32];
	char fw_version[32];
	char bus_info[32];
	char erom_version[32];
	char reserved2[12];
	/* The counts and lengths from here on let a program size the buffers for its later statistics,
	   self-test, EEPROM and register requests. */
	u32 n_priv_flags;
	u32 n_stats;
	u32 testinfo_len;
	u32 eedump_len;
	u32 regdump_len;
};

struct ethtool_regs {
	u32 cmd;
	u32 version;
	u32 len;
	u8 data[];
};

#define SOPASS_MAX 6
/* The fields take 18 bytes and the record is padded to 20, so it should be zeroed before it is
   filled and copied out. */
struct ethtool_wolinfo {
	u32 cmd;
	u32 supported;
	u32 wolopts;
	u8 sopass[SOPASS_MAX];
};

struct ethtool_eeprom {
	u32 cmd;
	u32 magic;
	/* offset and len are both 32 bits wide and their sum can wrap: 0xfffffff0 + 0x20 gives 0x10. A
	   range check has to allow for that. */
	u32 offset;
	u32 len;
	u8 data[];
};

/* The plain fields are the normal settings and the _irq ones apply while an interrupt is being
   serviced. With adaptive coalescing on, the _low set applies below pkt_rate_low and the _high set
   above pkt_rate_high. */
struct ethtool_coalesce {
	u32 cmd;
	u32 rx_coalesce_usecs;
	u32 rx_max_coalesced_frames;
	u32 rx_coalesce_usecs_irq;
	u32 rx_max_coalesced_frames_irq;
	u32 tx_coalesce_usecs;
	u32 tx_max_coalesced_frames;
	u32 tx_coalesce_usecs_irq;
	u32 tx_max_coalesced_frames_irq;
	u32 stats_block_coalesce_usecs;
	u32 use_adaptive_rx_coalesce;
	u32 use_adaptive_tx_coalesce;
	u32 pkt_rate_low;
	u32 rx_coalesce_usecs_low;
	u32 rx_max_coalesced_frames_low;
	u32 tx_coalesce_usecs_low;
	u32 tx_max_coalesced_frames_low;
	u32 pkt_rate_high;
	u32 rx_coalesce_usecs_high;
	u32 rx_max_coalesced_frames_high;
	u32 tx_coalesce_usecs_high;
	u32 tx_max_coalesced_frames_high;
	u32 rate_sample_interval;
};

struct ethtool_ringparam {
	u32 cmd;
	/* The four max fields are the device's limits; the four pending fields below hold the sizes in
	   use or asked for. */
	u32 rx_max_pending;
	u32 rx_mini_max_pending;
	u32 rx_jumbo_max_pending;
	u32 tx_max_pending;
	u32 rx_pending;
	u32 rx_mini_pending;
	u32 rx_jumbo_pending;
	u32 tx_pending;
};

struct ethtool_pauseparam {
	u32 cmd;
	u32 autoneg;
	u32 rx_pause;
	u32 tx_pause;
};

struct ethtool_test {
	u32 cmd;
	u32 flags;
	u32 reserved;
	u32 len;
	u64 data[];
};

struct ethtool_gstrings {
	u32 cmd;
	u32 string_set;
	/* Counts strings, not bytes: data takes len * ETH_GSTRING_LEN bytes. */
	u32 len;
	u8 data[];
};

struct ethtool_sset_info {
	u32 cmd;
	u32 reserved;
	/* One bit per ethtool_stringset value. The sizes in data are packed in bit order: mask 0x12
	   selects sets 1 and 4, with their sizes in data[0] and data[1]. */
	u64 sset_mask;
	u32 data[];
};

struct ethtool_stats {
	u32 cmd;
	u32 n_stats;
	/* Value i belongs to string i of the ETH_SS_STATS set, so both must be produced in the same
	   order. */
	u64 data[];
};

struct ethtool_perm_addr {
	u32 cmd;
	u32 size;
	u8 data[];
};

#define ETHTOOL_FLASH_MAX_FILENAME 128
struct ethtool_flash {
	u32 cmd;
	u32 region;
	char data[ETHTOOL_FLASH_MAX_FILENAME];
};

struct ethtool_dump {
	u32 cmd;
	u32 version;
	u32 flag;
	u32 len;
	u8 data[];
};

struct ethtool_ts_info {
	u32 cmd;
	u32 so_timestamping;
	/* Signed so that -1 can say that there is no hardware clock. */
	s32 phc_index;
	u32 tx_types;
	u32 tx_reserved[3];
	u32 rx_filters;
	u32 rx_reserved[3];
};

struct ethtool_modinfo {
	u32 cmd;
	u32 type;
	u32 eeprom_len;
	u32 reserved[8];
};

struct ethtool_eee {
	u32 cmd;
	u32 supported;
	u32 advertised;
	u32 lp_advertised;
	u32 eee_active;
	u32 eee_enabled;
	u32 tx_lpi_enabled;
	u32 tx_lpi_timer;
	u32 reserved[2];
};

struct ethtool_tunable {
	u32 cmd;
	u32 id;
	u32 type_id;
	u32 len;
	/* Holds the value itself, len bytes of the type named by type_id. The header is 16 bytes, so
	   the value starts at offset 16 with 4-byte and 8-byte pointers alike. */
	void *data[];
};


/* Link settings, legacy form. */
struct ethtool_cmd {
	u32 cmd;
	u32 supported;
	u32 advertising;
	/* Low 16 bits of the speed in Mb/s, with the rest in speed_hi: 100000 is 0x186a0, stored as
	   0x86a0 here and 1 there. */
	u16 speed;
	u8 duplex;
	u8 port;
	u8 phy_address;
	u8 transceiver;
	u8 autoneg;
	u8 mdio_support;
	u32 maxtxpkt;
	u32 maxrxpkt;
	u16 speed_hi;
	u8 eth_tp_mdix;
	u8 eth_tp_mdix_ctrl;
	u32 lp_advertising;
	u32 reserved[2];
};

/* Link modes: 49 bits, carried to programs as two 32-bit words per mask. */
enum ethtool_link_mode_bit_indices {
	ETHTOOL_LINK_MODE_10baseT_Half_BIT = 0,
	ETHTOOL_LINK_MODE_10baseT_Full_BIT = 1,
	ETHTOOL_LINK_MODE_100baseT_Half_BIT = 2,
	ETHTOOL_LINK_MODE_100baseT_Full_BIT = 3,
	ETHTOOL_LINK_MODE_1000baseT_Half_BIT = 4,
	ETHTOOL_LINK_MODE_1000baseT_Full_BIT = 5,
	ETHTOOL_LINK_MODE_Autoneg_BIT = 6,
	ETHTOOL_LINK_MODE_TP_BIT = 7,
	ETHTOOL_LINK_MODE_AUI_BIT = 8,
	ETHTOOL_LINK_MODE_MII_BIT = 9,
	ETHTOOL_LINK_MODE_FIBRE_BIT = 10,
	ETHTOOL_LINK_MODE_BNC_BIT = 11,
	ETHTOOL_LINK_MODE_10000baseT_Full_BIT = 12,
	ETHTOOL_LINK_MODE_Pause_BIT = 13,
	ETHTOOL_LINK_MODE_Asym_Pause_BIT = 14,
	ETHTOOL_LINK_MODE_2500baseX_Full_BIT = 15,
	ETHTOOL_LINK_MODE_Backplane_BIT = 16,
	ETHTOOL_LINK_MODE_1000baseKX_Full_BIT = 17,
	ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT = 18,
	ETHTOOL_LINK_MODE_10000baseKR_Full_BIT = 19,
	ETHTOOL_LINK_MODE_10000baseR_FEC_BIT = 20,
	ETHTOOL_LINK_MODE_20000baseMLD2_Full_BIT = 21,
	ETHTOOL_LINK_MODE_20000baseKR2_Full_BIT = 22,
	ETHTOOL_LINK_MODE_40000baseKR4_Full_BIT = 23,
	ETHTOOL_LINK_MODE_40000baseCR4_Full_BIT = 24,
	ETHTOOL_LINK_MODE_40000baseSR4_Full_BIT = 25,
	ETHTOOL_LINK_MODE_40000baseLR4_Full_BIT = 26,
	ETHTOOL_LINK_MODE_56000baseKR4_Full_BIT = 27,
	ETHTOOL_LINK_MODE_56000baseCR4_Full_BIT = 28,
	ETHTOOL_LINK_MODE_56000baseSR4_Full_BIT = 29,
	ETHTOOL_LINK_MODE_56000baseLR4_Full_BIT = 30,
	ETHTOOL_LINK_MODE_25000baseCR_Full_BIT = 31,
	/* From bit 32 on, a mode no longer fits the 32-bit masks of ethtool_cmd and can be expressed
	   only in the bitmap form. */
	ETHTOOL_LINK_MODE_25000baseKR_Full_BIT = 32,
	ETHTOOL_LINK_MODE_25000baseSR_Full_BIT = 33,
	ETHTOOL_LINK_MODE_50000baseCR2_Full_BIT = 34,
	ETHTOOL_LINK_MODE_50000baseKR2_Full_BIT = 35,
	ETHTOOL_LINK_MODE_100000baseKR4_Full_BIT = 36,
	ETHTOOL_LINK_MODE_100000baseSR4_Full_BIT = 37,
	ETHTOOL_LINK_MODE_100000baseCR4_Full_BIT = 38,
	ETHTOOL_LINK_MODE_100000baseLR4_ER4_Full_BIT = 39,
	ETHTOOL_LINK_MODE_50000baseSR2_Full_BIT = 40,
	ETHTOOL_LINK_MODE_1000baseX_Full_BIT = 41,
	ETHTOOL_LINK_MODE_10000baseCR_Full_BIT = 42,
	ETHTOOL_LINK_MODE_10000baseSR_Full_BIT = 43,
	ETHTOOL_LINK_MODE_10000baseLR_Full_BIT = 44,
	ETHTOOL_LINK_MODE_10000baseLRM_Full_BIT = 45,
	ETHTOOL_LINK_MODE_10000baseER_Full_BIT = 46,
	ETHTOOL_LINK_MODE_2500baseT_Full_BIT = 47,
	ETHTOOL_LINK_MODE_5000baseT_Full_BIT = 48,
	/* Has to be moved when a mode is added, since the bit count derives from it. */
	__ETHTOOL_LINK_MODE_LAST = ETHTOOL_LINK_MODE_5000baseT_Full_BIT,
};
#define __ETHTOOL_LINK_MODE_MASK_NBITS (__ETHTOOL_LINK_MODE_LAST + 1)
/* Written by hand: 49 bits need two words, and a 65th bit would need a third. */
#define __ETHTOOL_LINK_MODE_MASK_NU32 2

/* Link settings, bitmap form: the header, then three masks of link_mode_masks_nwords words. */
struct ethtool_link_settings {
	u32 cmd;
	u32 speed;
	u8 duplex;
	u8 port;
	u8 phy_address;
	u8 autoneg;
	u8 mdio_support;
	u8 eth_tp_mdix;
	u8 eth_tp_mdix_ctrl;
	/* Signed for the size negotiation: the kernel answers a wrong count with the negated count it
	   needs, so -2 tells the program to retry with 2. */
	signed char link_mode_masks_nwords;
	u32 reserved[8];
	/* supported, advertising, link-partner advertising: link_mode_masks_nwords u32 each */
	u32 link_mode_masks[0];
};

/* Offload features: block i carries feature bits 32i to 32i + 31. */
struct ethtool_get_features_block {
	/* Feature 37, for instance, is bit 5 of block 1 in each of these words. */
	u32 available;
	u32 requested;
	u32 active;
	u32 never_changed;
};

struct ethtool_gfeatures {
	u32 cmd;
	/* Counts blocks, not bytes. */
	u32 size;
	struct ethtool_get_features_block features[];
};

struct ethtool_set_features_block {
	/* Selects the bits of requested that count. With valid 0x3 and requested 0x1, feature 0 is
	   turned on, feature 1 off, and the others are left alone. */
	u32 valid;
	u32 requested;
};

struct ethtool_sfeatures {
	u32 cmd;
	u32 size;
	struct ethtool_set_features_block features[];
};

/* What set-features did, as its non-negative result. */
enum ethtool_sfeatures_retval_bits {
	/* These are bit positions; the masks are 1 << position, so a result of 3 means both
	   UNSUPPORTED and WISH. */
	ETHTOOL_F_UNSUPPORTED__BIT,
	ETHTOOL_F_WISH__BIT,
	ETHTOOL_F_COMPAT__BIT,
};
#define ETHTOOL_F_UNSUPPORTED (1 << ETHTOOL_F_UNSUPPORTED__BIT)
#define ETHTOOL_F_WISH (1 << ETHTOOL_F_WISH__BIT)

/* The legacy flag word. */
enum ethtool_flags {
	ETH_FLAG_TXVLAN = (1 << 7),
	ETH_FLAG_RXVLAN = (1 << 8),
	ETH_FLAG_LRO = (1 << 15),
	ETH_FLAG_NTUPLE = (1 << 27),
	ETH_FLAG_RXHASH = (1 << 28),
};

/* Receive classification: a flow rule's match values and masks. */
struct ethtool_flow_ext {
	u8 padding[2];
	u8 h_dest[6];
	u16 vlan_etype;
	u16 vlan_tci;
	u32 data[2];
};

/* The fields before ring_cookie end at offset 148. Where u64 is aligned to 8 bytes, ring_cookie
   moves to 152 and the record takes 168 bytes; on 32-bit x86 it stays at 148 and the record takes
   160. A kernel serving both kinds of program has to convert between the layouts. */
struct ethtool_rx_flow_spec {
	u32 flow_type;
	u8 h_u[52];
	struct ethtool_flow_ext h_ext;
	u8 m_u[52];
	struct ethtool_flow_ext m_ext;
	u64 ring_cookie;
	u32 location;
};

struct ethtool_rxnfc {
	u32 cmd;
	u32 flow_type;
	u64 data;
	struct ethtool_rx_flow_spec fs;
	u32 rule_cnt;
	/* With 8-byte alignment this starts at offset 188 while the whole structure is 192 bytes, so
	   locate the array by its member offset, not by sizeof. */
	u32 rule_locs[];
};

/* Receive hashing: the indirection table (legacy form) and the whole configuration. */
struct ethtool_rxfh_indir {
	u32 cmd;
	u32 size;
	u32 ring_index[];
};

struct ethtool_rxfh {
	u32 cmd;
	u32 rss_context;
	u32 indir_size;
	u32 key_size;
	u8 hfunc;
	u8 rsvd8[3];
	u32 rsvd32;
	/* The indirection table comes first, indir_size words, then key_size bytes of hash key. A
	   table of 128 entries with a 40-byte key takes 512 + 40 = 552 bytes. */
	u32 rss_config[];
};
/* Goes in indir_size to leave the table as it is; 0 there asks for the default table instead. */
#define ETH_RXFH_INDIR_NO_CHANGE 0xffffffff
#define ETH_RSS_HASH_TOP (1 << 0)
#define ETH_RSS_HASH_XOR (1 << 1)
#define ETH_RSS_HASH_NO_CHANGE 0

/* A combined channel serves both receive and transmit, so it is counted apart from the rx and tx
   ones. */
struct ethtool_channels {
	u32 cmd;
	u32 max_rx;
	u32 max_tx;
	u32 max_other;
	u32 max_combined;
	u32 rx_count;
	u32 tx_count;
	u32 other_count;
	u32 combined_count;
};

/* Per-queue coalescing: queue q is bit q % 32 of word q / 32; one record per queue follows. */
#define MAX_NUM_QUEUE 4096
struct ethtool_per_queue_op {
	u32 cmd;
	u32 sub_command;
	/* 128 words, 512 bytes. Queue 70 is bit 6 of word 2; records in data follow the order of the
	   set bits, so with queues 3 and 70 selected, queue 70 has the second record. */
	u32 queue_mask[MAX_NUM_QUEUE / 32];
	char data[];
};
