// Rendering of log lines, shared by the output, captures and format_line. Internal to observe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "observe/log.h"

namespace qz4::observe::internal {

// Appends the UTC time in RFC 3339 form with six fractional digits: 2026-01-02T03:04:05.123456Z.
void append_time(std::string& out, std::int64_t unix_nanos);

// Appends `name{a=1 b="x"}`, or just `name` without fields; with `colour` the name is bold and
// the field names italic.
void append_span(std::string& out, std::string_view name, std::initializer_list<Field> fields,
                 bool colour);

// Appends everything after the time: "LEVEL span: target: message f1=1 f2=2", where `span` is
// already rendered (empty outside a span).
void append_body(std::string& out, Level level, std::string_view span, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields, bool colour);

}  // namespace qz4::observe::internal
