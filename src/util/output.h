#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace relaydeck::util {

// Appends item to a list written in Chinese, after the enumeration comma
// "、" when the list holds an item already.
void AppendListed(std::string& list, std::string_view item);

// Where the program's messages go: standard output or standard error, written
// through at once, or a string in tests. Deliberately not std::ostream, whose
// locale set-up alone costs more than a whole status query.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view text) = 0;

  Output& operator<<(std::string_view text) {
    Write(text);
    return *this;
  }
  Output& operator<<(const char* text) { return *this << std::string_view(text); }
  Output& operator<<(const std::string& text) { return *this << std::string_view(text); }
  Output& operator<<(char c) { return *this << std::string_view(&c, 1); }
  template <std::integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  Output& operator<<(T number) {
    return *this << std::to_string(number);
  }
};

// Writes to a descriptor as each piece comes; failures to write are ignored,
// as there is nowhere left to report them.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view text) override;

 private:
  int fd_;
};

// Collects what is written.
class StringOutput final : public Output {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// The process's standard output and standard error.
Output& Stdout();
Output& Stderr();

}  // namespace relaydeck::util
