// The second factor's state as the identity service answers it: JSON, or an
// HTML page whose boot_args script holds it.
//
// Invariants: the reader reads or refuses, never more; the script found in a
// page lies inside the page; a text wrapped in a boot_args script (in either
// attribute order) is found again as it was, when it holds no "</script"; a
// state read from JSON reads the same from that JSON wrapped in a page.
#include <string>

#include "check.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "icloud/secondfactor.hpp"

namespace {

bool holdsScriptEnd(std::string_view text) {
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    if (mf::text::equalFoldAscii(text.substr(at, 8), "</script")) return true;
  }
  return false;
}

std::vector<int64_t> ids(const mf::icloud::SecondFactorState& state) {
  std::vector<int64_t> out;
  for (const auto& p : state.TrustedPhoneNumbers) out.push_back(p.Id);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  const std::string_view text = fuzz::text(data, size);

  http::Response answer;
  answer.status = 200;
  answer.body = std::string(text);
  auto state = icloud::readSecondFactorState(answer);

  if (auto script = icloud::bootArgsScript(text)) {
    FUZZ_CHECK(script->data() >= text.data() && script->data() + script->size() <= text.data() + text.size());
  }

  const bool json = !text.empty() && text.front() == '{' && json::parse(text).ok();
  if (!holdsScriptEnd(text)) {
    for (const char* open : {R"(<script type="application/json" class="boot_args">)",
                             R"(<script class='x boot_args' type=application/json>)"}) {
      const std::string page = std::string("<html><body>") + open + std::string(text) + "</script></body></html>";
      auto found = icloud::bootArgsScript(page);
      FUZZ_CHECK(found && *found == text);
      if (state && json) {
        http::Response wrapped;
        wrapped.status = 200;
        wrapped.body = page;
        auto again = icloud::readSecondFactorState(wrapped);
        FUZZ_CHECK(again && ids(*again) == ids(*state) && again->NoTrustedDevices == state->NoTrustedDevices);
      }
    }
  }
  return 0;
}
