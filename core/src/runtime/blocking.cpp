/*
 * Turns a caught exception into the text of a TaskFailure. Rethrowing the pointer recovers the
 * exception's type, and a Panic's message gets the prefix "panicked: ".
 */
#include "runtime/blocking.h"

#include <stdexcept>

#include "api/panic.h"

namespace tolvarine::detail {

std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& panic) {
    return std::string("panicked: ") + panic.what();
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

std::string abandoned_task_description() { return "the blocking lane shut down before the task ran"; }

}  // namespace tolvarine::detail
