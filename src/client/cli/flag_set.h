// A command-line option parser with the conventions of the program's options:
// one or two leading dashes, the value as the next argument or after "=",
// parsing ends at the first non-option or after a lone "--".
//
//   #include <iostream>
//   FlagSet flags("mossgate-client", std::cerr);
//   std::string data;
//   flags.addString("data", &data, "C:\\ProgramData\\Mossgate", "client state directory");
//   ParseOutcome outcome = flags.parse({"-data", "D:\\Mossgate"});   // messages go to std::cerr
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace mossgate::client {

enum class ParseOutcome {
  kOk,
  kHelp,   // -h or -help: the summary was written
  kError,  // an option error: the message and the summary were written
};

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& errors);

  // Registers a text option; `*target` receives the default now and the value when given.
  void addString(const std::string& name, std::string* target, const std::string& defaultValue,
                 const std::string& help);

  ParseOutcome parse(const std::vector<std::string>& args);

  // "Usage of <name>:" and one entry per option, sorted by name.
  void printSummary() const;

 private:
  struct Flag {
    std::string* target;
    std::string defaultValue;
    std::string help;
  };
  ParseOutcome fail(const std::string& message);

  std::string name_;
  std::ostream& errors_;
  std::map<std::string, Flag> flags_;
};

}  // namespace mossgate::client
