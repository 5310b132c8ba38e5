/*
 * UEFI common platform error records: the memory error section firmware
 * reports a memory error in, its compact location record for trace
 * records, and the texts that name severities, error types and locations.
 */
#pragma once
#include <varno/types.h>

struct trace_seq;

/* Severities of a record or section. */
#define CPER_SEV_RECOVERABLE 0
#define CPER_SEV_FATAL 1
#define CPER_SEV_CORRECTED 2
#define CPER_SEV_INFORMATIONAL 3

/* Which members of a memory error section are valid. */
#define CPER_MEM_VALID_ERROR_STATUS 0x0001ULL
#define CPER_MEM_VALID_PA 0x0002ULL
#define CPER_MEM_VALID_PA_MASK 0x0004ULL
#define CPER_MEM_VALID_NODE 0x0008ULL
#define CPER_MEM_VALID_CARD 0x0010ULL
#define CPER_MEM_VALID_MODULE 0x0020ULL
#define CPER_MEM_VALID_BANK 0x0040ULL
#define CPER_MEM_VALID_DEVICE 0x0080ULL
#define CPER_MEM_VALID_ROW 0x0100ULL
#define CPER_MEM_VALID_COLUMN 0x0200ULL
#define CPER_MEM_VALID_BIT_POSITION 0x0400ULL
#define CPER_MEM_VALID_REQUESTOR_ID 0x0800ULL
#define CPER_MEM_VALID_RESPONDER_ID 0x1000ULL
#define CPER_MEM_VALID_TARGET_ID 0x2000ULL
#define CPER_MEM_VALID_ERROR_TYPE 0x4000ULL
#define CPER_MEM_VALID_RANK_NUMBER 0x8000ULL
#define CPER_MEM_VALID_CARD_HANDLE 0x10000ULL
#define CPER_MEM_VALID_MODULE_HANDLE 0x20000ULL

/* The platform memory error section, as firmware lays it out (80 bytes). */
struct __attribute__((packed)) cper_sec_mem_err {
	u64 validation_bits;
	u64 error_status;
	u64 physical_addr;
	u64 physical_addr_mask;
	u16 node;
	u16 card;
	u16 module;
	u16 bank;
	u16 device;
	u16 row;
	u16 column;
	u16 bit_pos;
	u64 requestor_id;
	u64 responder_id;
	u64 target_id;
	u8 error_type;
	u8 reserved;
	u16 rank;
	u16 mem_array_handle;
	u16 mem_dev_handle;
};
static_assert(sizeof(struct cper_sec_mem_err) == 80 && __builtin_offsetof(struct cper_sec_mem_err, rank) == 74);

/* The location members of a memory error section, without padding (54 bytes). */
struct __attribute__((packed)) cper_mem_err_compact {
	u64 validation_bits;
	u16 node;
	u16 card;
	u16 module;
	u16 bank;
	u16 device;
	u16 row;
	u16 column;
	u16 bit_pos;
	u64 requestor_id;
	u64 responder_id;
	u64 target_id;
	u16 rank;
	u16 mem_array_handle;
	u16 mem_dev_handle;
};
static_assert(sizeof(struct cper_mem_err_compact) == 54);

#ifdef __cplusplus
extern "C" {
#endif
const char *cper_severity_str(unsigned int severity);
const char *cper_mem_err_type_str(unsigned int etype);
/* Prints the names of the set bits of bits that strs names, on lines of limited width. */
void cper_print_bits(const char *pfx, unsigned int bits, const char *const strs[], unsigned int strs_size);
void cper_mem_err_pack(const struct cper_sec_mem_err *mem, struct cper_mem_err_compact *cmem);
/* Appends the location and module texts of cmem and a NUL to p; returns where they start. */
const char *cper_mem_err_unpack(struct trace_seq *p, struct cper_mem_err_compact *cmem);
#ifdef __cplusplus
}
#endif
