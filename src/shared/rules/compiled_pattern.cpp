#include "shared/rules/compiled_pattern.h"

#include "shared/base/text.h"
#include "shared/rules/rule_pattern.h"

namespace wirelark {

// Every text is prepared with RulePattern's own operations, in the order its matchers apply them,
// so both read a pattern alike; only the comparisons are done here.

// Lower-casing ASCII first changes nothing that stripping the port looks at, and stripping
// lower-cases anyway: a host as it comes on the wire needs one pass.
RuleSubject::RuleSubject(std::string_view host, std::string_view path)
    : host_(RulePattern::stripHostPort(text::isASCII(host) ? host : text::lowercased(host))),
      rawPath_(path) {}

std::string_view RuleSubject::path(bool withQuery) const {
  if (!path_) {
    path_ = text::lowercased(rawPath_.empty() ? std::string_view("/") : rawPath_);
    queryAt_ = path_->find('?');
  }
  std::string_view lowered = *path_;
  if (withQuery || queryAt_ == std::string::npos) return lowered;
  return lowered.substr(0, queryAt_);
}

bool CompiledPattern::Glob::matches(std::string_view text) const {
  return RulePattern::globPieces(pieces, text);
}

namespace {

std::vector<std::string> starPieces(std::string_view pattern) {
  auto views = RulePattern::starPieces(pattern);
  return std::vector<std::string>(views.begin(), views.end());
}

}  // namespace

CompiledPattern::HostTest CompiledPattern::HostTest::compile(std::string_view stripped) {
  HostTest test;
  if (stripped.empty() || stripped == "*") return test;
  if (stripped.find('*') != std::string_view::npos) {
    test.kind = Kind::glob;
    test.glob.pieces = starPieces(stripped);
    return test;
  }
  test.kind = Kind::name;
  test.name = std::string(stripped);
  return test;
}

bool CompiledPattern::HostTest::matches(std::string_view host) const {
  switch (kind) {
    case Kind::any:
      return true;
    case Kind::glob:
      return glob.matches(host);
    case Kind::name:
      // The host itself or one of its subdomains, never a host that merely ends the same way.
      if (host.size() < name.size() || !host.ends_with(name)) return false;
      return host.size() == name.size() || host[host.size() - name.size() - 1] == '.';
  }
  return false;
}

CompiledPattern::PathTest CompiledPattern::PathTest::compile(std::string_view pathPart) {
  PathTest test;
  std::string lowered = text::lowercased(pathPart);
  test.withQuery = lowered.find('?') != std::string::npos;
  if (lowered.find('*') != std::string::npos) {
    test.kind = Kind::glob;
    test.glob.pieces = starPieces(lowered);
  } else if (!lowered.empty() && lowered.back() == '/') {
    test.kind = Kind::folder;
  } else {
    test.kind = Kind::exact;
  }
  test.text = std::move(lowered);
  return test;
}

bool CompiledPattern::PathTest::matches(const RuleSubject& subject) const {
  if (kind == Kind::any) return true;
  std::string_view path = subject.path(withQuery);
  switch (kind) {
    case Kind::any:
      return true;
    case Kind::glob:
      return glob.matches(path);
    case Kind::folder:
      return path.starts_with(text);
    case Kind::exact:
      return path == text;
  }
  return false;
}

CompiledPattern::CompiledPattern(std::string_view pattern) {
  // As stored: the host-part test and the block list's readings.
  RulePattern::HostPath entry = RulePattern::split(pattern);
  hasPathPart_ = !entry.path.empty();
  std::string entryHost = RulePattern::stripHostPort(entry.host);
  namesNoHost_ = !hasPathPart_ && entryHost.empty();
  if (!entry.host.empty()) entryHost_ = HostTest::compile(entryHost);

  // As matched: trimmed and lower-cased first.
  std::string lowered = text::lowercased(text::trimWhitespaceAndNewlines(pattern));
  if (lowered.empty()) return;
  if (lowered == "*") {
    whole_ = Whole::always;
    return;
  }
  whole_ = Whole::parts;
  RulePattern::HostPath parts = RulePattern::split(lowered);
  if (!parts.host.empty()) host_ = HostTest::compile(RulePattern::stripHostPort(parts.host));
  if (!parts.path.empty()) path_ = PathTest::compile(parts.path);
}

bool CompiledPattern::matches(const RuleSubject& subject) const {
  switch (whole_) {
    case Whole::never:
      return false;
    case Whole::always:
      return true;
    case Whole::parts:
      return host_.matches(subject.host()) && path_.matches(subject);
  }
  return false;
}

bool CompiledPattern::passesHostPart(const RuleSubject& subject) const {
  return entryHost_.matches(subject.host());
}

}  // namespace wirelark
