// The deflate libraries Debian packages, on the filtered rows of real
// bakes: for each PNG given, its image data inflated back to the filtered
// rows, then deflated in strips as the PNG writer deflates them (each
// strip on its own, joined into one stream), by zlib at its levels (each
// strip primed with the 32 KB before it and ended by a sync flush) and by
// libdeflate at its levels (each strip alone, its last block made not the
// last and ended on a byte). One thread, the least time of a few rounds.
//
//   deflate_bench [--strip BYTES] [--rounds N] FILE.png...
//
// Prints, per file and way, the bytes of the stream against zlib at level 6
// (what the writer used before) and the megabytes of filtered rows a second.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Big32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

/// The filtered rows of a PNG: its IDAT chunks joined and inflated.
bool FilteredRows(const std::string& path, Bytes& rows) {
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 8) return false;
  Bytes stream;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t size = Big32(&file[at]);
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
      stream.insert(stream.end(), file.begin() + static_cast<long>(at + 8),
                    file.begin() + static_cast<long>(at + 8 + size));
    at += 12 + size;
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  rows.resize(stream.size() * 4 + 1024);
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  int result = Z_OK;
  while (result == Z_OK) {
    if (z.total_out == rows.size()) rows.resize(rows.size() * 2);
    z.next_out = rows.data() + z.total_out;
    z.avail_out = static_cast<uInt>(rows.size() - z.total_out);
    result = inflate(&z, Z_NO_FLUSH);
  }
  rows.resize(z.total_out);
  inflateEnd(&z);
  return result == Z_STREAM_END;
}

/// zlib at `level`, strips primed and joined by sync flushes: the bytes.
size_t ZlibStrips(const Bytes& rows, size_t strip, int level) {
  size_t total = 0;
  Bytes out;
  for (size_t at = 0; at < rows.size(); at += strip) {
    const size_t size = std::min(strip, rows.size() - at);
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_FILTERED);
    const size_t primed = std::min<size_t>(at, 32768);
    if (primed) deflateSetDictionary(&z, rows.data() + at - primed, static_cast<uInt>(primed));
    out.resize(deflateBound(&z, size) + 16);
    z.next_in = const_cast<Bytef*>(rows.data() + at);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, at + size == rows.size() ? Z_FINISH : Z_SYNC_FLUSH);
    total += out.size() - z.avail_out;
    deflateEnd(&z);
  }
  return total;
}

/// libdeflate at `level`, each strip alone: the bytes, with the five that
/// a strip but the last takes to end on a byte.
size_t LibdeflateStrips(const Bytes& rows, size_t strip, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  size_t total = 0;
  Bytes out(libdeflate_deflate_compress_bound(c, strip));
  for (size_t at = 0; at < rows.size(); at += strip) {
    const size_t size = std::min(strip, rows.size() - at);
    total += libdeflate_deflate_compress(c, rows.data() + at, size, out.data(), out.size());
    if (at + size < rows.size()) total += 5;
  }
  libdeflate_free_compressor(c);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  size_t strip = 256 * 1024;
  int rounds = 3;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--strip" && i + 1 < argc)
      strip = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else
      files.push_back(a);
  }
  if (files.empty() || strip < 1024 || rounds < 1) {
    std::fprintf(stderr, "usage: deflate_bench [--strip BYTES] [--rounds N] FILE.png...\n");
    return 2;
  }
  struct Way {
    const char* library;
    int level;
    size_t (*run)(const Bytes&, size_t, int);
  };
  std::vector<Way> ways;
  for (int level = 1; level <= 9; ++level) ways.push_back({"zlib", level, ZlibStrips});
  for (int level = 1; level <= 12; ++level) ways.push_back({"libdeflate", level, LibdeflateStrips});
  for (const std::string& file : files) {
    Bytes rows;
    if (!FilteredRows(file, rows)) {
      std::fprintf(stderr, "deflate_bench: cannot read the image data of '%s'\n", file.c_str());
      return 2;
    }
    const size_t reference = ZlibStrips(rows, strip, 6);
    std::printf("%s: %zu bytes of filtered rows, strips of %zu bytes\n", file.c_str(), rows.size(),
                strip);
    std::printf("  %-10s %5s %12s %9s %8s\n", "library", "level", "bytes", "vs zlib 6", "MB/s");
    for (const Way& way : ways) {
      double best = 1e30;
      size_t bytes = 0;
      for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        bytes = way.run(rows, strip, way.level);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      std::printf("  %-10s %5d %12zu %9.4f %8.1f\n", way.library, way.level, bytes,
                  static_cast<double>(bytes) / static_cast<double>(reference),
                  static_cast<double>(rows.size()) / best / 1e6);
    }
  }
  return 0;
}
