/*
 * Parses command-line options into variables that the caller owns. Registering an option writes
 * its default at once and keeps the variable's address, so the variable must live as long as Parse
 * may be called. Parse splits an argument into name and value, looks the name up and has SetValue
 * convert the text by kind. The first complaint ends parsing, but options handled before it keep
 * their new values.
 */
#include "internal/common/flags.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <ostream>

#include <fmt/format.h>

namespace corvane::common {
namespace {

// Double-quoted text with Go-style escapes, as the "(default ...)" note shows it.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable, while 0x1b becomes
        // \x1b. With a signed char those high bytes would be negative and fall under the first
        // test.
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// The prefix picks the base and each digit must be below it: "-0x10" gives -16, "010" gives 8 and
// "08" is a parse error. *out is written only on success.
std::string ParseFlagInt(const std::string& text, int64_t* out) {
  std::string s = text;
  bool negative = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  int base = 10;
  if (s.size() - i >= 2 && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') base = 16, i += 2;
    else if (p == 'o' || p == 'O') base = 8, i += 2;
    else if (p == 'b' || p == 'B') base = 2, i += 2;
    else base = 8, i += 1;
  }
  // Catches empty text, a lone sign and a prefix without digits, such as "0x".
  if (i >= s.size()) return "parse error";
  unsigned long long v = 0;
  // The negative range reaches one further than the positive one, so the sign decides the largest
  // magnitude.
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  // Only noted here, so that later characters are still checked: a bad one after too many digits
  // gives "parse error" instead of "value out of range".
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return "parse error";
    if (d >= base) return "parse error";
    // Tested before multiplying, so v cannot pass the limit. For a positive decimal, v =
    // 922337203685477580 still takes a 7 but not an 8.
    if (v > (limit - d) / base) overflow = true;
    else v = v * base + d;
  }
  if (overflow) return "value out of range";
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return "";
}

bool ParseFlagBool(const std::string& text, bool* out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (text == y) return *out = true, true;
  for (const char* n : no)
    if (text == n) return *out = false, true;
  return false;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // Registering a name again replaces the earlier entry, including its set mark.
  flags_[name] = Flag{Kind::kString, std::move(usage), def.empty() ? "" : Quote(def), target};
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::kInt, std::move(usage), def == 0 ? "" : std::to_string(def), target};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::kBool, std::move(usage), def ? "true" : "", target};
}

void FlagSet::Float(const std::string& name, double* target, double def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::kFloat, std::move(usage), def == 0 ? "" : fmt::format("{}", def), target};
}

void FlagSet::PrintStandardUsage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    out << "  -" << name;
    if (flag.kind == Kind::kString) out << " string";
    if (flag.kind == Kind::kInt) out << " int";
    if (flag.kind == Kind::kFloat) out << " float";
    out << "\n    \t";
    for (char c : flag.usage) {
      out << c;
      if (c == '\n') out << "    \t";
    }
    if (!flag.def_text.empty()) out << " (default " << flag.def_text << ")";
    out << "\n";
  }
}

void FlagSet::PrintUsage(std::ostream& out) const {
  if (usage_) {
    usage_(out);
  } else {
    PrintStandardUsage(out);
  }
}

// Numbers and booleans are converted into a local first, so a rejected value leaves the target and
// the set mark as they were. An empty return means success.
std::string FlagSet::SetValue(const std::string& name, Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::kString: *static_cast<std::string*>(flag.target) = value; break;
    case Kind::kInt: {
      int64_t v = 0;
      std::string err = ParseFlagInt(value, &v);
      if (!err.empty()) return "invalid value " + Quote(value) + " for flag -" + name + ": " + err;
      *static_cast<int64_t*>(flag.target) = v;
      break;
    }
    case Kind::kFloat: {
      const char* begin = value.c_str();
      char* end = nullptr;
      // strtod sets errno on a range error but never clears it; a stale ERANGE would reject a good
      // number.
      errno = 0;
      double v = std::strtod(begin, &end);
      // strtod skips leading spaces and stops at the first character it cannot use, so " 1" and
      // "1x" need these tests. Empty text needs its own, since there end equals the expected end.
      if (value.empty() || end != begin + value.size() || std::isspace(static_cast<unsigned char>(value[0]))) {
        return "invalid value " + Quote(value) + " for flag -" + name + ": parse error";
      }
      if (errno == ERANGE) return "invalid value " + Quote(value) + " for flag -" + name + ": value out of range";
      *static_cast<double*>(flag.target) = v;
      break;
    }
    case Kind::kBool: {
      bool v = false;
      if (!ParseFlagBool(value, &v)) {
        return "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
      }
      *static_cast<bool*>(flag.target) = v;
      break;
    }
  }
  flag.set = true;
  return "";
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  rest_.clear();
  auto fail = [&](const std::string& complaint) {
    err << complaint << "\n";
    PrintUsage(err);
    return Outcome::kError;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" counts as an ordinary argument: it ends parsing and stays in rest_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, so "-name=a=b" has the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for unregistered names, so a program can define its own -h or -help.
      if (name == "help" || name == "h") {
        PrintUsage(err);
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // A boolean never takes the next argument: in "-verbose false" the flag becomes true and
    // "false" ends parsing.
    if (flag.kind == Kind::kBool && !has_value) {
      value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    std::string complaint = SetValue(name, flag, value);
    if (!complaint.empty()) return fail(complaint);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (Parse(args, std::cerr)) {
    case Outcome::kOk: return;
    case Outcome::kHelp: std::exit(0);
    case Outcome::kError: std::exit(2);
  }
}

// True even when the given value equals the default; the mark survives later Parse calls.
bool FlagSet::WasSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

}  // namespace corvane::common
