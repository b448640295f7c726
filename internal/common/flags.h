// FlagSet: the command-line option parser of both programs.
//
// Syntax: one or two dashes and the name; "-name value" or "-name=value"; a
// boolean stands alone or takes "=true"/"=false"; "--" or the first argument
// that is not an option ends parsing. -h and -help ask for the usage text.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace corvane::common {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program);

  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Int(const std::string& name, int64_t* target, int64_t def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  void Float(const std::string& name, double* target, double def, std::string usage);

  // Replaces the standard usage listing with the program's own text.
  void SetUsage(std::function<void(std::ostream&)> usage) { usage_ = std::move(usage); }

  // "Usage of PROGRAM:" and one entry per option in alphabetical order.
  void PrintStandardUsage(std::ostream& out) const;
  void PrintUsage(std::ostream& out) const;

  // Parses args (without the program name). On kError the complaint and the
  // usage text have been written to `err`; on kHelp the usage text.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  // Parses argv[1..] and exits with status 0 for help, 2 for an error.
  void ParseOrExit(int argc, char** argv);

  // The arguments after the last option.
  const std::vector<std::string>& Args() const { return rest_; }
  bool WasSet(const std::string& name) const;
  const std::string& program() const { return program_; }

 private:
  enum class Kind { kString, kInt, kBool, kFloat };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;  // default as text; empty when zero
    void* target;
    bool set = false;
  };

  std::string SetValue(const std::string& name, Flag& flag, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted: the usage listing is alphabetical
  std::function<void(std::ostream&)> usage_;
  std::vector<std::string> rest_;
};

// Parses an integer as the option parser does: optional sign, then decimal,
// 0x hexadecimal, 0o or leading-0 octal, or 0b binary. Empty message on success.
std::string ParseFlagInt(const std::string& text, int64_t* out);
// Accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
bool ParseFlagBool(const std::string& text, bool* out);

}  // namespace corvane::common
