// The failure conditions of the program and the one way a step reports them.
//
// No procedure returns an error code. A step that meets a failure calls
// Fail(), which throws FatalFailure; only the program's main catches it and
// turns it into the fatal-error report (driver/fatal_error.h) and exit status 1.
// A normal ending is a return value, never an exception.
#pragma once

#include <cstdint>
#include <string_view>

namespace quipwell {

// Each condition has exactly one message, FailureMessage() below.
enum class Failure : std::uint8_t {
  FileNotFound,
  PathNotFound,
  PermissionDenied,
  PathFileAccessError,
  TooManyFiles,
  DiskFull,
  InputPastEndOfFile,
  BadRecordNumber,
  AdvancedFeatureUnavailable,
  DiskNotReady,
  DiskMediaError,
  DeviceUnavailable,
  DeviceFault,
  DeviceIOError,
  OutOfStringSpace,
  IllegalFunctionCall,
};

// The exact text that the fatal-error report shows for a condition.
std::string_view FailureMessage(Failure failure);

// Where a failure was raised: a stable code of the source file (a 16-bit
// hash of its base name) and the line, shown as SSSS:OOOO in the report.
struct FailureSite {
  std::uint16_t file_code;
  std::uint16_t line;
};

// The source file and line of a call, taken where the call is written when
// left as the default argument. (std::source_location is not available in
// every compiler the fuzzing build uses; these builtins are.)
struct SourcePoint {
  const char* file;
  unsigned line;
  constexpr SourcePoint(const char* file_name = __builtin_FILE(), unsigned line_number = __builtin_LINE())
      : file(file_name), line(line_number) {}
};

FailureSite SiteOf(SourcePoint where);

// Thrown by Fail(); caught only by main. `error` is the system error the
// condition was derived from (0 when none was), for a tool that shows the
// C library's own text beside it; the report itself never shows it.
struct FatalFailure {
  Failure failure;
  FailureSite site;
  int error = 0;
};

[[noreturn]] void Fail(Failure failure, SourcePoint where = SourcePoint());

// Fail() for a condition that a system error gave, keeping the error.
[[noreturn]] void Fail(Failure failure, int error, SourcePoint where = SourcePoint());

}  // namespace quipwell
