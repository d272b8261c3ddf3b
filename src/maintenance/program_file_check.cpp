/*
 * Judges whether a file could start on this machine by holding its ELF header against that of the
 * running program. `check_program_file` reads the whole candidate and the head of the running
 * executable, hands both to `program_file_problem` and turns a returned text into an exception.
 * `program_file_problem` works on bytes in memory and reaches the file system only through the
 * callback that looks for the interpreter. Its checks build on each other: sizes and ranges are
 * settled before the fields behind them are read.
 */
#include "maintenance/program_file_check.hpp"

#include <elf.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "foundation/logs/file_helpers.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// The ELF header's fields that the check reads, by class (the ELF format's "ELF Header" and
// "Program Header"): offsets of e_phoff, e_phentsize and e_phnum, the header's and a program
// header's size, and in a program header the offsets of p_offset and p_filesz.
struct ElfLayout {
  std::size_t header_size;
  std::size_t phoff_at;
  std::size_t phoff_width;
  std::size_t phentsize_at;
  std::size_t phnum_at;
  std::size_t phdr_size;
  std::size_t p_offset_at;
  std::size_t p_filesz_at;
  std::size_t word_width;
};
constexpr ElfLayout elf32{sizeof(Elf32_Ehdr), 28, 4, 42, 44, sizeof(Elf32_Phdr), 4, 16, 4};
constexpr ElfLayout elf64{sizeof(Elf64_Ehdr), 32, 8, 54, 56, sizeof(Elf64_Phdr), 8, 32, 8};
// e_type and e_machine lie at the same offsets in both classes.
constexpr std::size_t e_type_at = 16;
constexpr std::size_t e_machine_at = 18;

// Takes the most significant byte first, so little-endian fields are walked from their last byte
// down: the bytes 28 00 (hex) give 0x0028 = 40. There is no bounds check; the caller must have
// made sure that `at + width` lies within `bytes`.
std::uint64_t read_uint(std::string_view bytes, std::size_t at, std::size_t width, bool big_endian) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[at + (big_endian ? i : width - 1 - i)]);
    value = (value << 8) | byte;
  }
  return value;
}

// Asking for all EI_NIDENT bytes, not just the magic, lets callers index EI_CLASS and EI_DATA
// afterwards.
bool elf_magic(std::string_view bytes) {
  return bytes.size() >= EI_NIDENT && bytes.substr(0, SELFMAG) == std::string_view(ELFMAG, SELFMAG);
}

// Whether [offset, offset + size) lies inside a file of `file_size` bytes, without overflow.
bool inside(std::uint64_t offset, std::uint64_t size, std::size_t file_size) {
  // The first comparison keeps the subtraction from wrapping. With offset 90, size 20 and a file
  // of 100 bytes, 20 <= 10 fails.
  return offset <= file_size && size <= file_size - offset;
}

std::string read_head(const std::string& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string head(bytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(bytes));
  // A file that is short or cannot be opened yields a shorter or empty string, which
  // `program_file_problem` then rejects.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

}  // namespace

std::optional<std::string> program_file_problem(std::string_view candidate, std::string_view running_header,
                                                const std::function<bool(const std::string&)>& interpreter_exists) {
  // The magic test guarantees only 16 bytes, while e_machine ends at byte 20.
  if (!elf_magic(running_header) || running_header.size() < e_machine_at + 2) {
    return "laufendes Programm nicht lesbar";
  }
  if (!elf_magic(candidate)) {
    return "keine ELF-Datei";
  }
  const auto ei_class = static_cast<unsigned char>(candidate[EI_CLASS]);
  const auto ei_data = static_cast<unsigned char>(candidate[EI_DATA]);
  if (ei_class != static_cast<unsigned char>(running_header[EI_CLASS]) || (ei_class != ELFCLASS32 && ei_class != ELFCLASS64)) {
    return "andere ELF-Klasse als das laufende Programm";
  }
  if (ei_data != static_cast<unsigned char>(running_header[EI_DATA]) || (ei_data != ELFDATA2LSB && ei_data != ELFDATA2MSB)) {
    return "andere Byte-Reihenfolge als das laufende Programm";
  }
  const ElfLayout& layout = ei_class == ELFCLASS64 ? elf64 : elf32;
  const bool big = ei_data == ELFDATA2MSB;
  // Covers every fixed header field read below, whose offsets depend on the class.
  if (candidate.size() < layout.header_size) {
    return "ELF-Kopf unvollstaendig";
  }
  const std::uint64_t machine = read_uint(candidate, e_machine_at, 2, big);
  const std::uint64_t running_machine = read_uint(running_header, e_machine_at, 2, big);
  if (machine != running_machine) {
    return "andere Maschine (e_machine " + std::to_string(machine) + " statt " + std::to_string(running_machine) + ")";
  }
  const std::uint64_t type = read_uint(candidate, e_type_at, 2, big);
  // Position-independent executables carry ET_DYN, as shared libraries do, so both types pass.
  if (type != ET_EXEC && type != ET_DYN) {
    return "kein ausfuehrbares Programm (e_type " + std::to_string(type) + ")";
  }
  const std::uint64_t phoff = read_uint(candidate, layout.phoff_at, layout.phoff_width, big);
  const std::uint64_t phentsize = read_uint(candidate, layout.phentsize_at, 2, big);
  const std::uint64_t phnum = read_uint(candidate, layout.phnum_at, 2, big);
  // PN_XNUM says that the real count is stored elsewhere, so it is refused. Both factors are
  // 16-bit values, so the product cannot overflow. A 64-bit file with phoff 64, phentsize 56 and
  // phnum 9 needs at least 64 + 504 = 568 bytes.
  if (phnum == 0 || phnum == PN_XNUM || phentsize < layout.phdr_size ||
      !inside(phoff, phentsize * phnum, candidate.size())) {
    return "Programmkoepfe ausserhalb der Datei";
  }
  bool loadable = false;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    // The stride is the file's own phentsize, which may exceed the structure's size.
    const std::size_t at = static_cast<std::size_t>(phoff + i * phentsize);
    const std::uint64_t p_type = read_uint(candidate, at, 4, big);
    const std::uint64_t p_offset = read_uint(candidate, at + layout.p_offset_at, layout.word_width, big);
    const std::uint64_t p_filesz = read_uint(candidate, at + layout.p_filesz_at, layout.word_width, big);
    // Other segment types are not range-checked. For PT_INTERP this also keeps `substr` below from
    // throwing.
    if ((p_type == PT_LOAD || p_type == PT_INTERP) && !inside(p_offset, p_filesz, candidate.size())) {
      return "Segment " + std::to_string(i) + " ausserhalb der Datei";
    }
    if (p_type == PT_LOAD) {
      loadable = true;
    } else if (p_type == PT_INTERP) {
      const std::string_view field = candidate.substr(static_cast<std::size_t>(p_offset), static_cast<std::size_t>(p_filesz));
      const std::size_t end = field.find('\0');
      const std::string interpreter(field.substr(0, end));
      // The path must end with a NUL inside its segment and be absolute.
      if (end == std::string_view::npos || interpreter.empty() || interpreter.front() != '/') {
        return "Interpreterangabe ungueltig";
      }
      if (!interpreter_exists(interpreter)) {
        return "Interpreter fehlt: " + interpreter;
      }
    }
  }
  if (!loadable) {
    return "kein ladbares Segment";
  }
  return std::nullopt;
}

void check_program_file(const std::string& path) {
  const auto fail = [](const std::string& detail) {
    throw std::runtime_error("Programmdatei-Pruefung fehlgeschlagen: " + detail);
  };
  std::string error;
  const std::optional<std::string> candidate = read_file_text(path, &error);
  if (!candidate) {
    // `fail` always throws, so `*candidate` is reached only with a value.
    fail("nicht lesbar: " + error);
  }
  // The 64-bit header is the larger one, so its size is enough for either class.
  const std::string running = read_head(root_path("/proc/self/exe"), sizeof(Elf64_Ehdr));
  const auto exists = [](const std::string& interpreter) {
    struct stat st {};
    // `stat` follows symbolic links, so a link to a regular file counts as present.
    return ::stat(root_path(interpreter).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (const std::optional<std::string> problem = program_file_problem(*candidate, running, exists)) {
    fail(*problem);
  }
}

}  // namespace damvex
