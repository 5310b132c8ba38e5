/*
 * Instructions encoded by the assembler, each followed by its length as
 * the assembler counted it, for checking the decoder against an
 * independent encoder. Both the host test and the in-kernel suite use
 * them; include this header in one translation unit of a program only.
 *
 * insn_samples64/insn_samples32 hold the bytes of 64-bit and 32-bit code
 * back to back; *_len holds one length byte per instruction.
 */
#pragma once

extern "C" {
/* These are labels defined by the asm block below, not C++ objects, so C linkage is needed to keep
   the names unmangled and equal to the assembler's. The bounds are unknown to the compiler: sizeof
   cannot be used, and the size is the distance to the _end label, which marks the byte after the
   last sample. The bytes are data in a read-only section, only decoded and never run, so
   privileged instructions such as hlt and wrmsr can be among them. */
extern const unsigned char insn_samples64[], insn_samples64_end[];
/* The distance between these two labels is the number of samples. The code bytes carry no
   separators, so a reader finds sample n only by adding up the n lengths before it, and all
   lengths together must equal the size of the code array. */
extern const unsigned char insn_samples64_len[], insn_samples64_len_end[];
/* These must be decoded in 32-bit mode, as some bytes change meaning with it: inc %eax is the
   single byte 0x40, which is a REX prefix in 64-bit code. The bytes 0xc4, 0xc5 and 0x62 begin les,
   lds and bound here but also VEX and EVEX instructions, and the decoder has to tell them apart by
   the byte that follows; the list has samples of both kinds. */
extern const unsigned char insn_samples32[], insn_samples32_end[];
extern const unsigned char insn_samples32_len[], insn_samples32_len_end[];
}

/* The order matters: the start label of the length section has to come before body, because body
   appends the length bytes to that same section, and its end label has to come after. Each
   pushsection is paired with a popsection, so the assembler returns to whatever section the
   compiler was using. */
#define INSN_SAMPLE_SET(name, body)                                       \
	".pushsection .rodata." #name "_len, \"a\"\n"                     \
	".globl " #name "_len\n" #name "_len:\n"                          \
	".popsection\n"                                                   \
	".pushsection .rodata." #name ", \"a\"\n"                         \
	".globl " #name "\n" #name ":\n"                                  \
	body                                                              \
	".globl " #name "_end\n" #name "_end:\n"                          \
	".popsection\n"                                                   \
	".pushsection .rodata." #name "_len, \"a\"\n"                     \
	".globl " #name "_len_end\n" #name "_len_end:\n"                  \
	".popsection\n"

/* Each sample is assembled between local labels 990 and 991, and their difference goes into the
   length section as one byte: mov %rax,%rbx encodes as 48 89 c3 and yields 3. The first argument
   must be the set's name, or the lengths land outside its labels. Operands contain commas, hence
   the quotes in the .irp lists and the vararg parameter. With no operands on the asm statement, a
   register takes a single percent sign. The closing .code64 is essential, since the compiler's own
   code after this block would otherwise be assembled as 32-bit. */
asm(".macro INSN_SAMPLE sect:req, i:vararg\n"
    "990: \\i\n"
    "991: .pushsection .rodata.\\sect\\()_len, \"a\"\n"
    ".byte 991b - 990b\n"
    ".popsection\n"
    ".endm\n"
    INSN_SAMPLE_SET(insn_samples64,
	".irp i, "
	"\"mov %rax,%rbx\", \"mov $1,%eax\", \"movabs $0x1122334455667788,%rax\", "
	"\"mov 8(%rsp),%eax\", \"mov 0x12345678(,%rcx,8),%rdx\", \"lea 0x10(%rip),%rdi\", "
	"\"mov %fs:0x28,%rax\", \"movzbl (%rsi),%eax\", \"movsbq %al,%rcx\", \"mov %ax,(%r13)\", "
	"\"add $0x7f,%rax\", \"add $0x1000,%rcx\", \"cmpb $1,(%rdi)\", \"test $0x80,%al\", "
	"\"testl $0x1000,(%rax)\", \"testw $0x100,(%rax)\", \"imul $10,%rax,%rbx\", "
	"\"imul $1000,%rax,%rbx\", \"push %r12\", \"pop %rbp\", \"pushq $5\", \"pushq $0x1000\", "
	"\"call *%rax\", \"call *0x8(%rax)\", \"jmp *%rax\", \"ret\", \"ret $8\", \"leave\", "
	"\"enter $32,$0\", \"int3\", \"int $0x80\", \"ud2\", \"nop\", \"nopw 0x0(%rax,%rax,1)\", "
	"\"cpuid\", \"rdtsc\", \"syscall\", \"swapgs\", \"lfence\", \"mfence\", \"sfence\", "
	"\"clflush (%rax)\", \"xchg %eax,%ebx\", \"lock cmpxchg %rcx,(%rdx)\", "
	"\"lock xaddl %eax,(%rdi)\", \"cmpxchg16b (%rdi)\", \"bt $3,%eax\", \"bts %rax,(%rdi)\", "
	"\"bsr %rax,%rcx\", \"bsf %ax,%cx\", \"tzcnt %rax,%rcx\", \"lzcnt %eax,%ecx\", "
	"\"popcnt %rax,%rcx\", \"rep movsb\", \"rep stosq\", \"repne scasb\", \"shl $3,%rax\", "
	"\"sar %cl,%edx\", \"rol %eax\", \"shld $4,%rax,%rbx\", \"cmove %rax,%rbx\", "
	"\"sete %al\", \"movbe (%rdi),%eax\", \"crc32q %rax,%rbx\", \"crc32b %al,%ebx\", "
	"\"in $0x60,%al\", \"out %al,$0x80\", \"inb %dx,%al\", \"rdmsr\", \"wrmsr\", \"hlt\", "
	"\"pause\", \"cli\", \"sti\", \"pushfq\", \"popfq\", \"lgdt (%rax)\", \"lidt 8(%rax)\", "
	"\"invlpg (%rax)\", \"mov %cr3,%rax\", \"mov %rax,%cr3\", \"mov %dr7,%rax\", \"xgetbv\", "
	"\"xsave (%rdi)\", \"xrstor (%rdi)\", \"xsaveopt (%rdi)\", \"fxsave (%rdi)\", "
	"\"ldmxcsr (%rax)\", \"rdrand %eax\", \"rdseed %rax\", \"rdpid %rax\", \"wrfsbase %rax\", "
	"\"endbr64\", \"invpcid (%rax),%rbx\", \"vmxon (%rax)\", \"vmclear (%rax)\", "
	"\"fldl 8(%rsp)\", \"fstp %st(1)\", "
	"\"movaps %xmm0,%xmm1\", \"movups (%rdi),%xmm0\", \"movdqa %xmm1,%xmm2\", "
	"\"movdqu (%rsi),%xmm3\", \"movq %xmm0,%rax\", \"movd %eax,%xmm0\", \"movq %rax,%mm0\", "
	"\"pxor %xmm0,%xmm0\", \"pshufd $0x1b,%xmm0,%xmm1\", \"pshufb %xmm1,%xmm2\", "
	"\"palignr $4,%xmm1,%xmm2\", \"pclmulqdq $0x11,%xmm1,%xmm2\", \"aesenc %xmm1,%xmm2\", "
	"\"aeskeygenassist $1,%xmm1,%xmm2\", \"pcmpistri $0x18,(%rdi),%xmm0\", "
	"\"pinsrq $1,%rax,%xmm0\", \"pextrd $1,%xmm0,%eax\", \"psrldq $8,%xmm0\", "
	"\"psllq $1,%xmm1\", \"psrlw $2,%mm0\", \"cvtsi2sd %rax,%xmm0\", "
	"\"cvttsd2si %xmm0,%rax\", \"ptest %xmm1,%xmm2\", \"roundsd $1,%xmm1,%xmm2\", "
	"\"paddd %mm0,%mm1\", \"emms\", \"sha1rnds4 $1,%xmm1,%xmm2\", \"sha256rnds2 %xmm1,%xmm2\", "
	"\"cmpltps %xmm1,%xmm2\", \"shufps $0x44,%xmm1,%xmm2\", \"addsubpd %xmm1,%xmm2\", "
	"\"lddqu (%rax),%xmm1\", \"movnti %eax,(%rdi)\", \"maskmovq %mm1,%mm2\", "
	"\"vzeroupper\", \"vmovdqu (%rsi),%ymm0\", \"vpxor %ymm1,%ymm2,%ymm3\", "
	"\"vpshufb %ymm1,%ymm2,%ymm3\", \"vpbroadcastd %xmm0,%ymm1\", "
	"\"vinserti128 $1,%xmm1,%ymm2,%ymm3\", \"vperm2i128 $0x20,%ymm1,%ymm2,%ymm3\", "
	"\"vpermq $0x4e,%ymm1,%ymm2\", \"vpgatherdd %xmm2,(%rax,%xmm1,4),%xmm0\", "
	"\"vfmadd231ps %ymm2,%ymm1,%ymm0\", \"andn %rax,%rbx,%rcx\", \"bextr %rax,%rbx,%rcx\", "
	"\"blsi %rax,%rbx\", \"bzhi %rax,%rbx,%rcx\", \"pdep %rax,%rbx,%rcx\", "
	"\"pext %rax,%rbx,%rcx\", \"mulx %rax,%rbx,%rcx\", \"rorx $3,%rax,%rbx\", "
	"\"sarx %rax,%rbx,%rcx\", \"shlx %rax,%rbx,%rcx\", \"vpsrldq $4,%ymm0,%ymm1\", "
	"\"vextracti128 $1,%ymm1,%xmm2\", \"vpblendvb %ymm3,%ymm1,%ymm2,%ymm4\", "
	"\"vcvtph2ps %xmm1,%ymm2\", \"vpmaskmovd (%rax),%ymm1,%ymm2\", "
	"\"vaddps 0x40(%rax,%rbx,2),%ymm1,%ymm2\", \"vmovd %xmm0,%eax\", "
	"\"vpcmpestri $0x18,(%rdi),%xmm0\", \"vldmxcsr (%rax)\", \"kmovw %k1,%k2\", "
	"\"kandw %k1,%k2,%k3\", \"kortestw %k1,%k2\", "
	"\"vmovdqu64 (%rsi),%zmm0\", \"vpaddd %zmm1,%zmm2,%zmm3\", "
	"\"vpternlogd $0x96,%zmm1,%zmm2,%zmm3\", \"vprord $5,%zmm0,%zmm1\", "
	"\"vpermt2d %zmm1,%zmm2,%zmm3\", \"vpcompressd %zmm1,(%rax)\", "
	"\"valignd $3,%zmm1,%zmm2,%zmm3\", \"vaddps 0x40(%rax),%zmm1,%zmm2\", "
	"\"vpsravw %zmm1,%zmm2,%zmm3\", \"vmovdqu8 %zmm1,%zmm2\"\n"
	"INSN_SAMPLE insn_samples64, \\i\n"
	".endr\n")
    ".code32\n"
    INSN_SAMPLE_SET(insn_samples32,
	".irp i, "
	"\"mov %eax,%ebx\", \"mov $1,%eax\", \"mov 8(%esp),%eax\", \"mov 0x1234,%eax\", "
	"\"movw 2(%bx,%si),%ax\", \"addr16 mov (%si),%eax\", \"lds (%esi),%eax\", "
	"\"les (%esi),%eax\", \"bound %eax,(%eax)\", \"ljmp $0x10,$0x1000\", "
	"\"lcall $0x10,$0x1000\", \"push %eax\", \"pushl $0x1000\", \"inc %eax\", \"dec %ecx\", "
	"\"call *%eax\", \"call *8(%eax)\", \"ret\", \"iret\", \"pusha\", \"popa\", "
	"\"vzeroupper\", \"vmovdqu (%esi),%ymm0\", \"vpxor %ymm1,%ymm2,%ymm3\", "
	"\"andn %eax,%ebx,%ecx\", \"vpaddd %zmm1,%zmm2,%zmm3\", \"mov %ds,%ax\", "
	"\"movsbl (%eax),%ecx\", \"mov %eax,0x12345678\", \"mov 0x12345678,%al\", \"aam\", "
	"\"lgdtl (%eax)\", \"cpuid\", \"sysenter\"\n"
	"INSN_SAMPLE insn_samples32, \\i\n"
	".endr\n")
    ".code64\n"
    ".purgem INSN_SAMPLE\n");
