/*
 * Turns a caught exception or the current call stack into text.
 */
#include "internal/bus/saferecv/panic.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace belmoric::bus::saferecv {

std::string PanicText(const std::exception_ptr& panic) {
  try {
    // Rethrowing gives the handlers below the exception's type to choose by; `panic` must not be
    // null.
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text;
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackTrace(std::size_t max_bytes) {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  // One allocation holds the pointers and their strings, so a single free releases both. It is
  // null on failure, and the trace stays empty.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  std::string trace;
  for (int i = 0; symbols && i < count && trace.size() < max_bytes; ++i) {
    trace.append(symbols.get()[i]).push_back('\n');
  }
  if (trace.size() > max_bytes) trace.resize(max_bytes);
  return trace;
}

}  // namespace belmoric::bus::saferecv
