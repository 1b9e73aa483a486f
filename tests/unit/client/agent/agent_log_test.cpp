// The mapping lines of the agent's log: a line when a mapping's state turns, none on a
// pass that changed nothing.
#include "client/agent/agent_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/tunnel/mapping_status.h"
#include "core/log.h"

namespace mossgate::client {
namespace {

// Each pass: one result per mapping "a" and "b", as "status" or "status:message".
struct Case {
  const char* what;
  std::vector<std::vector<std::string>> passes;
  std::vector<std::string> lines;  // what the log gets, without date and time
};

core::MappingResult result(const std::string& id, const std::string& word) {
  auto colon = word.find(':');
  if (colon == std::string::npos) return {id, word, ""};
  return {id, word.substr(0, colon), word.substr(colon + 1)};
}

TEST(MappingNotes, ALineWhenAMappingTurnsReadyOrFailing) {
  const std::string a = "Mapping \"a\" (id-a) ", b = "Mapping \"b\" (id-b) ";
  const Case cases[] = {
      {"the same state pass after pass",
       {{"ready", "target_down:gone"}, {"ready", "target_down:gone"}},
       {a + "ready", b + "failing: gone"}},
      {"pending says nothing, before or after",
       {{"pending", "pending"}, {"ready", "pending"}, {"pending", "pending"}, {"ready", "pending"}},
       {a + "ready"}},
      {"a new message is a new line",
       {{"error:port in use", "ready"}, {"error:refused", "ready"}},
       {a + "failing: port in use", b + "ready", a + "failing: refused"}},
      {"ready, failing, ready again",
       {{"ready", "ready"}, {"target_down:x", "ready"}, {"ready", "ready"}},
       {a + "ready", b + "ready", a + "failing: x", a + "ready"}},
      {"switched off and on is told again",
       {{"ready", "ready"}, {"disabled", "ready"}, {"ready", "ready"}},
       {a + "ready", b + "ready", a + "ready"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> logged;
    core::setLogCopy([&](std::string_view line) {
      std::string text(line.substr(std::string_view("2027/01/03 18:00:00 ").size()));
      text.pop_back();  // the line feed
      logged.push_back(std::move(text));
    });
    core::Mapping ma, mb;
    ma.id = "id-a", ma.name = "a", mb.id = "id-b", mb.name = "b";
    MappingNotes notes;
    for (const auto& pass : c.passes)
      notes.note({ma, mb}, {result("id-a", pass[0]), result("id-b", pass[1])});
    core::setLogCopy(nullptr);
    EXPECT_EQ(logged, c.lines) << c.what;
  }
}

// After clear (the configuration dropped) every mapping is told again; a mapping that
// left the configuration and came back is told again too.
TEST(MappingNotes, ForgottenMappingsAreToldAgain) {
  std::vector<std::string> logged;
  core::setLogCopy([&](std::string_view line) { logged.emplace_back(line); });
  core::Mapping ma, mb;
  ma.id = "id-a", ma.name = "a", mb.id = "id-b", mb.name = "b";
  MappingNotes notes;
  const core::MappingResult readyA{"id-a", std::string(kStatusReady), ""};
  const core::MappingResult readyB{"id-b", std::string(kStatusReady), ""};
  notes.note({ma, mb}, {readyA, readyB});
  notes.clear();
  notes.note({ma}, {readyA});
  notes.note({ma, mb}, {readyA, readyB});
  core::setLogCopy(nullptr);
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_THAT(logged[2], ::testing::EndsWith("Mapping \"a\" (id-a) ready\n"));
  EXPECT_THAT(logged[3], ::testing::EndsWith("Mapping \"b\" (id-b) ready\n"));
}

}  // namespace
}  // namespace mossgate::client
