/*
 * The 64-bit ELF records of relocatable objects, as the module loader and
 * the module symbol tables read them.
 */
#pragma once
#include <varno/types.h>

struct Elf_Ehdr {
	unsigned char e_ident[16];
	u16 e_type;
	u16 e_machine;
	u32 e_version;
	u64 e_entry;
	u64 e_phoff;
	u64 e_shoff;
	u32 e_flags;
	u16 e_ehsize;
	u16 e_phentsize;
	u16 e_phnum;
	u16 e_shentsize;
	u16 e_shnum;
	u16 e_shstrndx;
};
static_assert(sizeof(struct Elf_Ehdr) == 64);

struct Elf_Shdr {
	u32 sh_name;
	u32 sh_type;
	u64 sh_flags;
	u64 sh_addr;
	u64 sh_offset;
	u64 sh_size;
	u32 sh_link;
	u32 sh_info;
	u64 sh_addralign;
	u64 sh_entsize;
};
static_assert(sizeof(struct Elf_Shdr) == 64);

struct Elf_Sym {
	u32 st_name;
	unsigned char st_info;
	unsigned char st_other;
	u16 st_shndx;
	u64 st_value;
	u64 st_size;
};
static_assert(sizeof(struct Elf_Sym) == 24);

struct Elf_Rela {
	u64 r_offset;
	u64 r_info;
	s64 r_addend;
};
static_assert(sizeof(struct Elf_Rela) == 24);

#define MOD_ELF_ET_REL 1
#define MOD_ELF_EM_X86_64 62

#define MOD_SHT_SYMTAB 2
#define MOD_SHT_RELA 4
#define MOD_SHT_NOBITS 8
#define MOD_SHT_REL 9

#define MOD_SHF_WRITE 0x1
#define MOD_SHF_ALLOC 0x2
#define MOD_SHF_EXECINSTR 0x4
#define MOD_SHF_RELA_LIVEPATCH 0x00100000
#define MOD_SHF_RO_AFTER_INIT 0x00200000

#define MOD_SHN_UNDEF 0
#define MOD_SHN_LORESERVE 0xff00
#define MOD_SHN_LIVEPATCH 0xff20
#define MOD_SHN_ABS 0xfff1
#define MOD_SHN_COMMON 0xfff2

#define MOD_STB_LOCAL 0
#define MOD_STB_GLOBAL 1
#define MOD_STB_WEAK 2

#define ELF_ST_BIND_OF(info) ((info) >> 4)
#define ELF_ST_TYPE_OF(info) ((info) & 0xf)
#define ELF_R_SYM_OF(i) ((i) >> 32)
#define ELF_R_TYPE_OF(i) ((i) & 0xffffffff)

#define MOD_R_X86_64_NONE 0
#define MOD_R_X86_64_64 1
#define MOD_R_X86_64_PC32 2
#define MOD_R_X86_64_32 10
#define MOD_R_X86_64_32S 11
