// SPDX-License-Identifier: MIT
// Reads what a shared library exports and needs, from its own ELF file: the defined global
// symbols of .dynsym and the DT_NEEDED entries of .dynamic.
#ifndef VORNEL_TESTS_ELF_READER_H
#define VORNEL_TESTS_ELF_READER_H

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

// Loads the whole library file into memory and walks its section headers, so the library itself is
// never loaded or run. Symbol and dynamic sections each name their string table through sh_link,
// and names are looked up there. ok turns true only after the full walk, so an early return leaves
// it false, possibly with some names already collected.
struct ElfExports {
  bool ok = false;
  std::set<std::string> defined;  // defined global or weak symbols of the dynamic symbol table
  std::vector<std::string> needed;
};

inline ElfExports read_elf_exports(const std::string& path) {
  ElfExports result;
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size test comes first, so the magic and class bytes are read only when a full header is
  // there.
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
      file[EI_CLASS] != ELFCLASS64)
    return result;
  auto at = [&](size_t offset, size_t size) { return offset + size <= file.size() ? file.data() + offset : nullptr; };
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i) {
    const char* p = at(eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof(Elf64_Shdr));
    if (p == nullptr) return result;
    // Copied rather than cast, since a file offset need not be aligned for the struct.
    std::memcpy(&sections[i], p, sizeof(Elf64_Shdr));
  }
  auto string_at = [&](const Elf64_Shdr& strtab, size_t index) {
    const char* p = at(strtab.sh_offset + index, 1);
    // Bounded by the end of the file, so a name with no terminator is cut there.
    return p ? std::string(p, strnlen(p, file.size() - strtab.sh_offset - index)) : std::string();
  };
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strtab = sections[s.sh_link];
    if (s.sh_type == SHT_DYNSYM) {
      // A partial last entry is skipped: at 24 bytes each, an sh_size of 60 gives offsets 0 and
      // 24.
      for (size_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        const char* p = at(s.sh_offset + off, sizeof sym);
        if (p == nullptr) return result;
        std::memcpy(&sym, p, sizeof sym);
        const int bind = ELF64_ST_BIND(sym.st_info);
        if (sym.st_shndx != SHN_UNDEF && sym.st_name != 0 && (bind == STB_GLOBAL || bind == STB_WEAK))
          result.defined.insert(string_at(strtab, sym.st_name));
      }
    } else if (s.sh_type == SHT_DYNAMIC) {
      for (size_t off = 0; off + sizeof(Elf64_Dyn) <= s.sh_size; off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn dyn;
        const char* p = at(s.sh_offset + off, sizeof dyn);
        if (p == nullptr) return result;
        std::memcpy(&dyn, p, sizeof dyn);
        // d_val is an offset into the string table; file order is kept.
        if (dyn.d_tag == DT_NEEDED) result.needed.push_back(string_at(strtab, dyn.d_un.d_val));
      }
    }
  }
  result.ok = true;
  return result;
}

#endif
