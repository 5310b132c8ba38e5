/*
 * Capability-word and bug-bit numbers. A feature is word*32+bit of
 * cpuinfo_x86.x86_capability; bug n is bit NCAPINTS*32+n. The quoted name is
 * what /proc/cpuinfo shows; bits marked "(no name)" are never shown.
 */
#pragma once

#define NCAPINTS 19 /* feature words */
#define NBUGINTS 1  /* bug words */


/* Word 0: CPUID 1 EDX */
#define X86_FEATURE_FPU                  ( 0*32+ 0) /* "fpu" */
#define X86_FEATURE_VME                  ( 0*32+ 1) /* "vme" */
#define X86_FEATURE_DE                   ( 0*32+ 2) /* "de" */
#define X86_FEATURE_PSE                  ( 0*32+ 3) /* "pse" */
#define X86_FEATURE_TSC                  ( 0*32+ 4) /* "tsc" */
#define X86_FEATURE_MSR                  ( 0*32+ 5) /* "msr" */
#define X86_FEATURE_PAE                  ( 0*32+ 6) /* "pae" */
#define X86_FEATURE_MCE                  ( 0*32+ 7) /* "mce" */
#define X86_FEATURE_CX8                  ( 0*32+ 8) /* "cx8" */
#define X86_FEATURE_APIC                 ( 0*32+ 9) /* "apic" */
#define X86_FEATURE_SEP                  ( 0*32+11) /* "sep" */
#define X86_FEATURE_MTRR                 ( 0*32+12) /* "mtrr" */
#define X86_FEATURE_PGE                  ( 0*32+13) /* "pge" */
#define X86_FEATURE_MCA                  ( 0*32+14) /* "mca" */
#define X86_FEATURE_CMOV                 ( 0*32+15) /* "cmov" */
#define X86_FEATURE_PAT                  ( 0*32+16) /* "pat" */
#define X86_FEATURE_PSE36                ( 0*32+17) /* "pse36" */
#define X86_FEATURE_PN                   ( 0*32+18) /* "pn" */
#define X86_FEATURE_CLFLUSH              ( 0*32+19) /* "clflush" */
#define X86_FEATURE_DTS                  ( 0*32+21) /* "dts" */
#define X86_FEATURE_ACPI                 ( 0*32+22) /* "acpi" */
#define X86_FEATURE_MMX                  ( 0*32+23) /* "mmx" */
#define X86_FEATURE_FXSR                 ( 0*32+24) /* "fxsr" */
#define X86_FEATURE_SSE                  ( 0*32+25) /* "sse" */
#define X86_FEATURE_SSE2                 ( 0*32+26) /* "sse2" */
#define X86_FEATURE_SS                   ( 0*32+27) /* "ss" */
#define X86_FEATURE_HT                   ( 0*32+28) /* "ht" */
#define X86_FEATURE_TM                   ( 0*32+29) /* "tm" */
#define X86_FEATURE_IA64                 ( 0*32+30) /* "ia64" */
#define X86_FEATURE_PBE                  ( 0*32+31) /* "pbe" */

/* Word 1: CPUID 0x80000001 EDX */
#define X86_FEATURE_SYSCALL              ( 1*32+11) /* "syscall" */
#define X86_FEATURE_MP                   ( 1*32+19) /* "mp" */
#define X86_FEATURE_NX                   ( 1*32+20) /* "nx" */
#define X86_FEATURE_MMXEXT               ( 1*32+22) /* "mmxext" */
#define X86_FEATURE_FXSR_OPT             ( 1*32+25) /* "fxsr_opt" */
#define X86_FEATURE_PDPE1GB              ( 1*32+26) /* "pdpe1gb" */
#define X86_FEATURE_RDTSCP               ( 1*32+27) /* "rdtscp" */
#define X86_FEATURE_LM                   ( 1*32+29) /* "lm" */
#define X86_FEATURE_3DNOWEXT             ( 1*32+30) /* "3dnowext" */
#define X86_FEATURE_3DNOW                ( 1*32+31) /* "3dnow" */

/* Word 2: a third vendor's extended leaf (never filled) */
#define X86_FEATURE_RECOVERY             ( 2*32+ 0) /* "recovery" */
#define X86_FEATURE_LONGRUN              ( 2*32+ 1) /* "longrun" */
#define X86_FEATURE_LRTI                 ( 2*32+ 3) /* "lrti" */

/* Word 3: kernel-defined */
#define X86_FEATURE_CXMMX                ( 3*32+ 0) /* "cxmmx" */
#define X86_FEATURE_K6_MTRR              ( 3*32+ 1) /* "k6_mtrr" */
#define X86_FEATURE_CYRIX_ARR            ( 3*32+ 2) /* "cyrix_arr" */
#define X86_FEATURE_CENTAUR_MCR          ( 3*32+ 3) /* "centaur_mcr" */
#define X86_FEATURE_K8                   ( 3*32+ 4) /* (no name) AMD family 0xF and later */
#define X86_FEATURE_CONSTANT_TSC         ( 3*32+ 8) /* "constant_tsc" */
#define X86_FEATURE_UP                   ( 3*32+ 9) /* "up" */
#define X86_FEATURE_ART                  ( 3*32+10) /* "art" */
#define X86_FEATURE_ARCH_PERFMON         ( 3*32+11) /* "arch_perfmon" */
#define X86_FEATURE_PEBS                 ( 3*32+12) /* "pebs" */
#define X86_FEATURE_BTS                  ( 3*32+13) /* "bts" */
#define X86_FEATURE_SYSCALL32            ( 3*32+14) /* (no name) SYSCALL usable from 32-bit code */
#define X86_FEATURE_SYSENTER32           ( 3*32+15) /* (no name) SYSENTER usable from 32-bit code */
#define X86_FEATURE_REP_GOOD             ( 3*32+16) /* "rep_good" */
#define X86_FEATURE_MFENCE_RDTSC         ( 3*32+17) /* (no name) MFENCE orders RDTSC */
#define X86_FEATURE_LFENCE_RDTSC         ( 3*32+18) /* (no name) LFENCE orders RDTSC */
#define X86_FEATURE_ACC_POWER            ( 3*32+19) /* "acc_power" */
#define X86_FEATURE_NOPL                 ( 3*32+20) /* "nopl" */
#define X86_FEATURE_ALWAYS               ( 3*32+21) /* (no name) always set: code patched on it is always taken */
#define X86_FEATURE_XTOPOLOGY            ( 3*32+22) /* "xtopology" */
#define X86_FEATURE_TSC_RELIABLE         ( 3*32+23) /* "tsc_reliable" */
#define X86_FEATURE_NONSTOP_TSC          ( 3*32+24) /* "nonstop_tsc" */
#define X86_FEATURE_EXTD_APICID          ( 3*32+26) /* "extd_apicid" */
#define X86_FEATURE_AMD_DCM              ( 3*32+27) /* "amd_dcm" */
#define X86_FEATURE_APERFMPERF           ( 3*32+28) /* "aperfmperf" */
#define X86_FEATURE_EAGERFPU             ( 3*32+29) /* "eagerfpu" */
#define X86_FEATURE_NONSTOP_TSC_S3       ( 3*32+30) /* "nonstop_tsc_s3" */

/* Word 4: CPUID 1 ECX */
#define X86_FEATURE_PNI                  ( 4*32+ 0) /* "pni" */
#define X86_FEATURE_PCLMULQDQ            ( 4*32+ 1) /* "pclmulqdq" */
#define X86_FEATURE_DTES64               ( 4*32+ 2) /* "dtes64" */
#define X86_FEATURE_MONITOR              ( 4*32+ 3) /* "monitor" */
#define X86_FEATURE_DS_CPL               ( 4*32+ 4) /* "ds_cpl" */
#define X86_FEATURE_VMX                  ( 4*32+ 5) /* "vmx" */
#define X86_FEATURE_SMX                  ( 4*32+ 6) /* "smx" */
#define X86_FEATURE_EST                  ( 4*32+ 7) /* "est" */
#define X86_FEATURE_TM2                  ( 4*32+ 8) /* "tm2" */
#define X86_FEATURE_SSSE3                ( 4*32+ 9) /* "ssse3" */
#define X86_FEATURE_CID                  ( 4*32+10) /* "cid" */
#define X86_FEATURE_SDBG                 ( 4*32+11) /* "sdbg" */
#define X86_FEATURE_FMA                  ( 4*32+12) /* "fma" */
#define X86_FEATURE_CX16                 ( 4*32+13) /* "cx16" */
#define X86_FEATURE_XTPR                 ( 4*32+14) /* "xtpr" */
#define X86_FEATURE_PDCM                 ( 4*32+15) /* "pdcm" */
#define X86_FEATURE_PCID                 ( 4*32+17) /* "pcid" */
#define X86_FEATURE_DCA                  ( 4*32+18) /* "dca" */
#define X86_FEATURE_SSE4_1               ( 4*32+19) /* "sse4_1" */
#define X86_FEATURE_SSE4_2               ( 4*32+20) /* "sse4_2" */
#define X86_FEATURE_X2APIC               ( 4*32+21) /* "x2apic" */
#define X86_FEATURE_MOVBE                ( 4*32+22) /* "movbe" */
#define X86_FEATURE_POPCNT               ( 4*32+23) /* "popcnt" */
#define X86_FEATURE_TSC_DEADLINE_TIMER   ( 4*32+24) /* "tsc_deadline_timer" */
#define X86_FEATURE_AES                  ( 4*32+25) /* "aes" */
#define X86_FEATURE_XSAVE                ( 4*32+26) /* "xsave" */
#define X86_FEATURE_OSXSAVE              ( 4*32+27) /* (no name) CPUID 1 ECX: XSAVE enabled by the OS */
#define X86_FEATURE_AVX                  ( 4*32+28) /* "avx" */
#define X86_FEATURE_F16C                 ( 4*32+29) /* "f16c" */
#define X86_FEATURE_RDRAND               ( 4*32+30) /* "rdrand" */
#define X86_FEATURE_HYPERVISOR           ( 4*32+31) /* "hypervisor" */

/* Word 5: Centaur CPUID 0xC0000001 EDX */
#define X86_FEATURE_RNG                  ( 5*32+ 2) /* "rng" */
#define X86_FEATURE_RNG_EN               ( 5*32+ 3) /* "rng_en" */
#define X86_FEATURE_ACE                  ( 5*32+ 6) /* "ace" */
#define X86_FEATURE_ACE_EN               ( 5*32+ 7) /* "ace_en" */
#define X86_FEATURE_ACE2                 ( 5*32+ 8) /* "ace2" */
#define X86_FEATURE_ACE2_EN              ( 5*32+ 9) /* "ace2_en" */
#define X86_FEATURE_PHE                  ( 5*32+10) /* "phe" */
#define X86_FEATURE_PHE_EN               ( 5*32+11) /* "phe_en" */
#define X86_FEATURE_PMM                  ( 5*32+12) /* "pmm" */
#define X86_FEATURE_PMM_EN               ( 5*32+13) /* "pmm_en" */

/* Word 6: CPUID 0x80000001 ECX */
#define X86_FEATURE_LAHF_LM              ( 6*32+ 0) /* "lahf_lm" */
#define X86_FEATURE_CMP_LEGACY           ( 6*32+ 1) /* "cmp_legacy" */
#define X86_FEATURE_SVM                  ( 6*32+ 2) /* "svm" */
#define X86_FEATURE_EXTAPIC              ( 6*32+ 3) /* "extapic" */
#define X86_FEATURE_CR8_LEGACY           ( 6*32+ 4) /* "cr8_legacy" */
#define X86_FEATURE_ABM                  ( 6*32+ 5) /* "abm" */
#define X86_FEATURE_SSE4A                ( 6*32+ 6) /* "sse4a" */
#define X86_FEATURE_MISALIGNSSE          ( 6*32+ 7) /* "misalignsse" */
#define X86_FEATURE_3DNOWPREFETCH        ( 6*32+ 8) /* "3dnowprefetch" */
#define X86_FEATURE_OSVW                 ( 6*32+ 9) /* "osvw" */
#define X86_FEATURE_IBS                  ( 6*32+10) /* "ibs" */
#define X86_FEATURE_XOP                  ( 6*32+11) /* "xop" */
#define X86_FEATURE_SKINIT               ( 6*32+12) /* "skinit" */
#define X86_FEATURE_WDT                  ( 6*32+13) /* "wdt" */
#define X86_FEATURE_LWP                  ( 6*32+15) /* "lwp" */
#define X86_FEATURE_FMA4                 ( 6*32+16) /* "fma4" */
#define X86_FEATURE_TCE                  ( 6*32+17) /* "tce" */
#define X86_FEATURE_NODEID_MSR           ( 6*32+19) /* "nodeid_msr" */
#define X86_FEATURE_TBM                  ( 6*32+21) /* "tbm" */
#define X86_FEATURE_TOPOEXT              ( 6*32+22) /* "topoext" */
#define X86_FEATURE_PERFCTR_CORE         ( 6*32+23) /* "perfctr_core" */
#define X86_FEATURE_PERFCTR_NB           ( 6*32+24) /* "perfctr_nb" */
#define X86_FEATURE_BPEXT                ( 6*32+26) /* "bpext" */
#define X86_FEATURE_PTSC                 ( 6*32+27) /* "ptsc" */
#define X86_FEATURE_PERFCTR_L2           ( 6*32+28) /* "perfctr_l2" */
#define X86_FEATURE_MWAITX               ( 6*32+29) /* "mwaitx" */

/* Word 7: kernel-defined auxiliary */
#define X86_FEATURE_CPB                  ( 7*32+ 2) /* "cpb" */
#define X86_FEATURE_EPB                  ( 7*32+ 3) /* "epb" */
#define X86_FEATURE_INVPCID_SINGLE       ( 7*32+ 4) /* "invpcid_single" */
#define X86_FEATURE_HW_PSTATE            ( 7*32+ 8) /* "hw_pstate" */
#define X86_FEATURE_PROC_FEEDBACK        ( 7*32+ 9) /* "proc_feedback" */
#define X86_FEATURE_RETPOLINE            ( 7*32+12) /* (no name) generic retpoline in use */
#define X86_FEATURE_RETPOLINE_AMD        ( 7*32+13) /* (no name) LFENCE-based indirect branches in use */
#define X86_FEATURE_RSB_CTXSW            ( 7*32+19) /* (no name) fill the return stack buffer on context switch */
#define X86_FEATURE_USE_IBPB             ( 7*32+21) /* (no name) use the indirect branch prediction barrier */
#define X86_FEATURE_KAISER               ( 7*32+31) /* "kaiser" */

/* Word 8: kernel-defined virtualisation */
#define X86_FEATURE_TPR_SHADOW           ( 8*32+ 0) /* "tpr_shadow" */
#define X86_FEATURE_VNMI                 ( 8*32+ 1) /* "vnmi" */
#define X86_FEATURE_FLEXPRIORITY         ( 8*32+ 2) /* "flexpriority" */
#define X86_FEATURE_EPT                  ( 8*32+ 3) /* "ept" */
#define X86_FEATURE_VPID                 ( 8*32+ 4) /* "vpid" */
#define X86_FEATURE_VMMCALL              ( 8*32+15) /* "vmmcall" */
#define X86_FEATURE_XENPV                ( 8*32+16) /* (no name) paravirtualised Xen guest */

/* Word 9: CPUID 7.0 EBX */
#define X86_FEATURE_FSGSBASE             ( 9*32+ 0) /* "fsgsbase" */
#define X86_FEATURE_TSC_ADJUST           ( 9*32+ 1) /* "tsc_adjust" */
#define X86_FEATURE_BMI1                 ( 9*32+ 3) /* "bmi1" */
#define X86_FEATURE_HLE                  ( 9*32+ 4) /* "hle" */
#define X86_FEATURE_AVX2                 ( 9*32+ 5) /* "avx2" */
#define X86_FEATURE_SMEP                 ( 9*32+ 7) /* "smep" */
#define X86_FEATURE_BMI2                 ( 9*32+ 8) /* "bmi2" */
#define X86_FEATURE_ERMS                 ( 9*32+ 9) /* "erms" */
#define X86_FEATURE_INVPCID              ( 9*32+10) /* "invpcid" */
#define X86_FEATURE_RTM                  ( 9*32+11) /* "rtm" */
#define X86_FEATURE_CQM                  ( 9*32+12) /* "cqm" */
#define X86_FEATURE_MPX                  ( 9*32+14) /* "mpx" */
#define X86_FEATURE_AVX512F              ( 9*32+16) /* "avx512f" */
#define X86_FEATURE_AVX512DQ             ( 9*32+17) /* "avx512dq" */
#define X86_FEATURE_RDSEED               ( 9*32+18) /* "rdseed" */
#define X86_FEATURE_ADX                  ( 9*32+19) /* "adx" */
#define X86_FEATURE_SMAP                 ( 9*32+20) /* "smap" */
#define X86_FEATURE_CLFLUSHOPT           ( 9*32+23) /* "clflushopt" */
#define X86_FEATURE_CLWB                 ( 9*32+24) /* "clwb" */
#define X86_FEATURE_INTEL_PT             ( 9*32+25) /* "intel_pt" */
#define X86_FEATURE_AVX512PF             ( 9*32+26) /* "avx512pf" */
#define X86_FEATURE_AVX512ER             ( 9*32+27) /* "avx512er" */
#define X86_FEATURE_AVX512CD             ( 9*32+28) /* "avx512cd" */
#define X86_FEATURE_SHA_NI               ( 9*32+29) /* "sha_ni" */
#define X86_FEATURE_AVX512BW             ( 9*32+30) /* "avx512bw" */
#define X86_FEATURE_AVX512VL             ( 9*32+31) /* "avx512vl" */

/* Word 10: CPUID 0xD.1 EAX */
#define X86_FEATURE_XSAVEOPT             (10*32+ 0) /* "xsaveopt" */
#define X86_FEATURE_XSAVEC               (10*32+ 1) /* "xsavec" */
#define X86_FEATURE_XGETBV1              (10*32+ 2) /* "xgetbv1" */
#define X86_FEATURE_XSAVES               (10*32+ 3) /* "xsaves" */

/* Word 11: CPUID 0xF.0 EDX */
#define X86_FEATURE_CQM_LLC              (11*32+ 1) /* "cqm_llc" */

/* Word 12: CPUID 0xF.1 EDX */
#define X86_FEATURE_CQM_OCCUP_LLC        (12*32+ 0) /* "cqm_occup_llc" */
#define X86_FEATURE_CQM_MBM_TOTAL        (12*32+ 1) /* "cqm_mbm_total" */
#define X86_FEATURE_CQM_MBM_LOCAL        (12*32+ 2) /* "cqm_mbm_local" */

/* Word 13: CPUID 0x80000008 EBX */
#define X86_FEATURE_CLZERO               (13*32+ 0) /* "clzero" */
#define X86_FEATURE_IRPERF               (13*32+ 1) /* "irperf" */
#define X86_FEATURE_IBPB                 (13*32+12) /* "ibpb" */
#define X86_FEATURE_IBRS                 (13*32+14) /* "ibrs" */
#define X86_FEATURE_STIBP                (13*32+15) /* "stibp" */

/* Word 14: CPUID 6 EAX */
#define X86_FEATURE_DTHERM               (14*32+ 0) /* "dtherm" */
#define X86_FEATURE_IDA                  (14*32+ 1) /* "ida" */
#define X86_FEATURE_ARAT                 (14*32+ 2) /* "arat" */
#define X86_FEATURE_PLN                  (14*32+ 4) /* "pln" */
#define X86_FEATURE_PTS                  (14*32+ 6) /* "pts" */
#define X86_FEATURE_HWP                  (14*32+ 7) /* "hwp" */
#define X86_FEATURE_HWP_NOTIFY           (14*32+ 8) /* "hwp_notify" */
#define X86_FEATURE_HWP_ACT_WINDOW       (14*32+ 9) /* "hwp_act_window" */
#define X86_FEATURE_HWP_EPP              (14*32+10) /* "hwp_epp" */
#define X86_FEATURE_HWP_PKG_REQ          (14*32+11) /* "hwp_pkg_req" */

/* Word 15: CPUID 0x8000000A EDX */
#define X86_FEATURE_NPT                  (15*32+ 0) /* "npt" */
#define X86_FEATURE_LBRV                 (15*32+ 1) /* "lbrv" */
#define X86_FEATURE_SVM_LOCK             (15*32+ 2) /* "svm_lock" */
#define X86_FEATURE_NRIP_SAVE            (15*32+ 3) /* "nrip_save" */
#define X86_FEATURE_TSC_SCALE            (15*32+ 4) /* "tsc_scale" */
#define X86_FEATURE_VMCB_CLEAN           (15*32+ 5) /* "vmcb_clean" */
#define X86_FEATURE_FLUSHBYASID          (15*32+ 6) /* "flushbyasid" */
#define X86_FEATURE_DECODEASSISTS        (15*32+ 7) /* "decodeassists" */
#define X86_FEATURE_PAUSEFILTER          (15*32+10) /* "pausefilter" */
#define X86_FEATURE_PFTHRESHOLD          (15*32+12) /* "pfthreshold" */
#define X86_FEATURE_AVIC                 (15*32+13) /* "avic" */

/* Word 16: CPUID 7.0 ECX */
#define X86_FEATURE_PKU                  (16*32+ 3) /* "pku" */
#define X86_FEATURE_OSPKE                (16*32+ 4) /* "ospke" */

/* Word 17: CPUID 0x80000007 EBX */
#define X86_FEATURE_OVERFLOW_RECOV       (17*32+ 0) /* "overflow_recov" */
#define X86_FEATURE_SUCCOR               (17*32+ 1) /* "succor" */
#define X86_FEATURE_SMCA                 (17*32+ 3) /* "smca" */

/* Word 18: CPUID 7.0 EDX */
#define X86_FEATURE_AVX512_4VNNIW        (18*32+ 2) /* "avx512_4vnniw" */
#define X86_FEATURE_AVX512_4FMAPS        (18*32+ 3) /* "avx512_4fmaps" */
#define X86_FEATURE_SPEC_CTRL            (18*32+26) /* (no name) CPUID 7 EDX: speculation control (IBRS and IBPB) */
#define X86_FEATURE_INTEL_STIBP          (18*32+27) /* (no name) CPUID 7 EDX: single-thread indirect branch predictors */
#define X86_FEATURE_ARCH_CAPABILITIES    (18*32+29) /* "arch_capabilities" */

/* Other spellings of the bits above. */
#define X86_FEATURE_DS                   X86_FEATURE_DTS
#define X86_FEATURE_SELFSNOOP            X86_FEATURE_SS
#define X86_FEATURE_ACC                  X86_FEATURE_TM
#define X86_FEATURE_XMM                  X86_FEATURE_SSE
#define X86_FEATURE_XMM2                 X86_FEATURE_SSE2
#define X86_FEATURE_XMM3                 X86_FEATURE_PNI
#define X86_FEATURE_XMM4_1               X86_FEATURE_SSE4_1
#define X86_FEATURE_XMM4_2               X86_FEATURE_SSE4_2
#define X86_FEATURE_MWAIT                X86_FEATURE_MONITOR
#define X86_FEATURE_GBPAGES              X86_FEATURE_PDPE1GB
#define X86_FEATURE_DSCPL                X86_FEATURE_DS_CPL
#define X86_FEATURE_XSTORE               X86_FEATURE_RNG
#define X86_FEATURE_XSTORE_EN            X86_FEATURE_RNG_EN
#define X86_FEATURE_XCRYPT               X86_FEATURE_ACE
#define X86_FEATURE_XCRYPT_EN            X86_FEATURE_ACE_EN
#define X86_FEATURE_SVML                 X86_FEATURE_SVM_LOCK
#define X86_FEATURE_NRIPS                X86_FEATURE_NRIP_SAVE
#define X86_FEATURE_TSCRATEMSR           X86_FEATURE_TSC_SCALE
#define X86_FEATURE_TSC_DEADLINE         X86_FEATURE_TSC_DEADLINE_TIMER
#define X86_FEATURE_PTI                  X86_FEATURE_KAISER

/* Bug word */
#define X86_BUG(x) (NCAPINTS * 32 + (x))
#define X86_BUG_F00F                 X86_BUG( 0) /* "f00f" */
#define X86_BUG_FDIV                 X86_BUG( 1) /* "fdiv" */
#define X86_BUG_COMA                 X86_BUG( 2) /* "coma" */
#define X86_BUG_TLB_MMATCH           X86_BUG( 3) /* "tlb_mmatch" */
#define X86_BUG_APIC_C1E             X86_BUG( 4) /* "apic_c1e" */
#define X86_BUG_11AP                 X86_BUG( 5) /* "11ap" */
#define X86_BUG_FXSAVE_LEAK          X86_BUG( 6) /* "fxsave_leak" */
#define X86_BUG_CLFLUSH_MONITOR      X86_BUG( 7) /* "clflush_monitor" */
#define X86_BUG_SYSRET_SS_ATTRS      X86_BUG( 8) /* "sysret_ss_attrs" */
#define X86_BUG_NULL_SEG             X86_BUG(10) /* "null_seg" */
#define X86_BUG_SWAPGS_FENCE         X86_BUG(11) /* "swapgs_fence" */
#define X86_BUG_MONITOR              X86_BUG(12) /* "monitor" */
#define X86_BUG_AMD_E400             X86_BUG(13) /* "amd_e400" */
#define X86_BUG_CPU_MELTDOWN         X86_BUG(14) /* "cpu_meltdown" */
#define X86_BUG_SPECTRE_V1           X86_BUG(15) /* "spectre_v1" */
#define X86_BUG_SPECTRE_V2           X86_BUG(16) /* "spectre_v2" */
#define X86_BUG_AMD_TLB_MMATCH       X86_BUG_TLB_MMATCH
#define X86_BUG_AMD_APIC_C1E         X86_BUG_APIC_C1E
