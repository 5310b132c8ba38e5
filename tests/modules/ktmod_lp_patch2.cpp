/* The second patch of lp_target_answer, stacked on ktmod_lp_patch's. */
#define KTMOD_LP_ANSWER 3
#include "ktmod_lp_patch.cpp"
