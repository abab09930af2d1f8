#include <libpsl.h>

#include "cookiejar/jar.hpp"

namespace mf::cookiejar {
namespace {

std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string("unknown"); }

std::string lastLabel(std::string_view domain) {
  const size_t dot = domain.rfind('.');
  return std::string(dot == std::string_view::npos ? domain : domain.substr(dot + 1));
}

// The list compiled into libpsl, or, when the library was built without one,
// the newest list installed with it. With neither, only the implicit "*" rule
// applies.
class LibpslList final : public PublicSuffixList {
 public:
  LibpslList() : ctx_(psl_builtin()) {
    if (ctx_ == nullptr) {
      owned_ = psl_latest(nullptr);
      ctx_ = owned_;
    }
  }
  ~LibpslList() override {
    if (owned_ != nullptr) psl_free(owned_);
  }
  LibpslList(const LibpslList&) = delete;
  LibpslList& operator=(const LibpslList&) = delete;

  std::string PublicSuffix(std::string_view domain) const override {
    if (domain.empty() || domain.back() == '.') return lastLabel(domain);
    if (ctx_ == nullptr) return lastLabel(domain);
    const std::string name(domain);
    // The longest suffix that is a public suffix, with the implicit "*" rule:
    // any single label not covered by a rule counts as one.
    const char* suffix = psl_unregistrable_domain(ctx_, name.c_str());
    if (suffix == nullptr) return lastLabel(domain);
    std::string_view s(suffix);
    // Empty labels ("a..com") are not part of any suffix.
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    if (s.empty()) return lastLabel(domain);
    return std::string(s);
  }

  std::string String() const override {
    if (ctx_ == nullptr) return "no public-suffix data (implicit \"*\" rule only)";
    if (owned_ != nullptr) return "libpsl, newest installed list (" + text(psl_dist_filename()) + ")";
    const std::string date = Instant::fromUnix(static_cast<int64_t>(psl_builtin_file_time())).rfc3339().substr(0, 10);
    return "libpsl built-in list, from " + text(psl_builtin_filename()) + " of " + date + " (sha1 " +
           text(psl_builtin_sha1sum()) + ")";
  }

 private:
  const psl_ctx_t* ctx_ = nullptr;
  psl_ctx_t* owned_ = nullptr;
};

}  // namespace

std::shared_ptr<const PublicSuffixList> builtinPublicSuffixList() {
  static const std::shared_ptr<const PublicSuffixList> list = std::make_shared<const LibpslList>();
  return list;
}

}  // namespace mf::cookiejar
