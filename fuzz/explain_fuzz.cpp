// Arbitrary configuration text through the explainer of frpc's refusals and
// its warnings, in every format it places (TOML, JSON, YAML, legacy INI,
// templates): it never crashes, says the same twice, keeps to a screenful
// of lines, and every line is printable UTF-8 of one line, starting with
// its place (or the count of the rest, or that nothing could be placed).
//
// Input: the configuration's text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "frpc/explain.h"

namespace {

using relaydeck::fuzz::Require;

void requireLines(const std::vector<std::string>& lines, bool refusal) {
  Require(lines.size() <= relaydeck::frpc::kMaxFindings + 1, "a screenful of findings, the rest counted");
  Require(!refusal || !lines.empty(), "a refusal is always followed by a line");
  for (const std::string& line : lines) {
    Require(relaydeck::fuzz::DecodeStrictUTF8(line).has_value(), "well-formed UTF-8");
    for (char c : line) Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "no control character");
    Require(line.starts_with("第 ") || line.starts_with("另有 ") || line.starts_with("relaydeck 未能"),
            "a line names its place");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const relaydeck::frpc::ReadContext context{
      [](std::string_view name) -> std::optional<std::string> {
        if (name == "RD_SERVER") return std::string("127.0.0.1");
        if (name == "RD_LINES") return std::string("a\nb");
        return std::nullopt;
      },
      "/nonexistent-relaydeck-fuzz"};
  const auto refusal = relaydeck::frpc::ExplainRefusal(text, context);
  requireLines(refusal, true);
  Require(refusal == relaydeck::frpc::ExplainRefusal(text, context), "the same text is explained the same way twice");
  const auto hazards = relaydeck::frpc::Hazards(text, context);
  requireLines(hazards, false);
  Require(hazards == relaydeck::frpc::Hazards(text, context), "the same warnings twice");
  return 0;
}
