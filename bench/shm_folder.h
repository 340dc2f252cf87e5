// A temporary folder for a benchmark's database, removed with its contents
// when the object goes. It sits in /dev/shm where there is one: the memory
// and scale figures are about the server, not about the disk's flushes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "plain_inserts.h"

namespace bench {

class ShmFolder {
 public:
  explicit ShmFolder(bool in_memory = true) {
    const std::filesystem::path base = in_memory && std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "tolvarine-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) die("bench folder", "cannot make a temporary folder");
    path_ = pattern;
  }
  ~ShmFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ShmFolder(const ShmFolder&) = delete;
  ShmFolder& operator=(const ShmFolder&) = delete;

  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace bench
