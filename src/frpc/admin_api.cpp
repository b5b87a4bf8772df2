/*
 * Runs frpc's own `status` and `reload` commands and turns what they print into proxy rows, a
 * status or text for the terminal. Both questions go through askAdminApi, which starts the process
 * and makes a failed exit an error carrying the printed words. AskProxyStates hands the output to
 * ParseProxyStatus, which cuts each row at the column starts of its table's header. AskReload and
 * DescribeAdminApiFailure tell failures apart by searching those words for an HTTP code.
 */
#include "frpc/admin_api.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "frpc/keys.h"
#include "net/redact.h"
#include "net/url.h"
#include "util/process.h"
#include "util/unicode.h"

namespace relaydeck::frpc {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Byte offsets of each code point's start, and the end: frpc pads its status
// table by code points.
std::vector<std::size_t> runeStarts(std::string_view line) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A UTF-8 continuation byte has the bits 10xxxxxx and starts no code point: "代a" is 4 bytes
    // and gives 0, 3 and, from the end entry, 4.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(line.size());
  return starts;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, remove_prefix would take nothing and the loop
    // would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The column starts, in code points, of a header line's words.
std::vector<std::size_t> columnStarts(std::string_view header) {
  std::vector<std::size_t> columns;
  const std::vector<std::size_t> starts = runeStarts(header);
  for (std::size_t rune = 0; rune + 1 < starts.size(); ++rune) {
    const char c = header[starts[rune]];
    // A word starts at a non-blank that is first in the line or follows a blank, so "Name  Status"
    // gives columns 0 and 6.
    const bool wordStart = c != ' ' && (rune == 0 || header[starts[rune - 1]] == ' ');
    if (wordStart) columns.push_back(rune);
  }
  return columns;
}

std::vector<std::string> cells(std::string_view row, const std::vector<std::size_t>& columns) {
  const std::vector<std::size_t> starts = runeStarts(row);
  const std::size_t runes = starts.size() - 1;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Columns past the end of a short row are clamped to its length and come out as empty cells,
    // so there is one cell for each column and callers may index by column.
    const std::size_t from = std::min(columns[i], runes);
    const std::size_t to = i + 1 < columns.size() ? std::min(columns[i + 1], runes) : runes;
    out.emplace_back(util::unicode::TrimSpace(row.substr(starts[from], starts[to] - starts[from])));
  }
  return out;
}

// What `binary command -c config` printed, once it succeeded within timeout;
// else what it printed (how it ended when nothing), or util::ErrTimedOut.
util::Result<std::string> askAdminApi(const std::string& binary, const char* command, const std::string& config,
                                      std::chrono::milliseconds timeout) {
  auto ran = util::RunCommandOutput(binary, {command, "-c", config}, timeout);
  // Passed on unchanged, so that callers can still recognise util::ErrTimedOut.
  if (!ran) return util::Fail(ran.error());
  if (!ran->exit.Success()) return util::Fail(ran->output.empty() ? ran->exit.Text() : ran->output);
  return std::move(ran->output);
}

}  // namespace

std::vector<ProxyState> ParseProxyStatus(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  std::vector<ProxyState> proxies;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view header = util::unicode::TrimSpace(lines[i]);
    if (!header.starts_with("Name ") || !contains(header, " Status ")) continue;
    // The type is the line just above the header, in lower case ("TCP" gives "tcp"), and empty
    // when the header is the first line.
    const std::string type = i > 0 ? util::unicode::ToLowerString(util::unicode::TrimSpace(lines[i - 1])) : "";
    // Measured on the untrimmed line, because the rows are cut at the same offsets.
    const std::vector<std::size_t> columns = columnStarts(lines[i]);
    // Name, Status, LocalAddr, Plugin, RemoteAddr, Error.
    if (columns.size() != 6) continue;
    // Shares i with the outer loop: it stops at the blank line that ends the table, and the outer
    // increment then steps past it.
    for (++i; i < lines.size() && !util::unicode::TrimSpace(lines[i]).empty(); ++i) {
      const std::vector<std::string> row = cells(lines[i], columns);
      // row[3], the Plugin cell, is left out. The indexes hold because cells returns one entry for
      // each of the six columns.
      proxies.push_back({row[0], type, row[1], row[2], row[4], row[5]});
    }
  }
  return proxies;
}

util::Result<std::vector<ProxyState>> AskProxyStates(const std::string& binary, const std::string& config,
                                                     std::chrono::milliseconds timeout) {
  auto said = askAdminApi(binary, "status", config, timeout);
  if (!said) return util::Fail(said.error());
  return ParseProxyStatus(*said);
}

std::string DescribeProxyStates(const std::vector<ProxyState>& states) {
  std::string lines;
  for (const ProxyState& proxy : states) {
    lines += "代理 " + util::unicode::Escape(proxy.name) + "（" + util::unicode::Escape(proxy.type) + "）：" +
             util::unicode::Escape(proxy.status);
    if (!proxy.error.empty()) lines += "（" + util::unicode::Escape(proxy.error) + "）";
    lines += "\n";
  }
  return lines;
}

bool Starting(const ProxyState& state) { return state.status == "new" || state.status == "wait start"; }

const util::Error& ErrReloadRefused() {
  // Built on first use, so it is ready even when another file's static initialisation asks for it.
  static const util::Error kError("frpc refused the reload");
  return kError;
}

util::Status AskReload(const std::string& binary, const std::string& config, std::chrono::milliseconds timeout) {
  auto said = askAdminApi(binary, "reload", config, timeout);
  if (said) return {};
  // frpc's words for the answers it gives a file it will not apply.
  const std::string& words = said.error().message();
  if (contains(words, "api status code [400]") || contains(words, "api status code [500]")) {
    return util::Fail(util::Error::Because(words, ErrReloadRefused()));
  }
  return util::Fail(said.error());
}

std::string DescribeAdminApiFailure(const util::Error& error, const Settings& settings) {
  const std::string api = util::unicode::Escape(net::HostPort(settings.webServerAddr, settings.webServerPort.value_or(0)));
  if (error.Is(util::ErrTimedOut())) {
    // The text names kAdminApiTimeout whatever timeout was passed, so it is true only for calls
    // made with that limit.
    return "frpc 的管理接口 " + api + " 在 " + std::to_string(kAdminApiTimeout.count()) + " 秒内没有回答";
  }
  const std::string said(util::unicode::TrimSpace(error.message()));
  // frpc's words for an answer other than 200.
  if (contains(said, "api status code [401]")) {
    const KeyNames& keys = KeysOf(settings);
    return "frpc 的管理接口 " + api + " 拒绝了配置中的 " + std::string(keys.webServerUser) + " 与 " +
           std::string(keys.webServerPassword) + "（HTTP 401）";
  }
  // The secrets are replaced before Escape runs, since escaping could change the password's
  // characters and the search would then miss it.
  std::string text = net::RedactUserinfo(said);
  // An empty password would match at every position, so it must not reach the loop.
  if (!settings.webServerPassword.empty()) {
    for (std::size_t at = text.find(settings.webServerPassword); at != std::string::npos;
         at = text.find(settings.webServerPassword, at + 3)) {
      text.replace(at, settings.webServerPassword.size(), "***");
    }
  }
  return util::unicode::Escape(text);
}

}  // namespace relaydeck::frpc
