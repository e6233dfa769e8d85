// The failure conditions of the program and the one way a step reports them.
//
// No procedure returns an error code. A step that meets a failure calls
// Fail(), which throws FatalFailure; only the program's main catches it and
// turns it into the fatal-error report (driver/fatal_error.h) and exit status 1.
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

// Thrown by Fail(); caught only by main.
struct FatalFailure {
  Failure failure;
  FailureSite site;
};

[[noreturn]] void Fail(Failure failure, SourcePoint where = SourcePoint());

// Thrown by EndProgram(); caught only by main, which ends with this status.
struct ProgramEnd {
  int exit_status;
};

}  // namespace quipwell
