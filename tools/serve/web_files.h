// The editor's page, carried in the binary: the files of tools/serve/web/ as they
// were when it was built, so that nothing is read or fetched at run time.
#pragma once

#include <cstddef>
#include <span>

namespace grazel {

struct WebFile {
  const char* path;  ///< "index.html", "editor.js", ...
  const char* type;  ///< its content type
  const unsigned char* data;
  size_t size;
};

extern const std::span<const WebFile> kWebFiles;

}  // namespace grazel
