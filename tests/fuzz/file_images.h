// One fuzz input holding the images of several files that belong together
// (a database and what lies beside it):
//
//   byte 0          options of the target (its own meaning)
//   then, per file  a 4-byte big-endian length n and the file's n bytes
//
// The images come in a fixed order: 0 the database, 1 its rollback journal
// ("-journal"), 2 its write-ahead log ("-wal"). A length running past the
// end of the input is cut there; an image that is empty, or missing at the
// end, is a file that does not exist (an empty journal or log means no
// more than none). Mutations that change a length only move bytes from one
// image to the next, so every input splits somehow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvex::fuzz {

enum FileImage { ImageDatabase = 0, ImageJournal = 1, ImageLog = 2, ImageCount = 3 };

struct FileImages {
  uint8_t options = 0;
  std::vector<std::string> files;  // files[i] present when i < files.size() and not empty
  bool has(int i) const { return size_t(i) < files.size() && !files[size_t(i)].empty(); }
};

inline FileImages splitFileImages(const uint8_t* data, size_t size) {
  FileImages out;
  if (size == 0) return out;
  out.options = data[0];
  size_t at = 1;
  while (at < size && out.files.size() < ImageCount) {
    size_t n = 0;
    for (int k = 0; k < 4; ++k) n = (n << 8) | (at < size ? data[at++] : 0);
    if (n > size - at) n = size - at;
    out.files.emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
  return out;
}

inline std::string joinFileImages(uint8_t options, const std::vector<std::string>& files) {
  std::string out(1, char(options));
  for (const std::string& f : files) {
    for (int k = 3; k >= 0; --k) out.push_back(char((f.size() >> (8 * k)) & 0xFF));
    out += f;
  }
  return out;
}

}  // namespace korvex::fuzz
