/*
 * Turns directive text into a LogFilter and answers whether an event passes it. parse does the
 * costly work once: it splits at commas, refuses the whole value on one bad item, then sorts and
 * removes repeats so that enabled can stop at its first match. The lowest level found is kept in
 * most_verbose_ as a quick refusal. env_filter tries two variables in order and ends at info().
 */
#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "observe/log.h"

namespace qz4::observe {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kBlank);
  // With no non-blank character, substr would be given npos and throw.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The most verbose level a level word enables; kError + 1 for "off".
std::optional<int> parse_level(std::string_view word) {
  // Names must be lower case, as only the word's side is lowered before comparing. The numbers are
  // those of Level, with off one past kError.
  static constexpr std::array<std::pair<std::string_view, int>, 6> kWords = {{
      {"trace", 0},
      {"debug", 1},
      {"info", 2},
      {"warn", 3},
      {"error", 4},
      {"off", 5},
  }};
  for (const auto& [name, level] : kWords) {
    if (std::ranges::equal(word, name, [](char a, char b) { return ascii_lower(a) == b; })) {
      return level;
    }
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::ranges::all_of(target, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
  });
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  static_assert(kOff == 5, "parse_level's word for off");
  LogFilter filter;
  bool any = false;
  // The bound includes size(), so an empty value or a trailing comma gives one last empty item;
  // the final item sets pos to size() + 1.
  for (std::size_t pos = 0; pos <= directives.size();) {
    const std::size_t comma = std::min(directives.find(',', pos), directives.size());
    const std::string_view item = trim(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    any = true;

    std::string_view target;
    std::optional<int> level;
    // Only the first '=' splits, so "qz4=info=debug" fails on the level word "info=debug".
    if (const auto eq = item.find('='); eq != std::string_view::npos) {
      target = item.substr(0, eq);
      level = parse_level(item.substr(eq + 1));
      if (!level) return std::nullopt;
    } else if ((level = parse_level(item))) {
      filter.default_level_ = *level;
      continue;
    } else {
      target = item;
      level = static_cast<int>(Level::kTrace);
    }
    if (!valid_target(target)) return std::nullopt;
    filter.directives_.push_back(Directive{std::string(target), *level});
  }
  if (!any) return std::nullopt;

  // Longest target first; a stable sort keeps repeated targets in their given order, so the last
  // of each run is the one that counts.
  auto& ds = filter.directives_;
  // Equal lengths are ordered by text so that repeats become neighbours, which the loop below
  // relies on.
  std::ranges::stable_sort(ds, [](const Directive& a, const Directive& b) {
    return a.target.size() != b.target.size() ? a.target.size() > b.target.size()
                                              : a.target < b.target;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    if (i + 1 < ds.size() && ds[i + 1].target == ds[i].target) continue;
    // For "a=error,a=trace" index 0 is skipped and index 1 moves to slot 0. The check avoids
    // moving a string onto itself.
    if (kept != i) ds[kept] = std::move(ds[i]);
    ++kept;
  }
  ds.erase(ds.begin() + static_cast<std::ptrdiff_t>(kept), ds.end());

  filter.most_verbose_ = filter.default_level_;
  for (const Directive& d : filter.directives_) {
    filter.most_verbose_ = std::min(filter.most_verbose_, d.max_level);
  }
  return filter;
}

LogFilter LogFilter::info() {
  LogFilter filter;
  filter.default_level_ = static_cast<int>(Level::kInfo);
  // Must follow default_level_: left at kOff, it would make enabled refuse everything.
  filter.most_verbose_ = filter.default_level_;
  return filter;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  const int l = static_cast<int>(level);
  if (l < most_verbose_) return false;
  // A directive covers every target that begins with it; longest target first, so the first one
  // that covers the target is the most specific.
  for (const Directive& d : directives_) {
    // The first match decides even when it refuses, so qz4_metrics=off holds against a shorter
    // qz4=debug.
    if (target.starts_with(d.target)) return l >= d.max_level;
  }
  return l >= default_level_;
}

std::optional<Level> LogFilter::most_verbose() const {
  // kOff has no Level to be cast to.
  if (most_verbose_ >= kOff) return std::nullopt;
  return static_cast<Level>(most_verbose_);
}

LogFilter env_filter() {
  for (const char* name : {"QZ4_LOG", "SPDLOG_LEVEL"}) {
    if (const char* value = std::getenv(name)) {
      if (auto filter = LogFilter::parse(value)) return *std::move(filter);
    }
  }
  return LogFilter::info();
}

}  // namespace qz4::observe
