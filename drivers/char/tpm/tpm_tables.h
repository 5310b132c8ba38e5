/*
 * The rules of the TPM command sets that need no chip (tpm-tables.cpp):
 * the duration class of each ordinal and the mending of reported timeouts.
 */
#pragma once
#include <varno/types.h>
#include <varno/jiffies.h>

enum tpm_duration {
	TPM_SHORT = 0,
	TPM_MEDIUM = 1,
	TPM_LONG = 2,
	TPM_UNDEFINED = 3,
};

/* The wait limit of an ordinal the tables do not know: 120 s. */
constexpr unsigned long TPM_DEFAULT_DURATION_TICKS = 120UL * HZ;
constexpr u32 TPM_MAX_ORDINAL = 243;

constexpr u32 TPM2_CC_TABLE_FIRST = 0x011F;
constexpr u32 TPM2_CC_TABLE_LAST = 0x018F;

namespace tpm {
/* The duration class of a TPM 1.2 ordinal; TPM_UNDEFINED past the table. */
enum tpm_duration tpm1_ordinal_class(u32 ordinal);
/* The duration class of a TPM 2.0 command code; TPM_UNDEFINED outside the table. */
enum tpm_duration tpm2_ordinal_class(u32 code);
/*
 * The wait limit in ticks for a class, given the chip's durations: 120 s for
 * an undefined class or a duration that is zero or negative as a 32-bit
 * integer.
 */
unsigned long duration_ticks(enum tpm_duration cls, const unsigned long *durations);

/*
 * The TPM 1.2 timeout rule: `reported` (microseconds) replaced in place by
 * what the chip should use, given the defaults; returns whether anything
 * differs from what the TPM reported. `adjusted` is the driver's answer
 * (its override table applied).
 */
bool adjust_timeouts(unsigned long reported[4], const unsigned long defaults[4], bool adjusted);

/* The error number of a TPM 2.0 response code (format-one codes carry it in their low bits). */
static inline u32 tpm2_rc_value(u32 rc) { return (rc & 0x80) ? (rc & 0xff) : rc; }
} // namespace tpm
