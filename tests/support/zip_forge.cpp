/*
 * Builds zip archives byte by byte, so that a test can give a reader headers that contradict the
 * data behind them. forge_zip first settles the stored bytes, the CRC and the sizes of its
 * members, then writes the local headers with their data while noting the offsets, then the
 * central directory from the same values, and last the end record. forged_zero_bomb prepares a
 * member that is already deflated, which forge_zip takes over unchanged.
 */
#include "support/zip_forge.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace damvex::testing {

namespace {

// Writes the low 16 bits, low byte first, as the zip format wants its numbers: 0x5a7d becomes the
// bytes 7d 5a. Higher bits are dropped, so a name has to stay below 65536 bytes.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Worked out once per member and written twice, in the local header and in the central directory,
// so that the two agree even where they misstate the data.
struct Prepared {
  ForgedMember member;
  std::string data;  // as stored
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::uint32_t compressed_size = 0;
};

}  // namespace

std::string deflate_raw(const std::string& data) {
  z_stream z{};
  // Negative window bits ask zlib for a bare deflate stream, without the zlib header and trailer
  // that a zip member does not carry.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound covers the worst case, so a single call with Z_FINISH can end the stream; the
  // surplus is cut off afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    throw std::runtime_error("deflate");
  }
  return out;
}

std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

ForgedMember forged_zero_bomb(const std::string& name, std::uint64_t size, std::uint32_t declared_size) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::string buffer(1 << 16, '\0');
  uLong crc = crc32(0, nullptr, 0);
  // The second condition lets a size of 0 in once, so that the empty stream is still finished. 2.5
  // MiB go in as pieces of 1, 1 and 0.5 MiB, the last with Z_FINISH.
  for (std::uint64_t left = size; left > 0 || z.avail_in == 0;) {
    const std::uint64_t piece = std::min<std::uint64_t>(left, zeros.size());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(piece));
    left -= piece;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(piece);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // A full output buffer can mean that more is waiting, and the last piece has to go on until
    // the stream's end is written.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) {
      break;
    }
  }
  deflateEnd(&z);
  ForgedMember m;
  m.name = name;
  m.content = std::move(out);
  m.deflate = true;
  m.content_deflated = true;
  m.declared_size = declared_size;
  m.crc = static_cast<std::uint32_t>(crc);
  return m;
}

std::string forge_zip(const std::vector<ForgedMember>& members) {
  std::vector<Prepared> prepared;
  for (const ForgedMember& m : members) {
    Prepared p;
    p.member = m;
    // Here the member must bring both `crc` and `declared_size`, as neither can be taken from
    // deflated bytes; `deflate` must be set as well, since the method field is written from it.
    if (m.content_deflated) {
      p.data = m.content;
      p.crc = *m.crc;
      p.size = *m.declared_size;
    } else {
      p.data = m.deflate ? deflate_raw(m.content) : m.content;
      // The CRC covers the content before deflating, which is what a reader checks after
      // inflating.
      p.crc = m.crc.value_or(
          static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.content.data()), static_cast<uInt>(m.content.size()))));
      p.size = m.declared_size.value_or(static_cast<std::uint32_t>(m.content.size()));
    }
    p.compressed_size = static_cast<std::uint32_t>(p.data.size());
    prepared.push_back(std::move(p));
  }
  std::string out;
  std::vector<std::uint32_t> offsets;
  for (const Prepared& p : prepared) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, p.member.utf8_name ? 0x0800 : 0);
    put16(out, p.member.deflate ? 8 : 0);
    put16(out, 0);       // time
    put16(out, 0x5a7d);  // date: 2025-03-29
    put32(out, p.crc);
    put32(out, p.compressed_size);
    put32(out, p.size);
    put16(out, static_cast<std::uint32_t>(p.member.name.size()));
    put16(out, 0);
    out += p.member.name;
    out += p.data;
  }
  const auto directory_start = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const Prepared& p = prepared[i];
    put32(out, 0x02014b50);
    put16(out, (3U << 8) | 20);  // made by Unix
    put16(out, 20);
    put16(out, p.member.utf8_name ? 0x0800 : 0);
    put16(out, p.member.deflate ? 8 : 0);
    put16(out, 0);
    put16(out, 0x5a7d);
    put32(out, p.crc);
    put32(out, p.compressed_size);
    put32(out, p.size);
    put16(out, static_cast<std::uint32_t>(p.member.name.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // Readers look for the Unix mode in the upper half: 0100644 is 0x81a4 and is written as
    // 0x81a40000.
    put32(out, p.member.mode << 16);
    put32(out, offsets[i]);
    out += p.member.name;
  }
  const auto directory_size = static_cast<std::uint32_t>(out.size()) - directory_start;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(prepared.size()));
  put16(out, static_cast<std::uint32_t>(prepared.size()));
  put32(out, directory_size);
  put32(out, directory_start);
  put16(out, 0);
  return out;
}

}  // namespace damvex::testing
