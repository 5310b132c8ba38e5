/*
 * Instruction sites rewritten once the boot processor's features are known.
 *
 * A site is an old instruction sequence in the text, padded with single-byte
 * NOPs up to the length of its longest replacement; a record in
 * ".altinstructions" names the site, the replacement (kept apart in
 * ".altinstr_replacement") and the capability bit that selects it.
 * apply_alternatives() copies the replacement over the site when the bit is
 * set and otherwise only turns the padding into long NOPs.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

/* One patch site: 13 packed bytes, offsets relative to their own field. */
struct alt_instr {
	s32 instr_offset;   /* old instruction */
	s32 repl_offset;    /* replacement bytes */
	u16 cpuid;          /* capability bit (word * 32 + bit) */
	u8 instrlen;        /* old instruction including padding */
	u8 replacementlen;  /* may be 0: the whole site becomes NOPs */
	u8 padlen;          /* trailing 0x90 bytes of the old instruction */
} __packed;
static_assert(sizeof(struct alt_instr) == 13, "alt_instr is a 13-byte record");

/* Longest site or replacement a patch buffer takes. */
#define MAX_PATCH_LEN 254

/* NOP tables: index n holds an n-byte NOP (1..8); index 9 is a single 5-byte NOP. */
#define ASM_NOP_MAX 8
#define NOP_ATOMIC5 (ASM_NOP_MAX + 1)

/* The capability bit that every processor has (word 3, bit 21). */
#define ALT_FEATURE_ALWAYS (3 * 32 + 21)
/* "Uniprocessor kernel on an SMP-capable machine" (word 3, bit 9). */
#define ALT_FEATURE_UP (3 * 32 + 9)
/* Capability numbers of the 20 words. */
#define ALT_NCAPINTS_BITS (20 * 32)

struct module;
struct paravirt_patch_site;

#ifdef __cplusplus
extern "C" {
#endif
extern int alternatives_patched;
extern int debug_alternative;
extern int noreplace_smp;
extern bool uniproc_patched;
extern const unsigned char *const *ideal_nops;
extern const unsigned char *const p6_nops[NOP_ATOMIC5 + 1];
extern const unsigned char *const k8_nops[NOP_ATOMIC5 + 1];

/* The image's tables (linker script). */
extern struct alt_instr __alt_instructions[], __alt_instructions_end[];
extern struct paravirt_patch_site __parainstructions[], __parainstructions_end[];
extern s32 __smp_locks[], __smp_locks_end[];

void arch_init_ideal_nops(void);
void add_nops(void *insns, unsigned int len);
void apply_alternatives(struct alt_instr *start, struct alt_instr *end);
void apply_paravirt(struct paravirt_patch_site *start, struct paravirt_patch_site *end);
void alternative_instructions(void);

void alternatives_smp_module_add(struct module *mod, char *name, void *locks, void *locks_end,
				 void *text, void *text_end);
void alternatives_smp_module_del(struct module *mod);
void alternatives_enable_smp(void);
int alternatives_text_reserved(void *start, void *end);
#ifdef __cplusplus
}
#endif

/*
 * A `lock` prefix whose address goes to the lock-prefix list, so that a
 * uniprocessor boot can turn it into a harmless DS prefix.
 */
#define LOCK_PREFIX_HERE                                                             \
	".pushsection .smp_locks,\"a\"\n"                                           \
	".balign 4\n"                                                                \
	".long 671f - .\n"                                                           \
	".popsection\n"                                                              \
	"671:"
#define LOCK_PREFIX LOCK_PREFIX_HERE "\n\tlock; "

/*
 * Site emitters for inline assembly. The old sequence is padded with 0x90 up
 * to the replacement's length (GNU as evaluates a true comparison to -1,
 * hence the negation); the record and the replacement go to their sections.
 */
#define ALT_OLDINSTR(oldinstr, num)                                                  \
	"661:\n\t" oldinstr "\n662:\n"                                               \
	".skip -(((" ALT_RLEN(num) ")-(" ALT_OLEN ")) > 0) * "                        \
	"((" ALT_RLEN(num) ")-(" ALT_OLEN ")),0x90\n"                                 \
	"663:\n"

#define ALT_OLDINSTR_2(oldinstr, num1, num2)                                         \
	"661:\n\t" oldinstr "\n662:\n"                                               \
	".skip -((" ALT_MAX_RLEN(num1, num2) " - (" ALT_OLEN ")) > 0) * "             \
	"(" ALT_MAX_RLEN(num1, num2) " - (" ALT_OLEN ")), 0x90\n"                     \
	"663:\n"

#define ALT_OLEN "662b-661b"
#define ALT_PADLEN "663b-662b"
#define ALT_RLEN(num) "665" #num "f-664" #num "f"
/* max(a, b) without branches: a ^ ((a ^ b) & -(a < b)), as GNU as computes it. */
#define ALT_MAX_RLEN(n1, n2)                                                         \
	"(" ALT_RLEN(n1) " ^ ((" ALT_RLEN(n1) " ^ " ALT_RLEN(n2) ") & "                \
	"-(-((" ALT_RLEN(n1) ") < (" ALT_RLEN(n2) ")))))"

#define ALT_ENTRY(feature, num)                                                      \
	" .long 661b - .\n"                                                          \
	" .long 664" #num "f - .\n"                                                    \
	" .word " __stringify(feature) "\n"                                          \
	" .byte 663b-661b\n"                                                         \
	" .byte " ALT_RLEN(num) "\n"                                                 \
	" .byte " ALT_PADLEN "\n"

#define ALT_REPLACEMENT(newinstr, num)                                               \
	"664" #num ":\n\t" newinstr "\n665" #num ":\n"

/* oldinstr, or newinstr when the boot processor has feature. */
#define ALTERNATIVE(oldinstr, newinstr, feature)                                     \
	ALT_OLDINSTR(oldinstr, 1)                                                    \
	".pushsection .altinstructions,\"a\"\n"                                      \
	ALT_ENTRY(feature, 1)                                                        \
	".popsection\n"                                                              \
	".pushsection .altinstr_replacement, \"ax\"\n"                               \
	ALT_REPLACEMENT(newinstr, 1)                                                 \
	".popsection\n"

/* Two choices: the later record wins when both features are present. */
#define ALTERNATIVE_2(oldinstr, newinstr1, feature1, newinstr2, feature2)            \
	ALT_OLDINSTR_2(oldinstr, 1, 2)                                               \
	".pushsection .altinstructions,\"a\"\n"                                      \
	ALT_ENTRY(feature1, 1)                                                       \
	ALT_ENTRY(feature2, 2)                                                       \
	".popsection\n"                                                              \
	".pushsection .altinstr_replacement, \"ax\"\n"                               \
	ALT_REPLACEMENT(newinstr1, 1)                                                \
	ALT_REPLACEMENT(newinstr2, 2)                                                \
	".popsection\n"

/* Single-instruction forms; "memory" keeps the compiler from caching across them. */
#define alternative(oldinstr, newinstr, feature)                                     \
	asm volatile(ALTERNATIVE(oldinstr, newinstr, feature) : : : "memory")

#define alternative_2(oldinstr, newinstr1, feature1, newinstr2, feature2)             \
	asm volatile(ALTERNATIVE_2(oldinstr, newinstr1, feature1, newinstr2, feature2) ::: "memory")

#define alternative_input(oldinstr, newinstr, feature, input...)                    \
	asm volatile(ALTERNATIVE(oldinstr, newinstr, feature) : : "i"(0), ##input)

#define alternative_io(oldinstr, newinstr, feature, output, input...)               \
	asm volatile(ALTERNATIVE(oldinstr, newinstr, feature) : output : "i"(0), ##input)

/* A call to oldfunc, or to newfunc when the feature is present (the CALL is fixed up). */
#define alternative_call(oldfunc, newfunc, feature, output, input...)               \
	asm volatile(ALTERNATIVE("call %P[old]", "call %P[new]", feature)            \
		     : output : [old] "i"(oldfunc), [new] "i"(newfunc), ##input)

/*
 * The feature test site: a 5-byte jump to an out-of-line test of the
 * capability bit, which gives the right answer before patching. Patching
 * first turns the jump into a direct jump to "no" (the always-set bit) and
 * then, on a processor with the feature, into NOPs falling through to "yes".
 * caps is the capability array of boot_cpu_data: a link-time constant,
 * its byte addressed relative to the instruction (never through a register
 * the compiler would have to load at every site).
 */
template <u16 bit>
static __always_inline bool alt_feature_test(const void *caps)
{
	asm goto("1: jmp 6f\n"
		 "2:\n"
		 ".skip -(((5f-4f) - (2b-1b)) > 0) * ((5f-4f) - (2b-1b)),0x90\n"
		 "3:\n"
		 ".pushsection .altinstructions,\"a\"\n"
		 " .long 1b - .\n"
		 " .long 4f - .\n"
		 " .word %c[always]\n"
		 " .byte 3b - 1b\n"
		 " .byte 5f - 4f\n"
		 " .byte 3b - 2b\n"
		 " .long 1b - .\n"
		 " .long 0\n"
		 " .word %c[feature]\n"
		 " .byte 3b - 1b\n"
		 " .byte 0\n"
		 " .byte 0\n"
		 ".popsection\n"
		 ".pushsection .altinstr_replacement,\"ax\"\n"
		 "4: jmp %l[t_no]\n"
		 "5:\n"
		 ".popsection\n"
		 ".pushsection .altinstr_aux,\"ax\"\n"
		 "6:\n"
		 " testb %[bitmask], %c[cap_byte](%%rip)\n"
		 " jnz %l[t_yes]\n"
		 " jmp %l[t_no]\n"
		 ".popsection\n"
		 :
		 : [feature] "i"(bit), [always] "i"(ALT_FEATURE_ALWAYS),
		   [bitmask] "i"((u8)(1u << (bit & 7))),
		   [cap_byte] "i"((const char *)caps + (bit >> 3))
		 :
		 : t_yes, t_no);
t_yes:
	return true;
t_no:
	return false;
}
