/*
 * Builds small ELF files in memory and checks how the program file check judges them. make_elf
 * turns an ElfSpec into bytes, and the first test hands these straight to program_file_problem
 * together with the bytes of a running program and a callback that says whether an interpreter
 * exists. The second test goes through check_program_file, which takes a path, finds the running
 * program and the interpreter below the temporary root, and throws instead of returning the
 * problem.
 */
#include "maintenance/program_file_check.hpp"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fake_proc.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

// A synthetic ELF file: header, program headers right after it, then the segments' bytes.
struct ElfSpec {
  // The defaults describe a sound 32-bit little-endian ARM program, so a test case names only the
  // field it spoils.
  unsigned char elf_class = ELFCLASS32;
  unsigned char data = ELFDATA2LSB;
  std::uint16_t machine = EM_ARM;
  std::uint16_t type = ET_DYN;
  std::string interpreter = "/lib/ld-linux-armhf.so.3";  // empty: no PT_INTERP
  std::uint64_t load_size = 64;
  std::uint64_t load_offset_extra = 0;  // moves the load segment's end past the file
  std::size_t cut_to = 0;               // 0: the whole file
};

// Writes the lowest width bytes of value at offset at, which must already lie inside out. For
// value 40 and width 2, big gives the shifts 8 and 0 and so the bytes 00 28; otherwise the order
// is 28 00.
void put(std::string& out, std::size_t at, std::uint64_t value, std::size_t width, bool big) {
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t shift = 8 * (big ? width - 1 - i : i);
    out[at + i] = static_cast<char>((value >> shift) & 0xFF);
  }
}

std::string make_elf(const ElfSpec& s) {
  const bool is64 = s.elf_class == ELFCLASS64;
  const bool big = s.data == ELFDATA2MSB;
  const std::size_t ehsize = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  const std::size_t phsize = is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  const std::size_t w = is64 ? 8 : 4;
  const std::size_t phnum = s.interpreter.empty() ? 1 : 2;
  // With the default spec this is 52 + 2 * 32 = 116, the first byte after the headers.
  const std::size_t data_at = ehsize + phnum * phsize;
  std::string out(data_at, '\0');
  std::memcpy(out.data(), ELFMAG, SELFMAG);
  out[EI_CLASS] = static_cast<char>(s.elf_class);
  out[EI_DATA] = static_cast<char>(s.data);
  out[EI_VERSION] = EV_CURRENT;
  put(out, 16, s.type, 2, big);
  put(out, 18, s.machine, 2, big);
  put(out, is64 ? 32 : 28, ehsize, w, big);                   // e_phoff
  put(out, is64 ? 54 : 42, phsize, 2, big);                   // e_phentsize
  put(out, is64 ? 56 : 44, phnum, 2, big);                    // e_phnum
  std::size_t ph = ehsize;
  // Runs along with the bytes appended to out, so each program header names the place where its
  // segment really starts.
  std::uint64_t offset = data_at;
  if (!s.interpreter.empty()) {
    put(out, ph, PT_INTERP, 4, big);
    // The two classes order the program header differently: p_offset is at 4 in the 32-bit form
    // but at 8 in the 64-bit form, where p_flags comes directly after p_type. The file size
    // likewise moves from 16 to 32.
    put(out, ph + (is64 ? 8 : 4), offset, w, big);
    // The size includes the terminating zero byte, which is appended below as well.
    put(out, ph + (is64 ? 32 : 16), s.interpreter.size() + 1, w, big);
    out += s.interpreter;
    out += '\0';
    offset += s.interpreter.size() + 1;
    ph += phsize;
  }
  put(out, ph, PT_LOAD, 4, big);
  put(out, ph + (is64 ? 8 : 4), offset + s.load_offset_extra, w, big);
  put(out, ph + (is64 ? 32 : 16), s.load_size, w, big);
  out += std::string(s.load_size, 'x');
  // Cutting comes last, so the headers still describe the uncut file.
  if (s.cut_to != 0) {
    out.resize(s.cut_to);
  }
  return out;
}

TEST(ProgramFileCheck, SoundOnlyForTheRunningBoardAndWhole) {
  // The running program is given as its first 64 bytes only, enough for the header of either
  // class. The check must therefore not need its program headers or segments.
  const std::string running = make_elf({}).substr(0, sizeof(Elf64_Ehdr));
  const auto interpreter_exists = [](const std::string& path) { return path == "/lib/ld-linux-armhf.so.3"; };
  struct Case {
    const char* name;
    ElfSpec spec;
    std::optional<std::string> problem;
  };
  // The default file is 205 bytes long: 116 for the headers, 25 for the interpreter with its zero
  // byte, 64 for the load segment. Cut to 200, or with the offset moved by 1, the load segment
  // ends one or more bytes too late; it is segment 1 because the interpreter is segment 0. Cut to
  // 60, the file ends inside the header table, which needs 116.
  const std::vector<Case> cases = {
      {"sound", {}, std::nullopt},
      {"static, no interpreter", {.interpreter = ""}, std::nullopt},
      {"executable type", {.type = ET_EXEC}, std::nullopt},
      {"another machine", {.machine = EM_AARCH64}, "andere Maschine (e_machine 183 statt 40)"},
      {"another class", {.elf_class = ELFCLASS64}, "andere ELF-Klasse als das laufende Programm"},
      {"another byte order", {.data = ELFDATA2MSB}, "andere Byte-Reihenfolge als das laufende Programm"},
      {"an object file", {.type = ET_REL}, "kein ausfuehrbares Programm (e_type 1)"},
      {"truncated segment", {.cut_to = 200}, "Segment 1 ausserhalb der Datei"},
      {"segment past the end", {.load_offset_extra = 1}, "Segment 1 ausserhalb der Datei"},
      {"cut inside the program headers", {.cut_to = 60}, "Programmkoepfe ausserhalb der Datei"},
      {"missing interpreter", {.interpreter = "/lib/ld-musl-armhf.so.1"}, "Interpreter fehlt: /lib/ld-musl-armhf.so.1"},
      {"relative interpreter", {.interpreter = "ld.so"}, "Interpreterangabe ungueltig"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(program_file_problem(make_elf(c.spec), running, interpreter_exists), c.problem) << c.name;
  }
  EXPECT_EQ(program_file_problem("#!/bin/sh\necho hallo\n", running, interpreter_exists), "keine ELF-Datei");
  // 20 bytes hold the magic and the first fields but not the whole 52-byte header.
  EXPECT_EQ(program_file_problem(make_elf({}).substr(0, 20), running, interpreter_exists), "ELF-Kopf unvollstaendig");
  EXPECT_EQ(program_file_problem(make_elf({}), "", interpreter_exists), "laufendes Programm nicht lesbar");

  // A 64-bit big-endian pair checks out as well: the fields are read in the file's own order.
  const ElfSpec big64{.elf_class = ELFCLASS64, .data = ELFDATA2MSB, .machine = EM_PPC64, .interpreter = "/lib/ld64.so.2"};
  // The callback accepts any path, so only the reading of the 64-bit fields decides.
  EXPECT_EQ(program_file_problem(make_elf(big64), make_elf(big64), [](const std::string&) { return true; }), std::nullopt);
}

TEST(ProgramFileCheck, ComparesWithTheRunningProgramBelowTheRoot) {
  testing::TempRoot root;
  testing::make_self(root, 4242);
  // Stands in for the running program, which the check compares with; a plain file is enough.
  root.write("/proc/4242/exe", make_elf({}));
  root.write("/home/pi/candidate", make_elf({}));
  EXPECT_THROW(check_program_file(root.path("/home/pi/candidate")), std::runtime_error);  // no interpreter yet
  // An empty file will do: only the interpreter's existence counts, looked up below the root and
  // not on the machine running the test.
  root.write("/lib/ld-linux-armhf.so.3", "");
  EXPECT_NO_THROW(check_program_file(root.path("/home/pi/candidate")));
  root.write("/home/pi/candidate", make_elf({.machine = EM_X86_64}));
  try {
    check_program_file(root.path("/home/pi/candidate"));
    // Without this a check that accepts the file would pass the test silently, as the comparison
    // below runs only when something is thrown.
    ADD_FAILURE() << "a program for another machine passed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Programmdatei-Pruefung fehlgeschlagen: andere Maschine (e_machine 62 statt 40)");
  }
}

}  // namespace
}  // namespace damvex
