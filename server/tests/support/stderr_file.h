// Standard error sent to a temporary file for as long as the object lives,
// readable at any time: a test can wait for a line that a worker writes
// after the step the test saw, instead of reading what happened to be
// written when the capture ended.
#pragma once

#include <string>

namespace tolvarine::testing {

class StderrFile {
 public:
  StderrFile();
  ~StderrFile();
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;

  // Everything written so far.
  std::string contents() const;
  // Waits, within a generous bound, until `text` was written; false if not.
  bool wait_for(const std::string& text) const;

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace tolvarine::testing
