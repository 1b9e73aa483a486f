#include "client/cli/flag_set.h"

namespace mossgate::client {

namespace {

// The default as a double-quoted text, so an empty or spaced value stays visible.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // A quote or backslash gets a backslash before it: C:\x is shown as "C:\\x".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream& errors) : name_(std::move(name)), errors_(errors) {}

void FlagSet::addString(const std::string& name, std::string* target, const std::string& defaultValue,
                        const std::string& help) {
  *target = defaultValue;
  flags_[name] = Flag{target, defaultValue, help};
}

ParseOutcome FlagSet::fail(const std::string& message) {
  errors_ << message << '\n';
  printSummary();
  return ParseOutcome::kError;
}

ParseOutcome FlagSet::parse(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a single "-" counts as a non-option too; whatever follows is left
    // unread and the outcome is still kOk.
    if (arg.size() < 2 || arg[0] != '-') return ParseOutcome::kOk;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) return ParseOutcome::kOk;  // a lone "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so -data=a=b gives "a=b". With -data= the value is empty but
    // present, and the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto flag = flags_.find(name);
    if (flag == flags_.end()) {
      // Reached only for unregistered names, so an option registered as "h" or "help" would take
      // precedence over the summary.
      if (name == "help" || name == "h") {
        printSummary();
        return ParseOutcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-data -listen" sets data to "-listen".
      value = args[++i];
    }
    *flag->second.target = value;  // given twice: the last value wins
  }
  return ParseOutcome::kOk;
}

void FlagSet::printSummary() const {
  errors_ << "Usage of " << name_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    errors_ << "  -" << name << " string\n    \t" << flag.help;
    if (!flag.defaultValue.empty()) errors_ << " (default " << quoted(flag.defaultValue) << ")";
    errors_ << '\n';
  }
}

}  // namespace mossgate::client
