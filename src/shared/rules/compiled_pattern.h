#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wirelark {

// One request's host and path, prepared once for many compiled patterns: the host lower-cased
// without its port, the path lower-cased on first use (a request whose host no pattern names
// never needs it). Borrows the path: it must outlive the subject.
class RuleSubject {
 public:
  RuleSubject(std::string_view host, std::string_view path);

  const std::string& host() const { return host_; }
  // The lower-cased path ("/" when empty), with or without its query.
  std::string_view path(bool withQuery) const;

 private:
  std::string host_;
  std::string_view rawPath_;
  mutable std::optional<std::string> path_;
  mutable std::size_t queryAt_ = std::string::npos;
};

// A RulePattern pattern read once: trimmed, lower-cased, split into host and path parts, the port
// dropped and every wildcard cut into its pieces, so that asking it about a request is a few
// comparisons without allocation. Answers exactly as RulePattern does for the same text; the
// engine keeps these for the rules in force, the window keeps asking RulePattern.
class CompiledPattern {
 public:
  explicit CompiledPattern(std::string_view pattern);

  // RulePattern::matches.
  bool matches(const RuleSubject& subject) const;
  // RulePattern::passesHostPart (also RulePattern::matchesHost of the entry's host part, which
  // agrees with it: an empty host part passes both).
  bool passesHostPart(const RuleSubject& subject) const;
  // The stored entry has a path part.
  bool hasPathPart() const { return hasPathPart_; }
  // The entry has no path part and its host part names nothing once trimmed and stripped of a
  // port (blank, or a bare ":port").
  bool namesNoHost() const { return namesNoHost_; }

 private:
  // RulePattern's glob with the pattern cut at its stars beforehand.
  struct Glob {
    std::vector<std::string> pieces;
    bool matches(std::string_view text) const;
  };
  struct HostTest {
    enum class Kind { any, name, glob };
    Kind kind = Kind::any;
    std::string name;  // the host itself: matches it and its subdomains
    Glob glob;
    static HostTest compile(std::string_view strippedHostPart);
    bool matches(std::string_view host) const;
  };
  struct PathTest {
    enum class Kind { any, exact, folder, glob };
    Kind kind = Kind::any;
    bool withQuery = false;
    std::string text;
    Glob glob;
    static PathTest compile(std::string_view pathPart);
    bool matches(const RuleSubject& subject) const;
  };
  enum class Whole { never, always, parts };

  Whole whole_ = Whole::never;
  HostTest host_;
  PathTest path_;
  HostTest entryHost_;
  bool hasPathPart_ = false;
  bool namesNoHost_ = false;
};

}  // namespace wirelark
