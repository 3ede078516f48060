// Helpers shared by the compiler's tests: the data folder, scratch folders, files, zips.
#pragma once

#include <test_support/temp_dir.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace model_compiler_test {

// Folder with yolov5n.pt: $DETECTOR_DATA_DIR, else the build's DETECTOR_DATA_DIR setting.
inline std::string data_dir() {
  const char* env = std::getenv("DETECTOR_DATA_DIR");
  return env && *env ? env : DETECTOR_DATA_DIR_DEFAULT;
}
inline std::string yolov5n_path() { return data_dir() + "/yolov5n.pt"; }

// A fresh folder removed with its content at scope end: the tests' one.
using test_support::TempDir;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

// One entry of a zip to write: `data`, or `zeros` zero bytes made while the zip is written
// (so a test can store an entry far larger than its own memory), stored or deflated.
struct ZipEntry {
  std::string name;
  std::string data;
  uint64_t zeros = 0;
  bool deflate = false;
};

namespace detail {
// A libzip source of `size` zero bytes.
inline zip_int64_t zero_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* left = static_cast<std::pair<uint64_t, uint64_t>*>(state);  // (size, position)
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      left->second = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const uint64_t n = std::min<uint64_t>(len, left->first - left->second);
      std::memset(data, 0, n);
      left->second += n;
      return zip_int64_t(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = left->first;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(nullptr, data, len);
    case ZIP_SOURCE_FREE:
      delete left;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

// Adds `entries` to `z` in order and closes it, which writes the zip; on failure discards it
// and throws naming `where`.
inline void add_entries_and_close(zip_t* z, const std::vector<ZipEntry>& entries,
                                  const std::string& where) {
  for (const ZipEntry& e : entries) {
    zip_source_t* src =
        e.zeros ? zip_source_function(z, zero_source, new std::pair<uint64_t, uint64_t>(e.zeros, 0))
                : zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = src ? zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (src) zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("cannot add " + e.name + " to " + where);
    }
    zip_set_file_compression(z, zip_uint64_t(index), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                             e.deflate ? 1 : 0);
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    throw std::runtime_error("cannot write " + where);
  }
}
}  // namespace detail

// The tests' one zip writer: a zip holding `entries` in order, written to `path`.
inline void write_zip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error("cannot create " + path);
  detail::add_entries_and_close(z, entries, path);
}

// The same zip's bytes, made in memory.
inline std::string zip_in_memory(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* z = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
  zip_error_fini(&error);
  if (!z) {
    if (buffer) zip_source_free(buffer);
    throw std::runtime_error("cannot make a zip in memory");
  }
  zip_source_keep(buffer);  // zip_close writes into it; it is read afterwards
  try {
    detail::add_entries_and_close(z, entries, "a zip in memory");
  } catch (...) {
    zip_source_free(buffer);
    throw;
  }
  std::string bytes;
  zip_stat_t st;
  bool ok = zip_source_stat(buffer, &st) == 0 && zip_source_open(buffer) == 0;
  if (ok) {
    bytes.resize(st.size);
    ok = zip_source_read(buffer, bytes.data(), st.size) == zip_int64_t(st.size);
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  if (!ok) throw std::runtime_error("cannot read back a zip made in memory");
  return bytes;
}

// Every entry of the zip at `path`, in order.
inline std::vector<ZipEntry> read_zip(const std::string& path) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!z) throw std::runtime_error("cannot open " + path);
  std::vector<ZipEntry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, zip_uint64_t(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
    if (!f || zip_fread(f, data.data(), st.size) != zip_int64_t(st.size)) {
      throw std::runtime_error("cannot read " + path);
    }
    zip_fclose(f);
    entries.push_back({st.name, std::move(data)});
  }
  zip_discard(z);
  return entries;
}

// Replaces every occurrence of `from` by `to` (same length) in `text`.
inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) throw std::invalid_argument("replace_all changes the length");
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace model_compiler_test
