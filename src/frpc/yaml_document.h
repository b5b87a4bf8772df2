#pragma once

// libyaml's parser and document, each freed with its owner, and the bounds
// that both readers of a YAML configuration keep.
#include <cstddef>

#include <yaml.h>

namespace relaydeck::frpc::reading {

inline constexpr int kMaxDepth = 64;
inline constexpr std::size_t kMaxNodes = 200000;  // aliases may not blow a small file up

struct YamlParser {
  yaml_parser_t parser{};
  bool initialized = false;
  YamlParser() = default;
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;
  ~YamlParser() {
    if (initialized) yaml_parser_delete(&parser);
  }
};

struct YamlDocument {
  yaml_document_t doc{};
  bool loaded = false;
  YamlDocument() = default;
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;
  ~YamlDocument() {
    if (loaded) yaml_document_delete(&doc);
  }
};

}  // namespace relaydeck::frpc::reading
