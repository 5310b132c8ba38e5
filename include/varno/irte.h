/*
 * One entry of an Intel remapping unit's interrupt remapping table, in its
 * remapped and its posted format, and the source-validation values it holds.
 */
#pragma once
#include <varno/types.h>

/* One entry of a unit's interrupt remapping table: remapped or posted format. */
struct irte {
	union {
		struct {
			u64 present : 1, fpd : 1, dst_mode : 1, redir_hint : 1, trigger_mode : 1, dlvry_mode : 3,
			    avail : 4, __res1 : 3, pst : 1, vector : 8, __res2 : 8, dest_id : 32;
		};
		struct {
			u64 p_present : 1, p_fpd : 1, __p_res1 : 6, p_avail : 4, __p_res2 : 2, p_urgent : 1,
			    p_pst : 1, p_vector : 8, __p_res3 : 14, pda_l : 26;
		};
		u64 low;
	};
	union {
		struct {
			u64 sid : 16, sq : 2, svt : 2, __res3 : 44;
		};
		struct {
			u64 p_sid : 16, p_sq : 2, p_svt : 2, __p_res4 : 12, pda_h : 32;
		};
		u64 high;
	};
};
static_assert(sizeof(struct irte) == 16);

/* Source validation of an entry. */
enum { SVT_NO_VERIFY = 0, SVT_VERIFY_SID_SQ = 1, SVT_VERIFY_BUS = 2 };
enum { SQ_ALL_16 = 0, SQ_13_IGNORE_1 = 1, SQ_13_IGNORE_2 = 2, SQ_13_IGNORE_3 = 3 };
